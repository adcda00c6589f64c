#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "Core/math/field.h"

using namespace nbx;

TEST(FieldLayout, PitchAndCapacityAfterResizes) {
    FieldT<float> f;
    f.resize(100, 10, 5);
    EXPECT_EQ(f.pitch(), 128);
    EXPECT_EQ(f.capacity(), 6400);
    const float* storage = f.data();
    f.resize(64, 10, 5);
    EXPECT_EQ(f.pitch(), 64);
    EXPECT_EQ(f.capacity(), 6400);
    EXPECT_EQ(f.data(), storage);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data()) % 16, 0u);

    f.resize(-3, 4, 5);
    EXPECT_EQ(f.dims(), (Int3{0, 4, 5}));
    EXPECT_EQ(f.pitch(), 0);

    FieldT<float> empty;
    empty.resize(-3, 4, 5);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.capacity(), 0);

    FieldT<Vec3f> v3;
    v3.resize(65, 1, 1);
    EXPECT_EQ(v3.pitch(), 128);
    FieldT<Vec4f> v4;
    v4.resize(17, 1, 1);
    EXPECT_EQ(v4.pitch(), 32);
}

TEST(FieldLayout, ResizeWithinCapacityKeepsContentsInPlace) {
    FieldT<float> f(100, 10, 5);
    for (int64_t i = 0; i < f.element_count(); ++i) f.data()[i] = float(i);
    f.resize(120, 10, 5);  // same pitch, ny, nz: every element stays
    EXPECT_EQ(f(7, 3, 2), float(f.index(7, 3, 2)));
    f.resize(10, 10, 5);  // pitch 64: nothing moves, so rows shift
    EXPECT_EQ(f.capacity(), 6400);
    EXPECT_EQ(f(0, 1, 0), 64.0f);
}

// Fresh storage reads as zero, row padding included, even where the heap
// held other bytes just before: the padding is written to cache files as it
// is, and heap contents must not reach them.
TEST(FieldLayout, FreshStorageIsZeroEvenOnAReusedHeapBlock) {
    for (int round = 0; round < 4; ++round) {
        const size_t bytes = sizeof(float) * 128 * 6 * 5 + 16;
        void* dirty = std::malloc(bytes);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xA5, bytes);
        std::free(dirty);
        FieldT<float> f(100, 6, 5);  // pitch 128, the same block size
        int64_t nonzero = 0;
        for (int64_t i = 0; i < f.element_count(); ++i) {
            uint32_t word;
            std::memcpy(&word, f.data() + i, 4);
            nonzero += word != 0;
        }
        EXPECT_EQ(nonzero, 0);
        // Growing past the capacity also gives zeroed storage.
        f.resize(200, 6, 5);
        for (int k = 0; k < f.nz(); ++k)
            for (int j = 0; j < f.ny(); ++j)
                for (int i = f.nx(); i < f.pitch(); ++i) nonzero += f(i, j, k) != 0.0f;
        EXPECT_EQ(nonzero, 0);
    }
}

// Sizes whose element or byte count overflows throw std::bad_alloc like any
// failed allocation and leave an empty, reusable field.
TEST(FieldLayout, ImpossibleSizesThrowBadAllocAndLeaveFieldEmpty) {
    const Int3 sizes[] = {
        {1 << 30, 1 << 30, 4},                 // 2^62 elements, 2^64 bytes: wraps to 0
        {1 << 30, 1 << 30, 1 << 30},           // the element count overflows int64
        {2147483647, 2147483647, 2147483647},  // the pitch does not fit int32
    };
    for (Int3 d : sizes) {
        FieldT<float> f(8, 8, 8);
        EXPECT_THROW(f.resize(d), std::bad_alloc);
        EXPECT_EQ(f.data(), nullptr);
        EXPECT_EQ(f.capacity(), 0);
        EXPECT_EQ(f.dims(), (Int3{0, 0, 0}));
        EXPECT_EQ(f.pitch(), 0);
        f.resize(4, 4, 4);
        f.fill(1.0f);
        EXPECT_EQ(f.sum(), 64.0f);
    }
}
