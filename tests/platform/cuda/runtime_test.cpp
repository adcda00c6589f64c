// The CPU-backed runtime's host API: machine set-up, current device, errors,
// memory, copies and texture objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cuda_emulation.h>
#include <cuda_runtime.h>

#include "tests/support/cuda_test_env.h"

namespace {

using nbx::test::EmulatedDevices;

// ---- errors ---------------------------------------------------------------------

struct ErrorCase {
    // Kept as a plain int, so the table pins the numeric value of each code instead of repeating
    // the header's enumerators; the loop casts it to cudaError_t.
    int code;
    const char* name;
    const char* text;
};

TEST(CudaErrors, NumbersNamesAndTexts) {
    const ErrorCase cases[] = {
        {0, "cudaSuccess", "no error"},
        {1, "cudaErrorInvalidValue", "invalid argument"},
        {2, "cudaErrorMemoryAllocation", "out of memory"},
        {9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        {35, "cudaErrorInsufficientDriver",
         "CUDA driver version is insufficient for CUDA runtime version"},
        {98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
        {100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        {101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
        {719, "cudaErrorLaunchFailure", "unspecified launch failure"},
        {801, "cudaErrorNotSupported", "operation not supported"},
        {999, "cudaErrorUnknown", "unknown error"},
    };
    for (const auto& c : cases) {
        const auto e = static_cast<cudaError_t>(c.code);
        EXPECT_STREQ(cudaGetErrorString(e), c.text) << c.code;
        EXPECT_STREQ(cudaGetErrorName(e), c.name) << c.code;
    }
    // A number outside the enumeration must still give a readable string, so callers can print
    // whatever code they got.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

// ---- the machine ------------------------------------------------------------------

struct MachineCase {
    const char* env;  // nullptr: unset
    int count;
    // Bytes per device. In rows with a count of 0 this and the version stay 0 and are never
    // compared, as the property loop then runs no rounds.
    size_t memory;
    int major, minor;
};

TEST(CudaMachine, FromEnvironment) {
    // Taken from DeviceSpec rather than written out, so a changed default does not break the rows
    // that give no memory size.
    const size_t default_memory = cudaemu::DeviceSpec{}.memory;
    // The text is count, then optionally memory, then optionally major.minor. "2:512MiB" gives two
    // devices of 512 * 2^20 = 536870912 bytes, and "3:4096" without a unit means plain bytes. Text
    // that is wrong in one part gives no devices at all: "1:1GiB:8" lacks the minor number, so
    // even its readable count of 1 is dropped.
    const MachineCase cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"1", 1, default_memory, 8, 6},
        {"2:512MiB", 2, size_t(512) << 20, 8, 6},
        {"2:1GiB:7.5", 2, size_t(1) << 30, 7, 5},
        {"3:4096", 3, 4096, 8, 6},
        {"two", 0, 0, 0, 0},
        {"1:12XB", 0, 0, 0, 0},
        {"1:1GiB:8", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        if (c.env) setenv("NBX_CUDA_DEVICES", c.env, 1);
        else unsetenv("NBX_CUDA_DEVICES");
        // The variable has to be changed before the reset, since the calls below are expected to
        // see the machine of this row and not that of the row before.
        cudaemu::reset();
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        // Starting at -1 tells a count of 0 that was written from one that was left untouched.
        int count = -1;
        ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
        EXPECT_EQ(count, c.count);
        for (int i = 0; i < count; ++i) {
            cudaDeviceProp p;
            ASSERT_EQ(cudaGetDeviceProperties(&p, i), cudaSuccess);
            EXPECT_EQ(p.totalGlobalMem, c.memory);
            EXPECT_EQ(p.major, c.major);
            EXPECT_EQ(p.minor, c.minor);
        }
    }
    // The environment and the emulated machine are shared by the whole process, so both are put
    // back for the tests that run later.
    unsetenv("NBX_CUDA_DEVICES");
    cudaemu::reset();
}

TEST(CudaMachine, WithoutDevicesDeviceCallsFail) {
    // An empty configuration means a machine with no devices. Asking for the count still succeeds
    // and reports 0, so a program can find out that there is nothing to use; calls that need a
    // device report cudaErrorNoDevice.
    cudaemu::configure({});
    int count = -1, device = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaGetDevice(&device), cudaErrorNoDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
    size_t free_bytes = 1, total = 1;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaErrorNoDevice);
    cudaemu::reset();
}

TEST_F(EmulatedDevices, CurrentDeviceBelongsToEachThread) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    int other = -1;
    std::thread t([&] {
        cudaGetDevice(&other);  // a new thread starts on device 0
        cudaSetDevice(0);
    });
    // The join comes before `other` is read, so there is no race on it. It also makes sure that
    // the thread's cudaSetDevice(0) has happened before this thread checks that its own device is
    // still 1.
    t.join();
    EXPECT_EQ(other, 0);
    int mine = -1;
    ASSERT_EQ(cudaGetDevice(&mine), cudaSuccess);
    EXPECT_EQ(mine, 1);
    // The fixture's machine has devices 0 and 1, so 2 is the first ordinal past the end. A refused
    // call must leave the current device as it was, which the last two checks confirm.
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaGetDevice(&mine), cudaSuccess);
    EXPECT_EQ(mine, 1);
}

TEST_F(EmulatedDevices, RemovedPropertiesAreAttributes) {
    const cudaDeviceAttr attrs[] = {cudaDevAttrClockRate, cudaDevAttrGpuOverlap,
                                    cudaDevAttrKernelExecTimeout, cudaDevAttrComputeMode,
                                    cudaDevAttrMemoryClockRate};
    for (cudaDeviceAttr a : attrs) {
        int v = -1;
        EXPECT_EQ(cudaDeviceGetAttribute(&v, a, 1), cudaSuccess) << a;
        // The attribute's value is left open and only has to be written: v starts at -1, so a call
        // that reports success without storing anything fails here.
        EXPECT_GE(v, 0) << a;
    }
    int v = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrClockRate, 2), cudaErrorInvalidDevice);
}

