/*
 * Checks a device field that keeps its cells either in linear pitched memory or in an array, and
 * that makes this storage only when something needs it. The tests typically upload a ramp whose
 * values encode cell positions, then switch form, resize, copy or shift the field, and download it
 * to compare cell by cell. Counters of runtime calls, live allocations and transfers show effects
 * that the values alone would hide. Injected failures check that a failed step leaves the earlier
 * size, form and contents in place.
 */
#include "Core/math/cuda_field.h"

#include <gtest/gtest.h>

#include <string>

#include <cuda_emulation.h>

#include "Core/math/field.h"
#include "Core/util/common/exception.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;

namespace {

// Values differ between cells while i and j stay below 10, and none is 0, so a cleared or
// misplaced cell shows up. Cell (4, 2, 1) holds 125.
float cell_value(int i, int j, int k) { return 100.0f * k + 10.0f * j + i + 1.0f; }

FieldT<float> host_field(Int3 d) {
    FieldT<float> f(d);
    for (int k = 0; k < d.z; ++k)
        for (int j = 0; j < d.y; ++j)
            for (int i = 0; i < d.x; ++i) f(i, j, k) = cell_value(i, j, k);
    return f;
}

FieldT<float> downloaded(CUDAField& f) {
    FieldT<float> h;
    f.download(h);
    return h;
}

// Every cell of the device field equals want(i, j, k).
template <class Want>
void expect_cells(CUDAField& f, Want want) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    const FieldT<float> h = downloaded(f);
    ASSERT_EQ(h.dims(), f.dims());
    for (int k = 0; k < h.nz(); ++k)
        for (int j = 0; j < h.ny(); ++j)
            for (int i = 0; i < h.nx(); ++i)
                ASSERT_EQ(h(i, j, k), want(i, j, k)) << "cell " << i << "," << j << "," << k;
}

void expect_ramp(CUDAField& f) { expect_cells(f, cell_value); }

using CUDAFieldTest = test::EmulatedDevices;

TEST_F(CUDAFieldTest, MakesNoRuntimeCallBeforeItNeedsStorage) {
    const uint64_t calls = cudaemu::call_count();
    {
        // The scope closes before the calls are counted again, so the destructor of a field
        // without storage must make no runtime call either.
        CUDAField f;
        EXPECT_EQ(f.dims(), (Int3{0, 0, 0}));
        EXPECT_EQ(f.device(), -1);
        EXPECT_EQ(f.bytes(), 0u);
        const CUDAFieldPtr p = f.device_ptr();
        EXPECT_EQ(p.data, nullptr);
        EXPECT_EQ(p.nx + p.ny + p.nz + p.pitch, 0);
        EXPECT_EQ(f.array(), nullptr);
        f.zero();
        f.resize(4, 3, 2);
        f.resize(Int3{4, 3, 2});
        EXPECT_EQ(f.bytes(), 0u);
        EXPECT_EQ(f.device(), -1);
    }
    EXPECT_EQ(cudaemu::call_count(), calls);
}

TEST_F(CUDAFieldTest, ResizeKeepsStorageOnlyForTheSameSize) {
    CUDAField f;
    f.upload(host_field({5, 3, 2}));
    const CUDAFieldPtr before = f.device_ptr();
    EXPECT_GT(before.pitch, 5);  // the runtime pads rows
    // The pitch counts floats, not bytes, hence the factor 4: a pitch of 8 would give 4 * 8 * 3 *
    // 2 = 192 bytes.
    EXPECT_EQ(f.bytes(), 4u * before.pitch * 3 * 2);
    f.resize(5, 3, 2);
    EXPECT_EQ(f.device_ptr().data, before.data);
    expect_ramp(f);
    // One more z-layer is enough to release the storage at once; the new size is only recorded
    // until the next access.
    f.resize(5, 3, 3);
    EXPECT_EQ(f.bytes(), 0u);
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
    EXPECT_EQ(f.device(), -1);
    EXPECT_EQ(f.dims(), (Int3{5, 3, 3}));
}

TEST_F(CUDAFieldTest, SwitchingFormsKeepsEveryCell) {
    CUDAField f;
    f.upload(host_field({5, 3, 2}));
    // The second round starts from linear memory that was itself made from an array, so a loss in
    // either direction is caught.
    for (int round = 0; round < 2; ++round) {
        ASSERT_NE(f.array(), nullptr);
        EXPECT_TRUE(f.has_array());
        EXPECT_FALSE(f.has_linear());
        // Array storage is counted without row padding: 120 bytes for 30 cells.
        EXPECT_EQ(f.bytes(), 4u * 5 * 3 * 2);
        EXPECT_EQ(cudaemu::live_allocations(), 1u);
        expect_ramp(f);

        const CUDAFieldPtr p = f.device_ptr();
        ASSERT_NE(p.data, nullptr);
        EXPECT_FALSE(f.has_array());
        EXPECT_EQ(f.bytes(), 4u * p.pitch * 3 * 2);
        EXPECT_EQ(cudaemu::live_allocations(), 1u);
        expect_ramp(f);
    }
    // A form made on another device takes over that device.
    f.array();
    // The array lives on device 0, so the next form change has to carry the cells across devices.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    f.device_ptr();
    EXPECT_EQ(f.device(), 1);
    expect_ramp(f);
}

