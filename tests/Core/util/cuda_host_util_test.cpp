/*
 * Tests the host side of the CUDA layer against an emulated runtime whose devices, versions and
 * failures the tests choose. The first half captures the log and compares it with exact lines for
 * error reporting, device listing and memory use. The second half builds device copies of spline
 * curves, reads them back, and counts live allocations to show that shared tables are freed once
 * and that a failed upload leaves nothing behind. Injected failures have to be set up before the
 * call they are meant to hit.
 */
#include "Core/util/cuda_host_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/rational_spline.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;

namespace {

using test::LogCapture;

// Fixture with two devices, the second changed so that the report has something different to print
// for each. Tests below rely on these numbers: driver 11010 is reported as 11.1, and the 1000000
// bytes of device 1 as 1.00MB.
class CudaHostUtil : public test::EmulatedDevices {
protected:
    cudaemu::Config machine() const override {
        cudaemu::Config c = EmulatedDevices::machine();
        c.driver_version = 11010;
        c.runtime_version = 12020;
        c.devices[1].ecc = true;
        c.devices[1].tcc = true;
        c.devices[1].memory = 1000000;
        c.devices[1].major = 7;
        c.devices[1].minor = 5;
        return c;
    }
};

TEST(CheckCudaError, RaisesWithTheRuntimeText) {
    struct Case {
        int code;
        const char* text;
    };
    for (const Case c : {Case{2, "out of memory"}, Case{700, "an illegal memory access was encountered"},
                         Case{719, "unspecified launch failure"}}) {
        try {
            // The last argument chooses the reaction: false throws, true writes to the log and
            // returns.
            check_cuda_error(c.code, "Core/math/cuda_field", 123, false);
            ADD_FAILURE() << "no exception for " << c.code;
        } catch (const CUDAException& e) {
            EXPECT_EQ(e.error_code(), c.code);
            EXPECT_EQ(std::string(e.what()),
                      std::string("CUDAException in Core/math/cuda_field:123: ") + c.text);
        }
    }
}

TEST(CheckCudaError, LogModeWritesOneErrorLine) {
    LogCapture log;
    check_cuda_error(2, "file", 7, true);
    const std::string want = "CUDAError(2) in file(7): out of memory";
    // Comparing whole vectors shows both that exactly one line was written and that it went out at
    // error level.
    EXPECT_EQ(log.lines(), std::vector<std::string>{want});
    EXPECT_EQ(log.errors(), std::vector<std::string>{want});
}

TEST_F(CudaHostUtil, ClearingLogsEachPendingFailure) {
    {
        LogCapture log;
        // The three numbers are the source lines logged for the three queries the function makes,
        // which lets the tests below tell which query found an error. With nothing pending it
        // stays silent.
        clear_cuda_errors("Core/simulation/fluid_system", 91, 92, 93);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // An out-of-memory leaves a pending error that the first query takes.
        cudaemu::fail_allocation();
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
        // The capture starts after the failed allocation, so it holds just what the clearing call
        // writes.
        LogCapture log;
        clear_cuda_errors("Core/simulation/fluid_system", 91, 92, 93);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "CUDAError(2) in Core/simulation/fluid_system(91): out of memory"});
        // cudaGetLastError returns the pending error and resets it, so success here means the
        // clearing call had already taken it.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    {
        // The same error, already reported by the caller: taken silently;
        // another pending code is still logged.
        void* p = nullptr;
        // The pending code is 2 both times. Reported as 2 it is dropped without a line; reported
        // as 719 it does not match and one line is logged. Either way nothing stays pending.
        for (const auto& [reported, lines] :
             {std::pair{2, 0u}, std::pair{719, 1u}}) {
            cudaemu::fail_allocation();
            ASSERT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
            LogCapture log;
            clear_cuda_errors("Core/simulation/fluid_system", 91, 92, 93, reported);
            EXPECT_EQ(log.lines().size(), lines) << reported;
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
    }
    {
        // A broken device answers all three.
        cudaemu::fail_call("cudaDeviceSynchronize", cudaErrorLaunchFailure);
        LogCapture log;
        clear_cuda_errors("u", 91, 92, 93);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"CUDAError(719) in u(92): unspecified launch failure",
                                                         "CUDAError(719) in u(93): unspecified launch failure"}));
    }
}

