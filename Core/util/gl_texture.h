#pragma once
// One OpenGL texture of float data: the preview's 3-D density volume and its
// 1-D and 2-D colour tables. Images come from a voxel field in host memory
// (uploaded from its padded rows without a copy) or on a CUDA device (copied
// through CUDA-OpenGL interoperability, never through host memory). The
// texture remembers the context of its creation, so its name is deleted
// there and nowhere else, from whichever thread releases it. A key lets the
// caller skip uploads of unchanged data.
#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Core/util/gl_utils.h"

struct cudaGraphicsResource;

namespace nbx {

class CUDAField;
class MField;
class WrappedGLContext;

// True when a texture of nx x ny x nz fits: the limit is GL_MAX_TEXTURE_SIZE
// for nz < 1, else GL_MAX_3D_TEXTURE_SIZE. Too large: the line
// "GLTexture: texture too big [nx,ny,nz], MAX_(3D_)TEXTURE_SIZE = <limit>" at
// level 3 and false.
bool check_texture_size(int nx, int ny, int nz);

class GLTexture {
public:
    // Makes no GL call. Texels are always GL_FLOAT.
    GLTexture(GLenum target, GLenum internal_format, GLenum format);
    ~GLTexture();
    GLTexture(const GLTexture&) = delete;
    GLTexture& operator=(const GLTexture&) = delete;

    // Makes the name on first use (in the current context), activates `unit`
    // and binds the name to the target; false on a GL error.
    bool bind();
    bool bind_unit(GLenum unit);
    // Filters (linear or nearest) and clamp-to-edge wrapping of the texture
    // bound to the target now.
    void set_parameters();

    // A device field goes through upload_cuda, a host field through
    // upload_host with its pitch, a field without storage leaves an empty
    // image.
    bool upload(MField field);
    // Nothing happens (true) when `key` equals the key of the last successful
    // keyed upload. The key is kept only when the upload succeeds, so a failed
    // upload is tried again with the same key.
    bool upload_if_changed(const std::string& key, MField field);
    // A 3-D texture from a device field of any CUDA device.
    bool upload_cuda(CUDAField& field);
    // From host memory: rows `pitch` elements apart (0: dense), slices
    // following each other. Leaves the unpack row length, the pixel unpack
    // buffer binding, the active unit and the target's binding of this
    // texture's unit as they were.
    bool upload_host(const float* data, int nx, int ny, int nz, int pitch);

    // Deletes the name (in the context that made it) and the CUDA
    // registration.
    void release();
    // Releases only the CUDA registration; a failure is logged.
    void unregister_cuda();

    GLuint name() const { return name_; }
    GLenum target() const { return target_; }
    int nx() const { return size_[0]; }
    int ny() const { return size_[1]; }
    int nz() const { return size_[2]; }
    const std::string& key() const { return key_; }
    // For owners that upload by other means and key the result themselves;
    // set only after the upload succeeded.
    void set_key(const std::string& key) { key_ = key; }
    bool cuda_registered() const { return cuda_resource_ != nullptr; }
    // Images specified so far (host and device uploads); for tests and
    // benchmarks of skipped uploads.
    uint64_t upload_count() const { return uploads_; }
    const std::shared_ptr<WrappedGLContext>& context() const { return context_; }

    bool linear = true;  // filter choice of set_parameters
    GLenum unit = GL_TEXTURE0;

private:
    bool prepare_image(int nx, int ny, int nz);

    cudaGraphicsResource* cuda_resource_ = nullptr;
    GLuint name_ = 0;
    GLenum internal_format_;
    GLenum format_;
    GLenum target_;
    std::string key_;
    int size_[3] = {0, 0, 0};
    uint64_t uploads_ = 0;
    std::shared_ptr<WrappedGLContext> context_;
    // The GLX context current when the name was made, also when it could not
    // be wrapped: a name is only ever deleted in that context.
    __GLXcontextRec* owner_ = nullptr;
};

}  // namespace nbx
