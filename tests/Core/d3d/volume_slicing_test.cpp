#include "Core/d3d/volume_slicing.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/d3d_frame.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

// A unit box of 8^3 voxels seen along z through an orthographic projection
// that keeps x and y and puts depth into 0.5..0.6.
struct SliceScene {
    ContainerRenderInfo info;
    Matrix4d projection{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.1, 0, 0, 0, 0.5, 1};
    Matrix4d modelview{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.5, -0.5, 0, 1};

    SliceScene() {
        auto field = std::make_shared<FieldT<float>>(8, 8, 8);
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) field->data()[field->index(i, j, k)] = 1.0f;
        info.display_field = MField(field);
        info.data_box.min = Vec3d{0, 0, 0};
        info.data_box.max = Vec3d{1, 1, 1};
        info.data_flag = true;
        info.data_voxel_size = 0.125f;
        info.slice_density = 1.0f;
        info.channel = "density";
        info.cache_path = "/cache";
        info.frame = 3;
        info.content_key = content_key(info.channel, info.cache_path, info.frame, 0.0);
        info.colour_table.x_min = 0;
        info.colour_table.x_max = 1;
        info.colour_table.width = 1;
        info.colour_table.values.assign(256, Vec4f{1.0f, 0.5f, 0.25f, 1.0f});
    }
};

class VolumeSlicingTest : public ::testing::Test {
protected:
    void SetUp() override { use_source_shaders(); }
    // One frame with one slicing draw.
    void draw(VolumeSlicing& s, const SliceScene& scene) {
        const float clear[4] = {0, 0, 0, 1};
        f.begin(clear);
        s.draw(f.queue.get(), f.list.get(), f.state, scene.projection, scene.modelview, scene.info, f.gpu_frame());
        f.end();
    }
    D3DFrame f;
};

// Slice counts: spacing from voxel size over density, at least two slices
// and at most four per voxel, one slice at the slice position without
// density, none outside the box.
TEST_F(VolumeSlicingTest, SliceCounts) {
    struct Case {
        float voxel_size, density, position;
        size_t vertices;
    } cases[] = {
        {0.125f, 1.0f, 0.0f, 8 * 6},  // spacing 0.125 over depth 1: 8 quads
        {1.0f, 1.0f, 0.0f, 2 * 6},    // depth below two spacings: still two slices
        {0.125f, 1e6f, 0.0f, 32 * 6},  // at most four slices per voxel of the depth
        {0.125f, 1e12f, 0.0f, 32 * 6},
        {0.125f, 0.0f, 0.5f, 6},      // density 0: one slice at the slice position
        {0.125f, 0.0f, 2.0f, 0},      // the one slice misses the box: nothing
    };
    for (const Case& c : cases) {
        SliceScene scene;
        scene.info.data_voxel_size = c.voxel_size;
        scene.info.slice_density = c.density;
        scene.info.slice_position = c.position;
        VolumeSlicing s;
        draw(s, scene);
        EXPECT_EQ(s.vertices().size(), c.vertices) << c.voxel_size << " " << c.density << " " << c.position;
        if (c.vertices == 0) {
            // No zero-width buffer is asked for, and nothing is drawn.
            EXPECT_EQ(s.stats().vertex_buffers_created, 0u);
            EXPECT_EQ(s.stats().draws_recorded, 0u);
        } else {
            EXPECT_EQ(s.vertex_buffer_view().SizeInBytes, c.vertices * 12);
            EXPECT_EQ(s.stats().draws_recorded, 1u);
        }
    }
    // The single slice lies at the slice position across the viewing axis.
    SliceScene scene;
    scene.info.slice_density = 0.0f;
    scene.info.slice_position = 0.25f;
    VolumeSlicing s;
    draw(s, scene);
    ASSERT_EQ(s.vertices().size(), 6u);
    for (const Vec3f& v : s.vertices()) EXPECT_NEAR(v[2], 0.25f, 1e-6f);
}

