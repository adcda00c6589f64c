/*
 * Waits for a fence through a temporary vkd3d event, created only when the fence is still short of
 * the value.
 */
#include "nbxd3d/d3d12.h"

// vkd3d-utils' events (declared here: its header pulls in Vulkan's).
extern "C" {
HANDLE vkd3d_create_event(void);
unsigned int vkd3d_wait_event(HANDLE event, unsigned int milliseconds);
void vkd3d_destroy_event(HANDLE event);
}

namespace nbxd3d {

HRESULT wait_for_fence(ID3D12Fence* fence, UINT64 value) {
  if (!fence) return E_INVALIDARG;
  if (fence->GetCompletedValue() >= value) return S_OK;
  HANDLE event = vkd3d_create_event();
  if (!event) return E_FAIL;
  HRESULT hr = fence->SetEventOnCompletion(value, event);
  if (SUCCEEDED(hr)) {
    constexpr unsigned int kInfinite = ~0u;
    constexpr unsigned int kSignalled = 0;
    if (vkd3d_wait_event(event, kInfinite) != kSignalled) hr = E_FAIL;
  }
  // Reached also when arming or waiting failed, so the event is released on every path that
  // created it.
  vkd3d_destroy_event(event);
  return hr;
}

}  // namespace nbxd3d
