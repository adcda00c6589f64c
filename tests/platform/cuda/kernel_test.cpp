// Kernel execution on the CPU-backed runtime: a kernel unit written as CUDA
// (sample_kernels.cu) runs every block, with shared memory, barriers and
// texture fetches, and gives the results of plain CPU loops.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include <cuda_emulation.h>
#include <cuda_runtime.h>

#include "tests/platform/cuda/sample_kernels.h"
#include "tests/support/cuda_test_env.h"

namespace {

using nbx::test::EmulatedDevices;

// Device memory for n values of T, freed at scope end.
template <class T>
class DeviceBuffer {
public:
    // EXPECT is used because a constructor cannot hold ASSERT, which returns a void expression. A
    // failed allocation is recorded and the test carries on.
    explicit DeviceBuffer(size_t n) : n_(n) { EXPECT_EQ(cudaMalloc(&p_, n * sizeof(T)), cudaSuccess); }
    // The delegated constructor allocates v.size() elements first, so the copy in put fits
    // exactly.
    explicit DeviceBuffer(const std::vector<T>& v) : DeviceBuffer(v.size()) { put(v); }
    // The result is not checked: a buffer may leave scope after a test has put its device into an
    // error state, where this call can report that error again.
    ~DeviceBuffer() { cudaFree(p_); }
    T* get() const { return p_; }
    // Copies v.size() elements from the start of the buffer, so v must hold no more than n_ of
    // them.
    void put(const std::vector<T>& v) {
        EXPECT_EQ(cudaMemcpy(p_, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Reads back all n_ elements, including those a kernel was meant to leave alone, so tests can
    // compare the untouched part as well.
    std::vector<T> take() const {
        std::vector<T> v(n_);
        EXPECT_EQ(cudaMemcpy(v.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    }

private:
    // Starts null, so the destructor has a pointer that cudaFree accepts even if cudaMalloc fails
    // without writing one.
    T* p_ = nullptr;
    size_t n_;
};

TEST_F(EmulatedDevices, FillAndBlockSumsMatchCpuLoops) {
    struct Case {
        int n;
        unsigned block;
    };
    // The sizes cover one partly filled block (1 of 32), a short last block (1000 = 3 * 256 + 232,
    // and 777 = 12 * 64 + 9), an exact fit (4096 = 32 * 128) and blocks of a single thread.
    for (const Case c : {Case{1, 32}, Case{1000, 256}, Case{4096, 128}, Case{777, 64}, Case{5, 1}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " block=" << c.block);
        std::vector<float> values(c.n);
        // Whole numbers from -50 to 50. A block of 256 sums to at most 12800 in size, far below
        // 2^24, so float holds each partial sum exactly and EXPECT_EQ is fair.
        for (int i = 0; i < c.n; ++i) values[i] = static_cast<float>((i * 37) % 101) - 50.0f;
        DeviceBuffer<float> in(values);
        // Rounds up so that a partial block counts: for n = 1000 and block = 256, 1255 / 256 gives
        // 4.
        const int blocks = (c.n + static_cast<int>(c.block) - 1) / static_cast<int>(c.block);
        DeviceBuffer<float> sums(blocks);
        ASSERT_EQ(sample_kernels::block_sums(in.get(), c.n, sums.get(), c.block), cudaSuccess);
        const std::vector<float> got = sums.take();
        for (int b = 0; b < blocks; ++b) {
            float want = 0.0f;  // integers: any order of addition is exact
            for (int i = b * static_cast<int>(c.block); i < std::min(c.n, (b + 1) * static_cast<int>(c.block)); ++i)
                want += values[i];
            EXPECT_EQ(got[b], want) << "block " << b;
        }
        // For n = 1000 this is 667, so 333 elements must survive the fill; for n = 1 it is 1 and
        // the whole buffer is filled.
        const int m = c.n - c.n / 3;  // the rest stays as it was
        ASSERT_EQ(sample_kernels::fill(in.get(), m, 2.5f, c.block), cudaSuccess);
        const std::vector<float> filled = in.take();
        // The fill went into the input buffer of block_sums, so the elements from m on also show
        // that the summing left its input unchanged.
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(filled[i], i < m ? 2.5f : values[i]) << i;
    }
}

TEST_F(EmulatedDevices, EveryThreadOfEveryBlockRunsOnceWithItsIndices) {
    struct Case {
        dim3 grid, block;
    };
    // The uneven extents on each axis, such as 2 x 3 x 4 blocks of 4 x 2 x 3 threads, make swapped
    // axes show up as wrong indices. The last case is a block of 1024 threads, the largest
    // allowed.
    const Case cases[] = {{dim3(1), dim3(1)},
                          {dim3(3), dim3(32)},
                          {dim3(2, 3, 4), dim3(4, 2, 3)},
                          {dim3(5, 1, 2), dim3(32, 4, 2)},
                          {dim3(1, 1, 1), dim3(1024, 1, 1)}};
    for (const Case& c : cases) {
        const int blocks = c.grid.x * c.grid.y * c.grid.z;
        const int threads = c.block.x * c.block.y * c.block.z;
        // Counts start at 0 and ids at -1, so a thread that did not run cannot pass for one that
        // did, not even thread 0 of block 0, whose id is 0.
        DeviceBuffer<int> out(std::vector<int>(blocks * threads, 0));
        DeviceBuffer<int> ids(std::vector<int>(blocks * threads, -1));
        ASSERT_EQ(sample_kernels::visit(out.get(), ids.get(), c.grid, c.block), cudaSuccess);
        const std::vector<int> count = out.take(), id = ids.take();
        for (int b = 0; b < blocks; ++b)
            for (int t = 0; t < threads; ++t) {
                ASSERT_EQ(count[b * threads + t], 1) << b << "/" << t;
                // No block here has more than 1024 threads, so block and thread numbers do not
                // overlap in an id: thread 3 of block 2 gives 2051.
                ASSERT_EQ(id[b * threads + t], b * 1024 + t) << b << "/" << t;
            }
    }
}

TEST_F(EmulatedDevices, ReturnedThreadsDoNotHoldUpTheBarrier) {
    // Each count is below 128, so some elements must keep their -1. With 7 active, elements 0 to 5
    // become 1 to 6, element 6 wraps to 0 and elements 7 to 127 stay -1.
    for (unsigned active : {1u, 7u, 64u, 100u}) {
        DeviceBuffer<int> out(std::vector<int>(128, -1));
        ASSERT_EQ(sample_kernels::rotate(out.get(), 128, active), cudaSuccess);
        const std::vector<int> got = out.take();
        for (unsigned t = 0; t < 128; ++t)
            EXPECT_EQ(got[t], t < active ? static_cast<int>((t + 1) % active) : -1) << active << "/" << t;
    }
}

// Threads leave between barriers while the others go on: each barrier
// waits for the threads still running only, and the waiting threads go on
// in order. Many blocks per host thread reuse the same suspended stacks; a
// launch large enough to be shared has every host thread hold a full block
// of waiting threads.
TEST_F(EmulatedDevices, ThreadsLeavingBetweenBarriers) {
    struct Case {
        unsigned blocks, block, rounds;
    };
    for (const Case c : {Case{1, 8, 3}, Case{40, 64, 4}, Case{3, 1024, 5}, Case{2, 1, 2},
                         Case{32, 1024, 1}}) {
        const size_t n = size_t(c.blocks) * c.rounds * c.block;
        // The -1 marks the rounds that a thread did not reach before it left.
        DeviceBuffer<int> out(std::vector<int>(n, -1));
        ASSERT_EQ(sample_kernels::phases(out.get(), c.blocks, c.block, c.rounds), cudaSuccess);
        const std::vector<int> got = out.take();
        for (unsigned b = 0; b < c.blocks; ++b)
            for (unsigned r = 0; r < c.rounds; ++r)
                for (unsigned t = 0; t < c.block; ++t) {
                    const unsigned next = (t + 1) % c.block;
                    // Thread t writes in rounds 0 to t % rounds and sees what its neighbour last
                    // stored. With 8 threads and 3 rounds, thread 1 reads 1002 from thread 2 in
                    // round 1 and has left by round 2. Thread 2 reads 3 in all three rounds,
                    // because thread 3 left after round 0 and its value stays at that round's.
                    const int want =
                        r > t % c.rounds ? -1 : int(std::min(r, next % c.rounds) * 1000 + next);
                    ASSERT_EQ(got[(size_t(b) * c.rounds + r) * c.block + t], want)
                        << c.block << " threads, block " << b << " round " << r << " thread " << t;
                }
    }
}

TEST_F(EmulatedDevices, LaunchesFromSeveralThreadsOnSeveralDevices) {
    // The current device belongs to the calling host thread, so each thread must select its own
    // before it allocates. Results go out through ok, which the main thread reads after the joins.
    auto work = [](int device, float value, bool* ok) {
        *ok = cudaSetDevice(device) == cudaSuccess;
        for (int round = 0; round < 10 && *ok; ++round) {
            // Both pointers are reset each round, because a failed step ends the chain below early
            // and the frees still run; cudaFree accepts null.
            float* d = nullptr;
            float* s = nullptr;
            *ok = cudaMalloc(&d, 1000 * sizeof(float)) == cudaSuccess &&
                  cudaMalloc(&s, 4 * sizeof(float)) == cudaSuccess &&
                  sample_kernels::fill(d, 1000, value, 256) == cudaSuccess &&
                  sample_kernels::block_sums(d, 1000, s, 256) == cudaSuccess;
            // 1000 elements in blocks of 256 leave 232 for the fourth sum. Device 0 must give 256
            // and 232, device 1 768 and 696, so a mix-up between the two would show.
            float sums[4] = {};
            *ok = *ok && cudaMemcpy(sums, s, sizeof sums, cudaMemcpyDeviceToHost) == cudaSuccess &&
                  sums[0] == 256 * value && sums[3] == 232 * value;
            cudaFree(d);
            cudaFree(s);
        }
    };
    bool ok0 = false, ok1 = false;
    std::thread a(work, 0, 1.0f, &ok0), b(work, 1, 3.0f, &ok1);
    a.join();
    b.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
}

// ---- launch errors -------------------------------------------------------------------

TEST_F(EmulatedDevices, BadConfigurationsAreRefused) {
    DeviceBuffer<float> d(16);
    struct Case {
        dim3 grid, block;
    };
    // Each case breaks one rule: an empty grid, an empty block, 1025 threads along x, 32 * 32 * 2
    // = 2048 threads in total although each axis fits, 65 along z where 64 is the limit, and 65536
    // blocks along y where 65535 is.
    const Case bad[] = {{dim3(0), dim3(32)},        {dim3(1), dim3(0)},
                        {dim3(1), dim3(1025)},      {dim3(1), dim3(32, 32, 2)},
                        {dim3(1), dim3(1, 1, 65)},  {dim3(1, 65536), dim3(1)}};
    const uint64_t launches = cudaemu::kernel_launches();
    for (const Case& c : bad) {
        // Null buffers will do, since a refused launch must not run any thread that would touch
        // them.
        EXPECT_EQ(sample_kernels::visit(nullptr, nullptr, c.grid, c.block),
                  cudaErrorInvalidConfiguration);
        // Reading the last error also clears it, hence success on the second read.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    EXPECT_EQ(cudaemu::kernel_launches(), launches);
}

// Reserved for the test below, whose first expectation needs a kernel address that the runtime has
// not met yet.
void unseen_kernel(int) {}

TEST_F(EmulatedDevices, KernelsAreKnownByTheirAddress) {
    cudaFuncAttributes attr{};
    // The cast picks the untyped overload, which has just the address to go by. The typed call
    // after it makes the kernel known, so the order of these lookups matters.
    EXPECT_EQ(cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(&unseen_kernel)),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncGetAttributes(&attr, unseen_kernel), cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
    EXPECT_EQ(attr.binaryVersion, 86);
    // Once seen, the untyped forms find it too.
    EXPECT_EQ(cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(&unseen_kernel)),
              cudaSuccess);
    int arg = 0;
    // One pointer per kernel parameter, each to the argument's value.
    void* args[] = {&arg};
    EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&unseen_kernel), dim3(1), dim3(1),
                               args, 0, nullptr),
              cudaSuccess);

    // The limit must follow the current configuration, not what was reported earlier for the same
    // kernel: 256 threads per block would fit 1024 but not 128.
    cudaemu::Config small;
    small.devices.resize(1);
    small.devices[0].max_threads_per_block = 128;
    cudaemu::configure(small);
    EXPECT_EQ(cudaFuncGetAttributes(&attr, unseen_kernel), cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 128);
    EXPECT_EQ(sample_kernels::visit(nullptr, nullptr, dim3(1), dim3(256)),
              cudaErrorInvalidConfiguration);
}

TEST_F(EmulatedDevices, ExecutionFaultSurfacesAtTheNextCall) {
    DeviceBuffer<float> d(std::vector<float>(64, 1.0f));
    // This error stands for a fault during execution: the launch itself still succeeds, the copy
    // after it reports the fault, and it then sticks to the device for later launches and
    // synchronisation.
    cudaemu::fail_call("cudaLaunchKernel", cudaErrorIllegalAddress);
    EXPECT_EQ(sample_kernels::fill(d.get(), 64, 5.0f, 32), cudaSuccess);
    std::vector<float> host(64);
    EXPECT_EQ(cudaMemcpy(host.data(), d.get(), 64 * sizeof(float), cudaMemcpyDeviceToHost),
              cudaErrorIllegalAddress);
    EXPECT_EQ(sample_kernels::fill(d.get(), 64, 5.0f, 32), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);

    cudaemu::fail_call("cudaLaunchKernel", cudaErrorInvalidDeviceFunction);
    // Device 0 still holds the sticky fault, so the second part moves to device 1. This error,
    // unlike the first, comes back from the launch itself.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(sample_kernels::fill(nullptr, 0, 0.0f, 32), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
}

// ---- texture fetches -------------------------------------------------------------------

class TextureFetch : public EmulatedDevices {
protected:
    // A 4 x 3 x 2 array holding 100*z + 10*y + x.
    static constexpr int nx = 4, ny = 3, nz = 2;
    // Each decimal digit names an axis, so a wrong result tells which cell was read: 112 is x = 2,
    // y = 1, z = 1.
    static float value(int x, int y, int z) { return 100.0f * z + 10.0f * y + x; }

    void SetUp() override {
        EmulatedDevices::SetUp();
        std::vector<float> host(nx * ny * nz);
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) host[(z * ny + y) * nx + x] = value(x, y, z);
        const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
        ASSERT_EQ(cudaMalloc3DArray(&array_, &desc, make_cudaExtent(nx, ny, nz)), cudaSuccess);
        cudaMemcpy3DParms c{};
        // Pitch and row width are in bytes, 4 per float, and ny is the number of rows in a slice.
        // The extent below counts elements instead, because an array takes part in the copy.
        c.srcPtr = make_cudaPitchedPtr(host.data(), 4 * nx, 4 * nx, ny);
        c.dstArray = array_;
        c.extent = make_cudaExtent(nx, ny, nz);
        c.kind = cudaMemcpyHostToDevice;
        ASSERT_EQ(cudaMemcpy3D(&c), cudaSuccess);
    }
    void TearDown() override {
        // The array is released before the base class tears down the devices it was allocated on.
        EXPECT_EQ(cudaFreeArray(array_), cudaSuccess);
        EmulatedDevices::TearDown();
    }

    // Takes three floats per point and returns one value for each. The zeroed descriptor leaves
    // coordinates unnormalised, so they count in cells and the centre of cell i lies at i + 0.5.
    std::vector<float> sample(cudaTextureFilterMode filter, const std::vector<float>& xyz) {
        cudaResourceDesc res{};
        res.resType = cudaResourceTypeArray;
        res.res.array.array = array_;
        cudaTextureDesc tex{};
        for (auto& m : tex.addressMode) m = cudaAddressModeClamp;
        tex.filterMode = filter;
        tex.readMode = cudaReadModeElementType;
        cudaTextureObject_t t = 0;
        EXPECT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaSuccess);
        const int n = static_cast<int>(xyz.size() / 3);
        DeviceBuffer<float> coords(xyz), out(n);
        EXPECT_EQ(sample_kernels::sample3d(t, coords.get(), n, out.get()), cudaSuccess);
        EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
        return out.take();
    }