// ---- memory -------------------------------------------------------------------------

TEST_F(EmulatedDevices, PitchedRowsAreNeverDense) {
    for (size_t width : {size_t(4), size_t(128), size_t(200), size_t(256), size_t(4000)}) {
        cudaPitchedPtr p{};
        ASSERT_EQ(cudaMalloc3D(&p, make_cudaExtent(width, 3, 2)), cudaSuccess);
        // The pitch must exceed the width even where the width is already well aligned, such as
        // 128 or 256. Code that mistakes width for pitch then goes wrong at every width instead of
        // passing by luck. With the multiple of 16 below, a width of 128 needs a pitch of at least
        // 144.
        EXPECT_GT(p.pitch, width);
        EXPECT_EQ(p.pitch % 16, 0u);
        EXPECT_EQ(p.xsize, width);
        EXPECT_EQ(p.ysize, 3u);
        // The padding counts as allocated: pitch * 3 rows * 2 slices. The equality holds only
        // because each round frees its block before the next one allocates.
        EXPECT_EQ(cudaemu::live_bytes(), p.pitch * 3 * 2);
        EXPECT_EQ(cudaFree(p.ptr), cudaSuccess);
    }
}

TEST_F(EmulatedDevices, BudgetAndInjectedAllocationFailures) {
    cudaemu::Config c;
    c.devices.resize(1);
    // One device of 1 MiB replaces the fixture's machine, so the 2 MiB request below exceeds the
    // budget even with nothing allocated.
    c.devices[0].memory = 1 << 20;
    cudaemu::configure(c);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 2 << 20), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    // Reading the last error also clears it, which is why the second read gives cudaSuccess.
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not sticky

    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    size_t free_bytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_EQ(total, size_t(1) << 20);
    // The budget is charged with exactly the bytes asked for, without rounding: 1048576 - 1000 =
    // 1047576 remain.
    EXPECT_EQ(free_bytes, total - 1000);

    // The second allocation from here on fails, once. Of the calls below, the empty one is
    // skipped, `a` is the first, the array is the second and fails, and `b` is the third and works
    // again. Arrays and linear memory thus share one counter.
    cudaemu::fail_allocation(2);
    // Starts as a valid address so that the check for null proves the call overwrote it.
    void* zero = &free_bytes;
    EXPECT_EQ(cudaMalloc(&zero, 0), cudaSuccess);  // asks for nothing: not counted
    EXPECT_EQ(zero, nullptr);
    void* a = nullptr;
    void* b = nullptr;
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc3DArray(&arr, &desc, make_cudaExtent(4, 4, 4)), cudaErrorMemoryAllocation);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    // Only p, a and b are left; the empty request and the failed array add nothing.
    EXPECT_EQ(cudaemu::live_allocations(), 3u);
    for (void* q : {p, a, b}) EXPECT_EQ(cudaFree(q), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // twice
}

