// CUDA-OpenGL interoperability over host memory: a mapped GL texture is a
// staging array that unmapping writes into the texture with glTexSubImage.
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

#include <cuda_gl_interop.h>

#include "state.h"

using namespace cudaemu::detail;

// One registered GL texture, created by registration and deleted by unregistration. A null staging
// pointer means "not mapped", so code that frees the array and keeps the resource must also clear
// the pointer. The channel count is fixed at registration and decides the pixel format of the
// upload.
struct cudaGraphicsResource {
    GLuint image;
    GLenum target;
    int components;      // 1 (red) or 4 (RGBA)
    cudaArray_t staging;  // while mapped
};

namespace {

std::set<cudaGraphicsResource*>& resources() {
    static std::set<cudaGraphicsResource*> r;  // under state().mutex
    return r;
}

// Handles come from callers, so the pointer is only looked up in the set here, not dereferenced.
// It takes the state mutex itself, which is why callers ask before they lock.
bool known(cudaGraphicsResource* r) {
    std::lock_guard lock(state().mutex);
    return r && resources().count(r) != 0;
}

// Any target other than GL_TEXTURE_3D counts as 2D, which holds because registration admits only
// these two.
GLenum binding_query(GLenum target) {
    return target == GL_TEXTURE_3D ? GL_TEXTURE_BINDING_3D : GL_TEXTURE_BINDING_2D;
}

// Level 0 of the texture: its size and channel count (0 when it holds no
// float format the staging array can carry). Leaves the binding as it was.
bool texture_level(const cudaGraphicsResource& r, GLint size[3], int* components) {
    GLint bound = 0;
    glGetIntegerv(binding_query(r.target), &bound);
    glBindTexture(r.target, r.image);
    GLint format = 0;
    // A 2D texture keeps depth 1, since its depth is not queried, and so passes the size check
    // made when mapping.
    size[0] = size[1] = size[2] = 1;
    glGetTexLevelParameteriv(r.target, 0, GL_TEXTURE_WIDTH, &size[0]);
    glGetTexLevelParameteriv(r.target, 0, GL_TEXTURE_HEIGHT, &size[1]);
    if (r.target == GL_TEXTURE_3D) glGetTexLevelParameteriv(r.target, 0, GL_TEXTURE_DEPTH, &size[2]);
    glGetTexLevelParameteriv(r.target, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(r.target, static_cast<GLuint>(bound));
    *components = format == GL_R32F ? 1 : format == GL_RGBA32F ? 4 : 0;
    return glGetError() == GL_NO_ERROR;
}

using BindBuffer = void (*)(GLenum, GLuint);

// Writes the staging array into level 0 with the default unpack layout,
// saving and restoring every unpack setting and binding it touches.
void write_texture(const cudaGraphicsResource& r) {
    const cudaArray& a = *r.staging;
    static const auto bind_buffer =
        reinterpret_cast<BindBuffer>(glXGetProcAddress(reinterpret_cast<const GLubyte*>("glBindBuffer")));
    // The alignment must stay last: the loop that writes zeros covers only the first five entries,
    // and 0 is not a legal alignment.
    const GLenum names[] = {GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_PIXELS,
                            GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_IMAGES, GL_UNPACK_ALIGNMENT};
    GLint saved[6] = {};
    for (int i = 0; i < 6; ++i) glGetIntegerv(names[i], &saved[i]);
    GLint unpack_buffer = 0, bound = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
    glGetIntegerv(binding_query(r.target), &bound);
    for (int i = 0; i < 5; ++i) glPixelStorei(names[i], 0);
    // Texels are 4-byte floats, so this alignment adds no padding between rows: 3 red texels take
    // 12 bytes, 3 RGBA texels 48.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // While a pixel unpack buffer is bound, GL reads the data argument of glTexSubImage as an
    // offset into that buffer, not as a host address.
    if (bind_buffer) bind_buffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(r.target, r.image);
    const GLenum format = r.components == 4 ? GL_RGBA : GL_RED;
    const GLsizei w = static_cast<GLsizei>(a.width), h = static_cast<GLsizei>(a.height);
    if (r.target == GL_TEXTURE_3D)
        glTexSubImage3D(r.target, 0, 0, 0, 0, w, h, static_cast<GLsizei>(a.depth), format, GL_FLOAT, a.data);
    else
        glTexSubImage2D(r.target, 0, 0, 0, w, h, format, GL_FLOAT, a.data);
    glBindTexture(r.target, static_cast<GLuint>(bound));
    if (bind_buffer) bind_buffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer));
    for (int i = 0; i < 6; ++i) glPixelStorei(names[i], saved[i]);
}

}  // namespace

