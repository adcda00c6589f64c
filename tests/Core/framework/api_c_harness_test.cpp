// The binary interface as a renderer in C sees it: the record's layout and
// every call through the virtual tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/Core/framework/api_c_harness.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// Adapts create_api_instance to the one-argument function pointer that the C side takes, with
// sibling forwarding off.
void* in_process_create_instance(int type) {
    return create_api_instance(type, nullptr, SiblingForwarding::Off);
}

}  // namespace

TEST(CHarness, ARecordFilledInCReadsInCpp) {
    nbl::api::ShaderParameters p;
    // The pattern makes untouched bytes visible: a field that reads 0 or null afterwards was
    // really written by the C code.
    std::memset(&p, 0x5a, sizeof p);
    nbl_c_fill_parameters(&p);
    EXPECT_EQ(p.fps, 24.0);
    EXPECT_EQ(p.interpolation, 2);
    EXPECT_EQ(p.fire_smoke_limit, 0.5f);
    EXPECT_EQ(p.scale, 100.0);
    EXPECT_EQ(p.smoke_channel, nullptr);
    EXPECT_EQ(p.fire_time_offset, 0.0);
}

TEST(CHarness, EveryCallThroughTheVirtualTablesAnswers) {
    const std::string dir = make_temp_dir("c");
    write_frame(dir, 2,
                {{"density", field_of({8, 6, 5}, [](int i, int, int) { return 0.1f * i; })}},
                {1, 2, 3});
    nbl_c_report r;
    // ASSERT, because the report is complete only when the run returns 0.
    ASSERT_EQ(nbl_c_run(&in_process_create_instance, dir.c_str(), 2, "density",
                        "0,1,[0,0,0],[0,0,0],([0,0,0],[1,0.5,0.25])", &r),
              0);
    EXPECT_EQ(r.server_version, 4);
    EXPECT_EQ(r.library_version, 1486);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array<int, 3>{r.size[0], r.size[1], r.size[2]}), (std::array<int, 3>{8, 6, 5}));
    EXPECT_EQ((std::array<int, 3>{r.origin[0], r.origin[1], r.origin[2]}),
              (std::array<int, 3>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(r.voxel_size, 0.01);
    // The field is 0.1 * i, so x = 1 reads 0.1: the lookup does not subtract the frame's origin of
    // 1, which would give 0.
    EXPECT_FLOAT_EQ(r.linear, 0.1f);
    // The colours run from black to (1, 0.5, 0.25), so the value 0.1 gives (0.1, 0.05, 0.025).
    EXPECT_FLOAT_EQ(r.shade[0], 0.1f);
    EXPECT_FLOAT_EQ(r.shade[1], 0.05f);
    EXPECT_FLOAT_EQ(r.shade[2], 0.025f);
    EXPECT_FLOAT_EQ(r.shade[3], 0.1f);
    EXPECT_EQ(r.near_end, 0.0);
    EXPECT_EQ(r.record_size, 288);

    // A frame that is not there stops the C renderer at the container.
    EXPECT_EQ(nbl_c_run(&in_process_create_instance, dir.c_str(), 9, "density", "", &r), 2);
}