// The 30 property names in the order the report writes them. The trailing space matters: without
// it "maxTexture2D" would also match the start of a "maxTexture2DLayered" line.
const char* const kPropertyNames[] = {
    "regsPerBlock ",        "warpSize ",           "memPitch ",
    "maxThreadsPerBlock ",  "maxThreadsDim ",      "maxGridSize ",
    "clockRate ",           "totalConstMem ",      "textureAlignment ",
    "deviceOverlap ",       "kernelExecTimeoutEnabled ", "integrated ",
    "canMapHostMemory ",    "computeMode ",        "maxTexture1D ",
    "maxTexture2D ",        "maxTexture3D ",       "maxTexture1DLayered ",
    "maxTexture2DLayered ", "surfaceAlignment ",   "concurrentKernels ",
    "pciBusID ",            "pciDeviceID ",        "pciDomainID ",
    "asyncEngineCount ",    "unifiedAddressing ",  "memoryClockRate ",
    "memoryBusWidth ",      "l2CacheSize ",        "maxThreadsPerMultiProcessor ",
};

// Checks the summary and property lines of one device starting at `at`.
void expect_device_lines(const std::vector<std::string>& lines, size_t at, const std::string& summary) {
    // One summary and 30 properties make 31 lines, and the loop reads up to at + 30. A failed
    // ASSERT leaves just this helper, so the calling test goes on.
    ASSERT_GE(lines.size(), at + 31);
    EXPECT_EQ(lines[at], summary);
    for (size_t i = 0; i < 30; ++i) {
        const std::string& l = lines[at + 1 + i];
        EXPECT_EQ(l.rfind(kPropertyNames[i], 0), 0u) << l;
        EXPECT_GT(l.size(), std::string(kPropertyNames[i]).size()) << l;
    }
}

TEST_F(CudaHostUtil, DeviceReportWritesEachDeviceInOrder) {
    LogCapture log;
    log_cuda_devices();
    const std::vector<std::string> lines = log.lines();
    // Two version lines, then 31 for each of two devices: device 0 starts at index 2 and device 1
    // at 2 + 31 = 33.
    ASSERT_EQ(lines.size(), 2u + 2 * 31);
    EXPECT_EQ(lines[0], "CUDA Driver Version 11.1");
    EXPECT_EQ(lines[1], "CUDA Runtime Version 12.2");
    expect_device_lines(lines, 2, "CUDA Device 0 Emulated A, CC 8.6, 2.15GB, 49.15KB shared, 16 MPs");
    expect_device_lines(lines, 33,
                        "CUDA Device 1 Emulated B, CC 7.5, 1.00MB, 49.15KB shared, 16 MPs, ECC, TCC");
    // Index 2 is the summary of device 0, so 2 + 5 is its fifth property and 2 + 16 its sixteenth.
    EXPECT_EQ(lines[2 + 5], "maxThreadsDim 1024,1024,64");
    EXPECT_EQ(lines[2 + 16], "maxTexture2D 131072,65536");
    EXPECT_TRUE(log.errors().empty());
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    // After the report the last device is current, so code that needs another one has to select it
    // again.
    EXPECT_EQ(current, 1);
}

TEST_F(CudaHostUtil, DeviceReportStopsAtTheFirstFailure) {
    // The 2 lets the first properties call succeed and fails the second, so device 0 is reported
    // in full and device 1 not at all.
    cudaemu::fail_call("cudaGetDeviceProperties", cudaErrorUnknown, 2);
    LogCapture log;
    log_cuda_devices();
    const std::vector<std::string> lines = log.lines();
    // Versions, the 31 lines of device 0 and one error line: 34 in all. The failure ends up in the
    // log and does not reach the caller.
    ASSERT_EQ(lines.size(), 2u + 31 + 1);
    expect_device_lines(lines, 2, "CUDA Device 0 Emulated A, CC 8.6, 2.15GB, 49.15KB shared, 16 MPs");
    EXPECT_EQ(lines.back().rfind("CUDAException in ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(": unknown error"), std::string::npos) << lines.back();
    EXPECT_EQ(log.errors(), std::vector<std::string>{lines.back()});
}

TEST(CudaReport, WithoutDevices) {
    cudaemu::configure({});
    {
        LogCapture log;
        log_cuda_devices();
        log_cuda_memory();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"CUDA Driver Version 13.0", "CUDA Runtime Version 13.0",
                                                         "No CUDA Devices available",
                                                         "CUDA memory free 0B total 0B"}));
    }
    // This test has no fixture, so it puts the emulator back itself; the empty machine must not
    // stay in place for the tests that follow.
    cudaemu::reset();
}

