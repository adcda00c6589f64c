/*
 * Keeps one colour and one depth view for the host's current targets and answers questions about
 * their format. Each redraw calls update first; the other methods then read the heaps, targets and
 * descriptions it stored. A pipeline owner asks is_compatible, rebuilds with apply_to_pipeline
 * when the answer is no, and then binds targets, viewport and scissor on its command list.
 */
#include "Core/d3d/render_target_state.h"

#include "Core/d3d/com_exception.h"

namespace d3d {

RenderTargetState::~RenderTargetState() {
    depth_target_.reset();
    colour_target_.reset();
    depth_heap_.reset();
    colour_heap_.reset();
}

void RenderTargetState::update(ID3D12Device* device, ComPtr<ID3D12Resource> colour, ComPtr<ID3D12Resource> depth) {
    if (!device) return;
    if (colour_heap_ && device_of(colour_heap_.get()).get() != device) {
        colour_heap_.reset();
        depth_heap_.reset();
    }
    if (!colour_heap_) {
        colour_view_increment_ = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
        D3D12_DESCRIPTOR_HEAP_DESC hd{};
        hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
        hd.NumDescriptors = 1;
        // Both heaps are created into locals and stored together, so a failure on the second
        // leaves neither member set, and testing the colour heap alone is enough on the next call.
        ComPtr<ID3D12DescriptorHeap> c, d;
        throw_if_failed(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, c.put_void()));
        hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
        throw_if_failed(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, d.put_void()));
        colour_heap_ = c;
        depth_heap_ = d;
    }
    // A null target keeps the description of the last one present, so formats and sizes still
    // refer to that one. The view is rewritten in the same heap slot at each update.
    colour_target_ = std::move(colour);
    if (colour_target_) {
        colour_desc_ = colour_target_->GetDesc();
        device->CreateRenderTargetView(colour_target_.get(), nullptr, colour_heap_->GetCPUDescriptorHandleForHeapStart());
    }
    depth_target_ = std::move(depth);
    if (depth_target_) {
        depth_desc_ = depth_target_->GetDesc();
        device->CreateDepthStencilView(depth_target_.get(), nullptr, depth_heap_->GetCPUDescriptorHandleForHeapStart());
    }
}

// The target size is not compared: resizing the viewport does not make a pipeline incompatible,
// while a new format or sample count does.
bool RenderTargetState::is_compatible(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) const {
    return desc.NumRenderTargets == 1 && desc.RTVFormats[0] == colour_desc_.Format &&
           desc.DSVFormat == depth_desc_.Format && desc.SampleDesc.Count == colour_desc_.SampleDesc.Count &&
           desc.SampleDesc.Quality == colour_desc_.SampleDesc.Quality;
}

void RenderTargetState::apply_to_pipeline(D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) const {
    desc.NumRenderTargets = 1;
    // Direct3D 12 requires the formats beyond NumRenderTargets to be UNKNOWN.
    for (DXGI_FORMAT& f : desc.RTVFormats) f = DXGI_FORMAT_UNKNOWN;
    desc.RTVFormats[0] = colour_desc_.Format;
    desc.DSVFormat = depth_desc_.Format;
    desc.SampleDesc.Count = colour_desc_.SampleDesc.Count;
    desc.SampleDesc.Quality = colour_desc_.SampleDesc.Quality;
}

void RenderTargetState::set_render_targets(ID3D12GraphicsCommandList* list) const {
    if (!list || !colour_heap_ || !depth_heap_) return;
    const D3D12_CPU_DESCRIPTOR_HANDLE rtv = colour_heap_->GetCPUDescriptorHandleForHeapStart();
    const D3D12_CPU_DESCRIPTOR_HANDLE dsv = depth_heap_->GetCPUDescriptorHandleForHeapStart();
    list->OMSetRenderTargets(colour_target_ ? 1 : 0, colour_target_ ? &rtv : nullptr, FALSE,
                             depth_target_ ? &dsv : nullptr);
}

void RenderTargetState::set_scissor(ID3D12GraphicsCommandList* list) const {
    if (!list) return;
    // The scissor test cannot be switched off in Direct3D 12, so a rectangle has to be set even
    // when the whole target is drawn.
    const D3D12_RECT r{0, 0, static_cast<LONG>(colour_desc_.Width), static_cast<LONG>(colour_desc_.Height)};
    list->RSSetScissorRects(1, &r);
}

void RenderTargetState::set_viewport(ID3D12GraphicsCommandList* list) const {
    if (!list) return;
    const D3D12_VIEWPORT v{0.0f, 0.0f, static_cast<float>(colour_desc_.Width),
                           static_cast<float>(colour_desc_.Height), 0.0f, 1.0f};
    list->RSSetViewports(1, &v);
}

}  // namespace d3d
