// Developer-side shader compiler: HLSL -> DXBC with the system's
// d3dcompiler_47, for scripts/compile_shaders. Built with MinGW and run
// under Wine; never part of the build or the tests.
//
//   compile_hlsl.exe SOURCE.hlsl ENTRY TARGET OUT.dxbc

#include <windows.h>
#include <d3dcompiler.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// Reads one HLSL file into memory, compiles it through a D3DCompile pointer looked up at run time,
// and writes the bytecode out. This signature must match the DLL's export exactly, because the
// cast from GetProcAddress hides any mismatch.
typedef HRESULT(WINAPI* CompileFn)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO*, ID3DInclude*, LPCSTR, LPCSTR,
                                   UINT, UINT, ID3DBlob**, ID3DBlob**);

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: compile_hlsl SOURCE ENTRY TARGET OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // The extra parentheses keep this from parsing as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HMODULE lib = LoadLibraryA("d3dcompiler_47.dll");
  // A failed load and a missing export both end as null, so one check covers them.
  CompileFn compile = lib ? reinterpret_cast<CompileFn>(GetProcAddress(lib, "D3DCompile")) : nullptr;
  if (!compile) {
    std::fprintf(stderr, "d3dcompiler_47.dll has no D3DCompile\n");
    return 1;
  }
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  // With no include handler, a source containing #include fails to compile; argv[1] only labels
  // the diagnostics.
  const HRESULT hr = compile(text.data(), text.size(), argv[1], nullptr, nullptr, argv[2], argv[3],
                             D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  // Warnings can arrive with a successful compile, so this prints before hr is tested.
  if (errors) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(errors->GetBufferSize()),
                 static_cast<const char*>(errors->GetBufferPointer()));
    errors->Release();
  }
  if (FAILED(hr) || !code) {
    std::fprintf(stderr, "%s %s %s: failed (0x%08lX)\n", argv[1], argv[2], argv[3], static_cast<unsigned long>(hr));
    return 1;
  }
  // Text mode on Windows would expand each 0x0A byte to 0x0D 0x0A and corrupt the bytecode.
  std::ofstream out(argv[4], std::ios::binary);
  out.write(static_cast<const char*>(code->GetBufferPointer()), static_cast<std::streamsize>(code->GetBufferSize()));
  code->Release();
  return out ? 0 : 1;
}
