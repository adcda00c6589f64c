// External memory: nothing outside this runtime's own memory can be
// imported, so there is never an external memory or a mapped array to
// free; the calls exist so that interop code builds and takes its other
// path.
#include <cuda_runtime.h>

#include "state.h"

using namespace cudaemu::detail;

cudaError_t cudaImportExternalMemory(cudaExternalMemory_t* extMem_out, const cudaExternalMemoryHandleDesc* desc) {
    if (extMem_out) *extMem_out = nullptr;
    if (!extMem_out || !desc) return fail(cudaErrorInvalidValue);
    return fail(cudaErrorNotSupported);
}

cudaError_t cudaExternalMemoryGetMappedMipmappedArray(cudaMipmappedArray_t* mipmap, cudaExternalMemory_t extMem,
                                                      const cudaExternalMemoryMipmappedArrayDesc*) {
    if (mipmap) *mipmap = nullptr;
    (void)extMem;
    return fail(cudaErrorInvalidValue);
}

cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* levelArray, cudaMipmappedArray_const_t, unsigned int) {
    if (levelArray) *levelArray = nullptr;
    return fail(cudaErrorInvalidValue);
}

cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmappedArray) {
    return mipmappedArray ? fail(cudaErrorInvalidValue) : cudaSuccess;
}

cudaError_t cudaDestroyExternalMemory(cudaExternalMemory_t extMem) {
    return extMem ? fail(cudaErrorInvalidValue) : cudaSuccess;
}
