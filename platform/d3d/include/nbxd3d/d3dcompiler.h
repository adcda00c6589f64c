// The shader compiler entry the Direct3D code calls. This platform has no
// HLSL compiler: the code of every (file, entry, target) is compiled ahead of
// time (scripts/compile_shaders) and kept beside the HLSL file in
// "dxbc/<file>.<entry>.<target>.dxbc", with "dxbc/<file>.hash" holding the
// hash of the HLSL text it was compiled from. D3DCompileFromFile returns
// that code, and fails (with a line on stderr) when the HLSL file is
// missing, changed since, or has no code for the entry and target.
#pragma once

#include "nbxd3d/d3d12.h"

#include <cstdint>
#include <string>

struct D3D_SHADER_MACRO {
  const char* Name;
  const char* Definition;
};
// Include handlers are not supported; the type exists for the signature.
struct ID3DInclude;

HRESULT D3DCompileFromFile(const WCHAR* file_name, const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                           const char* entry_point, const char* target, UINT flags1, UINT flags2,
                           ID3DBlob** code, ID3DBlob** error_messages);

// A blob holding a copy of the given bytes (reference count 1).
HRESULT nbxd3d_create_blob(const void* data, size_t size, ID3DBlob** blob);

namespace nbxd3d {
// The hash that names an HLSL text's compiled code: 64-bit FNV-1a, as
// sixteen lower-case hexadecimal digits. scripts/compile_shaders writes the
// same.
std::string shader_source_hash(const std::string& text);
}  // namespace nbxd3d
