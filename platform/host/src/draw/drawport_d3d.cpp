// The 2023 host's viewport through Direct3D 12. One redraw: the host's list
// clears both targets; the overlay pass hands every render-object component
// the redraw's command list (whose Execute submits the host's commands so
// far), the pass and the view; then the host copies the colour target into
// a read-back buffer, signals its fence and waits for it.

#include "nbxsdk/drawport_d3d.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "c4d.h"
#include "nbxsdk/draw.h"

namespace nbx::host {

using nbxd3d::ComPtr;

namespace {

// Renders a document into off-screen colour and depth textures and returns the colour pixels as
// tightly packed RGBA rows. create_device builds the device and all that depends on it; draw
// reuses one allocator, one command list and one read-back buffer, which is why it waits for the
// GPU before returning. The nested wrapper classes lend components the drawport's device, queue,
// targets and list for the length of a draw. Failed Direct3D calls that pass through this function
// become exceptions.
void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "drawport: %s failed (0x%08X)", what, static_cast<unsigned>(hr));
        throw std::runtime_error(buf);
    }
}

// Direct3D 12 wants rows of a texture copied to a buffer to start at multiples of 256 bytes. A
// width of 100 needs 400 bytes, and (400 + 255) / 256 * 256 gives 512.
UINT readback_pitch(Int32 width) { return (UINT(width) * 4 + 255) / 256 * 256; }

// The from state must be the one the resource is really in at that point of the list, as Direct3D
// 12 does not look it up.
void transition(ID3D12GraphicsCommandList* list, ID3D12Resource* r, D3D12_RESOURCE_STATES from,
                D3D12_RESOURCE_STATES to) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = r;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = from;
    b.Transition.StateAfter = to;
    list->ResourceBarrier(1, &b);
}

}  // namespace

maxon::ViewportRenderObjectBaseInterface* RenderObjectInstances::get(BaseObject* object, size_t class_index,
                                                                     maxon::RenderObjectFactory factory) {
    // The first request for an object and class makes an empty slot, which the factory fills;
    // later redraws get the same component. If the factory yields nothing, the slot stays empty
    // and the next call tries again. The slot keeps ownership, so callers only borrow the pointer.
    auto& slot = instances_[{object, class_index}];
    if (!slot) slot = factory();
    return slot.get();
}

class D3DDrawport::Context : public maxon::DrawportContext {
public:
    explicit Context(const D3DDrawport& d) : d_(d) {}
    IUnknown* GetInternalPointer(Int32 which) const override {
        // Looked up at each call, so the answer follows the drawport's current members. An unknown
        // selector gives null.
        if (which == maxon::DRAWPORT_POINTER_DEVICE) return d_.device_.get();
        if (which == maxon::DRAWPORT_POINTER_QUEUE) return d_.queue_.get();
        return nullptr;
    }
private:
    const D3DDrawport& d_;
};

class D3DDrawport::TargetSet : public maxon::DrawportFramebufferTargetSetInterface {
public:
    explicit TargetSet(const D3DDrawport& d) : d_(d) {}
    IUnknown* GetInternalPointer(Int32 which) const override {
        if (which == maxon::FRAMEBUFFER_POINTER_COLOUR) return d_.colour_.get();
        if (which == maxon::FRAMEBUFFER_POINTER_DEPTH) return d_.depth_.get();
        return nullptr;
    }
private:
    const D3DDrawport& d_;
};

class D3DDrawport::Pass : public maxon::DrawPass {
public:
    Pass(const TargetSet* set) : set_(set) {}
    maxon::Id GetDrawPassType() const override { return maxon::DRAWPASS_TYPE_OVERLAY; }
    // Null when draw built the pass without a target set, so a component has to check it. The cast
    // is needed because the interface returns a mutable pointer from a const method.
    maxon::DrawportFramebufferTargetSetInterface* GetDefaultFramebufferTargetSet() const override {
        return const_cast<TargetSet*>(set_);
    }
private:
    const TargetSet* set_;
};

class D3DDrawport::CommandList : public maxon::DrawportCommandListRef {
public:
    CommandList(D3DDrawport& d, Context& c) : d_(d), c_(c) {}
    maxon::DrawportContext* GetContext() const override { return &c_; }
    maxon::Result Execute(Bool) override {
        // A list must be closed before the queue accepts it.
        if (FAILED(d_.list_->Close())) return maxon::Result::Error("Close failed");
        ID3D12CommandList* lists[] = {d_.list_.get()};
        d_.queue_->ExecuteCommandLists(1, lists);
        // Open again for what the host records after the components.
        if (FAILED(d_.list_->Reset(d_.allocator_.get(), nullptr))) return maxon::Result::Error("Reset failed");
        return maxon::Result::Ok();
    }
private:
    D3DDrawport& d_;
    Context& c_;
};

