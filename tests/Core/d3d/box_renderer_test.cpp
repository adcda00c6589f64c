/*
 * Draws wireframe boxes into a headless frame and checks the buffers, pixels and counters that the
 * renderer exposes. The vertex buffer holds a cube from -1 to +1 rather than the box itself;
 * box_corner_transform gives the matrix that fits this cube to a box. The shader folder is state
 * outside the renderer, so each test sets it before its first draw.
 */
#include "Core/d3d/box_renderer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Core/util/system/log.h"
#include "tests/support/d3d_frame.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

// The cube's buffers hold the corners and edges byte for byte: 96 bytes of
// corners (-1/+1 by the bits of the index), 48 bytes of twelve edges.
TEST(BoxRenderer, CubeBuffersHoldTheCornersAndEdges) {
    const float corners[24] = {-1, -1, -1, 1, -1, -1, -1, 1, -1, 1, 1, -1, -1, -1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1};
    // The two indices of a pair differ in one bit, so an edge runs along one axis: 1 and 3 differ
    // in bit 1, which is y. Four edges go round z = -1, four round z = +1, and four join the two
    // faces.
    const uint16_t edges[24] = {0, 1, 1, 3, 3, 2, 2, 0, 4, 5, 5, 7, 7, 6, 6, 4, 0, 4, 1, 5, 2, 6, 3, 7};
    for (int i = 0; i < 8; ++i)
        for (int a = 0; a < 3; ++a) EXPECT_EQ(corners[3 * i + a], (i >> a) & 1 ? 1.0f : -1.0f);

    use_source_shaders();
    D3DFrame f;
    d3d::BoxRenderer box;
    const float clear[4] = {0, 0, 0, 1};
    f.begin(clear);
    Box3d b;
    // With the identity matrix these are clip coordinates, so z has to stay within Direct3D's
    // depth range of 0 to 1.
    b.min = Vec3d{-0.5, -0.5, 0.2};
    b.max = Vec3d{0.5, 0.5, 0.8};
    const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    box.draw(f.list.get(), f.state, identity, b, {1, 1, 1});
    f.end();
    EXPECT_EQ(box.last_index_count(), 24u);
    EXPECT_EQ(box.vertex_buffer_view().SizeInBytes, 96u);
    EXPECT_EQ(box.vertex_buffer_view().StrideInBytes, 12u);
    EXPECT_EQ(box.index_buffer_view().SizeInBytes, 48u);
    EXPECT_EQ(box.index_buffer_view().Format, DXGI_FORMAT_R16_UINT);
    void* mapped = nullptr;
    ASSERT_EQ(box.vertex_buffer()->Map(0, nullptr, &mapped), S_OK);
    EXPECT_EQ(std::memcmp(mapped, corners, sizeof corners), 0);
    box.vertex_buffer()->Unmap(0, nullptr);
    ASSERT_EQ(box.index_buffer()->Map(0, nullptr, &mapped), S_OK);
    EXPECT_EQ(std::memcmp(mapped, edges, sizeof edges), 0);
    box.index_buffer()->Unmap(0, nullptr);

    // The box's left edge (x = -0.5 in clip space) is white in the middle
    // row; the centre stays clear.
    const std::vector<uint8_t> px = f.read_colour();
    auto at = [&](UINT x, UINT y) { return px.data() + (size_t(y) * f.width + x) * 4; };
    const UINT row = f.height / 2;
    bool edge_white = false;
    // x = -0.5 lands at (-0.5 + 1) / 2 = 1/4 of the width, column 16 of 64; a neighbour on either
    // side allows for line rasterisation.
    for (UINT x = f.width / 4 - 1; x <= f.width / 4 + 1; ++x) edge_white |= at(x, row)[0] == 255 && at(x, row)[1] == 255;
    EXPECT_TRUE(edge_white);
    EXPECT_EQ(at(f.width / 2, row)[0], 0);
}

TEST(BoxRenderer, CornerTransformAndSkippedBoxes) {
    Box3d b;
    b.min = Vec3d{1, 2, 3};
    b.max = Vec3d{3, 2, 7};  // flat in y: drawn flat
    const std::array<float, 16> t = d3d::box_corner_transform(b);
    // Half extents stand on the diagonal and the centre in the last row: x gives (3 - 1) / 2 = 1
    // and (3 + 1) / 2 = 2, so corner -1 maps to 1 and +1 to 3.
    const std::array<float, 16> expected{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 2, 5, 1};
    EXPECT_EQ(t, expected);
    const std::array<float, 16> zero{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(d3d::box_corner_transform(Box3d{}), zero);

    use_source_shaders();
    D3DFrame f;
    d3d::BoxRenderer box;
    const float clear[4] = {0, 0, 0, 1};
    const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    f.begin(clear);
    box.draw(f.list.get(), f.state, identity, Box3d{}, {0, 1, 0});  // unset box: nothing
    f.end();
    EXPECT_EQ(box.last_index_count(), 0u);
    // The buffers are made by the first real draw, so a skipped box leaves them null.
    EXPECT_EQ(box.vertex_buffer(), nullptr);
    // Redraws into the same targets keep the pipeline.
    for (int i = 0; i < 3; ++i) {
        f.begin(clear);
        box.draw(f.list.get(), f.state, identity, b, {0, 1, 0});
        f.end();
    }
    // One build over three frames also shows that the flat box was not skipped.
    EXPECT_EQ(box.pipeline_builds(), 1u);
}

TEST(BoxRenderer, MissingShaderIsLoggedAndNothingDrawn) {
    d3d::set_shader_folder_for_tests(L"/nonexistent/");
    LogCapture log;
    D3DFrame f;
    d3d::BoxRenderer box;
    const float clear[4] = {0, 0, 0, 1};
    const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Box3d b;
    b.min = Vec3d{0, 0, 0};
    b.max = Vec3d{1, 1, 1};
    f.begin(clear);
    box.draw(f.list.get(), f.state, identity, b, {1, 1, 1});
    f.end();
    EXPECT_EQ(box.last_index_count(), 0u);
    EXPECT_EQ(box.pipeline_builds(), 0u);
    // ASSERT stops the test here if the log is empty, before errors()[0] is read.
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0], "BoxRenderer: The system cannot find the file specified.");
    use_source_shaders();
}

}  // namespace
}  // namespace nbx::test
