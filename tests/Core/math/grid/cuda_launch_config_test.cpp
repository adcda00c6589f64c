// The launch frame: launch shapes, the attribute cache per device and kernel,
// and launches the runtime refuses.
#include "Core/math/grid/cuda_launch_config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <cuda_emulation.h>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/field.h"
#include "Core/util/common/exception.h"
#include "Core/util/kernel_containers.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;

namespace {

cudaFuncAttributes allowing(int threads) {
    cudaFuncAttributes a{};
    a.maxThreadsPerBlock = threads;
    return a;
}

TEST(LaunchShape, FirstCandidateThatFits) {
    struct Case {
        int max_threads;
        Int3 extent, per_thread;
        dim3 block, grid;
    };
    // Each grid axis is the extent divided by per_thread and then by the block, rounded up: 100 /
    // 32 gives 4 in the first row. A limit of 255 just misses the 256 threads of 32 x 4 x 2 and
    // falls to 16 x 2 x 1. Depth 140000 would need 70000 blocks of depth 2, over CUDA's 65535 per
    // axis, so depth 4 is taken and gives 35000; width 3000000 needs blocks 64 wide for the same
    // reason.
    const Case cases[] = {
        {1024, {100, 100, 100}, {1, 1, 1}, {32, 4, 2}, {4, 25, 50}},
        {1024, {100, 100, 100}, {4, 1, 1}, {32, 4, 2}, {1, 25, 50}},
        {128, {100, 100, 100}, {1, 1, 1}, {16, 2, 1}, {7, 50, 100}},
        {255, {100, 100, 100}, {1, 1, 1}, {16, 2, 1}, {7, 50, 100}},
        {1024, {64, 64, 140000}, {1, 1, 1}, {32, 4, 4}, {2, 16, 35000}},
        {1024, {3000000, 1, 1}, {1, 1, 1}, {64, 8, 2}, {46875, 1, 1}},
    };
    for (const Case& c : cases) {
        dim3 grid, block;
        cuda_launch_config(allowing(c.max_threads), c.extent, grid, block, c.per_thread);
        EXPECT_EQ((Int3{int(block.x), int(block.y), int(block.z)}),
                  (Int3{int(c.block.x), int(c.block.y), int(c.block.z)}))
            << c.extent;
        EXPECT_EQ((Int3{int(grid.x), int(grid.y), int(grid.z)}),
                  (Int3{int(c.grid.x), int(c.grid.y), int(c.grid.z)}))
            << c.extent;
    }
}

TEST(LaunchShape, NoCandidateRaisesALaunchFailure) {
    struct Case {
        int max_threads;
        Int3 extent;
    };
    // One case per limit: 8 threads cannot hold even a 16 x 2 x 1 block, and depth 300000 still
    // needs 75000 blocks at depth 4, above 65535.
    for (const Case& c : {Case{8, {100, 100, 100}}, Case{1024, {64, 64, 300000}}}) {
        dim3 grid, block;
        try {
            cuda_launch_config(allowing(c.max_threads), c.extent, grid, block, {1, 1, 1});
            ADD_FAILURE() << "no exception for " << c.extent;
        } catch (const LaunchConfigException& e) {
            EXPECT_EQ(e.error_code(), 719);
            const std::string text = e.what();
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix and leaves the rest of the message free.
            EXPECT_EQ(text.rfind("CUDAException in Core/math/grid/cuda_launch_config.cpp:", 0), 0u)
                << text;
        }
    }
}

// Two devices that allow different block sizes: each device's own record
// decides, whichever asked first.
class LaunchFrame : public test::EmulatedDevices {
protected:
    cudaemu::Config machine() const override {
        cudaemu::Config c = EmulatedDevices::machine();
        // 128 is below the 256 threads of a 32 x 4 x 2 block but enough for 16 x 2 x 1, so the two
        // devices get different shapes.
        c.devices[1].max_threads_per_block = 128;
        return c;
    }
};

// Throws on an unknown name, so a renamed kernel fails the test with its name in the message.
const KernelEntry& kernel_named(const std::string& name) {
    for (const KernelEntry& k : field_kernels_container().kernels)
        if (k.name == name) return k;
    throw std::runtime_error("no kernel " + name);
}

TEST_F(LaunchFrame, AttributesAreCachedPerDeviceAndKernel) {
    const KernelEntry& axpy = kernel_named("nbx::axpy_d");
    const KernelEntry& scal = kernel_named("nbx::scal_d");
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // The checks below count from this baseline because the counter may already hold earlier
    // calls.
    const uint64_t before = cudaemu::call_count("cudaFuncGetAttributes");
    EXPECT_EQ(kernel_attributes(axpy.address, axpy.query).maxThreadsPerBlock, 1024);
    EXPECT_EQ(kernel_attributes(axpy.address, axpy.query).maxThreadsPerBlock, 1024);
    EXPECT_EQ(cudaemu::call_count("cudaFuncGetAttributes"), before + 1);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(kernel_attributes(axpy.address, axpy.query).maxThreadsPerBlock, 128);
    EXPECT_EQ(cudaemu::call_count("cudaFuncGetAttributes"), before + 2);

    // A failed query stores nothing: the next lookup asks again.
    cudaemu::fail_call("cudaFuncGetAttributes", cudaErrorInvalidDeviceFunction);
    EXPECT_THROW(kernel_attributes(scal.address, scal.query), CUDAException);
    EXPECT_EQ(kernel_attributes(scal.address, scal.query).maxThreadsPerBlock, 128);
    // Two more than at the last check: the failed query counts as a call too, and the retry asks
    // again. Device 1 is still current, hence 128.
    EXPECT_EQ(cudaemu::call_count("cudaFuncGetAttributes"), before + 4);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The smaller device gets the narrow block and still computes every cell.
TEST_F(LaunchFrame, EachDeviceLaunchesWithItsOwnShape) {
    const FieldT<float> x = test::random_field({37, 9, 6}, 1),
                        y = test::random_field({37, 9, 6}, 2);
    FieldT<float> want(37, 9, 6);
    want.axpy(3.0f, x, y);
    // 37 and 9 are not multiples of the block width and height on either device, so the last
    // blocks overhang the field and their extra threads must not disturb the result.
    for (int device : {0, 1}) {
        ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
        CUDAField gx, gy, out;
        test::uploaded(gx, x);
        test::uploaded(gy, y);
        out.resize(37, 9, 6);
        cuda_axpy(out, 3.0f, gx, gy);
        EXPECT_TRUE(test::same_bits(test::cells(out), test::cells(want))) << device;
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// A launch the runtime refuses raises; the output is not silently left as it
// was. A kernel fault surfaces at the next checked call.
TEST_F(LaunchFrame, RefusedLaunchesRaise) {
    CUDAField f;
    f.resize(8, 8, 8);
    cuda_set(f, 1.0f);
    // Armed only after the first cuda_set has succeeded, so the failure hits the launch that would
    // write 2.
    cudaemu::fail_call("cudaLaunchKernel", cudaErrorInvalidConfiguration);
    try {
        cuda_set(f, 2.0f);
        ADD_FAILURE() << "no exception";
    } catch (const CUDAException& e) {
        EXPECT_EQ(e.error_code(), cudaErrorInvalidConfiguration);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // carried by the exception alone
    cudaemu::fail_call("cudaLaunchKernel", cudaErrorIllegalAddress);
    EXPECT_NO_THROW(cuda_set(f, 3.0f));
    // The faulting launch itself returned normally; the download inside cells() is the checked
    // call that reports the fault.
    EXPECT_THROW(test::cells(f), CUDAException);
}

TEST_F(LaunchFrame, EmptyExtentsLaunchNothing) {
    CUDAField a, b;
    a.resize(0, 4, 4);
    b.resize(0, 4, 4);
    // Taken after the resizes, so their calls do not count. The total covers calls of every name,
    // so an empty field must cause no runtime call at all, not just no launch.
    const uint64_t calls = cudaemu::call_count();
    cuda_axpy(a, 1.0f, b, b);
    cuda_set(a, 1.0f);
    cuda_clamp_borders(a);
    EXPECT_EQ(cudaemu::call_count(), calls);
}

}  // namespace
