#pragma once
// The fluid container's viewport drawing in the 2023 build: a render-object
// component of the host's drawport. For one container in one redraw it
// gathers the render info, records the boxes and the volume slices into its
// own command list and submits that list to the host's queue behind the
// host's own commands.
//
// GPU lifetimes: the component keeps one command allocator per frame slot
// and a fence it signals after each submitted list; a slot's allocator is
// reset only once the frame last recorded with it has finished, so memory
// stays flat however often the viewport redraws.

#include <array>
#include <cstdint>

#include "Core/d3d/box_renderer.h"
#include "Core/d3d/render_target_state.h"
#include "Core/d3d/volume_slicing.h"
#include "c4d.h"
#include "nbxsdk/maxon.h"

namespace nbx {

constexpr const char* kContainerRenderObjectId = "com.korvex.viewport.c4d.object.container";

class FluidContainerRenderer : public maxon::ViewportRenderObjectBaseInterface {
public:
    FluidContainerRenderer() = default;
    FluidContainerRenderer(const FluidContainerRenderer&) = delete;
    FluidContainerRenderer& operator=(const FluidContainerRenderer&) = delete;
    ~FluidContainerRenderer() override;

    UInt32 GetRenderObjectBits() const override { return maxon::VIEWPORT_RENDER_OBJECT_BITS_NONE; }
    Int32 GetDrawTypes() const override { return maxon::VIEWPORT_RENDER_GET_DRAW_TYPE_NORMAL; }
    maxon::Result GetDrawMode(const maxon::ViewportRenderObject&, Int32& mode) override {
        mode = maxon::VIEWPORT_RENDER_GET_DRAW_MODE_DRAW_OBJECT;
        return maxon::Result::Ok();
    }
    void ResetState() override {}
    maxon::Result PrepareObject(const maxon::ViewportRenderObject&) override { return maxon::Result::Ok(); }
    // Always succeeds: failures are logged and the redraw goes on.
    maxon::Result Draw(const maxon::ViewportRenderObject& object, maxon::DrawportCommandListRef& commands,
                       const maxon::DrawPass& pass, const maxon::ViewportRenderView& view) override;
    maxon::Result DrawSinglePixel(const maxon::ViewportRenderObject&, maxon::DrawportCommandListRef&,
                                  const maxon::DrawPass&, const maxon::ViewportRenderView&) override {
        return maxon::Result::Ok();
    }
    maxon::Result DrawEmulated(const maxon::ViewportRenderObject&, maxon::DrawportCommandListRef&,
                               const maxon::DrawPass&, const maxon::ViewportRenderView&) override {
        return maxon::Result::Ok();
    }
    maxon::Result GetAllPrograms() override { return maxon::Result::Ok(); }
    Bool IsClippingAllowed() const override { return true; }
    maxon::Result PrivateSlot() override { return maxon::Result::Ok(); }

    // For tests and benchmarks.
    const VolumeSlicing& slicing() const { return slicing_; }
    const d3d::BoxRenderer& box_renderer() const { return boxes_; }
    uint64_t submissions() const { return submitted_; }
    uint64_t allocator_resets() const { return allocator_resets_; }
    uint64_t allocators_created() const { return allocators_created_; }
    // Whether the command list is open (recording) between redraws: never.
    bool list_open() const { return list_open_; }

private:
    void draw(const maxon::ViewportRenderObject& object, maxon::DrawportCommandListRef& commands,
              const maxon::DrawPass& pass, const maxon::ViewportRenderView& view);
    // Waits until everything recorded on the current device has run: the
    // last frame handed out is signalled first, whether it was submitted or
    // not, so no wait is left for a value nobody signals.
    void finish_frames();

    VolumeSlicing slicing_;
    d3d::BoxRenderer boxes_;
    d3d::RenderTargetState target_state_;
    nbxd3d::ComPtr<ID3D12Device> device_;
    nbxd3d::ComPtr<ID3D12CommandQueue> queue_;
    std::array<nbxd3d::ComPtr<ID3D12CommandAllocator>, kFrameSlots> allocators_;
    std::array<uint64_t, kFrameSlots> slot_values_{};
    nbxd3d::ComPtr<ID3D12GraphicsCommandList> list_;
    nbxd3d::ComPtr<ID3D12Fence> fence_;
    uint64_t submitted_ = 0;   // the last value signalled on the host queue
    uint64_t handed_out_ = 0;  // the last frame value given to the slicing
    uint64_t allocator_resets_ = 0;
    uint64_t allocators_created_ = 0;
    bool list_open_ = false;
};

}  // namespace nbx
