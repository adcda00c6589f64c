#include "Core/util/kernel_containers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <cuda_emulation.h>

#include "tests/support/cuda_test_env.h"

using namespace nbx;

namespace {

using KernelContainers = test::EmulatedDevices;

// Ten containers in registration order, two of them without kernels; every
// kernel has one address and answers an attribute query by it.
TEST_F(KernelContainers, TenUnitsAndTheirKernels) {
    const auto& containers = kernel_containers();
    ASSERT_EQ(containers.size(), 10u);
    std::set<const void*> addresses;
    std::set<std::string> names;
    size_t kernels = 0;
    for (size_t i = 0; i < containers.size(); ++i) {
        const KernelContainer& c = *containers[i];
        EXPECT_EQ(c.index, static_cast<int>(i));
        for (const KernelEntry& k : c.kernels) {
            addresses.insert(k.address);
            names.insert(k.name);
            cudaFuncAttributes a{};
            EXPECT_EQ(k.query(&a, k.address), cudaSuccess) << k.name;
            EXPECT_EQ(a.maxThreadsPerBlock, 1024) << k.name;
            ++kernels;
        }
    }
    EXPECT_TRUE(containers[2]->kernels.empty());
    EXPECT_TRUE(containers[7]->kernels.empty());
    EXPECT_EQ(containers[0]->unit, "Core/math/cuda_field_kernels");
    EXPECT_EQ(containers[3]->unit, "Core/math/cuda_rational_spline_kernels");
    EXPECT_EQ(containers[5]->unit, "Core/simulation/cuda_advection");
    EXPECT_EQ(containers[6]->unit, "Core/simulation/cuda_fluid_tools3d_kernels");
    EXPECT_EQ(addresses.size(), kernels);
    EXPECT_EQ(names.size(), kernels);
    // The reductions of nine operators at eleven block sizes, the border
    // layers of four operators on three axes, and the field math.
    EXPECT_EQ(containers[0]->kernels.size(), 99u + 12u + 6u + 10u);
    EXPECT_EQ(containers[3]->kernels.size(), 5u);
}

}  // namespace
