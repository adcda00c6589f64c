// D3DCompileFromFile over committed code: the blob of (file, entry, target)
// while the HLSL text is the one it was compiled from; a failure with a
// line on stderr once the text changed; the missing-file code without it.

#include "nbxd3d/com_ptr.h"
#include "nbxd3d/d3dcompiler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::wstring wide(const fs::path& p) {
  const std::string s = p.string();
  return std::wstring(s.begin(), s.end());
}

TEST(ShaderBlobs, CommittedCodeOnlyForTheSourceItCameFrom) {
  const fs::path dir = fs::path(std::getenv("HOME")) / "shaders";
  fs::create_directories(dir / "dxbc");
  const std::string source = "float4 main() : SV_Target { return 1; }\n";
  write(dir / "a.hlsl", source);
  write(dir / "dxbc" / "a.hlsl.hash", nbxd3d::shader_source_hash(source) + "\n");
  write(dir / "dxbc" / "a.hlsl.main.ps_5_0.dxbc", "DXBC-bytes");

  nbxd3d::ComPtr<ID3DBlob> code;
  ASSERT_EQ(D3DCompileFromFile(wide(dir / "a.hlsl").c_str(), nullptr, nullptr, "main", "ps_5_0", 0, 0, code.put(),
                               nullptr), S_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(code->GetBufferPointer()), code->GetBufferSize()), "DXBC-bytes");

  // No code for another entry or target.
  EXPECT_EQ(D3DCompileFromFile(wide(dir / "a.hlsl").c_str(), nullptr, nullptr, "other", "ps_5_0", 0, 0, code.put(),
                               nullptr), E_FAIL);
  EXPECT_FALSE(code);

  // The text changed since: refused, and said why.
  write(dir / "a.hlsl", source + "// edited\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(D3DCompileFromFile(wide(dir / "a.hlsl").c_str(), nullptr, nullptr, "main", "ps_5_0", 0, 0, code.put(),
                               nullptr), E_FAIL);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("changed since its code was compiled"), std::string::npos) << err;
  EXPECT_FALSE(code);

  EXPECT_EQ(D3DCompileFromFile(wide(dir / "missing.hlsl").c_str(), nullptr, nullptr, "main", "ps_5_0", 0, 0,
                               code.put(), nullptr), static_cast<HRESULT>(0x80070002));
}

// The committed shaders of the viewport match their HLSL.
TEST(ShaderBlobs, CommittedViewportShadersAreCurrent) {
  const fs::path dir = fs::path(NBX_SOURCE_DIR) / "res" / "shaders";
  const char* entries[][3] = {{"UniformColor.hlsl", "vertex", "vs_5_0"},         {"UniformColor.hlsl", "pixel", "ps_5_0"},
                              {"VolumeSlicing.hlsl", "vertex_persp", "vs_5_0"}, {"VolumeSlicing.hlsl", "vertex_ortho", "vs_5_0"},
                              {"VolumeSlicing.hlsl", "pixel", "ps_5_0"},        {"VolumeSlicing.hlsl", "pixel_preint", "ps_5_0"}};
  for (auto& e : entries) {
    nbxd3d::ComPtr<ID3DBlob> code;
    EXPECT_EQ(D3DCompileFromFile(wide(dir / e[0]).c_str(), nullptr, nullptr, e[1], e[2], 0, 0, code.put(), nullptr),
              S_OK) << e[0] << " " << e[1] << ": run scripts/compile_shaders";
    ASSERT_TRUE(code);
    EXPECT_EQ(std::string(static_cast<const char*>(code->GetBufferPointer()), 4), "DXBC");
  }
}

}  // namespace
