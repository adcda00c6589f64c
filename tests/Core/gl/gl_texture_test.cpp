// GL textures: host and device uploads, size limits, keyed uploads and the
// deletion of names in their own context.
#include <gtest/gtest.h>

#include <cuda_emulation.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/gl_context.h"
#include "Core/util/gl_texture.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace {

using nbx::GLTexture;
using nbx::MField;
using nbx::test::GLTestContext;

std::shared_ptr<nbx::FieldT<float>> patterned(int nx, int ny, int nz, float offset = 0) {
    auto f = std::make_shared<nbx::FieldT<float>>(nx, ny, nz);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                f->data()[(size_t(k) * ny + j) * f->pitch() + i] = offset + i + 100.0f * j + 1000.0f * k;
    return f;
}

// Level 0 of the 3-D texture, densely packed.
std::vector<float> read_back(const GLTexture& t) {
    std::vector<float> out(size_t(t.nx()) * t.ny() * t.nz());
    glBindTexture(GL_TEXTURE_3D, t.name());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_3D, 0, GL_RED, GL_FLOAT, out.data());
    return out;
}

std::vector<float> dense(const nbx::FieldT<float>& f) {
    std::vector<float> out;
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) out.push_back(f.data()[(size_t(k) * f.ny() + j) * f.pitch() + i]);
    return out;
}

class GLTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        ASSERT_TRUE(gl_.ok());
        cudaemu::configure_devices(0);
    }
    void TearDown() override { cudaemu::reset(); }
    GLTestContext gl_;
};