    cudaArray_t array_ = nullptr;
};

TEST_F(TextureFetch, PointFilteringTakesTheCellUnderTheCoordinate) {
    const std::vector<float> got = sample(cudaFilterModePoint, {
                                                                   0.5f, 0.5f, 0.5f,    //
                                                                   2.99f, 1.0f, 1.5f,   //
                                                                   -3.0f, 1.5f, 0.2f,   // clamped low
                                                                   9.0f, 7.0f, 5.0f,    // clamped high
                                                               });
    EXPECT_EQ(got[0], value(0, 0, 0));
    // A coordinate on a cell boundary belongs to the upper cell: y = 1.0 reads row 1, while x =
    // 2.99 still reads column 2.
    EXPECT_EQ(got[1], value(2, 1, 1));
    EXPECT_EQ(got[2], value(0, 1, 0));
    EXPECT_EQ(got[3], value(3, 2, 1));
}

TEST_F(TextureFetch, LinearFilteringUsesEightBitWeights) {
    const std::vector<float> got = sample(cudaFilterModeLinear, {
                                                                    1.5f, 1.5f, 0.5f,     // a texel centre
                                                                    2.0f, 1.5f, 0.5f,     // half way in x
                                                                    2.0f, 2.0f, 1.0f,     // half way on all axes
                                                                    0.0f, 0.5f, 0.5f,     // clamped edge
                                                                    1.5f + 1.0f / 3.0f, 0.5f, 0.5f,
                                                                });
    EXPECT_EQ(got[0], value(1, 1, 0));
    EXPECT_EQ(got[1], value(1, 1, 0) + 0.5f);
    // Linear filtering blends around the coordinate minus 0.5, so 2.0 lies midway between cells 1
    // and 2. Half a step on each axis adds 0.5, 5 and 50 to 11, giving 66.5.
    EXPECT_EQ(got[2], value(1, 1, 0) + 0.5f + 5.0f + 50.0f);
    // At x = 0 the blend is between cells -1 and 0, and clamping turns both into cell 0.
    EXPECT_EQ(got[3], value(0, 0, 0));
    // A third of a cell is kept as 85/256, not 1/3.
    EXPECT_FLOAT_EQ(got[4], value(1, 0, 0) + 85.0f / 256.0f);
}

TEST_F(EmulatedDevices, LinearMemoryFetchesElementsAndZeroOutside) {
    std::vector<float> values(10);
    // Values run from 1 to 10, so the 0 of an outside fetch cannot be mistaken for a stored
    // element.
    std::iota(values.begin(), values.end(), 1.0f);
    DeviceBuffer<float> lin(values);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypeLinear;
    // The texture refers to the buffer's memory without owning it, so lin has to outlive t.
    res.res.linear.devPtr = lin.get();
    res.res.linear.desc = cudaCreateChannelDesc<float>();
    res.res.linear.sizeInBytes = values.size() * sizeof(float);
    cudaTextureDesc tex{};
    tex.filterMode = cudaFilterModePoint;
    cudaTextureObject_t t = 0;
    ASSERT_EQ(cudaCreateTextureObject(&t, &res, &tex, nullptr), cudaSuccess);
    // Both ends and a middle element, then the nearest index outside on either side.
    DeviceBuffer<int> index(std::vector<int>{0, 9, 4, -1, 10});
    DeviceBuffer<float> out(5);
    ASSERT_EQ(sample_kernels::fetch1d(t, index.get(), 5, out.get()), cudaSuccess);
    EXPECT_EQ(out.take(), (std::vector<float>{1.0f, 10.0f, 5.0f, 0.0f, 0.0f}));
    EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
}

}  // namespace
