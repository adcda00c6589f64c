#pragma once
// Test support for code on the CPU-backed CUDA runtime: a fixture that sets
// up emulated devices and checks, after each test, that every allocation,
// array and texture object was given back.
#include <gtest/gtest.h>

#include <cuda_emulation.h>

namespace nbx::test {

class EmulatedDevices : public ::testing::Test {
protected:
    // Devices for every test of the fixture; override to change.
    virtual cudaemu::Config machine() const {
        cudaemu::Config c;
        c.devices.resize(2);
        c.devices[0].name = "Emulated A";
        c.devices[1].name = "Emulated B";
        return c;
    }
    void SetUp() override { cudaemu::configure(machine()); }
    void TearDown() override {
        EXPECT_EQ(cudaemu::live_allocations(), 0u) << "device memory leaked";
        EXPECT_EQ(cudaemu::live_textures(), 0u) << "texture objects leaked";
        cudaemu::reset();
    }
};

}  // namespace nbx::test
