#pragma once
// Small Direct3D 12 pieces the viewport's box renderer and volume slicing
// share: the shader folder and compiling from it, upload buffers, and the
// queue of objects whose release waits for the GPU.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nbxd3d/com_ptr.h"
#include "nbxd3d/d3d12.h"

namespace d3d {

using nbxd3d::ComPtr;

// The plug-in's folder (of the library holding this code, up to and
// including its last "/"), followed by "res/shaders/".
std::wstring shader_folder();
// Tests point the folder elsewhere; an empty text restores the default.
void set_shader_folder_for_tests(const std::wstring& folder);

std::wstring utf8_to_wide(const std::string& text);

// Compiles `entry` for `target` from the file in the shader folder; throws
// com_exception on failure.
ComPtr<ID3DBlob> compile_shader(const char* file, const char* entry, const char* target);

// A committed upload-heap buffer holding `length` bytes copied from `bytes`;
// null for a null device. Throws com_exception when creating or mapping
// fails. A length of 0 is refused with E_INVALIDARG before the device sees
// it: a zero-width buffer crashes the device here.
ComPtr<ID3D12Resource> create_upload_buffer(ID3D12Device* device, const void* bytes, size_t length);

// The device a device child belongs to (throws com_exception).
ComPtr<ID3D12Device> device_of(ID3D12DeviceChild* child);

// Objects the GPU may still read: each waits for its fence to reach the
// value of the submission that last used it, and is released on the first
// purge after that.
class DeferredReleases {
public:
    void retire(ComPtr<ID3D12Pageable> object, ComPtr<ID3D12Fence> fence, uint64_t value);
    // Releases what the GPU has finished with.
    void purge();
    // Waits for everything still pending, then releases it.
    void drain();
    size_t pending() const { return items_.size(); }

private:
    struct Item {
        ComPtr<ID3D12Pageable> object;
        ComPtr<ID3D12Fence> fence;
        uint64_t value;
    };
    std::vector<Item> items_;
};

}  // namespace d3d

namespace d3d {

// The Direct3D 12 defaults both viewport pipelines start from: solid fill,
// no culling, clockwise front faces, depth clipping, multisampling on,
// depth test LESS with writes, no stencil (masks 0xff, keep/keep/keep/
// always), no blending on all targets, all channels written, sample mask
// all ones, one POSITION element of three floats.
void fill_pipeline_defaults(D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);
const D3D12_INPUT_ELEMENT_DESC& position_input_element();

// Serialises (version 1) and creates a root signature (node mask 0).
ComPtr<ID3D12RootSignature> create_root_signature(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc);

}  // namespace d3d
