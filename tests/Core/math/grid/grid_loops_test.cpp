#include "Core/math/grid/grid_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <type_traits>
#include <vector>

namespace nbx {
namespace {

// Small and large grids (below and above the threading threshold) visit
// every cell exactly once; a box visits exactly its cells.
TEST(GridLoops, EveryCellOnceOnSmallAndLargeGrids) {
    for (Int3 d : {Int3{3, 2, 1}, Int3{64, 40, 30}, Int3{0, 5, 5}, Int3{5, 0, 5}}) {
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
    EXPECT_EQ(count.load(), 4 * 1 * 3);
    EXPECT_EQ(outside.load(), 0);
    for_each_cell_in_box(IntBox::empty_box(), [&](int, int, int) { ++outside; });
    EXPECT_EQ(outside.load(), 0);
}

// Both schedules, and the lane form on rows shorter and longer than eight
// cells, reach every cell of a box; the lane form gives each run of eight
// the indices of its cells.
TEST(GridLoops, SchedulesAndLaneRunsCoverTheBox) {
    const IntBox box{{1, 1, 1}, {69, 38, 28}};  // rows of 69 cells: 8 runs and an overlap
    const Int3 e = box.extent();
    const auto cell_index = [&](int i, int j, int k) {
        return (size_t(k - 1) * e.y + (j - 1)) * e.x + (i - 1);
    };
    for (Schedule schedule : {Schedule::Static, Schedule::Planes}) {
        std::vector<std::atomic<int>> hits(size_t(e.x) * e.y * e.z);
        for_each_cell_in_box(box, [&](int i, int j, int k) { ++hits[cell_index(i, j, k)]; },
                             schedule);
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
    for (const IntBox& b : {box, IntBox{{2, 0, 0}, {6, 3, 3}}}) {
        const Int3 be = b.extent();
        std::vector<std::atomic<int>> hits(size_t(be.x) * be.y * be.z);
        const auto at = [&](int i, int j, int k) -> std::atomic<int>& {
            return hits[(size_t(k - b.min.z) * be.y + (j - b.min.y)) * be.x + (i - b.min.x)];
        };
        std::atomic<int> wrong_lane{0};
        for_each_cell_in_box_by_lanes<true>(
            b,
            [&](auto index, int i, int j, int k) {
                if constexpr (std::is_same_v<decltype(index), int>) {
                    wrong_lane += index != i;
                    ++at(i, j, k);
                } else {
                    // The overlapping last run of a row meets cells again.
                    wrong_lane += index.first != i;
                    for (int l = 0; l < LaneOf<decltype(index)>::width; ++l)
                        at(i + l, j, k).store(1);
                }
            },
            true, Schedule::Planes);
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        EXPECT_EQ(wrong_lane.load(), 0);
    }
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
    for (int r = 0; r < 5; ++r) EXPECT_EQ(sum(), first);
    EXPECT_EQ(reduce_rows(Int3{0, 4, 4}, 5, [](int& a, int, int) { ++a; }, [](int a, int b) { return a + b; }), 5);
}

}  // namespace
}  // namespace nbx
