#pragma once
// A texture object over the whole linear memory of a CUDAField, point
// filtered, clamped, read by element index with tex1Dfetch<float>. It lives
// for one launch and is destroyed on every way out. Each launcher makes its
// own, so concurrent launches share nothing and need no lock.
#include <cuda_runtime.h>

#include <cstddef>

#include "Core/math/cuda_field.h"
#include "Core/util/cuda_host_util.h"

namespace nbx {

class LinearFieldTexture {
public:
    // Puts the field into its linear form. A failure to make the texture
    // raises CUDAException.
    explicit LinearFieldTexture(CUDAField& field) {
        const cudaPitchedPtr p = field.pitched_ptr();
        cudaResourceDesc resource{};
        resource.resType = cudaResourceTypeLinear;
        resource.res.linear.devPtr = p.ptr;
        resource.res.linear.desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
        resource.res.linear.sizeInBytes = p.pitch * static_cast<size_t>(field.ny()) * field.nz();
        cudaTextureDesc texture{};
        for (auto& mode : texture.addressMode) mode = cudaAddressModeClamp;
        texture.filterMode = cudaFilterModePoint;
        texture.readMode = cudaReadModeElementType;
        if (cudaError_t e = cudaCreateTextureObject(&object_, &resource, &texture, nullptr))
            check_cuda_error(e, __FILE__, __LINE__, false);
    }
    ~LinearFieldTexture() {
        if (cudaError_t e = cudaDestroyTextureObject(object_))
            check_cuda_error(e, __FILE__, __LINE__, true);
    }
    LinearFieldTexture(const LinearFieldTexture&) = delete;
    LinearFieldTexture& operator=(const LinearFieldTexture&) = delete;
    cudaTextureObject_t get() const { return object_; }

private:
    cudaTextureObject_t object_ = 0;
};

}  // namespace nbx
