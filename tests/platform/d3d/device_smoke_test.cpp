// The platform's Direct3D 12 works headless: a device on the first adapter,
// a render target cleared by a command list, a copy into a readback buffer
// behind a fence, and the cleared colour read back on the CPU.

#include "nbxd3d/com_ptr.h"
#include "nbxd3d/d3d12.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using nbxd3d::ComPtr;

namespace {

TEST(D3DDevice, ClearsATargetAndReadsItBack) {
  ComPtr<ID3D12Device> device;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, device.put_void()), S_OK);

  D3D12_COMMAND_QUEUE_DESC qd{};
  qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  ComPtr<ID3D12CommandQueue> queue;
  ASSERT_EQ(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, queue.put_void()), S_OK);
  ComPtr<ID3D12CommandAllocator> alloc;
  ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                           alloc.put_void()), S_OK);
  ComPtr<ID3D12GraphicsCommandList> list;
  // A new command list is already open for recording, so the clear and the copy below can be
  // recorded without a Reset.
  ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, alloc.get(), nullptr,
                                      IID_ID3D12GraphicsCommandList, list.put_void()), S_OK);

  const UINT w = 64, h = 16;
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
  ComPtr<ID3D12Resource> target;
  // Created in the render target state, so the clear needs no barrier before it.
  ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_RENDER_TARGET,
                                            nullptr, IID_ID3D12Resource, target.put_void()), S_OK);
  // A structure-returning method: the call that crashes without the ABI
  // definition of d3d12.h.
  const D3D12_RESOURCE_DESC back = target->GetDesc();
  EXPECT_EQ(back.Width, w);
  EXPECT_EQ(back.Format, DXGI_FORMAT_R8G8B8A8_UNORM);

  D3D12_DESCRIPTOR_HEAP_DESC hd{};
  hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  hd.NumDescriptors = 1;
  ComPtr<ID3D12DescriptorHeap> rtv_heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, rtv_heap.put_void()), S_OK);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
  // With no view description the view takes its format and dimension from the texture itself.
  device->CreateRenderTargetView(target.get(), nullptr, rtv);

  // Direct3D 12 wants rows of a texture copied to a buffer to start at multiples of 256 bytes. 64
  // pixels * 4 bytes is exactly 256; a width that is not a multiple of 64 would need the pitch
  // rounded up.
  const UINT pitch = w * 4;  // 256: the copy's row alignment
  D3D12_HEAP_PROPERTIES rb_heap{};
  rb_heap.Type = D3D12_HEAP_TYPE_READBACK;
  D3D12_RESOURCE_DESC bd{};
  bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  // 256 * 16 = 4096 bytes, the full image with no padding between rows.
  bd.Width = pitch * h;
  bd.Height = 1;
  bd.DepthOrArraySize = 1;
  bd.MipLevels = 1;
  bd.SampleDesc.Count = 1;
  bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ComPtr<ID3D12Resource> readback;
  // Resources in a readback heap have to be created as a copy destination and stay in that state,
  // so there is no barrier for this buffer.
  ASSERT_EQ(device->CreateCommittedResource(&rb_heap, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST,
                                            nullptr, IID_ID3D12Resource, readback.put_void()), S_OK);

  const float colour[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  // No rectangles are given, so the whole target is cleared.
  list->ClearRenderTargetView(rtv, colour, 0, nullptr);
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = target.get();
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
  // Has to stand between the clear and the copy: the clear needs the texture as a render target,
  // the copy needs it as a copy source.
  list->ResourceBarrier(1, &barrier);
  D3D12_TEXTURE_COPY_LOCATION dst{}, src{};
  dst.pResource = readback.get();
  dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  dst.PlacedFootprint.Footprint.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  dst.PlacedFootprint.Footprint.Width = w;
  dst.PlacedFootprint.Footprint.Height = h;
  dst.PlacedFootprint.Footprint.Depth = 1;
  dst.PlacedFootprint.Footprint.RowPitch = pitch;
  src.pResource = target.get();
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  // The null source box means the whole subresource. The footprint's offset is left at 0 by the
  // initialiser, so pixel (0, 0) lands at the start of the buffer.
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  // A list must be closed before it is executed, and Close is also where errors made while
  // recording are reported.
  ASSERT_EQ(list->Close(), S_OK);
  ID3D12CommandList* lists[] = {list.get()};
  queue->ExecuteCommandLists(1, lists);

  ComPtr<ID3D12Fence> fence;
  ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence.put_void()), S_OK);
  // The signal is queued behind the list, so the fence reaches 1 only once the clear and the copy
  // are done. Mapping without the wait could read the buffer before the copy has filled it.
  ASSERT_EQ(queue->Signal(fence.get(), 1), S_OK);
  ASSERT_EQ(nbxd3d::wait_for_fence(fence.get(), 1), S_OK);
  EXPECT_EQ(fence->GetCompletedValue(), 1u);

  void* mapped = nullptr;
  // Tells the driver which bytes the CPU will read; the end is exclusive, so this is the whole
  // buffer.
  D3D12_RANGE range{0, bd.Width};
  ASSERT_EQ(readback->Map(0, &range, &mapped), S_OK);
  const auto* px = static_cast<const uint8_t*>(mapped);
  // The first and the last pixel: 15 * 256 + 63 * 4 = 4092, the last four bytes of the 4096. A
  // wrong pitch or an incomplete copy would show at the far end.
  for (UINT i : {0u, (h - 1) * pitch + (w - 1) * 4}) {
    EXPECT_EQ(px[i + 0], 255);
    // 0.5 * 255 = 127.5 may be stored as 127 or 128, hence the tolerance; 0 and 1 convert exactly.
    EXPECT_NEAR(px[i + 1], 128, 1);
    EXPECT_EQ(px[i + 2], 0);
    EXPECT_EQ(px[i + 3], 255);
  }
  readback->Unmap(0, nullptr);
}

}  // namespace
