#include "Core/math/mfield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/simulation/fluid_system.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;

namespace {

float pattern(int i, int j, int k) { return float(1 + i + 10 * j + 100 * k); }

void fill_pattern(FieldT<float>& f) {
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) f(i, j, k) = pattern(i, j, k);
}

// A CPU-side field of the given size holding pattern().
MField patterned(Int3 size) {
    MField f;
    f.allocate(FieldMemoryType::CPU, size);
    fill_pattern(f.cpu());
    return f;
}

// Cell values read on the host without moving the field.
std::vector<float> values(MField f) {
    std::vector<float> out;
    if (f.memory_type() == FieldMemoryType::CUDA) {
        FieldT<float> host;
        f.gpu()->download(host);
        for (int k = 0; k < host.nz(); ++k)
            for (int j = 0; j < host.ny(); ++j)
                for (int i = 0; i < host.nx(); ++i) out.push_back(host(i, j, k));
        return out;
    }
    const FieldT<float>& c = f.cpu();
    for (int k = 0; k < c.nz(); ++k)
        for (int j = 0; j < c.ny(); ++j)
            for (int i = 0; i < c.nx(); ++i) out.push_back(c(i, j, k));
    return out;
}

std::vector<float> pattern_values(Int3 size) {
    FieldT<float> f(size);
    fill_pattern(f);
    std::vector<float> out;
    for (int k = 0; k < size.z; ++k)
        for (int j = 0; j < size.y; ++j)
            for (int i = 0; i < size.x; ++i) out.push_back(f(i, j, k));
    return out;
}

// Two emulated devices; every pooled field and the main thread's binding are
// given back after each test.
class MFieldTest : public test::EmulatedDevices {
protected:
    void SetUp() override {
        EmulatedDevices::SetUp();
        upload_count = 0;
        download_count = 0;
    }
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }
};

