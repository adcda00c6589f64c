#pragma once
// The host framebuffer's colour and depth targets as the viewport's
// pipelines see them: views to bind, formats and sample counts to build
// pipelines for, and the viewport and scissor of the target size.

#include <cstdint>

#include "Core/d3d/d3d_utils.h"

namespace d3d {

class RenderTargetStateI {
public:
    virtual ~RenderTargetStateI() = default;
    virtual bool is_compatible(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) const = 0;
    virtual void set_render_targets(ID3D12GraphicsCommandList* list) const = 0;
    virtual void apply_to_pipeline(D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) const = 0;
    virtual void set_scissor(ID3D12GraphicsCommandList* list) const = 0;
    virtual void set_viewport(ID3D12GraphicsCommandList* list) const = 0;
};

class RenderTargetState : public RenderTargetStateI {
public:
    RenderTargetState() = default;
    RenderTargetState(const RenderTargetState&) = delete;
    RenderTargetState& operator=(const RenderTargetState&) = delete;
    ~RenderTargetState() override;

    // Takes the targets of this redraw (either may be null) on `device`;
    // creates the two view heaps on the first call (com_exception on
    // failure). A null device changes nothing. When the device differs from
    // the heaps' device, the heaps are made again on the new one.
    void update(ID3D12Device* device, ComPtr<ID3D12Resource> colour, ComPtr<ID3D12Resource> depth);

    bool is_compatible(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) const override;
    // Binds only targets that are present: a view of a target the host did
    // not give this redraw is never bound.
    void set_render_targets(ID3D12GraphicsCommandList* list) const override;
    void apply_to_pipeline(D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) const override;
    void set_scissor(ID3D12GraphicsCommandList* list) const override;
    void set_viewport(ID3D12GraphicsCommandList* list) const override;

    ID3D12Resource* colour_target() const { return colour_target_.get(); }
    ID3D12Resource* depth_target() const { return depth_target_.get(); }
    const D3D12_RESOURCE_DESC& colour_desc() const { return colour_desc_; }
    const D3D12_RESOURCE_DESC& depth_desc() const { return depth_desc_; }

private:
    ComPtr<ID3D12DescriptorHeap> colour_heap_;
    ComPtr<ID3D12DescriptorHeap> depth_heap_;
    uint32_t colour_view_increment_ = 0;
    ComPtr<ID3D12Resource> colour_target_;
    ComPtr<ID3D12Resource> depth_target_;
    D3D12_RESOURCE_DESC colour_desc_{};
    D3D12_RESOURCE_DESC depth_desc_{};
};

}  // namespace d3d