cudaError_t cudaGLGetDevices(unsigned int* pCudaDeviceCount, int* pCudaDevices,
                             unsigned int cudaDeviceCount, cudaGLDeviceList deviceList) {
    if (cudaError_t e = enter(Call::GLGetDevices)) return fail(e);
    // A null device list is accepted when the capacity is 0, so a caller can ask for the count
    // alone.
    if (!pCudaDeviceCount || (cudaDeviceCount > 0 && !pCudaDevices) || deviceList < cudaGLDeviceListAll ||
        deviceList > cudaGLDeviceListNextFrame)
        return fail(cudaErrorInvalidValue);
    if (!glXGetCurrentContext()) return fail(cudaErrorInvalidGraphicsContext);
    State& s = state();
    std::lock_guard lock(s.mutex);
    *pCudaDeviceCount = s.devices.empty() ? 0 : 1;
    // Only ordinal 0 is reported: with two devices and room for four, the count is 1 and just the
    // first entry is written.
    if (!s.devices.empty() && cudaDeviceCount > 0) pCudaDevices[0] = 0;
    return cudaSuccess;
}

cudaError_t cudaGraphicsGLRegisterImage(cudaGraphicsResource_t* resource, unsigned int image,
                                        unsigned int target, unsigned int flags) {
    if (cudaError_t e = enter_device(Call::GraphicsGLRegisterImage, nullptr)) return e;
    if (!resource) return fail(cudaErrorInvalidValue);
    *resource = nullptr;
    if (!glXGetCurrentContext()) return fail(cudaErrorInvalidGraphicsContext);
    if ((target != GL_TEXTURE_3D && target != GL_TEXTURE_2D) || flags > cudaGraphicsRegisterFlagsTextureGather)
        return fail(cudaErrorInvalidValue);
    if (image == 0 || !glIsTexture(image)) return fail(cudaErrorInvalidResourceHandle);
    auto* r = new cudaGraphicsResource{image, target, 0, nullptr};
    GLint size[3];
    // Formats other than GL_R32F and GL_RGBA32F give 0 components and are refused here. The
    // resource is not in the set yet, so deleting it needs no other cleanup.
    if (!texture_level(*r, size, &r->components) || r->components == 0) {
        delete r;
        return fail(cudaErrorInvalidValue);
    }
    std::lock_guard lock(state().mutex);
    resources().insert(r);
    *resource = r;
    return cudaSuccess;
}

cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource) {
    if (cudaError_t e = enter(Call::GraphicsUnregisterResource)) return fail(e);
    if (!known(resource)) return fail(cudaErrorInvalidResourceHandle);
    // A resource that is still mapped loses its staging array without an upload; only unmapping
    // writes the contents to the texture.
    if (resource->staging) cudaFreeArray(resource->staging);
    std::lock_guard lock(state().mutex);
    resources().erase(resource);
    delete resource;
    return cudaSuccess;
}

cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t* resources_to_map,
                                     cudaStream_t stream) {
    if (cudaError_t e = enter_device(Call::GraphicsMapResources, nullptr)) return e;
    if (count < 0 || (count > 0 && !resources_to_map)) return fail(cudaErrorInvalidValue);
    if (stream != nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (!glXGetCurrentContext()) return fail(cudaErrorInvalidGraphicsContext);
    // The whole list is checked before the first array is allocated, so an unknown or already
    // mapped entry fails the call with nothing newly mapped.
    for (int i = 0; i < count; ++i) {
        if (!known(resources_to_map[i])) return fail(cudaErrorInvalidResourceHandle);
        if (resources_to_map[i]->staging) return fail(cudaErrorAlreadyMapped);
    }
    for (int i = 0; i < count; ++i) {
        cudaGraphicsResource& r = *resources_to_map[i];
        GLint size[3];
        int components = 0;
        // The texture may have been given new storage since registration. A new size is picked up
        // here, but a changed channel count is refused, because write_texture chooses its format
        // from the registered one.
        if (!texture_level(r, size, &components) || components != r.components || size[0] < 1 ||
            size[1] < 1 || size[2] < 1)
            return fail(cudaErrorInvalidValue);
        const int bits = 32;
        // One component gives 32, 0, 0, 0 bits; four give 32 in each channel.
        const cudaChannelFormatDesc desc{bits, components == 4 ? bits : 0, components == 4 ? bits : 0,
                                         components == 4 ? bits : 0, cudaChannelFormatKindFloat};
        // Depth 0 asks for a 2D array; passing on the 1 from texture_level would describe a 3D
        // array one layer deep.
        const cudaExtent extent{static_cast<size_t>(size[0]), static_cast<size_t>(size[1]),
                                r.target == GL_TEXTURE_3D ? static_cast<size_t>(size[2]) : 0};
        if (cudaError_t e = cudaMalloc3DArray(&r.staging, &desc, extent)) return e;
    }
    return cudaSuccess;
}

// Hands out the staging array itself, not a copy. It still belongs to the resource and is freed
// when that is unmapped or unregistered, so callers must not free it or use it afterwards.
cudaError_t cudaGraphicsSubResourceGetMappedArray(cudaArray_t* array, cudaGraphicsResource_t resource,
                                                  unsigned int arrayIndex, unsigned int mipLevel) {
    if (cudaError_t e = enter(Call::GraphicsSubResourceGetMappedArray)) return fail(e);
    if (!array) return fail(cudaErrorInvalidValue);
    *array = nullptr;
    if (!known(resource)) return fail(cudaErrorInvalidResourceHandle);
    if (!resource->staging) return fail(cudaErrorNotMapped);
    // Only level 0 of a single image is staged, so there is nothing to return for another index or
    // level.
    if (arrayIndex != 0 || mipLevel != 0) return fail(cudaErrorInvalidValue);
    *array = resource->staging;
    return cudaSuccess;
}

cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t* resources_to_unmap,
                                       cudaStream_t stream) {
    if (cudaError_t e = enter(Call::GraphicsUnmapResources)) return fail(e);
    if (count < 0 || (count > 0 && !resources_to_unmap)) return fail(cudaErrorInvalidValue);
    if (stream != nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (!glXGetCurrentContext()) return fail(cudaErrorInvalidGraphicsContext);
    // As in mapping, every entry is checked before any texture is written.
    for (int i = 0; i < count; ++i) {
        if (!known(resources_to_unmap[i])) return fail(cudaErrorInvalidResourceHandle);
        if (!resources_to_unmap[i]->staging) return fail(cudaErrorNotMapped);
    }
    for (int i = 0; i < count; ++i) {
        cudaGraphicsResource& r = *resources_to_unmap[i];
        // The upload has read the host memory by the time it returns, so the array can be freed
        // straight after. Clearing the pointer marks the resource unmapped and keeps unregistering
        // from freeing the array a second time.
        write_texture(r);
        cudaFreeArray(r.staging);
        r.staging = nullptr;
    }
    return cudaSuccess;
}