TEST_F(VolumeSlicingTest, AxisSliceAndOrthographicTest) {
    EXPECT_TRUE(is_orthographic(Matrix4d{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(is_orthographic(Matrix4d{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 0}));
    SliceScene scene;
    scene.info.slice_mode = SLICE_MODE_AXIS;
    scene.info.slice_position = 0.75f;
    VolumeSlicing s;
    draw(s, scene);
    ASSERT_EQ(s.vertices().size(), 6u);
    for (const Vec3f& v : s.vertices()) EXPECT_NEAR(v[2], 0.75f, 1e-6f);
}

// Keys: the same render info twice uploads once; a colour change rebuilds
// the transfer texture only; a new frame uploads the volume only.
TEST_F(VolumeSlicingTest, UploadsFollowTheKeys) {
    SliceScene scene;
    VolumeSlicing s;
    draw(s, scene);
    draw(s, scene);
    EXPECT_EQ(s.stats().volume_uploads, 1u);
    EXPECT_EQ(s.stats().transfer_uploads, 1u);
    EXPECT_EQ(s.stats().copy_submissions, 1u);
    const uint64_t bytes = s.stats().bytes_copied;
    EXPECT_EQ(bytes, 8u * 8 * 64 * 4 + 256 * 16);  // rows of 64 floats; one 1-D table

    scene.info.colour_table.values[10] = Vec4f{0, 1, 0, 1};
    draw(s, scene);
    EXPECT_EQ(s.stats().volume_uploads, 1u);
    EXPECT_EQ(s.stats().transfer_uploads, 2u);
    EXPECT_EQ(s.stats().bytes_copied, bytes + 256 * 16);

    scene.info.frame = 4;
    scene.info.content_key = content_key(scene.info.channel, scene.info.cache_path, 4, 0.0);
    draw(s, scene);
    EXPECT_EQ(s.stats().volume_uploads, 2u);
    EXPECT_EQ(s.stats().transfer_uploads, 2u);
}

// The drawn slices show the transfer's colour over the clear colour.
TEST_F(VolumeSlicingTest, DrawsTheVolume) {
    SliceScene scene;
    scene.info.slice_density = 0.0f;  // one slice, the colour table itself
    scene.info.slice_position = 0.5f;
    scene.info.value_scale = 1.0f;
    VolumeSlicing s;
    draw(s, scene);
    const std::vector<uint8_t> px = f.read_colour();
    const uint8_t* centre = px.data() + (size_t(f.height / 2) * f.width + f.width / 2) * 4;
    EXPECT_NEAR(centre[0], 255, 2);
    EXPECT_NEAR(centre[1], 128, 2);
    EXPECT_NEAR(centre[2], 64, 2);
    const uint8_t* corner = px.data();
    EXPECT_EQ(corner[0], 0);
}

// 1,000 redraws of an unchanged frame: no upload after the first, the
// vertex buffers of the frame slots are made once, and nothing piles up
// waiting for release.
TEST_F(VolumeSlicingTest, RedrawsOfAnUnchangedFrameStayFlat) {
    SliceScene scene;
    VolumeSlicing s;
    for (int i = 0; i < 1000; ++i) draw(s, scene);
    EXPECT_EQ(s.stats().volume_uploads, 1u);
    EXPECT_EQ(s.stats().copy_submissions, 1u);
    EXPECT_LE(s.stats().vertex_buffers_created, kFrameSlots);
    EXPECT_EQ(s.pending_releases(), 0u);
    EXPECT_EQ(s.stats().draws_recorded, 1000u);
}

TEST_F(VolumeSlicingTest, EmptyFieldAndMissingShaderAreLogged) {
    {
        SliceScene scene;
        scene.info.display_field = MField();
        VolumeSlicing s;
        LogCapture log;
        draw(s, scene);
        EXPECT_EQ(s.stats().draws_recorded, 0u);
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("VolumeSlicing: ", 0), 0u);
        EXPECT_EQ(s.volume_key(), 0u);
    }
    d3d::set_shader_folder_for_tests(L"/nonexistent/");
    SliceScene scene;
    VolumeSlicing s;
    LogCapture log;
    draw(s, scene);
    draw(s, scene);
    EXPECT_EQ(s.stats().draws_recorded, 0u);
    ASSERT_EQ(log.errors().size(), 2u);  // every redraw
    EXPECT_EQ(log.errors()[1], "VolumeSlicing: The system cannot find the file specified.");
}

}  // namespace
}  // namespace nbx::test