TEST_F(MFieldTest, DefaultFieldIsEmptyOnTheCpu) {
    MField f;
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CPU);
    EXPECT_EQ(f.dims(), (Int3{0, 0, 0}));
    EXPECT_EQ(f.cell_count(), 0);
    EXPECT_EQ(f.bytes(), 0);
    try {
        f.cpu();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Exception in ", 0), 0u);
        EXPECT_NE(std::string(e.what()).find("mfield.cpp:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(": Empty CPU field"), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.cpu_ptr(), nullptr);
    EXPECT_EQ(f.gpu(), nullptr);
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CUDA);  // only the side changed
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(cudaemu::call_count("cudaMalloc3D"), 0u);
}

TEST_F(MFieldTest, CopiesShareDataAndSide) {
    MField a = patterned({5, 3, 2});
    MField b = a;
    a.set_memory_type(FieldMemoryType::CUDA);
    EXPECT_EQ(b.memory_type(), FieldMemoryType::CUDA);
    EXPECT_EQ(upload_count, 1);
    EXPECT_EQ(b.bytes(), int64_t(b.gpu()->bytes()));  // nothing left on the CPU

    const FieldT<float>& back = b.cpu();
    EXPECT_EQ(a.memory_type(), FieldMemoryType::CPU);
    EXPECT_EQ(&a.cpu(), &back);
    EXPECT_EQ(values(a), pattern_values({5, 3, 2}));
    EXPECT_EQ(download_count, 1);
    EXPECT_EQ(cudaemu::live_allocations(), 1u);  // the GPU field went back to its pool, memory kept
}

TEST_F(MFieldTest, AllocationAndResetDetachFromCopies) {
    MField a;
    MField b = a;
    a.resize(4, 4, 4);
    EXPECT_TRUE(a.valid());
    EXPECT_FALSE(b.valid());

    MField c = a;
    a.reset();
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(c.dims(), (Int3{4, 4, 4}));

    c.allocate(FieldMemoryType::CPU, {4, 4, 4});  // same side and size: still shared
    MField d = c;
    d.allocate(FieldMemoryType::CPU, {2, 2, 2});
    EXPECT_EQ(c.dims(), (Int3{4, 4, 4}));
    EXPECT_EQ(d.dims(), (Int3{2, 2, 2}));
}

TEST_F(MFieldTest, ConstructedFromAFieldKeepsItsOwnDeleter) {
    bool deleted = false;
    auto* raw = new FieldT<float>(3, 2, 1);
    {
        MField f(std::shared_ptr<FieldT<float>>(raw, [&deleted](FieldT<float>* p) {
            deleted = true;
            delete p;
        }));
        EXPECT_EQ(&f.cpu(), raw);
        EXPECT_EQ(f.dims(), (Int3{3, 2, 1}));
    }
    EXPECT_TRUE(deleted);
    int64_t in_use = 0, made = 0;
    cpu_field_pool()->field_counts(in_use, made);
    EXPECT_EQ(made, 0);
}

TEST_F(MFieldTest, QueriesReadTheSideThatHoldsTheData) {
    MField f = patterned({10, 10, 10});
    EXPECT_EQ(f.pitch(), 64);
    EXPECT_EQ(f.bytes(), 4 * 6400);
    f.set_memory_type(FieldMemoryType::CUDA);
    EXPECT_EQ(f.pitch(), int(cudaemu::pitch_for(40) / 4));
    EXPECT_EQ(f.bytes(), int64_t(cudaemu::pitch_for(40) * 100));
    EXPECT_EQ(f.dims(), (Int3{10, 10, 10}));
    EXPECT_EQ(f.cell_count(), 1000);
}

TEST_F(MFieldTest, ResizeToTheSameSizeKeepsContents) {
    for (FieldMemoryType side : {FieldMemoryType::CPU, FieldMemoryType::CUDA}) {
        MField f = patterned({6, 5, 4});
        f.set_memory_type(side);
        f.resize(6, 5, 4);
        EXPECT_EQ(f.memory_type(), side);
        EXPECT_EQ(values(f), pattern_values({6, 5, 4})) << int(side);
        f.resize(3, 3, 3);
        EXPECT_EQ(f.memory_type(), side);
        EXPECT_EQ(f.dims(), (Int3{3, 3, 3}));
    }
}

// Cell p of the result is old cell p + offset inside the old field, else the
// fill; both sides agree.
TEST_F(MFieldTest, ResizeWithOffsetMovesCellsOnEitherSide) {
    struct Case {
        Int3 offset, size;
    };
    const Int3 old{5, 4, 3};
    const Case cases[] = {
        {{0, 0, 0}, {5, 4, 3}}, {{1, 2, 1}, {3, 2, 2}},   {{-2, -1, -1}, {8, 6, 5}},
        {{3, -2, 0}, {4, 7, 3}}, {{10, 0, 0}, {2, 2, 2}}, {{0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<float> expected;
        for (int k = 0; k < c.size.z; ++k)
            for (int j = 0; j < c.size.y; ++j)
                for (int i = 0; i < c.size.x; ++i) {
                    const int si = i + c.offset.x, sj = j + c.offset.y, sk = k + c.offset.z;
                    const bool inside = si >= 0 && si < old.x && sj >= 0 && sj < old.y &&
                                        sk >= 0 && sk < old.z;
                    expected.push_back(inside ? pattern(si, sj, sk) : -7.0f);
                }
        for (FieldMemoryType side : {FieldMemoryType::CPU, FieldMemoryType::CUDA}) {
            MField f = patterned(old);
            f.set_memory_type(side);
            f.resize_with_offset(c.offset, c.size, -7.0f);
            EXPECT_EQ(f.memory_type(), side);
            EXPECT_EQ(f.dims(), c.size);
            EXPECT_EQ(values(f), expected)
                << "side " << int(side) << " offset " << c.offset << " size " << c.size;
        }
    }
}

TEST_F(MFieldTest, ResizeWithOffsetOfAnEmptyFieldFills) {
    MField f;
    f.resize_with_offset({1, 1, 1}, {3, 2, 2}, 2.5f);
    EXPECT_EQ(values(f), std::vector<float>(12, 2.5f));
}

TEST_F(MFieldTest, CopyFromKeepsTheTargetsSide) {
    struct Case {
        FieldMemoryType src_side, dst_side;
        int dst_device;  // the thread's device while the target is made
        int uploads, downloads;
    };
    const Case cases[] = {
        {FieldMemoryType::CPU, FieldMemoryType::CUDA, 0, 1, 0},
        {FieldMemoryType::CPU, FieldMemoryType::CPU, 0, 0, 0},
        {FieldMemoryType::CUDA, FieldMemoryType::CPU, 0, 0, 1},
        {FieldMemoryType::CUDA, FieldMemoryType::CUDA, 0, 0, 0},
        {FieldMemoryType::CUDA, FieldMemoryType::CUDA, 1, 0, 0},  // across devices
    };
    for (const Case& c : cases) {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        MField src = patterned({4, 3, 2});
        src.set_memory_type(c.src_side);
        ASSERT_EQ(cudaSetDevice(c.dst_device), cudaSuccess);
        MField dst;
        dst.allocate(c.dst_side, {1, 1, 1});
        if (c.dst_side == FieldMemoryType::CUDA) dst.zero();
        upload_count = 0;
        download_count = 0;

        dst.copy_from(src);
        EXPECT_EQ(dst.memory_type(), c.dst_side);
        EXPECT_EQ(src.memory_type(), c.src_side);
        EXPECT_EQ(upload_count, c.uploads);
        EXPECT_EQ(download_count, c.downloads);
        if (c.dst_side == FieldMemoryType::CUDA) {
            EXPECT_EQ(dst.gpu()->device(), c.dst_device);
        }
        EXPECT_EQ(values(dst), pattern_values({4, 3, 2}));
        EXPECT_EQ(values(src), pattern_values({4, 3, 2}));
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(MFieldTest, CopyFromAnEmptyFieldEmptiesOnlyTheTarget) {
    MField dst = patterned({2, 2, 2});
    MField copy = dst;
    dst.copy_from(MField());
    EXPECT_FALSE(dst.valid());
    EXPECT_EQ(values(copy), pattern_values({2, 2, 2}));
}

TEST_F(MFieldTest, ZeroFollowsTheFieldsSide) {
    MField f = patterned({3, 3, 3});
    f.set_memory_type(FieldMemoryType::CUDA);  // the thread is not bound to a GPU
    f.zero();
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CUDA);
    EXPECT_EQ(values(f), std::vector<float>(27, 0.0f));
}

TEST_F(MFieldTest, SetFollowsTheThreadsBinding) {
    for (int device : {-1, 0}) {
        set_thread_device(device);
        MField f = patterned({5, 2, 3});
        f.set(1.5f);
        EXPECT_EQ(f.memory_type(), device >= 0 ? FieldMemoryType::CUDA : FieldMemoryType::CPU);
        EXPECT_EQ(values(f), std::vector<float>(30, 1.5f)) << device;
    }
}

TEST_F(MFieldTest, BoxMoveCopiesOnlyTheBox) {
    MField f = patterned({4, 4, 4});
    f.set_memory_type_box(FieldMemoryType::CUDA, IntBox{{1, 1, 2}, {2, 3, 9}});
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CUDA);
    const std::vector<float> got = values(f);
    for (int k = 0, n = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i, ++n) {
                const bool in = i >= 1 && i <= 2 && j >= 1 && k >= 2;
                EXPECT_EQ(got[n], in ? pattern(i, j, k) : 0.0f) << i << j << k;
            }
}

// An out-of-memory failure while the field moves to the device: the data
// stays on the CPU as it was, the thread is unbound, and the exception text
// is logged once (the clearing step adds the line of the still pending
// error).
TEST_F(MFieldTest, OutOfMemoryOnTheWayToTheDeviceKeepsTheDataOnTheCpu) {
    set_thread_device(0);
    MField f = patterned({6, 4, 3});
    const FieldT<float>* before = &f.cpu();
    test::LogCapture log;
    cudaemu::fail_allocation();
    try {
        f.gpu();
        ADD_FAILURE() << "no exception";
    } catch (const CUDAException& e) {
        EXPECT_EQ(e.error_code(), cudaErrorMemoryAllocation);
    }
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CPU);
    EXPECT_EQ(f.bytes(), 4 * f.cpu().capacity());  // no GPU field held
    EXPECT_EQ(&f.cpu(), before);
    EXPECT_EQ(values(f), pattern_values({6, 4, 3}));
    EXPECT_EQ(thread_device(current_thread_id()), -1);
    EXPECT_EQ(upload_count, 0);

    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0].rfind("CUDAException in Core/math/cuda_field.cpp:", 0), 0u)
        << log.errors()[0];
    EXPECT_NE(log.errors()[0].find(": out of memory"), std::string::npos);
    EXPECT_EQ(log.lines().size(), 1u);
}