// Padded rows go up without repacking and come back unpadded; the unpack
// row length, the unpack buffer and the 3-D binding are as they were.
TEST_F(GLTextureTest, HostUploadOfPaddedRowsLeavesUnpackStateAlone) {
    const auto field = patterned(70, 4, 3);
    ASSERT_EQ(field->pitch(), 128);
    GLuint other = 0, buffer = 0;
    glGenTextures(1, &other);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, other);
    glActiveTexture(GL_TEXTURE3);  // the texture's own unit is 0
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 5);

    GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
    ASSERT_TRUE(t.upload(MField(field)));

    EXPECT_EQ(nbx::gl_get_integer(GL_UNPACK_ROW_LENGTH), 5);
    EXPECT_EQ(nbx::gl_get_integer(GL_PIXEL_UNPACK_BUFFER_BINDING), GLint(buffer));
    EXPECT_EQ(nbx::gl_get_integer(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
    glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(nbx::gl_get_integer(GL_TEXTURE_BINDING_3D), GLint(other));
    EXPECT_EQ(t.nx(), 70);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    EXPECT_EQ(read_back(t), dense(*field));
    glDeleteBuffers(1, &buffer);
    glDeleteTextures(1, &other);
}

TEST_F(GLTextureTest, SameSizeKeepsTheNameAnotherSizeMakesANewOne) {
    GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
    ASSERT_TRUE(t.upload(MField(patterned(8, 4, 2))));
    const GLuint first = t.name();
    ASSERT_TRUE(t.upload(MField(patterned(8, 4, 2, 5))));
    EXPECT_EQ(t.name(), first);
    // The old name goes first, so the same number may come back: what
    // counts is the new image.
    ASSERT_TRUE(t.upload(MField(patterned(3, 2, 1))));
    EXPECT_EQ(t.nx(), 3);
    EXPECT_EQ(read_back(t), dense(*patterned(3, 2, 1)));

    // A field without storage leaves an empty image.
    ASSERT_TRUE(t.upload(MField()));
    EXPECT_EQ(t.nx() + t.ny() + t.nz(), 0);
}

TEST_F(GLTextureTest, TooBigIsRefusedWithTheLimit) {
    const int limit3d = nbx::gl_get_integer(GL_MAX_3D_TEXTURE_SIZE);
    const int limit2d = nbx::gl_get_integer(GL_MAX_TEXTURE_SIZE);
    nbx::test::LogCapture log;
    GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
    EXPECT_FALSE(t.upload_host(nullptr, limit3d + 1, 1, 1, 0));
    EXPECT_EQ(t.name(), 0u);
    const std::vector<std::string> expected = {
        "GLTexture: texture too big [" + std::to_string(limit3d + 1) + ",1,1], MAX_(3D_)TEXTURE_SIZE = " +
            std::to_string(limit3d),
        "CPU texture exceeds dim limit"};
    EXPECT_EQ(log.lines(), expected);
    // nz 0 asks for the 1-D/2-D limit, nz 1 for the 3-D one.
    EXPECT_TRUE(nbx::check_texture_size(limit2d, 1, 0));
    EXPECT_FALSE(nbx::check_texture_size(limit2d + 1, 1, 0));
    if (limit2d > limit3d) {
        EXPECT_FALSE(nbx::check_texture_size(limit2d, 1, 1));
    }
}

// An unchanged key uploads nothing; a key is kept only after its upload
// succeeded, so a failed upload is tried again for the same key.
TEST_F(GLTextureTest, KeyedUploadSkipsOnlyAfterSuccess) {
    GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
    ASSERT_TRUE(t.upload_if_changed("a", MField(patterned(4, 4, 4))));
    ASSERT_TRUE(t.upload_if_changed("a", MField(patterned(4, 4, 4, 9))));
    EXPECT_EQ(t.upload_count(), 1u);
    EXPECT_EQ(read_back(t), dense(*patterned(4, 4, 4)));

    const int too_big = nbx::gl_get_integer(GL_MAX_3D_TEXTURE_SIZE) + 1;
    auto big = std::make_shared<nbx::FieldT<float>>(too_big, 1, 1);
    nbx::test::LogCapture log;
    EXPECT_FALSE(t.upload_if_changed("b", MField(big)));
    EXPECT_FALSE(t.upload_if_changed("b", MField(big)));
    EXPECT_EQ(log.errors().size(), 4u);  // both tries logged their refusal
    ASSERT_TRUE(t.upload_if_changed("b", MField(patterned(2, 2, 2))));
    EXPECT_EQ(t.key(), "b");
}

// A name is deleted in the context that made it, never in another current
// one, whose own texture of the same number stays; that context stays current.
TEST_F(GLTextureTest, ReleaseDeletesOnlyInTheOwningContext) {
    auto t = std::make_unique<GLTexture>(GL_TEXTURE_3D, GL_R32F, GL_RED);
    ASSERT_TRUE(t->upload(MField(patterned(2, 2, 2))));
    const GLuint name = t->name();

    GLTestContext other;
    ASSERT_TRUE(other.ok());
    GLuint mine = 0;
    while (mine < name) glGenTextures(1, &mine);
    ASSERT_EQ(mine, name);
    glBindTexture(GL_TEXTURE_2D, mine);
    t.reset();
    EXPECT_TRUE(glIsTexture(mine));
    EXPECT_EQ(glXGetCurrentContext(), other.context());
    ASSERT_TRUE(gl_.make_current());
    EXPECT_FALSE(glIsTexture(name));
}

TEST_F(GLTextureTest, ReleaseWithoutCurrentContextUsesItsOwnAndLeavesNoneCurrent) {
    GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
    ASSERT_TRUE(t.upload(MField(patterned(2, 2, 2))));
    const GLuint name = t.name();
    GLTestContext::release_current();
    t.release();
    EXPECT_EQ(glXGetCurrentContext(), nullptr);
    EXPECT_EQ(t.name(), 0u);
    ASSERT_TRUE(gl_.make_current());
    EXPECT_FALSE(glIsTexture(name));

    // Never bound: nothing to do, nothing logged.
    nbx::test::LogCapture log;
    GLTexture never(GL_TEXTURE_3D, GL_R32F, GL_RED);
    never.release();
    EXPECT_TRUE(log.lines().empty());
}

// A device field reaches the texture through the interop, which on this
// runtime writes its staging array at unmap; the registration is kept while
// the size stays and made anew with the name when it changes.
TEST_F(GLTextureTest, DeviceUploadCopiesThroughTheInterop) {
    cudaemu::configure_devices(2);
    ASSERT_EQ(nbx::gl_context_cuda_device(), 0);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    {
        const auto host = patterned(70, 4, 3);
        nbx::CUDAField field;  // on device 1, copied across to the GL's device 0
        field.upload(*host);
        GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
        ASSERT_TRUE(t.upload_cuda(field));
        EXPECT_TRUE(t.cuda_registered());
        int device = -1;
        cudaGetDevice(&device);
        EXPECT_EQ(device, 1);  // the caller's device again
        EXPECT_EQ(read_back(t), dense(*host));

        ASSERT_TRUE(t.upload_cuda(field));
        EXPECT_EQ(cudaemu::call_count("cudaGraphicsGLRegisterImage"), 1u);
        nbx::CUDAField small;
        small.upload(*patterned(3, 2, 2));
        ASSERT_TRUE(t.upload_cuda(small));
        EXPECT_EQ(cudaemu::call_count("cudaGraphicsGLRegisterImage"), 2u);
        EXPECT_EQ(cudaemu::call_count("cudaGraphicsUnregisterResource"), 1u);
        EXPECT_EQ(read_back(t), dense(*patterned(3, 2, 2)));
    }
    EXPECT_EQ(cudaemu::call_count("cudaGraphicsUnregisterResource"), 2u);
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
}

// A GL context without a CUDA device has device -1; a CUDA failure inside
// the copy is logged, drops the registration and fails the upload.
TEST_F(GLTextureTest, DeviceUploadFailureIsLoggedAndDropsTheRegistration) {
    EXPECT_EQ(nbx::gl_context_cuda_device(), -1);
    cudaemu::configure_devices(1);
    nbx::CUDAField field;
    field.upload(*patterned(4, 4, 4));
    cudaemu::fail_call("cudaGraphicsMapResources", cudaErrorUnknown);
    nbx::test::LogCapture log;
    GLTexture t(GL_TEXTURE_3D, GL_R32F, GL_RED);
    EXPECT_FALSE(t.upload_cuda(field));
    EXPECT_FALSE(t.cuda_registered());
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("unknown error"), std::string::npos) << log.errors()[0];
    // The next upload registers again and succeeds.
    EXPECT_TRUE(t.upload_cuda(field));
}

}  // namespace
