#pragma once
// A headless Direct3D 12 frame for the viewport pieces: a device, a direct
// queue, an R8G8B8A8 colour and a D32 depth target, one command list and a
// fence; each frame is recorded, submitted and waited for.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

    GpuFrame gpu_frame() const { return GpuFrame{fence, frame_value + 1, uint32_t((frame_value + 1) % kFrameSlots)}; }

    UINT width, height;
    ComPtr<ID3D12Device> device;
    ComPtr<ID3D12CommandQueue> queue;
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ComPtr<ID3D12Fence> fence;
    uint64_t frame_value = 0;
    ComPtr<ID3D12Resource> colour, depth;
    ComPtr<ID3D12DescriptorHeap> rtv_heap, dsv_heap;
    d3d::RenderTargetState state;
};

// Points the shader folder at the source tree's shaders.
void use_source_shaders();

}  // namespace nbx::test
