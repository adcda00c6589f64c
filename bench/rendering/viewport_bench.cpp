// The Direct3D viewport's costs: building the transfer tables, and what one
// redraw of a container's volume uploads (texture uploads and bytes copied
// per redraw) when its keys stay, when the frame changes and when only the
// transfer changes. Headless on vkd3d and the CPU's Vulkan driver.

#include <benchmark/benchmark.h>

#include <memory>

#include "Core/d3d/container_render_info.h"
#include "Core/d3d/volume_slicing.h"
#include "tests/support/d3d_frame.h"

namespace nbx {
namespace {

void fill_transfer(ContainerRenderInfo& info, bool curve) {
    info.colour_table.x_min = 0;
    info.colour_table.x_max = 1;
    info.colour_table.width = 1;
    info.colour_table.values.resize(256);
    for (int i = 0; i < 256; ++i) info.colour_table.values[i] = Vec4f{i / 255.0f, 0.5f, 1.0f - i / 255.0f, 1.0f};
    info.data_voxel_size = 0.05f;
    info.slice_density = 1.0f;
    info.density_scale = 4.0f;
    if (curve) {
        auto s = std::make_unique<RationalSpline>();
        s->add_knot(0.0f, 0.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
        s->add_knot(0.3f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
        s->add_knot(1.0f, 0.2f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
        s->update();
        info.set_value_range_from_spline(*s);
        info.transfer_spline = std::move(s);
    }
}

// The 256 x 256 pre-integrated table (a curve's transfer).
void BM_PreintegrationTable(benchmark::State& state) {
    ContainerRenderInfo info;
    fill_transfer(info, true);
    PreintegrationTable table;
    for (auto _ : state) {
        info.build_preintegration_table(table);
        benchmark::DoNotOptimize(table.values.data());
    }
}
BENCHMARK(BM_PreintegrationTable)->Unit(benchmark::kMillisecond);

// The one-dimensional table of 256 entries (no curve).
void BM_TransferTable1D(benchmark::State& state) {
    ContainerRenderInfo info;
    fill_transfer(info, false);
    for (auto _ : state) {
        DiscreteFunction1D<Vec4f> t =
            make_volume_transfer_function(info.colour_table, info.slice_spacing(), info.density_scale);
        benchmark::DoNotOptimize(t.values.data());
    }
}
BENCHMARK(BM_TransferTable1D)->Unit(benchmark::kMicrosecond);

// Redraws of a 64^3 volume with a curve's transfer: argument 0 keeps both
// keys, 1 changes the frame every redraw, 2 changes only the transfer.
void BM_Redraw(benchmark::State& state) {
    test::use_source_shaders();
    test::D3DFrame f(128, 128);
    ContainerRenderInfo info;
    fill_transfer(info, true);
    const int n = 64;
    auto field = std::make_shared<FieldT<float>>(n, n, n);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) field->data()[field->index(i, j, k)] = float((i + j + k) % 17) / 17.0f;
    info.display_field = MField(field);
    info.data_box.min = Vec3d{0, 0, 0};
    info.data_box.max = Vec3d{1, 1, 1};
    info.data_voxel_size = 1.0f / n;
    info.data_flag = true;
    const Matrix4d p{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.1, 0, 0, 0, 0.5, 1};
    const Matrix4d mv{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.5, -0.5, 0, 1};
    VolumeSlicing s;
    const float clear[4] = {0, 0, 0, 1};
    int32_t frame = 0;
    auto redraw = [&] {
        info.content_key = content_key("density", "/cache", frame, 0.0);
        f.begin(clear);
        s.draw(f.queue.get(), f.list.get(), f.state, p, mv, info, f.gpu_frame());
        f.end();
    };
    redraw();  // pipelines, textures and first uploads
    const SlicingStats start = s.stats();
    for (auto _ : state) {
        if (state.range(0) == 1) ++frame;
        if (state.range(0) == 2) info.density_scale += 0.01f;
        redraw();
    }
    const double redraws = double(state.iterations());
    state.counters["volume_uploads_per_redraw"] = double(s.stats().volume_uploads - start.volume_uploads) / redraws;
    state.counters["transfer_uploads_per_redraw"] =
        double(s.stats().transfer_uploads - start.transfer_uploads) / redraws;
    state.counters["bytes_copied_per_redraw"] = double(s.stats().bytes_copied - start.bytes_copied) / redraws;
    state.counters["slices_vertices"] = double(s.stats().last_vertex_count);
}
BENCHMARK(BM_Redraw)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"change"})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nbx