D3DDrawport::D3DDrawport(Int32 width, Int32 height) : width_(width), height_(height) {
    if (width < 1 || height < 1) throw std::runtime_error("drawport: empty image size");
    // vkd3d reports the states it maps only approximately ("fixme" lines on
    // standard error, for every pipeline); the host shows its errors alone
    // unless the user asks for more.
    setenv("VKD3D_DEBUG", "err", 0);
    create_device();
}

// The GPU may still be using the resources, which must not be released before it has finished.
D3DDrawport::~D3DDrawport() { wait_idle(); }

void D3DDrawport::wait_idle() {
    if (fence_ && queue_) {
        // Signals a value above all earlier ones on this fence, so reaching it means that the work
        // queued before has finished. Failures are not thrown, because the destructor comes
        // through here.
        ++fence_value_;
        if (SUCCEEDED(queue_->Signal(fence_.get(), fence_value_))) nbxd3d::wait_for_fence(fence_.get(), fence_value_);
    }
}

// Everything is built in local variables and moves to the members only at the end, so an exception
// on the way leaves the previous device and its resources in place.
void D3DDrawport::create_device() {
    ComPtr<ID3D12Device> device;
    check(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, device.put_void()), "D3D12CreateDevice");
    D3D12_COMMAND_QUEUE_DESC qd{};
    qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ComPtr<ID3D12CommandQueue> queue;
    check(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, queue.put_void()), "CreateCommandQueue");
    ComPtr<ID3D12CommandAllocator> allocator;
    check(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                         allocator.put_void()), "CreateCommandAllocator");
    ComPtr<ID3D12GraphicsCommandList> list;
    check(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(), nullptr,
                                    IID_ID3D12GraphicsCommandList, list.put_void()), "CreateCommandList");
    // A new list starts out open, but draw begins with Reset, which needs a closed one.
    check(list->Close(), "Close");
    ComPtr<ID3D12Fence> fence;
    check(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence.put_void()), "CreateFence");

    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC rd{};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = UINT64(width_);
    rd.Height = UINT(height_);
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    rd.SampleDesc.Count = 1;
    rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    D3D12_CLEAR_VALUE cv{};
    cv.Format = rd.Format;
    // The clear colour given here is the one draw clears with; a different one would lose the fast
    // clear the resource is prepared for.
    std::memcpy(cv.Color, kClear, sizeof cv.Color);
    ComPtr<ID3D12Resource> colour, depth, readback;
    check(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_RENDER_TARGET, &cv,
                                          IID_ID3D12Resource, colour.put_void()), "colour target");
    rd.Format = DXGI_FORMAT_D32_FLOAT;
    rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
    cv.Format = rd.Format;
    // Depth shares its storage with Color in this structure, so it has to be set after the colour
    // target is created. It matches the 1.0 that draw clears to.
    cv.DepthStencil.Depth = 1.0f;
    check(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_DEPTH_WRITE, &cv,
                                          IID_ID3D12Resource, depth.put_void()), "depth target");
    D3D12_HEAP_PROPERTIES rb_heap{};
    rb_heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC bd{};
    bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    // Room for padded rows: 100 x 50 pixels take 512 * 50 = 25600 bytes.
    bd.Width = UINT64(readback_pitch(width_)) * UINT(height_);
    bd.Height = 1;
    bd.DepthOrArraySize = 1;
    bd.MipLevels = 1;
    bd.SampleDesc.Count = 1;
    bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    // A resource in a read-back heap has to stay in the copy destination state, so draw records no
    // transition for it.
    check(device->CreateCommittedResource(&rb_heap, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                          IID_ID3D12Resource, readback.put_void()), "read-back buffer");
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    hd.NumDescriptors = 1;
    ComPtr<ID3D12DescriptorHeap> rtv, dsv;
    check(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, rtv.put_void()), "RTV heap");
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
    check(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, dsv.put_void()), "DSV heap");
    device->CreateRenderTargetView(colour.get(), nullptr, rtv->GetCPUDescriptorHandleForHeapStart());
    device->CreateDepthStencilView(depth.get(), nullptr, dsv->GetCPUDescriptorHandleForHeapStart());

    device_ = device;
    queue_ = queue;
    allocator_ = allocator;
    list_ = list;
    fence_ = fence;
    // The new fence starts at 0 and the counter with it; it is raised before each signal.
    fence_value_ = 0;
    colour_ = colour;
    depth_ = depth;
    readback_ = readback;
    rtv_heap_ = rtv;
    dsv_heap_ = dsv;
}