TEST_F(EmulatedDevices, InjectedCallFailures) {
    // An unknown call name throws at once. A misspelt name would otherwise inject nothing, and a
    // test relying on it would pass without having seen the failure.
    EXPECT_THROW(cudaemu::fail_call("cudaNoSuchCall", cudaErrorUnknown), std::invalid_argument);

    // A plain error fails the n-th call only.
    cudaemu::fail_call("cudaGetDeviceProperties", cudaErrorInvalidValue, 2);
    cudaDeviceProp p;
    EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);

    // A sticky error breaks the current device for good; the other one works.
    void* mem = nullptr;
    ASSERT_EQ(cudaMalloc(&mem, 64), cudaSuccess);
    // Counts are compared with this earlier value, as calls made before this point may already
    // have been counted.
    const uint64_t before = cudaemu::call_count("cudaMemGetInfo");
    cudaemu::fail_call("cudaMemGetInfo", cudaErrorIllegalAddress);
    size_t f = 0, t = 0;
    EXPECT_EQ(cudaMemGetInfo(&f, &t), cudaErrorIllegalAddress);
    // A call that fails by injection is counted like one that succeeds.
    EXPECT_EQ(cudaemu::call_count("cudaMemGetInfo"), before + 1);
    void* other = nullptr;
    // The error was injected into cudaMemGetInfo, but later calls on the same device return it
    // too.
    EXPECT_EQ(cudaMalloc(&other, 64), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    // Unlike a plain error, a sticky one is not cleared by reading it, so both reads return the
    // same code.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaFree(mem), cudaErrorIllegalAddress);  // reported, freed all the same
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
    // Selecting another device must still succeed after the current one broke, because the error
    // belongs to the device and not to the thread or the process.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&other, 64), cudaSuccess);
    EXPECT_EQ(cudaFree(other), cudaSuccess);
}

// ---- copies ------------------------------------------------------------------------

// A host block of `rows` rows of `pitch` floats holding 1, 2, 3, ...
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // Values start at 1, so a copied cell never equals the 0 that the tests use for cells nothing
    // was copied to.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
    return v;
}

TEST_F(EmulatedDevices, Copy3DRespectsPitchesAndPositions) {
    // The host rows are 8 floats apart but only 5 are used. A copy that takes the row width for
    // the pitch therefore picks up wrong cells.
    const int nx = 5, ny = 3, nz = 2, host_pitch = 8;
    std::vector<float> src = ramp(host_pitch * ny * nz);
    cudaPitchedPtr dev{};
    ASSERT_EQ(cudaMalloc3D(&dev, make_cudaExtent(4 * nx, ny, nz)), cudaSuccess);
    // Clears the block first, so cells the partial upload leaves alone have a known value to
    // compare with.
    ASSERT_EQ(cudaMemset3DAsync(dev, 0, make_cudaExtent(4 * nx, ny, nz)), cudaSuccess);

    // Cells (1..3, 1..2, 1) only.
    cudaMemcpy3DParms up{};
    // Pitch and row width are in bytes, 32 and 20. The last argument is the number of rows in a
    // slice, so slices are 3 * 32 = 96 bytes apart.
    up.srcPtr = make_cudaPitchedPtr(src.data(), 4 * host_pitch, 4 * nx, ny);
    // x is in bytes, y and z are in rows and slices. The copy starts at byte 1 * 96 + 1 * 32 + 4 =
    // 132, which is float 33 with the value 34.
    up.srcPos = make_cudaPos(4, 1, 1);
    up.dstPtr = dev;
    up.dstPos = up.srcPos;
    up.extent = make_cudaExtent(4 * 3, 2, 1);
    up.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(cudaMemcpy3D(&up), cudaSuccess);

    // The -1 marks floats the download must not touch: columns 5 to 7 of each host row lie between
    // the used width and the pitch.
    std::vector<float> back(host_pitch * ny * nz, -1.0f);
    cudaMemcpy3DParms down{};
    down.srcPtr = dev;
    down.dstPtr = make_cudaPitchedPtr(back.data(), 4 * host_pitch, 4 * nx, ny);
    down.extent = make_cudaExtent(4 * nx, ny, nz);
    down.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(cudaMemcpy3D(&down), cudaSuccess);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < host_pitch; ++i) {
                const size_t at = (k * ny + j) * host_pitch + i;
                const bool inside = i >= 1 && i <= 3 && j >= 1 && k == 1;
                // Three outcomes: padding keeps -1, the uploaded box holds the source value at the
                // same index, and the other cells hold the 0 of the memset. Cell (1,1,1) has index
                // (1 * 3 + 1) * 8 + 1 = 33 and must read 34.
                const float want = i >= nx ? -1.0f : inside ? src[at] : 0.0f;
                EXPECT_EQ(back[at], want) << i << "," << j << "," << k;
            }
    EXPECT_EQ(cudaFree(dev.ptr), cudaSuccess);
}

