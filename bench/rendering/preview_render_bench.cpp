// The OpenGL preview: building the pre-integrated transfer table (65,536
// entries) by thread count, one 256-slice draw into 512 x 512, and the
// texture uploads of a redraw when nothing changed (0 expected). The GL
// benchmarks need a display (Xvfb; Mesa llvmpipe) and skip without one;
// figures are for comparing runs on one machine.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <memory>

#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/rendering/preview/preview_renderer.h"
#include "tests/support/gl_test_context.h"

namespace {

std::shared_ptr<nbx::RationalSpline> transfer_curve() {
    auto s = std::make_shared<nbx::RationalSpline>();
    for (auto [x, y] : {std::pair{0.0f, 0.0f}, std::pair{0.3f, 0.8f}, std::pair{0.7f, 0.2f}, std::pair{1.0f, 1.0f}})
        s->add_knot(x, y, nbx::RationalSpline::MODE_SMOOTH, nbx::RationalSpline::MODE_SMOOTH);
    s->update();
    return s;
}

nbx::DiscreteFunction1D<nbx::Vec4f> colors() {
    nbx::DiscreteFunction1D<nbx::Vec4f> f;
    f.values = {{0.1f, 0.1f, 0.1f, 1}, {1, 0.5f, 0.1f, 1}, {1, 1, 0.9f, 1}};
    // The range and its width are separate fields set by hand, so width has to stay equal to x_max
    // - x_min, here 1 - 0.
    f.x_min = 0;
    f.x_max = 1;
    f.width = 1;
    return f;
}

void BM_PreintegratedTable(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // The OpenMP thread count outlives this function, so it is saved here and put back after the
    // loop; otherwise later benchmarks would inherit this argument.
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    const auto curve = transfer_curve();
    const auto map = colors();
    nbx::PreintegratedTable table;
    for (auto _ : state) {
        nbx::build_preintegrated_table(*curve, map, 2.0, 0.01, table);
        benchmark::DoNotOptimize(table.storage.data());
    }
    omp_set_num_threads(before);
    state.SetItemsProcessed(state.iterations() * 65536);
}
// Wall time is needed because the main thread's CPU time would leave out work done on the other
// OpenMP threads.
BENCHMARK(BM_PreintegratedTable)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 64^3 smoke-like field, a transfer curve, 256 slices into 512 x 512.
struct DrawScene {
    // Members are built in this order and destroyed in reverse, so the GL context exists before
    // the renderer and outlives it.
    nbx::test::GLTestContext gl{512, 512};
    nbx::PreviewRenderer renderer;
    nbx::MField field;
    nbx::Matrix4d projection = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // With the identity projection, this scale maps the box from -1..1 to -0.5..0.5, so the volume
    // covers the middle 256 x 256 pixels of the 512 x 512 view.
    nbx::Matrix4d modelview = {0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1};

    DrawScene() {
        // Without a context the field and transfer stay unset, so callers check gl.ok() before
        // they call redraw().
        if (!gl.ok()) return;
        auto f = std::make_shared<nbx::FieldT<float>>(64, 64, 64);
        for (int k = 0; k < 64; ++k)
            for (int j = 0; j < 64; ++j)
                for (int i = 0; i < 64; ++i) {
                    // Distance from cell 32 in units of 32 cells: i = 48 on the axis gives r = 0.5
                    // and value 0.5, while corners have r above 1 and clamp to 0.
                    const double r = std::hypot(i - 32.0, j - 32.0, k - 32.0) / 32.0;
                    // Rows are pitch() elements apart, which need not equal the 64 cells in use.
                    f->data()[(size_t(k) * 64 + j) * f->pitch() + i] = static_cast<float>(std::max(0.0, 1.0 - r));
                }
        field = nbx::MField(f);
        renderer.bounds.min = nbx::Vec3d{-1, -1, -1};
        renderer.bounds.max = nbx::Vec3d{1, 1, 1};
        renderer.transfer_colors = colors();
        renderer.set_transfer_spline(transfer_curve());
        // Depth 2 (seen along z) cut 256 times.
        renderer.slice_spacing = 2.0 / 256.0 * 1.0001;
    }
    void redraw() {
        // The key is the same on every call, which is what marks the frame as unchanged after the
        // first upload.
        renderer.volume_texture.upload_if_changed("frame 1", field);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        renderer.draw(projection, modelview);
        // Waits for the GL to finish, so the timing covers the drawing itself and not just the
        // issuing of commands.
        glFinish();
    }
};

void BM_Draw256Slices512(benchmark::State& state) {
    if (!nbx::test::have_display()) {
        state.SkipWithError("no display (DISPLAY is unset)");
        return;
    }
    DrawScene scene;
    if (!scene.gl.ok()) {
        state.SkipWithError("no GL context");
        return;
    }
    // An untimed first redraw keeps the initial volume upload out of the measured loop.
    scene.redraw();
    for (auto _ : state) scene.redraw();
    state.counters["slices"] = 256;
}
BENCHMARK(BM_Draw256Slices512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Redraws of an unchanged frame and transfer: texture uploads per redraw.
void BM_UploadsPerUnchangedRedraw(benchmark::State& state) {
    if (!nbx::test::have_display()) {
        state.SkipWithError("no display (DISPLAY is unset)");
        return;
    }
    DrawScene scene;
    if (!scene.gl.ok()) {
        state.SkipWithError("no GL context");
        return;
    }
    scene.redraw();
    // The counts are running totals, so the values after the first redraw serve as baselines to
    // subtract.
    const uint64_t volume = scene.renderer.volume_texture.upload_count();
    const uint64_t transfer = scene.renderer.transfer_texture->upload_count();
    const uint64_t builds = scene.renderer.table_builds;
    for (auto _ : state) scene.redraw();
    const double n = static_cast<double>(state.iterations());
    // One upload in every redraw would give 1; a volume left alone gives 0.
    state.counters["volume_uploads_per_redraw"] = (scene.renderer.volume_texture.upload_count() - volume) / n;
    state.counters["transfer_uploads_per_redraw"] = (scene.renderer.transfer_texture->upload_count() - transfer) / n;
    state.counters["table_builds_per_redraw"] = (scene.renderer.table_builds - builds) / n;
}
BENCHMARK(BM_UploadsPerUnchangedRedraw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