void D3DDrawport::replace_device() {
    // Must come first, since create_device drops the old objects when it assigns the members.
    wait_idle();
    create_device();
}

std::vector<uint8_t> D3DDrawport::draw(BaseDocument* doc, BaseDraw* view, RenderObjectInstances& instances) {
    // Allowed only once the GPU has finished with the commands recorded from this allocator, which
    // the fence wait at the end of the previous draw ensures.
    check(allocator_->Reset(), "allocator Reset");
    check(list_->Reset(allocator_.get(), nullptr), "list Reset");
    list_->ClearRenderTargetView(rtv_heap_->GetCPUDescriptorHandleForHeapStart(), kClear, 0, nullptr);
    list_->ClearDepthStencilView(dsv_heap_->GetCPUDescriptorHandleForHeapStart(), D3D12_CLEAR_FLAG_DEPTH, 1.0f, 0, 0,
                                 nullptr);

    Context context(*this);
    TargetSet set(*this);
    Pass pass(framebuffer_missing_ ? nullptr : &set);
    CommandList commands(*this, context);
    const maxon::ViewportRenderView render_view{view};
    const std::vector<maxon::RegisteredRenderObjectClass> classes = maxon::RenderObjectClasses();
    // Plug-in objects, depth first.
    std::vector<BaseObject*> stack;
    if (doc && doc->GetFirstObject()) stack.push_back(doc->GetFirstObject());
    std::vector<BaseObject*> objects;
    while (!stack.empty()) {
        BaseObject* op = stack.back();
        stack.pop_back();
        // The sibling goes on the stack before the child, so the child is taken first. For A with
        // child B and sibling C the order is A, B, C.
        if (BaseObject* next = op->GetNext()) stack.push_back(next);
        if (BaseObject* down = op->GetDown()) stack.push_back(down);
        // Objects without node data get no components, but their children have already been
        // stacked and are still visited.
        if (op->GetNodeData<NodeData>()) objects.push_back(op);
    }
    for (BaseObject* op : objects) {
        for (size_t c = 0; c < classes.size(); ++c) {
            // The position in the class list is part of the cache key, so the list has to keep its
            // order between redraws.
            maxon::ViewportRenderObjectBaseInterface* component = instances.get(op, c, classes[c].factory);
            if (!component) continue;
            const maxon::ViewportRenderObject object{op};
            component->Draw(object, commands, pass, render_view);
        }
    }

    // Relies on components leaving the colour target in the render target state.
    transition(list_.get(), colour_.get(), D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION dst{}, src{};
    dst.pResource = readback_.get();
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // The footprint describes the buffer as an image with padded rows, and its pitch must agree
    // with the one used for sizing and reading the buffer.
    dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, UINT(width_), UINT(height_), 1,
                                     readback_pitch(width_)};
    src.pResource = colour_.get();
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    list_->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    // Restores the state that the next redraw's clear expects.
    transition(list_.get(), colour_.get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
    check(list_->Close(), "Close");
    ID3D12CommandList* lists[] = {list_.get()};
    queue_->ExecuteCommandLists(1, lists);
    ++fence_value_;
    check(queue_->Signal(fence_.get(), fence_value_), "Signal");
    // Until the fence arrives the buffer may hold incomplete pixels, and the allocator could not
    // be reset for the next redraw.
    check(nbxd3d::wait_for_fence(fence_.get(), fence_value_), "fence wait");
    ++redraws_;

    std::vector<uint8_t> pixels(size_t(width_) * size_t(height_) * 4);
    void* mapped = nullptr;
    check(readback_->Map(0, nullptr, &mapped), "Map");
    const UINT pitch = readback_pitch(width_);
    // Drops the padding row by row: at width 100, 400 bytes are copied and the source moves on by
    // 512.
    for (Int32 y = 0; y < height_; ++y)
        std::memcpy(pixels.data() + size_t(y) * size_t(width_) * 4, static_cast<const uint8_t*>(mapped) + size_t(y) * pitch,
                    size_t(width_) * 4);
    // An empty range tells Direct3D that the CPU wrote nothing to the buffer.
    const D3D12_RANGE none{0, 0};
    readback_->Unmap(0, &none);
    return pixels;
}

}  // namespace nbx::host
