#pragma once
// The 2023 host's viewport on Direct3D 12 (vkd3d): a device and direct
// queue, an R8G8B8A8 colour and a D32 depth target, the host's command list
// that clears them, the overlay pass that calls every registered
// render-object component for each object of the document, a fence and the
// read-back of the colour target.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nbxd3d/com_ptr.h"
#include "nbxd3d/d3d12.h"
#include "nbxsdk/maxon.h"
#include "nbxsdk/types.h"

class BaseDocument;
class BaseDraw;
class BaseObject;

namespace nbx::host {

// Component instances of the objects drawn, one per object and class, kept
// from redraw to redraw as the host's component system keeps them.
class RenderObjectInstances {
public:
    ~RenderObjectInstances() { clear(); }
    maxon::ViewportRenderObjectBaseInterface* get(BaseObject* object, size_t class_index,
                                                  maxon::RenderObjectFactory factory);
    // The first instance made for the object, or null.
    maxon::ViewportRenderObjectBaseInterface* find(BaseObject* object) const {
        for (const auto& [key, instance] : instances_)
            if (key.first == object) return instance.get();
        return nullptr;
    }
    void clear() { instances_.clear(); }
    size_t size() const { return instances_.size(); }

private:
    std::map<std::pair<BaseObject*, size_t>, std::unique_ptr<maxon::ViewportRenderObjectBaseInterface>> instances_;
};

class D3DDrawport {
public:
    // Throws std::runtime_error when no Direct3D 12 device can be made.
    D3DDrawport(Int32 width, Int32 height);
    ~D3DDrawport();
    D3DDrawport(const D3DDrawport&) = delete;
    D3DDrawport& operator=(const D3DDrawport&) = delete;

    // One redraw of the document's objects seen through `view`; the colour
    // target's pixels (RGBA8, rows top to bottom) afterwards.
    std::vector<uint8_t> draw(BaseDocument* doc, BaseDraw* view, RenderObjectInstances& instances);

    // A new device, queue and targets, as when the host changes adapters.
    void replace_device();
    // The next redraws' overlay pass has no framebuffer target set.
    void set_framebuffer_missing(bool missing) { framebuffer_missing_ = missing; }
    // Components' command lists submitted to the host queue so far.
    uint64_t redraws() const { return redraws_; }
    ID3D12Device* device() const { return device_.get(); }
    ID3D12CommandQueue* queue() const { return queue_.get(); }
    Int32 width() const { return width_; }
    Int32 height() const { return height_; }

    // The host's clear colour (a dark grey viewport background).
    static constexpr float kClear[4] = {0.24f, 0.24f, 0.24f, 1.0f};

private:
    class Context;
    class TargetSet;
    class Pass;
    class CommandList;
    void create_device();
    void wait_idle();
    Int32 width_, height_;
    nbxd3d::ComPtr<ID3D12Device> device_;
    nbxd3d::ComPtr<ID3D12CommandQueue> queue_;
    nbxd3d::ComPtr<ID3D12CommandAllocator> allocator_;
    nbxd3d::ComPtr<ID3D12GraphicsCommandList> list_;
    nbxd3d::ComPtr<ID3D12Fence> fence_;
    uint64_t fence_value_ = 0;
    nbxd3d::ComPtr<ID3D12Resource> colour_, depth_, readback_;
    nbxd3d::ComPtr<ID3D12DescriptorHeap> rtv_heap_, dsv_heap_;
    bool framebuffer_missing_ = false;
    uint64_t redraws_ = 0;
};

}  // namespace nbx::host