TEST_F(CudaHostUtil, MemoryLine) {
    // The memory line describes the current device. Of the 1000000 bytes of device 1, 250000 are
    // taken, which leaves 750.00KB.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 250000), cudaSuccess);
    LogCapture log;
    log_cuda_memory();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"CUDA memory free 750.00KB total 1.00MB"});
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST(CudaBBox, ConvertsMemberForMember) {
    // Six different values, so that two swapped members would show up.
    const CUDABBox b{1, 2, 3, 4, 5, 6};
    const IntBox box = b;
    EXPECT_EQ(box, (IntBox{{1, 2, 3}, {4, 5, 6}}));
}

}  // namespace

// ---- device copies of curves --------------------------------------------------------

namespace {

using SplineTablesOnDevice = test::EmulatedDevices;

TEST_F(SplineTablesOnDevice, CopyMatchesTheCurrentKnots) {
    RationalSpline s;
    s.add_knot(0.0f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.add_knot(2.0f, 3.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    ASSERT_TRUE(s.dirty());
    // Building the device copy first recomputes the curve's own tables, which is why the source is
    // no longer dirty afterwards and its segments and biases can serve as the expected values.
    const CUDARationalSpline d(s);
    EXPECT_FALSE(s.dirty());  // brought up to date first
    EXPECT_EQ(d.knot_count(), 2);
    // The tables lie in device memory, so they are copied to the host before being compared. Each
    // has one entry per knot.
    std::vector<SplineSegment> seg(2);
    std::vector<float> bias(2);
    ASSERT_EQ(cudaMemcpy(seg.data(), d.tables().segments, 2 * sizeof(SplineSegment),
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(bias.data(), d.tables().biases, 2 * sizeof(float), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(seg[1].x, s.segments()[1].x);
    EXPECT_EQ(seg[1].tangent_in, s.segments()[1].tangent_in);
    EXPECT_EQ(bias, s.biases());

    // A curve without knots gets no tables at all: the pointers are null and the knot count is 0.
    const CUDARationalSpline none{RationalSpline()};
    EXPECT_EQ(none.knot_count(), 0);
    EXPECT_EQ(none.tables().segments, nullptr);
    EXPECT_EQ(none.tables().biases, nullptr);
}

// Copies share the tables; copies released on many threads free each table
// exactly once, and a copy of a released array is empty.
TEST_F(SplineTablesOnDevice, SharedTablesAreFreedOnce) {
    RationalSpline s;
    s.add_knot(0.0f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    auto original = std::make_unique<CUDARationalSpline>(s);
    // One allocation for the segments and one for the biases. The 64 copies made next add none, as
    // the equal pointers show.
    EXPECT_EQ(cudaemu::live_allocations(), 2u);
    std::vector<CUDARationalSpline> copies(64, *original);
    EXPECT_EQ(copies[5].tables().segments, original->tables().segments);
    // The copies now hold the tables alone, so dropping the original must not free them.
    original.reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&copies, t] {
            // Thread t takes elements t, t + 8, t + 16 and so on, eight each. No element is
            // touched by two threads, so what they contend for is the shared ownership of the
            // tables.
            for (size_t i = t; i < copies.size(); i += 8) copies[i] = CUDARationalSpline();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cudaemu::live_allocations(), 0u);

    SharedDeviceArray<float> empty;
    empty.release();  // does nothing
    SharedDeviceArray<float> still_empty(empty);
    EXPECT_EQ(still_empty.get(), nullptr);
}

TEST_F(SplineTablesOnDevice, FailedUploadFreesWhatWasMade) {
    RationalSpline s;
    s.add_knot(0.0f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    // With 1 the first table cannot be allocated. With 2 the first already exists when the second
    // fails, and it has to be freed although the curve's constructor never finished.
    for (int n : {1, 2}) {
        cudaemu::fail_allocation(n);
        // The braces are needed: with parentheses the statement would declare a new variable s
        // instead of building a copy from it.
        EXPECT_THROW(CUDARationalSpline{s}, CUDAException) << n;
        EXPECT_EQ(cudaemu::live_allocations(), 0u) << n;
    }
    // Here the allocation works and the upload fails, so memory already obtained has to be given
    // back.
    cudaemu::fail_call("cudaMemcpy", cudaErrorInvalidValue);
    EXPECT_THROW(CUDARationalSpline{s}, CUDAException);
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
}

}  // namespace
