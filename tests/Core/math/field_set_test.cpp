/*
 * Checks the transform a FieldSet builds from its voxel size and bounding box, through a stub that
 * fixes those two at construction and answers the other queries with placeholders.
 */
#include "Core/math/field_set.h"

#include <gtest/gtest.h>

#include <string>

using namespace nbx;

namespace {

// A frame with fixed geometry and no fields.
class FixedFieldSet : public FieldSet {
public:
    FixedFieldSet(double h, IntBox box) : h_(h), box_(box) {}
    MField get_field(const std::string&) override { return MField(); }
    double voxel_size() override { return h_; }
    IntBox bbox() override { return box_; }
    double time_seconds() override { return 0.0; }
    double frame_duration() override { return 1.0 / 24.0; }
    FrameTime frame_time() override { return FrameTime(); }

private:
    double h_;
    IntBox box_;
};

// Cell c maps to h * (c + bbox min).
TEST(FieldSet, CellToLocalTransformScalesAndShiftsByTheBox) {
    struct Case {
        double h;
        Int3 min;
        Vec3d cell, local;
    };
    // The rows cover no shift, a negative and uneven box minimum, and fractional or negative
    // cells. In the last one x gives 0.25 * (1.5 + 8) = 2.375 and y gives 0.25 * (2 - 8) = -1.5.
    const Case cases[] = {
        {1.0, {0, 0, 0}, {{2.0, 3.0, 4.0}}, {{2.0, 3.0, 4.0}}},
        {0.5, {-4, 2, 10}, {{0.0, 0.0, 0.0}}, {{-2.0, 1.0, 5.0}}},
        {0.25, {8, -8, 0}, {{1.5, 2.0, -1.0}}, {{2.375, -1.5, -0.25}}},
    };
    for (const Case& c : cases) {
        FixedFieldSet set(c.h, IntBox{c.min, {c.min.x + 9, c.min.y + 9, c.min.z + 9}});
        const Vec3d p = transform_point(set.cell_to_local_transform(), c.cell);
        for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(p[a], c.local[a]) << c.h << " axis " << a;
    }
}

}  // namespace
