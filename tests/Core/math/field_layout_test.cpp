#include <gtest/gtest.h>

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
