// D3DCompileFromFile over code compiled ahead of time (see d3dcompiler.h).
// vkd3d compiles DXBC to SPIR-V itself but has no HLSL front end, so the
// HLSL → DXBC step happens on a developer's machine and its result is
// committed; the hash check makes a stale blob a visible failure rather
// than a silently different shader.

#include "nbxd3d/d3dcompiler.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "nbxfiles/read_only.h"

namespace {

class Blob final : public ID3DBlob {
public:
  Blob(const void* data, size_t size) : bytes_(static_cast<const char*>(data), static_cast<const char*>(data) + size) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 || std::memcmp(&iid, &IID_ID3D10Blob, sizeof(IID)) == 0) {
      AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  void* STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

private:
  virtual ~Blob() = default;
  std::atomic<ULONG> refs_{1};
  std::vector<char> bytes_;
};

bool read_file(const std::string& path, std::string& text) { return nbx::files::read_whole(path, &text); }

// UTF-8 of a wide path (wchar_t holds code points here).
std::string narrow(const WCHAR* w) {
  std::string out;
  for (; *w; ++w) {
    uint32_t c = static_cast<uint32_t>(*w);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The codes the Windows compiler answers for a missing file and for a
// source it cannot compile.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kCompileFailed = E_FAIL;

}  // namespace

HRESULT nbxd3d_create_blob(const void* data, size_t size, ID3DBlob** blob) {
  if (!blob) return E_POINTER;
  *blob = new (std::nothrow) Blob(data, size);
  return *blob ? S_OK : E_OUTOFMEMORY;
}

std::string nbxd3d::shader_source_hash(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

HRESULT D3DCompileFromFile(const WCHAR* file_name, const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                           const char* entry_point, const char* target, UINT, UINT, ID3DBlob** code,
                           ID3DBlob** error_messages) {
  if (error_messages) *error_messages = nullptr;
  if (!code || !file_name || !entry_point || !target) return E_INVALIDARG;
  *code = nullptr;
  // Macros and includes would change the code; the compiled blobs were made
  // without them.
  if ((defines && defines->Name) || include) {
    std::fprintf(stderr, "[d3dcompiler] macros and include handlers are not supported\n");
    return E_INVALIDARG;
  }
  const std::string path = narrow(file_name);
  std::string source;
  if (!read_file(path, source)) return kFileNotFound;

  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dxbc = folder + "dxbc/";

  std::string recorded;
  read_file(dxbc + name + ".hash", recorded);
  while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\r' || recorded.back() == ' '))
    recorded.pop_back();
  const std::string actual = nbxd3d::shader_source_hash(source);
  if (recorded != actual) {
    std::fprintf(stderr,
                 "[d3dcompiler] %s changed since its code was compiled (hash %s, compiled from %s); "
                 "run scripts/compile_shaders\n",
                 path.c_str(), actual.c_str(), recorded.empty() ? "nothing" : recorded.c_str());
    return kCompileFailed;
  }
  std::string bytes;
  const std::string blob_path = dxbc + name + "." + entry_point + "." + target + ".dxbc";
  if (!read_file(blob_path, bytes) || bytes.empty()) {
    std::fprintf(stderr, "[d3dcompiler] no compiled code for %s %s in %s\n", entry_point, target, path.c_str());
    return kCompileFailed;
  }
  return nbxd3d_create_blob(bytes.data(), bytes.size(), code);
}