TEST_F(CUDAFieldTest, OutOfMemoryKeepsTheSizeWithoutStorage) {
    CUDAField f;
    f.resize(8, 8, 8);
    cudaemu::fail_allocation();
    try {
        f.device_ptr();
        FAIL() << "no exception";
    } catch (const CUDAException& e) {
        EXPECT_EQ(e.error_code(), 2);
        const std::string what = e.what();
        // The compared suffix is 15 characters long; the text before it is left open.
        EXPECT_EQ(what.substr(what.size() - 15), ": out of memory");
    }
    EXPECT_EQ(f.dims(), (Int3{8, 8, 8}));
    EXPECT_FALSE(f.has_linear());
    EXPECT_EQ(f.bytes(), 0u);
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
    EXPECT_NE(f.device_ptr().data, nullptr);  // a later access tries again
    // The failure stays pending for the thread's error clearing.
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST_F(CUDAFieldTest, FailedFormChangeKeepsTheOldForm) {
    CUDAField f;
    f.upload(host_field({4, 4, 2}));
    cudaemu::fail_allocation();
    EXPECT_THROW(f.array(), CUDAException);
    EXPECT_TRUE(f.has_linear());
    expect_ramp(f);

    f.array();
    // Here the allocation succeeds and the copy fails, so the new memory already exists and has to
    // be released while the array stays.
    cudaemu::fail_call("cudaMemcpy3DPeerAsync", cudaErrorInvalidValue);
    EXPECT_THROW(f.device_ptr(), CUDAException);
    EXPECT_TRUE(f.has_array());
    EXPECT_FALSE(f.has_linear());
    EXPECT_EQ(cudaemu::live_allocations(), 1u);  // the new linear memory went again
    expect_ramp(f);
}

TEST_F(CUDAFieldTest, ZeroClearsEveryCell) {
    CUDAField f;
    f.upload(host_field({3, 2, 2}));
    f.array();
    f.zero();
    expect_cells(f, [](int, int, int) { return 0.0f; });
}

TEST_F(CUDAFieldTest, UploadBoxCopiesTheClippedBoxOnly) {
    // Both corners are inclusive. For the 5 x 3 x 2 field, the box from (-3, 2, -1) to (9, 9, 0)
    // clips to (0, 2, 0) to (4, 2, 0), a single row of five cells.
    struct Case {
        IntBox box;
        IntBox inside;  // the cells that keep their values
    };
    const Case cases[] = {
        {IntBox::empty_box(), IntBox::empty_box()},
        {{{1, 0, 1}, {2, 1, 1}}, {{1, 0, 1}, {2, 1, 1}}},
        {{{-3, 2, -1}, {9, 9, 0}}, {{0, 2, 0}, {4, 2, 0}}},  // reaches past the field
        {{{5, 0, 0}, {9, 2, 1}}, IntBox::empty_box()},       // wholly outside
    };
    const FieldT<float> src = host_field({5, 3, 2});
    for (const Case& c : cases) {
        CUDAField f;
        f.upload(host_field({5, 3, 2}));
        f.array();  // the box upload must also leave no stale form behind
        // The count must rise by one even for boxes that hold no cell of the field.
        const int uploads = upload_count;
        f.upload_box(src, c.box);
        EXPECT_EQ(upload_count.load(), uploads + 1);
        EXPECT_FALSE(f.has_array());
        expect_cells(f, [&](int i, int j, int k) {
            const bool in = i >= c.inside.min.x && i <= c.inside.max.x && j >= c.inside.min.y &&
                            j <= c.inside.max.y && k >= c.inside.min.z && k <= c.inside.max.z;
            // Cells outside the box read 0 rather than the ramp uploaded before, so a box upload
            // replaces the whole contents.
            return in ? cell_value(i, j, k) : 0.0f;
        });
    }
}

TEST_F(CUDAFieldTest, DownloadFollowsTheHostResizeRule) {
    CUDAField f;
    FieldT<float> h = host_field({70, 2, 2});
    const int downloads = download_count;
    f.download(h);  // an empty device field empties the host field
    EXPECT_EQ(h.dims(), (Int3{0, 0, 0}));
    // Zero capacity and a null pointer show that the host memory is released, not just the size
    // reset.
    EXPECT_EQ(h.capacity(), 0);
    EXPECT_EQ(h.data(), nullptr);
    EXPECT_EQ(download_count.load(), downloads);

    f.upload(host_field({5, 3, 2}));
    f.download(h);
    EXPECT_EQ(download_count.load(), downloads + 1);
    EXPECT_EQ(h.pitch(), 64);
    expect_ramp(f);

    // Rows are 7 floats apart but hold 5 cells, and the last two of each must keep -1. Cell (4, 2,
    // 1) lands at index (1 * 3 + 2) * 7 + 4 = 39.
    std::vector<float> rows(7 * 3 * 2, -1.0f);
    f.array();
    f.copy_to_host(rows.data(), 7);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 7; ++i)
                EXPECT_EQ(rows[(k * 3 + j) * 7 + i], i < 5 ? cell_value(i, j, k) : -1.0f);
}

