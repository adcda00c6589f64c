/*
 * Draws offscreen and hands the pixels back to the CPU, with one frame in flight at a time. The
 * constructor leaves the command list closed; begin() reopens it, the caller records its draws
 * into list, and end() submits them and blocks until the GPU is done. read_colour() belongs
 * between frames, since it resets the same allocator and list for a copy of its own and goes
 * through end() too. frame_value ties these together: it is the last fence value submitted, and
 * gpu_frame() describes the one after it.
 */
#pragma once
// A headless Direct3D 12 frame for the viewport pieces (tests and
// benchmarks): a device, a direct queue, an R8G8B8A8 colour and a D32 depth
// target, one command list and a fence; each frame is recorded, submitted
// and waited for. Users define NBX_SOURCE_DIR (the shaders' tree).

#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/d3d/com_exception.h"
#include "Core/d3d/d3d_utils.h"
#include "Core/d3d/render_target_state.h"
#include "Core/d3d/volume_slicing.h"

namespace nbx::test {

using nbxd3d::ComPtr;

class D3DFrame {
public:
    explicit D3DFrame(UINT width = 64, UINT height = 64);
    ~D3DFrame();

    // Resets the list and clears both targets.
    void begin(const float clear[4]);
    // Closes, submits, signals and waits; the next frame's value follows.
    void end();
    // The colour target's pixels, RGBA8, row after row.
    std::vector<uint8_t> read_colour();

    // Describes the frame being recorded, so it is to be taken before end(), which raises
    // frame_value to the value given here. On a new object that value is 1 and the slot is 1 %
    // kFrameSlots.
    GpuFrame gpu_frame() const { return GpuFrame{fence, frame_value + 1, uint32_t((frame_value + 1) % kFrameSlots)}; }

    UINT width, height;
    ComPtr<ID3D12Device> device;
    ComPtr<ID3D12CommandQueue> queue;
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ComPtr<ID3D12Fence> fence;
    // Starts at 0 like the fence, and goes up by one with each end(), including the one inside
    // read_colour().
    uint64_t frame_value = 0;
    // Between frames colour rests in RENDER_TARGET and depth in DEPTH_WRITE. begin() clears them
    // without a barrier, so a caller that moves either to another state must move it back within
    // the frame.
    ComPtr<ID3D12Resource> colour, depth;
    ComPtr<ID3D12DescriptorHeap> rtv_heap, dsv_heap;
    d3d::RenderTargetState state;
};

// Points the shader folder at the source tree's shaders.
inline void use_source_shaders() { d3d::set_shader_folder_for_tests(d3d::utf8_to_wide(NBX_SOURCE_DIR "/res/shaders/")); }

inline D3DFrame::D3DFrame(UINT w, UINT h) : width(w), height(h) {
    d3d::throw_if_failed(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, device.put_void()));
    D3D12_COMMAND_QUEUE_DESC qd{};
    qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    d3d::throw_if_failed(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, queue.put_void()));
    d3d::throw_if_failed(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                   allocator.put_void()));
    d3d::throw_if_failed(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(), nullptr,
                                              IID_ID3D12GraphicsCommandList, list.put_void()));
    // A new command list is already recording, and Reset fails on an open list, so it is closed
    // here for the first begin().
    d3d::throw_if_failed(list->Close());
    d3d::throw_if_failed(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence.put_void()));
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC rd{};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = w;
    rd.Height = h;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    rd.SampleDesc.Count = 1;
    rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    d3d::throw_if_failed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_RENDER_TARGET,
                                                    nullptr, IID_ID3D12Resource, colour.put_void()));
    // The depth target reuses the colour description, so both have the same size; only format and
    // flags differ.
    rd.Format = DXGI_FORMAT_D32_FLOAT;
    rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
    D3D12_CLEAR_VALUE cv{};
    cv.Format = DXGI_FORMAT_D32_FLOAT;
    // Matches the depth begin() clears to, which lets the driver use its fast clear. Colour names
    // no such value because each caller picks its own.
    cv.DepthStencil.Depth = 1.0f;
    d3d::throw_if_failed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_DEPTH_WRITE,
                                                    &cv, IID_ID3D12Resource, depth.put_void()));
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    hd.NumDescriptors = 1;
    d3d::throw_if_failed(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, rtv_heap.put_void()));
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
    d3d::throw_if_failed(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, dsv_heap.put_void()));
    device->CreateRenderTargetView(colour.get(), nullptr, rtv_heap->GetCPUDescriptorHandleForHeapStart());
    device->CreateDepthStencilView(depth.get(), nullptr, dsv_heap->GetCPUDescriptorHandleForHeapStart());
    state.update(device.get(), colour, depth);
}

