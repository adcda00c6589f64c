/*
 * Holds the Direct3D 12 steps the viewport's renderers have in common: finding and compiling
 * shaders, filling upload buffers, starting a pipeline description and creating a root signature.
 * Failed Direct3D calls leave as com_exception, so a caller does not have to check result codes.
 * Shader paths start from the folder of the loaded library unless an override is set, and a mutex
 * guards that override. DeferredReleases keeps references to retired objects until their fence
 * values are reached; its owner has to call purge or drain, as nothing is released in the
 * background.
 */
#include "Core/d3d/d3d_utils.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "Core/d3d/com_exception.h"
#include "nbxd3d/d3dcompiler.h"

namespace d3d {

namespace {

std::mutex g_folder_mutex;
std::wstring g_folder_override;

// dladdr looks up the library that contains the address of `anchor`, so the result is the folder
// of this library and not that of the host program. An empty result, on failure or for a path
// without a slash, makes the shader folder relative to the working directory.
std::string module_folder() {
    Dl_info info{};
    static const int anchor = 0;
    if (!dladdr(&anchor, &info) || !info.dli_fname) return std::string();
    const std::string path = info.dli_fname;
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// The lead byte decides how many bytes form a character: C3 A9 becomes (3 << 6) | 0x29 = 0xE9. A
// sequence cut off by the end of the text, or a lone continuation byte, is copied as one character
// with the byte's own value, so the loop moves on by at least one byte.
std::wstring utf8_to_wide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            n = 2;
        }
        out += static_cast<wchar_t>(cp);
        i += n;
    }
    return out;
}

std::wstring shader_folder() {
    {
        // The override is copied out while the lock is held; the lock ends with this block, before
        // the library lookup.
        std::lock_guard<std::mutex> lock(g_folder_mutex);
        if (!g_folder_override.empty()) return g_folder_override;
    }
    return utf8_to_wide(module_folder()) + L"res/shaders/";
}

void set_shader_folder_for_tests(const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    g_folder_override = folder;
}

ComPtr<ID3DBlob> compile_shader(const char* file, const char* entry, const char* target) {
    const std::wstring path = shader_folder() + utf8_to_wide(file);
    ComPtr<ID3DBlob> code;
    // No include handler is passed, so a shader file with an #include fails to compile. No error
    // blob is requested either: the exception carries just the result code and its text.
    const HRESULT hr = D3DCompileFromFile(path.c_str(), nullptr, nullptr, entry, target, 0, 0, code.put(), nullptr);
    if (FAILED(hr)) throw com_exception(hr);
    return code;
}

ComPtr<ID3D12Resource> create_upload_buffer(ID3D12Device* device, const void* bytes, size_t length) {
    if (!device) return nullptr;
    if (length == 0) throw com_exception(E_INVALIDARG);
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_UPLOAD;
    heap.CreationNodeMask = 1;
    heap.VisibleNodeMask = 1;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = length;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ComPtr<ID3D12Resource> buffer;
    // Buffers on an upload heap have to be created in the GENERIC_READ state and stay in it.
    throw_if_failed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                    D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, IID_ID3D12Resource,
                                                    buffer.put_void()));
    void* mapped = nullptr;
    // An empty read range tells the driver that the CPU will not read the old contents; the null
    // range at Unmap means that all of the buffer may have been written.
    const D3D12_RANGE none{0, 0};
    throw_if_failed(buffer->Map(0, &none, &mapped));
    std::memcpy(mapped, bytes, length);
    buffer->Unmap(0, nullptr);
    return buffer;
}

ComPtr<ID3D12Device> device_of(ID3D12DeviceChild* child) {
    ComPtr<ID3D12Device> device;
    throw_if_failed(child->GetDevice(IID_ID3D12Device, device.put_void()));
    return device;
}

void DeferredReleases::retire(ComPtr<ID3D12Pageable> object, ComPtr<ID3D12Fence> fence, uint64_t value) {
    // Without a fence, or with its value reached, the by-value parameter drops its reference on
    // return. Items in the queue therefore have a non-null fence, which purge relies on.
    if (!object) return;
    if (!fence || fence->GetCompletedValue() >= value) return;  // finished already: released here
    items_.push_back(Item{std::move(object), std::move(fence), value});
}

// Compacts the queue in place and keeps its order. With values 3, 7, 5 on one fence that has
// completed 5, item 7 moves to the front, kept ends at 1, and the resize drops the rest.
void DeferredReleases::purge() {
    size_t kept = 0;
    for (Item& item : items_) {
        if (item.fence->GetCompletedValue() >= item.value) continue;
        if (&items_[kept] != &item) items_[kept] = std::move(item);
        ++kept;
    }
    items_.resize(kept);
}

void DeferredReleases::drain() {
    for (Item& item : items_) nbxd3d::wait_for_fence(item.fence.get(), item.value);
    items_.clear();
}

}  // namespace d3d

namespace d3d {

// The element is static because the input layout stores its address, which must stay valid for as
// long as a description is in use.
const D3D12_INPUT_ELEMENT_DESC& position_input_element() {
    static const D3D12_INPUT_ELEMENT_DESC element{"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0,
                                                  D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    return element;
}

void fill_pipeline_defaults(D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
    // Everything set earlier in the description is lost here, so the root signature, topology
    // type, shaders and target formats have to be filled in after this call.
    desc = D3D12_GRAPHICS_PIPELINE_STATE_DESC{};
    desc.InputLayout = {&position_input_element(), 1};
    desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.RasterizerState.FrontCounterClockwise = FALSE;
    desc.RasterizerState.DepthClipEnable = TRUE;
    desc.RasterizerState.MultisampleEnable = TRUE;
    desc.RasterizerState.AntialiasedLineEnable = FALSE;
    desc.BlendState.AlphaToCoverageEnable = FALSE;
    desc.BlendState.IndependentBlendEnable = FALSE;
    for (D3D12_RENDER_TARGET_BLEND_DESC& rt : desc.BlendState.RenderTarget) {
        rt.BlendEnable = FALSE;
        rt.LogicOpEnable = FALSE;
        rt.SrcBlend = D3D12_BLEND_ONE;
        rt.DestBlend = D3D12_BLEND_ZERO;
        rt.BlendOp = D3D12_BLEND_OP_ADD;
        rt.SrcBlendAlpha = D3D12_BLEND_ONE;
        rt.DestBlendAlpha = D3D12_BLEND_ZERO;
        rt.BlendOpAlpha = D3D12_BLEND_OP_ADD;
        rt.LogicOp = D3D12_LOGIC_OP_NOOP;
        rt.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    }
    desc.SampleMask = 0xffffffffu;
    desc.DepthStencilState.DepthEnable = TRUE;
    desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
    desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS;
    desc.DepthStencilState.StencilEnable = FALSE;
    desc.DepthStencilState.StencilReadMask = 0xff;
    desc.DepthStencilState.StencilWriteMask = 0xff;
    const D3D12_DEPTH_STENCILOP_DESC keep{D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP,
                                          D3D12_COMPARISON_FUNC_ALWAYS};
    desc.DepthStencilState.FrontFace = keep;
    desc.DepthStencilState.BackFace = keep;
    desc.SampleDesc.Count = 1;
}

ComPtr<ID3D12RootSignature> create_root_signature(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc) {
    ComPtr<ID3DBlob> blob;
    throw_if_failed(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), nullptr));
    ComPtr<ID3D12RootSignature> signature;
    throw_if_failed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                IID_ID3D12RootSignature, signature.put_void()));
    return signature;
}

}  // namespace d3d