TEST_F(CUDAFieldTest, CopyFromAcrossDevicesKeepsTheTargetForm) {
    CUDAField src, same, other;
    src.upload(host_field({4, 3, 2}));
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    same.resize(4, 3, 2);
    same.array();
    // A different size from the source, so copy_from has to resize this target, while the other
    // one already fits and keeps its array.
    other.upload(host_field({2, 2, 2}));
    same.copy_from(src);
    other.copy_from(src);
    EXPECT_TRUE(same.has_array());
    EXPECT_EQ(same.device(), 1);
    EXPECT_EQ(src.device(), 0);
    EXPECT_EQ(other.dims(), src.dims());
    expect_ramp(same);
    expect_ramp(other);

    src.array();  // from an array too
    // Clears the ramp left by the first copy, which would otherwise pass for the result of the
    // second.
    other.zero();
    other.copy_from(src);
    expect_ramp(other);
}

// The offset is the old position of the new cell (0, 0, 0): positive values drop leading layers,
// negative ones insert filled layers.
struct OffsetCase {
    Int3 offset, size;
};

class ResizeWithOffset : public test::EmulatedDevices,
                         public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(ResizeWithOffset, MovesCellsAndFillsTheRest) {
    const Int3 old{5, 4, 3};
    const auto [offset, size] = GetParam();
    // Ramp values are positive whole numbers, so this fill cannot be mistaken for a moved cell.
    const float fill = -7.5f;
    // Looks up the old cell at the new position plus the offset. With an x offset of -2, new cells
    // 0 and 1 fall at -2 and -1 and get the fill, and new cell 2 takes old cell 0.
    auto want = [&](int i, int j, int k) {
        const int x = i + offset.x, y = j + offset.y, z = k + offset.z;
        const bool inside = x >= 0 && x < old.x && y >= 0 && y < old.y && z >= 0 && z < old.z;
        return inside ? cell_value(x, y, z) : fill;
    };
    for (bool from_array : {false, true}) {
        SCOPED_TRACE(from_array ? "array form" : "linear form");
        CUDAField f, scratch;
        f.upload(host_field(old));
        if (from_array) f.array();
        f.resize_with_offset(offset, size, fill, scratch);
        EXPECT_EQ(f.dims(), size);
        expect_cells(f, want);
        EXPECT_EQ(scratch.dims(), old);  // the old storage, for the pool
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, ResizeWithOffset,
    ::testing::Values(OffsetCase{{1, 0, 0}, {5, 4, 3}},    // drops x-layer 0, fills the last
                      OffsetCase{{-2, 0, 0}, {5, 4, 3}},   // fills the first two x-layers
                      OffsetCase{{0, -1, 1}, {5, 6, 2}},   // y and z, new size
                      OffsetCase{{1, -1, -1}, {3, 3, 5}},  // every axis
                      OffsetCase{{9, 0, 0}, {4, 4, 3}},    // beyond the old field: all fill
                      OffsetCase{{0, 0, 0}, {7, 2, 3}}));

TEST_F(CUDAFieldTest, ResizeWithOffsetEdgeCases) {
    CUDAField f, scratch;
    f.upload(host_field({4, 3, 2}));
    const uint64_t calls = cudaemu::call_count();
    // Zero offset and unchanged size return early: no runtime call is made and the scratch field
    // stays unsized.
    f.resize_with_offset({0, 0, 0}, {4, 3, 2}, 1.0f, scratch);  // nothing to do
    EXPECT_EQ(cudaemu::call_count(), calls);
    EXPECT_EQ(scratch.dims(), (Int3{0, 0, 0}));

    // A failure leaves the field as it was.
    cudaemu::fail_allocation();
    // The new storage cannot be made, so the size and cells must still be the old ones afterwards.
    EXPECT_THROW(f.resize_with_offset({1, 0, 0}, {6, 3, 2}, 1.0f, scratch), CUDAException);
    EXPECT_EQ(f.dims(), (Int3{4, 3, 2}));
    expect_ramp(f);

    // A sized field without storage has no values: all fill.
    CUDAField sized, scratch2;
    // Only records the size, so the shift has no old cells to copy even where old and new ranges
    // overlap.
    sized.resize(3, 3, 3);
    sized.resize_with_offset({1, 1, 1}, {2, 2, 2}, 4.0f, scratch2);
    expect_cells(sized, [](int, int, int) { return 4.0f; });
}

}  // namespace
