#pragma once
// CUDA-OpenGL interoperability of the CPU-backed runtime: the device behind
// the current GL context and GL textures registered as graphics resources.
//
// Here the GL context's renderer runs on the same host as the emulated
// devices: a context that is current is driven by device 0 (none when the
// machine has no devices). Mapping a registered texture gives a staging
// array of the texture's size on the mapping thread's current device;
// unmapping writes the array into level 0 of the texture (the GL context
// that holds the texture must be current) and frees it. With the real
// toolkit the mapped array is the texture's own memory.
#include <cuda_runtime.h>

struct cudaGraphicsResource;
typedef struct cudaGraphicsResource* cudaGraphicsResource_t;

enum cudaGraphicsRegisterFlags {
    cudaGraphicsRegisterFlagsNone = 0,
    cudaGraphicsRegisterFlagsReadOnly = 1,
    cudaGraphicsRegisterFlagsWriteDiscard = 2,
    cudaGraphicsRegisterFlagsSurfaceLoadStore = 4,
    cudaGraphicsRegisterFlagsTextureGather = 8,
};

enum cudaGLDeviceList {
    cudaGLDeviceListAll = 1,
    cudaGLDeviceListCurrentFrame = 2,
    cudaGLDeviceListNextFrame = 3,
};

// The devices behind the current GL context (at most cudaDeviceCount of them);
// cudaErrorInvalidGraphicsContext when no context is current.
cudaError_t cudaGLGetDevices(unsigned int* pCudaDeviceCount, int* pCudaDevices,
                             unsigned int cudaDeviceCount, enum cudaGLDeviceList deviceList);
// Registers a GL texture (GL_TEXTURE_2D or GL_TEXTURE_3D of one float or four
// float channels) of the current GL context; image and target are GLuint and
// GLenum.
cudaError_t cudaGraphicsGLRegisterImage(cudaGraphicsResource_t* resource, unsigned int image,
                                        unsigned int target, unsigned int flags);
cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource);
cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t* resources,
                                     cudaStream_t stream = 0);
cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t* resources,
                                       cudaStream_t stream = 0);
cudaError_t cudaGraphicsSubResourceGetMappedArray(cudaArray_t* array, cudaGraphicsResource_t resource,
                                                  unsigned int arrayIndex, unsigned int mipLevel);
