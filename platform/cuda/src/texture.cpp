// Texture objects: one float channel, clamp addressing, point or linear
// filtering, unnormalised coordinates, element-type reads, over a CUDA array
// or over linear memory. Other settings report cudaErrorNotSupported.
#include "state.h"

using namespace cudaemu::detail;

namespace {

// True only for exactly one 32-bit float in x; both resource kinds must pass it before their
// memory is viewed as `const float*`.
bool one_float(const cudaChannelFormatDesc& d) {
    return d.x == 32 && d.y == 0 && d.z == 0 && d.w == 0 && d.f == cudaChannelFormatKindFloat;
}

}  // namespace

// The handle written to `*pTexObject` is the address of a heap TextureView, and it is written only
// on success.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject,
                                    const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc,
                                    const cudaResourceViewDesc* pResViewDesc) {
    if (cudaError_t e = enter_device(Call::CreateTextureObject, nullptr)) return e;
    if (!pTexObject || !pResDesc || !pTexDesc) return fail(cudaErrorInvalidValue);
    const cudaTextureDesc& t = *pTexDesc;
    if (pResViewDesc || t.normalizedCoords || t.sRGB || t.readMode != cudaReadModeElementType)
        return fail(cudaErrorNotSupported);
    if (t.filterMode != cudaFilterModePoint && t.filterMode != cudaFilterModeLinear)
        return fail(cudaErrorInvalidValue);

    State& s = state();
    // Held to the end, so the lookup of the array or allocation and the insert into `textures` are
    // one step under the mutex.
    std::lock_guard lock(s.mutex);
    TextureView view{};
    view.linear_filter = t.filterMode == cudaFilterModeLinear;
    switch (pResDesc->resType) {
        case cudaResourceTypeArray: {
            cudaArray* a = pResDesc->res.array.array;
            // Membership is tested by pointer value before `a` is dereferenced, so an unknown
            // pointer is refused unread.
            if (!a || !s.arrays.count(a)) return fail(cudaErrorInvalidResourceHandle);
            if (!one_float(a->desc)) return fail(cudaErrorNotSupported);
            // Only the axes in use must clamp: 64 x 32 x 1 gives 2, so `addressMode[2]` is
            // ignored, while 64 x 1 x 8 gives 3.
            const int dims = a->depth > 1 ? 3 : a->height > 1 ? 2 : 1;
            for (int i = 0; i < dims; ++i)
                if (t.addressMode[i] != cudaAddressModeClamp) return fail(cudaErrorNotSupported);
            // The view borrows the array's storage; no elements are copied.
            view.data = reinterpret_cast<const float*>(a->data);
            view.width = static_cast<int>(a->width);
            view.height = static_cast<int>(a->height);
            view.depth = static_cast<int>(a->depth);
            break;
        }
        case cudaResourceTypeLinear: {
            const auto& r = pResDesc->res.linear;
            if (!one_float(r.desc)) return fail(cudaErrorNotSupported);
            // The whole view must lie in one allocation: fetches never leave it.
            if (!r.devPtr || r.sizeInBytes == 0 || r.sizeInBytes % 4 != 0 ||
                r.sizeInBytes / 4 > static_cast<size_t>(1) << 28 ||
                reinterpret_cast<uintptr_t>(r.devPtr) % 512 != 0 ||
                !find_allocation(s, r.devPtr, r.sizeInBytes))
                return fail(cudaErrorInvalidValue);
            view.data = static_cast<const float*>(r.devPtr);
            // The limit of 2^28 elements above keeps this cast within int; 4096 bytes give a width
            // of 1024.
            view.width = static_cast<int>(r.sizeInBytes / 4);
            view.height = view.depth = 1;
            break;
        }
        default:
            return fail(cudaErrorNotSupported);
    }
    auto* made = new TextureView(view);
    s.textures.insert(made);
    *pTexObject = reinterpret_cast<uintptr_t>(made);
    return cudaSuccess;
}

// Uses `enter` rather than `enter_device`, so a texture can still be destroyed when the current
// device is broken.
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    if (cudaError_t e = enter(Call::DestroyTextureObject)) return e;
    if (texObject == 0) return cudaSuccess;
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto* view = reinterpret_cast<TextureView*>(static_cast<uintptr_t>(texObject));
    // Erasing compares addresses only, so a handle not in the set, such as one already destroyed,
    // fails before the delete.
    if (!s.textures.erase(view)) return fail(cudaErrorInvalidValue);
    delete view;
    return cudaSuccess;
}