// The same failure inside an operation finishes it on the CPU.
TEST_F(MFieldTest, OutOfMemoryInSetFinishesOnTheCpu) {
    set_thread_device(1);
    MField f = patterned({3, 2, 2});
    cudaemu::fail_allocation();
    f.set(4.0f);
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CPU);
    EXPECT_EQ(values(f), std::vector<float>(12, 4.0f));
    EXPECT_FALSE(thread_uses_gpu(current_thread_id()));
}

// Any other error on the way to the device propagates, keeps the binding,
// and still leaves the data where it was.
TEST_F(MFieldTest, OtherErrorsOnTheWayToTheDeviceKeepTheBindingAndTheData) {
    set_thread_device(0);
    MField f = patterned({6, 4, 3});
    cudaemu::fail_call("cudaMemcpy3D", cudaErrorIllegalAddress);
    try {
        f.gpu();
        ADD_FAILURE() << "no exception";
    } catch (const CUDAException& e) {
        EXPECT_EQ(e.error_code(), cudaErrorIllegalAddress);
    }
    EXPECT_EQ(thread_device(current_thread_id()), 0);
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CPU);
    EXPECT_EQ(values(f), pattern_values({6, 4, 3}));
}

TEST_F(MFieldTest, FailedDownloadLeavesTheDataOnTheDevice) {
    MField f = patterned({4, 3, 2});
    f.set_memory_type(FieldMemoryType::CUDA);
    cudaemu::fail_call("cudaMemcpy3D", cudaErrorInvalidValue);
    EXPECT_THROW(f.cpu(), CUDAException);
    EXPECT_EQ(f.memory_type(), FieldMemoryType::CUDA);
    EXPECT_EQ(f.bytes(), int64_t(f.gpu()->bytes()));
    EXPECT_EQ(values(f), pattern_values({4, 3, 2}));
}

