// Direct3D 12 on this platform: vkd3d's headers with the two definitions
// they need from C++. Every unit includes the API through this header only.
//
// WIDL_EXPLICIT_AGGREGATE_RETURNS: methods that return a structure
// (GetCPUDescriptorHandleForHeapStart, GetDesc, ...) are implemented with a
// hidden result pointer; without the definition C++ calls them as plain
// returns, with the wrong calling convention, and they crash.
// NOMINMAX: the headers would otherwise define min and max as macros.
#pragma once

#ifndef WIDL_EXPLICIT_AGGREGATE_RETURNS
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <vkd3d_windows.h>
#include <vkd3d_d3d12.h>


namespace nbxd3d {
// Blocks until the fence reaches `value`. Direct3D answers a null event in
// SetEventOnCompletion by waiting; vkd3d does not, so the wait goes through
// an event of vkd3d's own. E_FAIL when the wait failed.
HRESULT wait_for_fence(ID3D12Fence* fence, UINT64 value);
}  // namespace nbxd3d