TEST_F(EmulatedDevices, CopiesStayInsideAllocations) {
    cudaPitchedPtr dev{};
    ASSERT_EQ(cudaMalloc3D(&dev, make_cudaExtent(16, 4, 4)), cudaSuccess);
    // 4096 bytes, more than the 5 * 4 * 64 = 1280 that the largest 3D upload below reads, so a
    // refusal there is about the device side.
    std::vector<float> host(1024);
    cudaMemcpy3DParms c{};
    c.srcPtr = make_cudaPitchedPtr(host.data(), 64, 16, 4);
    c.dstPtr = dev;
    c.kind = cudaMemcpyHostToDevice;
    c.extent = make_cudaExtent(16, 4, 5);  // one slice too many
    EXPECT_EQ(cudaMemcpy3D(&c), cudaErrorInvalidValue);
    c.extent = make_cudaExtent(16, 4, 4);
    // Four rows starting at row 1 end at row 4, while the slice has rows 0 to 3. The range would
    // run into the next slice, so a check of the total size alone could miss it in all but the
    // last slice.
    c.dstPos = make_cudaPos(0, 1, 0);  // past the last row
    EXPECT_EQ(cudaMemcpy3D(&c), cudaErrorInvalidValue);
    // A row of 16 bytes starting at pitch - 8 ends 8 bytes past the pitch. This has its own error
    // code, apart from the one for leaving the allocation.
    c.dstPos = make_cudaPos(dev.pitch - 8, 0, 0);  // row wider than the pitch allows
    EXPECT_EQ(cudaMemcpy3D(&c), cudaErrorInvalidPitchValue);
    c.dstPos = make_cudaPos(0, 0, 0);
    c.kind = cudaMemcpyDeviceToHost;  // the host block is no device memory
    c.srcPtr = make_cudaPitchedPtr(host.data(), 64, 16, 4);
    c.dstPtr = make_cudaPitchedPtr(host.data(), 64, 16, 4);
    EXPECT_EQ(cudaMemcpy3D(&c), cudaErrorInvalidValue);
    // The allocation is pitch * 4 rows * 4 slices. One float more is refused and exactly that size
    // is accepted below, which pins the limit on both sides.
    EXPECT_EQ(cudaMemcpy(host.data(), dev.ptr, dev.pitch * 16 + 4, cudaMemcpyDeviceToHost),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), dev.ptr, dev.pitch * 16, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(dev.ptr), cudaSuccess);
}

// Extents whose byte offsets wrap past 2^64 would pass a bounds test done in
// wrapping arithmetic and write far outside the allocation.
TEST_F(EmulatedDevices, ExtentsThatOverflowAreRefused) {
    cudaPitchedPtr dev{};
    ASSERT_EQ(cudaMalloc3D(&dev, make_cudaExtent(400, 2, 2)), cudaSuccess);
    // The overflow numbers below are worked out for this pitch; with another one they would not
    // wrap as intended, so the test stops here.
    ASSERT_EQ(dev.pitch, 512u);
    // (2^55 + 1) * 512 = 2^64 + 512, which is 512 in 64 bits and would seem to fit the 2048 bytes
    // allocated.
    const size_t huge_rows = (size_t(1) << 55) + 1;  // rows * 512 wraps to 512
    EXPECT_EQ(cudaMemset3DAsync(dev, 0, make_cudaExtent(4, huge_rows, 1)), cudaErrorInvalidValue);

    cudaMemcpy3DParms c{};
    c.srcPtr = dev;
    c.dstPtr = dev;
    c.kind = cudaMemcpyDeviceToDevice;
    // A slice is 2 * 512 = 1024 bytes, so (2^54 + 1) * 1024 = 2^64 + 1024 wraps to 1024, again a
    // size that seems to fit.
    c.extent = make_cudaExtent(4, 1, (size_t(1) << 54) + 1);  // slices * 1024 wraps
    EXPECT_EQ(cudaMemcpy3D(&c), cudaErrorInvalidValue);
    // Here the position is at fault and not the extent: 2^64 - 1 plus one slice wraps to 0, so a
    // test of the sum alone would accept it.
    c.dstPos = make_cudaPos(0, 0, ~size_t(0));
    c.extent = make_cudaExtent(4, 1, 1);
    EXPECT_EQ(cudaMemcpy3D(&c), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(dev.ptr), cudaSuccess);
}