// A GPU-side field whose device memory is only recorded (after allocate or
// resize on the GPU side) on a device too small for it: the first operation
// fails for memory, and the field has nothing to download, so it moves to the
// CPU by taking the size there and the call finishes on the CPU. Moving it
// must not first make the missing device memory on the full device.
class MFieldOnAFullDevice : public MFieldTest {
protected:
    cudaemu::Config machine() const override {
        cudaemu::Config c;
        c.devices.resize(1);
        c.devices[0].memory = size_t(1) << 20;  // 1 MiB
        return c;
    }
};

TEST_F(MFieldOnAFullDevice, UnmadeDeviceStorageFallsBackToTheCpu) {
    const Int3 big{128, 64, 32};      // 1 MiB of cells, more with the row padding
    const Int3 smaller{100, 70, 32};  // also more than the device holds
    struct Case {
        const char* name;
        void (*op)(MField&);
        Int3 dims;
        float value;
        bool unbinds;  // the call met the full device
    };
    const Case cases[] = {
        {"set", [](MField& f) { f.set(1.0f); }, big, 1.0f, true},
        {"zero", [](MField& f) { f.zero(); }, big, 0.0f, true},
        {"resize then set",
         [](MField& f) {
             f.resize({100, 70, 32});
             f.set(2.0f);
         },
         smaller, 2.0f, true},
        {"axpy", [](MField& f) { mfield_axpy(f, 0.0f, f, f); }, big, std::nanf(""), true},
        {"cpu", [](MField& f) { f.cpu(); }, big, std::nanf(""), false},
    };
    for (const Case& c : cases) {
        set_thread_device(0);
        download_count = 0;
        test::LogCapture log;
        MField f;
        f.allocate(FieldMemoryType::CUDA, big);
        ASSERT_NO_THROW(c.op(f)) << c.name;
        EXPECT_EQ(f.memory_type(), FieldMemoryType::CPU) << c.name;
        EXPECT_EQ(f.dims(), c.dims) << c.name;
        EXPECT_EQ(thread_uses_gpu(current_thread_id()), !c.unbinds) << c.name;
        const std::vector<std::string> errors = log.errors();
        const auto logged = std::count_if(errors.begin(), errors.end(),
                                          [](const std::string& l) { return l.rfind("CUDAException", 0) == 0; });
        EXPECT_EQ(logged, c.unbinds ? 1 : 0) << c.name;  // once, however many handlers saw it
        if (!std::isnan(c.value)) {
            const std::vector<float> got = values(f);
            EXPECT_EQ(got, std::vector<float>(got.size(), c.value)) << c.name;
        }
        // Later operations work on the CPU.
        f.set(3.0f);
        EXPECT_EQ(f.cpu()(5, 5, 5), 3.0f) << c.name;
        EXPECT_EQ(cudaemu::live_allocations(), 0u) << c.name;
        EXPECT_EQ(download_count, 0) << c.name;  // nothing to download
    }
}

