/*
 * Checks that the cell loops visit exactly the cells they should and that the row reduction gives
 * a repeatable result. The loop bodies count into atomics because they may run on several threads
 * at once.
 */
#include "Core/math/grid_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace nbx {
namespace {

// Small and large grids (below and above the threading threshold) visit
// every cell exactly once; a box visits exactly its cells.
TEST(GridLoops, EveryCellOnceOnSmallAndLargeGrids) {
    for (Int3 d : {Int3{3, 2, 1}, Int3{64, 40, 30}, Int3{0, 5, 5}, Int3{5, 0, 5}}) {
        // A zero extent counts as 1 here, so the empty grids still have a slot where a stray visit
        // would land within the vector.
        std::vector<std::atomic<int>> hits(size_t(d.x > 0 ? d.x : 1) * (d.y > 0 ? d.y : 1) *
                                           (d.z > 0 ? d.z : 1));
        for_each_cell(d, [&](int i, int j, int k) { ++hits[(size_t(k) * d.y + j) * d.x + i]; });
        const int64_t cells = int64_t(d.x) * d.y * d.z;
        for (int64_t c = 0; c < cells; ++c) EXPECT_EQ(hits[size_t(c)].load(), 1);
    }
    IntBox box{{1, 2, 3}, {4, 2, 5}};
    std::atomic<int> count{0}, outside{0};
    for_each_cell_in_box(box, [&](int i, int j, int k) {
        ++count;
        if (i < 1 || i > 4 || j != 2 || k < 3 || k > 5) ++outside;
    });
    // Both box corners are inclusive, so y from 2 to 2 is one layer.
    EXPECT_EQ(count.load(), 4 * 1 * 3);
    EXPECT_EQ(outside.load(), 0);
    for_each_cell_in_box(IntBox::empty_box(), [&](int, int, int) { ++outside; });
    EXPECT_EQ(outside.load(), 0);
}

TEST(GridLoops, ReductionIsReproducible) {
    const Int3 d{64, 64, 16};
    auto sum = [&] {
        return reduce_rows(
            d, 0.0f,
            [&](float& acc, int j, int k) {
                for (int i = 0; i < d.x; ++i) acc += 0.1f * float((i + 7 * j + 13 * k) % 17);
            },
            [](float a, float b) { return a + b; });
    };
    const float first = sum();
    EXPECT_NEAR(first, 0.1f * 8.0f * float(d.x * d.y * d.z), 0.01f * first);
    // Float addition depends on order, so exact equality holds only if partial sums are formed and
    // combined the same way each run.
    for (int r = 0; r < 5; ++r) EXPECT_EQ(sum(), first);
    // With no cells the initial 5 comes back unchanged, so the row body must not run even though y
    // and z are 4.
    EXPECT_EQ(reduce_rows(Int3{0, 4, 4}, 5, [](int& a, int, int) { ++a; }, [](int a, int b) { return a + b; }), 5);
}

}  // namespace
}  // namespace nbx