TEST_F(EmulatedDevices, MemsetWritesTheExtentOnly) {
    cudaPitchedPtr dev{};
    ASSERT_EQ(cudaMalloc3D(&dev, make_cudaExtent(8, 2, 1)), cudaSuccess);
    // The first memset covers the rows with their padding, the second only the 8 used bytes. The
    // order matters: reversed, the wide one would wipe out the narrow one and nothing could be
    // told about the padding.
    ASSERT_EQ(cudaMemset3DAsync(dev, 0x11, make_cudaExtent(dev.pitch, 2, 1)), cudaSuccess);
    ASSERT_EQ(cudaMemset3DAsync(dev, 0x22, make_cudaExtent(8, 2, 1)), cudaSuccess);
    std::vector<unsigned char> host(dev.pitch * 2);
    // A flat copy brings the padding along, so in the host block, too, rows are dev.pitch bytes
    // apart and i % dev.pitch is the byte's place in its row.
    ASSERT_EQ(cudaMemcpy(host.data(), dev.ptr, host.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < host.size(); ++i)
        EXPECT_EQ(host[i], (i % dev.pitch) < 8 ? 0x22 : 0x11) << i;
    EXPECT_EQ(cudaFree(dev.ptr), cudaSuccess);
}

TEST_F(EmulatedDevices, ArraysRoundTripAcrossDevices) {
    const int nx = 3, ny = 4, nz = 2;
    std::vector<float> src = ramp(nx * ny * nz), back(nx * ny * nz, 0.0f);
    // Linear memory on device 0 ...
    cudaPitchedPtr lin{};
    ASSERT_EQ(cudaMalloc3D(&lin, make_cudaExtent(4 * nx, ny, nz)), cudaSuccess);
    cudaMemcpy3DParms up{};
    up.srcPtr = make_cudaPitchedPtr(src.data(), 4 * nx, 4 * nx, ny);
    up.dstPtr = lin;
    up.extent = make_cudaExtent(4 * nx, ny, nz);
    up.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(cudaMemcpy3D(&up), cudaSuccess);
    // ... into an array on device 1 ...
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t arr = nullptr;
    ASSERT_EQ(cudaMalloc3DArray(&arr, &desc, make_cudaExtent(nx, ny, nz)), cudaSuccess);
    // Live bytes are summed over both devices. The array is counted without padding, 4 * 3 * 4 * 2
    // = 96 bytes, unlike the pitched block.
    EXPECT_EQ(cudaemu::live_bytes(), lin.pitch * ny * nz + 4u * nx * ny * nz);
    cudaMemcpy3DPeerParms peer{};
    peer.srcPtr = lin;
    peer.srcDevice = 0;
    peer.dstArray = arr;
    peer.dstDevice = 1;
    peer.extent = make_cudaExtent(nx, ny, nz);  // elements: an array takes part
    ASSERT_EQ(cudaMemcpy3DPeerAsync(&peer), cudaSuccess);
    // The pointer alone does not decide: a source device that does not match the one owning the
    // memory is refused, even though the pointer is valid.
    peer.srcDevice = 1;  // the memory is not on device 1
    EXPECT_EQ(cudaMemcpy3DPeerAsync(&peer), cudaErrorInvalidValue);
    // ... and back to the host.
    cudaMemcpy3DParms down{};
    down.srcArray = arr;
    down.dstPtr = make_cudaPitchedPtr(back.data(), 4 * nx, 4 * nx, ny);
    down.extent = make_cudaExtent(nx, ny, nz);
    down.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(cudaMemcpy3D(&down), cudaSuccess);
    EXPECT_EQ(back, src);
    // Four elements per row against an array three wide. Arrays are bounds-checked like linear
    // memory.
    down.extent = make_cudaExtent(nx + 1, ny, nz);
    EXPECT_EQ(cudaMemcpy3D(&down), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
    EXPECT_EQ(cudaFree(lin.ptr), cudaSuccess);
}

TEST_F(EmulatedDevices, ArrayChannelFormats) {
    struct Case {
        cudaChannelFormatDesc desc;
        cudaError_t result;
    };
    // The four numbers are bits per channel. One, two and four channels are accepted and three are
    // not; a float channel of 16 bits and a format of no kind are refused as well.
    const Case cases[] = {
        {{32, 0, 0, 0, cudaChannelFormatKindFloat}, cudaSuccess},
        {{32, 32, 32, 32, cudaChannelFormatKindFloat}, cudaSuccess},
        {{8, 8, 0, 0, cudaChannelFormatKindUnsigned}, cudaSuccess},
        {{32, 32, 32, 0, cudaChannelFormatKindFloat}, cudaErrorInvalidChannelDescriptor},
        {{16, 0, 0, 0, cudaChannelFormatKindFloat}, cudaErrorInvalidChannelDescriptor},
        {{32, 0, 0, 0, cudaChannelFormatKindNone}, cudaErrorInvalidChannelDescriptor},
    };
    for (const auto& c : cases) {
        cudaArray_t a = nullptr;
        EXPECT_EQ(cudaMalloc3DArray(&a, &c.desc, make_cudaExtent(2, 2, 2)), c.result);
        // Runs for the refused formats too, where no array was made: freeing the null handle must
        // succeed.
        EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
    }
}

// ---- texture objects ------------------------------------------------------------------

TEST_F(EmulatedDevices, TextureObjectSettings) {
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    cudaArray_t arr = nullptr;
    ASSERT_EQ(cudaMalloc3DArray(&arr, &desc, make_cudaExtent(4, 4, 4)), cudaSuccess);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = arr;
    // Builds a texture description that is accepted, lets `change` alter it and returns the
    // creation status. It captures `res` by reference, so changes made to `res` further down apply
    // to later calls.
    const auto make = [&](auto change) {
        cudaTextureDesc tex{};
        for (auto& m : tex.addressMode) m = cudaAddressModeClamp;
        tex.filterMode = cudaFilterModeLinear;
        tex.readMode = cudaReadModeElementType;
        change(tex);
        cudaTextureObject_t t = 0;
        const cudaError_t e = cudaCreateTextureObject(&t, &res, &tex, nullptr);
        if (e == cudaSuccess) {
            // Each texture is destroyed at once, so none still refers to the array or the linear
            // block when they are freed at the end.
            EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
        }
        return e;
    };
    EXPECT_EQ(make([](cudaTextureDesc&) {}), cudaSuccess);
    EXPECT_EQ(make([](cudaTextureDesc& t) { t.filterMode = cudaFilterModePoint; }), cudaSuccess);
    // Each of these three changes one setting of the accepted description, so the error can be
    // traced to that setting alone.
    EXPECT_EQ(make([](cudaTextureDesc& t) { t.normalizedCoords = 1; }), cudaErrorNotSupported);
    EXPECT_EQ(make([](cudaTextureDesc& t) { t.addressMode[2] = cudaAddressModeWrap; }),
              cudaErrorNotSupported);
    EXPECT_EQ(make([](cudaTextureDesc& t) { t.readMode = cudaReadModeNormalizedFloat; }),
              cudaErrorNotSupported);

    // Over linear memory the view must lie inside one allocation.
    void* lin = nullptr;
    ASSERT_EQ(cudaMalloc(&lin, 64 * sizeof(float)), cudaSuccess);
    // Resets the whole description before it is filled for linear memory, so nothing of the array
    // resource is left in it.
    res = cudaResourceDesc{};
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = lin;
    res.res.linear.desc = desc;
    res.res.linear.sizeInBytes = 64 * sizeof(float);
    EXPECT_EQ(make([](cudaTextureDesc& t) { t.filterMode = cudaFilterModePoint; }), cudaSuccess);
    // This is 4294967292, the largest multiple of 4 in 32 bits, against an allocation of 256
    // bytes.
    res.res.linear.sizeInBytes = 0xFFFFFFFFu & ~3u;
    EXPECT_EQ(make([](cudaTextureDesc&) {}), cudaErrorInvalidValue);

    // No texture was created under this number, so destroying it must be reported as an error.
    cudaTextureObject_t t = 12345;
    EXPECT_EQ(cudaDestroyTextureObject(t), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(lin), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
}

}  // namespace