// Runs before the members are released, so the GPU no longer uses them when they go.
inline D3DFrame::~D3DFrame() { nbxd3d::wait_for_fence(fence.get(), frame_value); }

inline void D3DFrame::begin(const float clear[4]) {
    // Allowed only once the GPU has finished the commands recorded from this allocator, which the
    // wait in end() ensures.
    d3d::throw_if_failed(allocator->Reset());
    d3d::throw_if_failed(list->Reset(allocator.get(), nullptr));
    // Clearing goes by descriptor handle and binds nothing; the targets still have to be set on
    // the list before a draw.
    list->ClearRenderTargetView(rtv_heap->GetCPUDescriptorHandleForHeapStart(), clear, 0, nullptr);
    list->ClearDepthStencilView(dsv_heap->GetCPUDescriptorHandleForHeapStart(), D3D12_CLEAR_FLAG_DEPTH, 1.0f, 0, 0,
                                nullptr);
}

inline void D3DFrame::end() {
    d3d::throw_if_failed(list->Close());
    ID3D12CommandList* lists[] = {list.get()};
    queue->ExecuteCommandLists(1, lists);
    // Raised before the signal, so that the first frame signals 1 and not the 0 the fence already
    // holds.
    ++frame_value;
    d3d::throw_if_failed(queue->Signal(fence.get(), frame_value));
    d3d::throw_if_failed(nbxd3d::wait_for_fence(fence.get(), frame_value));
}

inline std::vector<uint8_t> D3DFrame::read_colour() {
    // Rows in a copy buffer must start at multiples of 256 bytes. A width of 64 gives exactly 256;
    // a width of 65 needs 260 and is rounded up to 512.
    const UINT pitch = (width * 4 + 255) / 256 * 256;
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC bd{};
    bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    bd.Width = UINT64(pitch) * height;
    bd.Height = 1;
    bd.DepthOrArraySize = 1;
    bd.MipLevels = 1;
    bd.SampleDesc.Count = 1;
    bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ComPtr<ID3D12Resource> readback;
    d3d::throw_if_failed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST,
                                                    nullptr, IID_ID3D12Resource, readback.put_void()));
    d3d::throw_if_failed(allocator->Reset());
    d3d::throw_if_failed(list->Reset(allocator.get(), nullptr));
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = colour.get();
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
    b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    list->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION dst{}, src{};
    dst.pResource = readback.get();
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, width, height, 1, pitch};
    src.pResource = colour.get();
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    // Swapping the two states turns the same barrier around, returning colour to RENDER_TARGET for
    // the next begin().
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    list->ResourceBarrier(1, &b);
    // Waits for the copy, so the buffer holds the finished pixels before it is mapped.
    end();
    std::vector<uint8_t> px(size_t(width) * height * 4);
    void* mapped = nullptr;
    d3d::throw_if_failed(readback->Map(0, nullptr, &mapped));
    // Copies row by row to drop the padding: at width 65, 260 bytes are taken from every 512.
    for (UINT y = 0; y < height; ++y)
        std::memcpy(px.data() + size_t(y) * width * 4, static_cast<uint8_t*>(mapped) + size_t(y) * pitch, width * 4);
    readback->Unmap(0, nullptr);
    return px;
}

}  // namespace nbx::test
