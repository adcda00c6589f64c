/*
 * Creates a texture name lazily and fills its image either from host rows or by a CUDA copy into
 * the registered texture. Both ways check the size, drop the old name if the size changed, save
 * the caller's bindings and then call bind(), which makes a name if there is none. The name, its
 * owning context and the CUDA registration live together until release(), which has to run GL
 * calls in that owner. Keyed uploads sit on top and skip the work while the key matches.
 */
#include "Core/util/gl_texture.h"

#include <GL/glx.h>
#include <cuda_gl_interop.h>

#include <algorithm>

#include "Core/math/cuda_field.h"
#include "Core/math/mfield.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/gl_context.h"
#include "Core/util/gl_guards.h"
#include "Core/util/system/log.h"

namespace nbx {

bool check_texture_size(int nx, int ny, int nz) {
    // Tables pass nz = 0 and get the 2-D limit; a volume with nz = 1 already gets the 3-D one. If
    // the query fails the limit is 0, so every positive size is refused.
    const int limit = gl_get_integer(nz < 1 ? GL_MAX_TEXTURE_SIZE : GL_MAX_3D_TEXTURE_SIZE);
    if (std::max({nx, ny, nz}) <= limit) return true;
    log_message("GLTexture: texture too big [" + std::to_string(nx) + "," + std::to_string(ny) + "," +
                    std::to_string(nz) + "], MAX_(3D_)TEXTURE_SIZE = " + std::to_string(limit),
                3);
    return false;
}

GLTexture::GLTexture(GLenum target, GLenum internal_format, GLenum format)
    : internal_format_(internal_format), format_(format), target_(target) {}

GLTexture::~GLTexture() {
    release();
    context_.reset();
    key_.clear();
}

bool GLTexture::bind() {
    check_gl_error();
    if (name_ == 0) {
        glGenTextures(1, &name_);
        context_ = GLContext::get_current();
        owner_ = glXGetCurrentContext();
    }
    // The unit comes first because glBindTexture acts on the active unit. Both stay set on return;
    // the uploads wrap this call in guards for that reason.
    glActiveTexture(unit);
    glBindTexture(target_, name_);
    return check_gl_error() == GL_NO_ERROR;
}

bool GLTexture::bind_unit(GLenum u) {
    unit = u;
    return bind();
}

void GLTexture::set_parameters() {
    // Only level 0 is ever specified, so the minifying filter must be one without mipmaps; GL's
    // default one would leave the texture incomplete.
    const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(target_, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

bool GLTexture::upload(MField field) {
    if (!field.valid()) return upload_host(nullptr, 0, 0, 0, 0);
    switch (field.memory_type()) {
    case FieldMemoryType::CUDA: return upload_cuda(*field.gpu());
    case FieldMemoryType::CPU: {
        FieldT<float>& f = field.cpu();
        return upload_host(f.data(), f.nx(), f.ny(), f.nz(), f.pitch());
    }
    }
    return false;
}

bool GLTexture::upload_if_changed(const std::string& key, MField field) {
    // An empty key never matches, so it forces an upload each time.
    if (key == key_ && !key_.empty()) return true;
    // A failed upload may have replaced the old image already: the old key
    // no longer describes it either.
    key_.clear();
    if (!upload(std::move(field))) return false;
    key_ = key;
    return true;
}

// Steps shared by both uploads: a new size means a new name; the size is
// recorded.
bool GLTexture::prepare_image(int nx, int ny, int nz) {
    // Must precede the assignments, since release() sets the sizes to zero. With an unchanged size
    // the name and its CUDA registration are reused.
    if (size_[0] != nx || size_[1] != ny || size_[2] != nz) release();
    size_[0] = nx;
    size_[1] = ny;
    size_[2] = nz;
    return true;
}

bool GLTexture::upload_host(const float* data, int nx, int ny, int nz, int pitch) {
    check_gl_error();
    if (!check_texture_size(nx, ny, nz)) {
        log_message("CPU texture exceeds dim limit", 3);
        return false;
    }
    // Done before the guards are made: release() may delete the very name bound to this unit, and
    // a guard that had saved it would bind a deleted name.
    prepare_image(nx, ny, nz);
    // bind() activates this texture's unit: the binding is saved and put back
    // on that unit, and the caller's active unit comes back too.
    ScopedGLState active(GL_ACTIVE_TEXTURE, [](int* v) { glActiveTexture(static_cast<GLenum>(v[0])); });
    ScopedUnitTextureBinding binding(unit, target_);
    if (!bind()) return false;
    ScopedGLState row_length(GL_UNPACK_ROW_LENGTH, [](int* v) { glPixelStorei(GL_UNPACK_ROW_LENGTH, v[0]); });
    // GL steps by this many pixels from row to row. With one component, nx = 100 and pitch = 128,
    // it reads 100 floats and skips 28; 0 means rows of exactly nx.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, pitch >= 1 ? pitch : 0);
    ScopedBufferBinding unpack(GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING);
    // With a buffer bound here, GL would take data as an offset into that buffer instead of a host
    // pointer.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    ++uploads_;
    switch (target_) {
    case GL_TEXTURE_1D:
        glTexImage1D(target_, 0, static_cast<GLint>(internal_format_), nx, 0, format_, GL_FLOAT, data);
        break;
    case GL_TEXTURE_2D:
        glTexImage2D(target_, 0, static_cast<GLint>(internal_format_), nx, ny, 0, format_, GL_FLOAT, data);
        break;
    case GL_TEXTURE_3D:
        glTexImage3D(target_, 0, static_cast<GLint>(internal_format_), nx, ny, nz, 0, format_, GL_FLOAT,
                     data);
        break;
    default:
        log_message("GLTexture: Invalid target " + std::to_string(target_), 3);
        return false;
    }
    // An image the driver refused (out of memory, a format it lacks) is a
    // failed upload, not only a log line.
    const bool image_ok = check_gl_error() == GL_NO_ERROR;
    set_parameters();
    // The check stands first so that it runs, and logs, even when image_ok is already false.
    return check_gl_error() == GL_NO_ERROR && image_ok;
}

bool GLTexture::upload_cuda(CUDAField& field) {
    check_gl_error();
    const int nx = field.nx(), ny = field.ny(), nz = field.nz();
    if (!check_texture_size(nx, ny, nz)) {
        log_message("CUDA texture exceed dim limit", 3);
        return false;
    }
    prepare_image(nx, ny, nz);
    ScopedGLState active(GL_ACTIVE_TEXTURE, [](int* v) { glActiveTexture(static_cast<GLenum>(v[0])); });
    ScopedUnitTextureBinding binding(unit, target_);
    if (!bind()) return false;
    ++uploads_;
    // The image needs its storage before CUDA can register it; the texels follow through the copy
    // below.
    glTexImage3D(target_, 0, static_cast<GLint>(internal_format_), nx, ny, nz, 0, format_, GL_FLOAT, nullptr);
    set_parameters();
    // An empty image has nothing to copy. The product needs 64 bits: 2048 x 2048 x 2048 is 2^33,
    // which would wrap to 0 in 32 bits and look empty.
    if (static_cast<int64_t>(nx) * ny * nz == 0) return check_gl_error() == GL_NO_ERROR;
    bool image_ok = check_gl_error() == GL_NO_ERROR;

    int saved_device = -1;
    try {
        if (cudaError_t e = cudaGetDevice(&saved_device)) check_cuda_error(e, __FILE__, __LINE__, false);
        const int gl_device = gl_context_cuda_device();
        // The interop calls run with gl_device current; the field may live on another device,
        // which the peer copy names in srcDevice.
        if (cudaError_t e = cudaSetDevice(gl_device)) check_cuda_error(e, __FILE__, __LINE__, false);
        if (!cuda_resource_)
            if (cudaError_t e = cudaGraphicsGLRegisterImage(&cuda_resource_, name_, target_,
                                                            cudaGraphicsRegisterFlagsWriteDiscard))
                check_cuda_error(e, __FILE__, __LINE__, false);
        if (cudaError_t e = cudaGraphicsMapResources(1, &cuda_resource_, 0))
            check_cuda_error(e, __FILE__, __LINE__, false);
        cudaArray_t array = nullptr;
        // The array is usable only while the resource is mapped. An error is kept in copy and
        // raised after the unmapping.
        cudaError_t copy = cudaGraphicsSubResourceGetMappedArray(&array, cuda_resource_, 0, 0);
        if (copy == cudaSuccess) {
            cudaMemcpy3DPeerParms p{};
            if (field.has_array()) p.srcArray = field.array();
            else p.srcPtr = field.pitched_ptr();
            p.srcDevice = field.device();
            p.dstArray = array;
            p.dstDevice = gl_device;
            // Since a CUDA array takes part, the width counts elements, not bytes: 128 floats give
            // 128, not 512.
            p.extent = make_cudaExtent(static_cast<size_t>(nx), static_cast<size_t>(ny), static_cast<size_t>(nz));
            // The copy and the unmapping use the same stream, so the unmapping orders the copy
            // before later GL work on the texture.
            copy = cudaMemcpy3DPeerAsync(&p, 0);
        }
        // Unmapped also after a failed copy, so that the registration can go.
        const cudaError_t unmap = cudaGraphicsUnmapResources(1, &cuda_resource_, 0);
        if (copy) check_cuda_error(copy, __FILE__, __LINE__, false);
        if (unmap) check_cuda_error(unmap, __FILE__, __LINE__, false);
    } catch (const CUDAException& e) {
        log_exception(e);
        // Dropping the registration makes the next upload register anew. Control then goes on to
        // the device restore below.
        unregister_cuda();
        image_ok = false;
    }
    if (saved_device >= 0)
        if (cudaError_t e = cudaSetDevice(saved_device)) check_cuda_error(e, __FILE__, __LINE__, false);
    return check_gl_error() == GL_NO_ERROR && image_ok;
}

void GLTexture::unregister_cuda() {
    if (!cuda_resource_) return;
    if (cudaError_t e = cudaGraphicsUnregisterResource(cuda_resource_))
        check_cuda_error(e, __FILE__, __LINE__, true);
    cuda_resource_ = nullptr;
}

void GLTexture::release() {
    if (name_ == 0 && !cuda_resource_) return;
    // A name means something only in the context that made it: another
    // current context is left alone (its own texture of the same number would
    // go), the owner is made current for the deletion instead.
    __GLXcontextRec* const current = glXGetCurrentContext();
    bool switched = false;
    bool can_delete = current != nullptr && current == owner_;
    // The wrapper is used only if it holds the same context that made the name.
    if (!can_delete && context_ && context_->context() == owner_) {
        switched = context_->activate();
        can_delete = switched;
    }
    if (!can_delete && name_ != 0)
        log_message("GLTexture::release() no GL context to delete texture", 3);
    if (can_delete) check_gl_error();
    // CUDA must let go of the texture before GL deletes it.
    unregister_cuda();
    if (can_delete && name_ != 0) glDeleteTextures(1, &name_);
    // The name is forgotten even when it could not be deleted, so the next bind() makes a new one.
    name_ = 0;
    size_[0] = size_[1] = size_[2] = 0;
    owner_ = nullptr;
    if (can_delete) check_gl_error();
    // Comes after the last GL call and before context_ is dropped, and only undoes an activation
    // made here.
    if (switched) context_->deactivate();
    context_.reset();
}

}  // namespace nbx