TEST_F(MFieldTest, GuardsReturnFieldsToThePoolTheyCameFrom) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    auto pool = FieldPool<CUDAField>::for_device(1);
    std::shared_ptr<CUDAField> kept;
    {
        PooledFieldGuardT<CUDAField> guard;
        guard.acquire();
        CUDAField* first = guard.get();
        guard.acquire();  // a held field stays
        EXPECT_EQ(guard.get(), first);
        kept = guard.ptr();
    }
    int64_t in_use = 0, made = 0;
    pool->field_counts(in_use, made);
    EXPECT_EQ(in_use, 1);  // another handle still holds it
    kept.reset();
    pool->field_counts(in_use, made);
    EXPECT_EQ(in_use, 0);
    EXPECT_EQ(made, 1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// A pool dropped from its registry lives until its last lent field returns,
// then frees everything it made.
TEST_F(MFieldTest, LentFieldsOutliveTheRegistry) {
    MField f = patterned({8, 8, 8});
    f.set_memory_type(FieldMemoryType::CUDA);
    MField idle = patterned({8, 8, 8});
    idle.set_memory_type(FieldMemoryType::CUDA);
    idle.reset();
    ASSERT_EQ(cudaemu::live_allocations(), 2u);
    clear_field_pool_registries();
    EXPECT_EQ(cudaemu::live_allocations(), 2u);  // the lent field keeps its pool
    EXPECT_EQ(values(f), pattern_values({8, 8, 8}));
    f.reset();
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
}

TEST_F(MFieldTest, NamedFieldsShareOneLength) {
    NamedFieldMap map;
    map.resize(100);
    std::shared_ptr<MField> a = map.get("a");
    EXPECT_EQ(a->memory_type(), FieldMemoryType::CPU);
    EXPECT_EQ(a->dims(), (Int3{100, 1, 1}));
    EXPECT_EQ(map.get("a"), a);

    a->cpu()(7, 0, 0) = 3.0f;
    const float* storage = a->cpu().data();
    map.resize(100);
    EXPECT_EQ(a->cpu().data(), storage);
    EXPECT_EQ(a->cpu()(7, 0, 0), 3.0f);

    std::shared_ptr<MField> b = map.get("b");
    b->set_memory_type(FieldMemoryType::CUDA);
    map.resize(20);
    EXPECT_EQ(map.length(), 20u);
    EXPECT_EQ(a->dims(), (Int3{20, 1, 1}));
    EXPECT_EQ(b->dims(), (Int3{20, 1, 1}));
    EXPECT_EQ(b->memory_type(), FieldMemoryType::CUDA);
    EXPECT_EQ(map.get("c")->dims(), (Int3{20, 1, 1}));
}

}  // namespace
