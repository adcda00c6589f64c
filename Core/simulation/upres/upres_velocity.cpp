/*
 * Builds the fine velocity of a frame from the stored velocity of a coarser run and adds curl
 * noise to it. The member function at the end drives the rest: it decodes the source, moves the
 * texture coordinates with the coarse flow, upsamples the velocity, then derives energy,
 * turbulence and distortion and applies the domain boundary last. The texture coordinates and
 * their origin persist from frame to frame, so they must change together. The distortion measured
 * while making the noise decides which coordinates are reset afterwards, which fixes the order of
 * those two steps.
 */
#include "Core/simulation/upres/upres_velocity.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Core/io/cache_frame_guard.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/math/mfield.h"
#include "Core/math/noise/wavelet_noise.h"
#include "Core/simulation/advection.h"
#include "Core/simulation/modules/curl_noise_cells.h"
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/simulation/domain_boundary.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/common/constants.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

int axis_index(int x, int y, int z, int axis) { return axis == 0 ? x : axis == 1 ? y : z; }

// The difference of smallest magnitude; central wins a tie with backward,
// and forward wins a tie with whichever was chosen.
float smallest_difference(float backward, float central, float forward) {
    // Each later candidate replaces the earlier one on equal magnitude, sign included: 2, 2, -2
    // gives -2, and 3, 2, 5 gives 2.
    float d = backward;
    if (std::fabs(central) <= std::fabs(d)) d = central;
    if (std::fabs(forward) <= std::fabs(d)) d = forward;
    return d;
}

}  // namespace

// Sets only the numeric settings; the noise tile is left alone and has to be built separately.
void set_upres_noise(NoiseGenerator& generator, const SimulationParameters& params) {
    generator.frequency = 2.0f;
    generator.time_frequency = 0.0f;
    generator.amplitude = static_cast<float>(params.upres_noise_amplitude);
    // Narrowing to float also rounds off a tiny error in the quotient of logarithms, so a power of
    // two does not land just below its whole number and lose an octave when truncated.
    generator.octaves =
        static_cast<float>(std::log(static_cast<double>(params.upres_factor)) / std::log(2.0));
    generator.octave_ratio = static_cast<float>(params.upres_octave_ratio);
}

// The differences are per cell, not per unit of length, so coordinates equal to their own cell
// positions give the identity. The cell must be an interior one, and the dimensions are taken from
// tx alone.
TextureJacobian texture_jacobian(const FieldT<float>& tx, const FieldT<float>& ty,
                                 const FieldT<float>& tz, int x, int y, int z) {
    TextureJacobian j;
    const FieldT<float>* fields[3] = {&tx, &ty, &tz};
    const Int3 n = tx.dims();
    for (int r = 0; r < 3; ++r) {
        const FieldT<float>& t = *fields[r];
        const float here = t(x, y, z);
        for (int c = 0; c < 3; ++c) {
            const int ox = c == 0, oy = c == 1, oz = c == 2;
            // With 10 cells on an axis the interior runs from 1 to 8: cell 1 has no usable
            // neighbour below and cell 8 none above. An axis with a single interior cell has
            // neither; the two large values then cancel in the central difference, and the
            // derivative is 0.
            const int index = axis_index(x, y, z, c), count = axis_index(n.x, n.y, n.z, c);
            // A neighbour in the border planes counts as the largest float,
            // so no difference reaching it can be the smallest.
            const float below = index < 2 ? FLT_MAX : t(x - ox, y - oy, z - oz);
            const float above = index > count - 3 ? FLT_MAX : t(x + ox, y + oy, z + oz);
            j.m[r][c] = smallest_difference(here - below, (above - below) / 2.0f, above - here);
        }
    }
    return j;
}

// Finds the eigenvalues as roots of the characteristic polynomial -l^3 + trace * l^2 - minors * l
// + det. For a diagonal of 2, 1, 1 the coefficients are trace 4, minors 5 and det 2, the roots 2,
// 1, 1 and the result 2, which already reaches the reset limit. A diagonal of 0.5, 1, 1 gives 2 as
// well, since squeezing counts like stretching.
float texture_distortion(const TextureJacobian& j) {
    const auto J = [&](int r, int c) { return static_cast<double>(j.m[r][c]); };
    const double trace = J(0, 0) + J(1, 1) + J(2, 2);
    const double minors = J(0, 0) * J(1, 1) + J(0, 0) * J(2, 2) + J(1, 1) * J(2, 2) -
                          J(0, 1) * J(1, 0) - J(0, 2) * J(2, 0) - J(1, 2) * J(2, 1);
    const double det = J(0, 0) * (J(1, 1) * J(2, 2) - J(1, 2) * J(2, 1)) -
                       J(0, 1) * (J(1, 0) * J(2, 2) - J(1, 2) * J(2, 0)) +
                       J(0, 2) * (J(1, 0) * J(2, 1) - J(1, 1) * J(2, 0));
    double l[3];
    solve_cubic(-1.0, trace, -minors, det, l[0], l[1], l[2]);
    double largest = std::max({std::fabs(l[0]), std::fabs(l[1]), std::fabs(l[2])});
    double smallest = std::min({std::fabs(l[0]), std::fabs(l[1]), std::fabs(l[2])});
    if (largest < 0.001) {
        smallest = 0.1;
        largest = 10.0;
    } else if (smallest == 0.0) {
        // Avoids a division by zero; the reciprocal, about 4.5e15, still fits a float and is far
        // beyond the limit.
        smallest = 2.220446049250313e-16;
    }
    return static_cast<float>(std::max(1.0 / smallest, largest));
}

// Works coarse cell by coarse cell: one Jacobian and one distortion serve the whole block of fine
// cells, while the energy and texture coordinates are interpolated for each fine cell.
void upres_turbulence_cpu(FieldT<float>& noise_x, FieldT<float>& noise_y, FieldT<float>& noise_z,
                          FieldT<float>& measure, const FieldT<float>& energy,
                          const FieldT<float>& tx, const FieldT<float>& ty, const FieldT<float>& tz,
                          int factor, const NoiseGenerator& generator) {
    const Int3 n = tx.dims();
    const int s = factor;
    // Only the interior is refined and one border cell stays on each side: 10 coarse cells at
    // factor 4 give 4 * 8 + 2 = 34.
    const Int3 fine{s * (n.x - 2) + 2, s * (n.y - 2) + 2, s * (n.z - 2) + 2};
    if (s < 1 || ty.dims() != n || tz.dims() != n || energy.dims() != n || measure.dims() != n ||
        noise_x.dims() != fine || noise_y.dims() != fine || noise_z.dims() != fine)
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    // The loop below skips cells by leaving them untouched, so the zeros written here are the
    // result for those cells and for the borders.
    for (FieldT<float>* f : {&noise_x, &noise_y, &noise_z, &measure}) f->fill(0.0f);

    const WaveletNoise& noise = generator.noise;
    const float frequency = generator.frequency, amplitude = generator.amplitude;
    const float ratio = generator.octave_ratio;
    // With no octaves the loop over them does nothing and the noise stays 0, but the distortion is
    // still measured.
    const int octaves = curl_noise_cell::octave_count(generator.octaves);
    // The potentials lie half a tile apart.
    const float offset = static_cast<float>(noise.size) / 2.0f;
    const float inv = 1.0f / static_cast<float>(s);

    for_each_cell_in_box(
        interior_box(n),
        [&](int x, int y, int z) {
            const TextureJacobian J = texture_jacobian(tx, ty, tz, x, y, z);
            const float distortion = texture_distortion(J);
            measure(x, y, z) = distortion;
            // Written as a negated comparison so that a NaN distortion is skipped too.
            if (!(distortion < kUpresDistortionLimit)) return;
            for (int c = 0; c < s; ++c)
                for (int b = 0; b < s; ++b)
                    for (int a = 0; a < s; ++a) {
                        // At factor 2 coarse cell 1 owns fine cells 1 and 2, and coarse cell 2
                        // owns 3 and 4. The blocks do not overlap, so no two coarse cells write
                        // the same fine cell.
                        const int fx = s * (x - 1) + 1 + a, fy = s * (y - 1) + 1 + b,
                                  fz = s * (z - 1) + 1 + c;
                        // Brings the fine cell's centre to coarse units: at factor 2, fine cells 1
                        // and 2 are read at 0.75 and 1.25. Reads near the edge can reach the
                        // border planes, which must therefore hold usable coordinates.
                        const float qx = (static_cast<float>(fx) + 0.5f) * inv;
                        const float qy = (static_cast<float>(fy) + 0.5f) * inv;
                        const float qz = (static_cast<float>(fz) + 0.5f) * inv;
                        const float e = energy.sample_linear_or(qx, qy, qz, 0.0f);
                        if (!(e > kUpresEnergyFloor)) continue;
                        Vec3f p{tx.sample_linear(qx, qy, qz) * frequency,
                                ty.sample_linear(qx, qy, qz) * frequency,
                                tz.sample_linear(qx, qy, qz) * frequency};
                        // The strength is linear in the local energy, so the noise fades out where
                        // the coarse flow has little fine detail.
                        float h = offset, A = e * amplitude;
                        // Sums of amplitude times derivative along cell axes,
                        // named after potential and axis.
                        float d1y = 0.0f, d1z = 0.0f, d2x = 0.0f, d2z = 0.0f, d3x = 0.0f,
                              d3y = 0.0f;
                        // Each octave doubles the position and scales the amplitude by the ratio:
                        // at factor 4 the two octaves have frequencies 2 and 4 and amplitudes A
                        // and A * ratio. The gradients are not multiplied by the frequency, so the
                        // ratio alone weighs one octave against the one before.
                        for (int octave = 0; octave < octaves; ++octave) {
                            const Vec3f g1 = noise.gradient(Vec3f{p[0] + h, p[1], p[2]});
                            const Vec3f g2 = noise.gradient(Vec3f{p[0], p[1] + h, p[2]});
                            const Vec3f g3 = noise.gradient(Vec3f{p[0], p[1], p[2] + h});
                            // The chain rule through the texture coordinates.
                            const auto along = [&](const Vec3f& g, int axis) {
                                // Uses column axis of the Jacobian: how each of the three texture
                                // coordinates changes along that cell axis.
                                return g[0] * J.m[0][axis] + g[1] * J.m[1][axis] +
                                       g[2] * J.m[2][axis];
                            };
                            d1y += A * along(g1, 1);
                            d1z += A * along(g1, 2);
                            d2x += A * along(g2, 0);
                            d2z += A * along(g2, 2);
                            d3x += A * along(g3, 0);
                            d3y += A * along(g3, 1);
                            p[0] *= 2.0f;
                            p[1] *= 2.0f;
                            p[2] *= 2.0f;
                            h *= 2.0f;
                            A *= ratio;
                        }
                        // The curl of the three potentials. The energy and the Jacobian enter as
                        // plain factors; their own variation from cell to cell adds no term.
                        noise_x(fx, fy, fz) = d3y - d2z;
                        noise_y(fx, fy, fz) = d1z - d3x;
                        noise_z(fx, fy, fz) = d2x - d1y;
                    }
        },
        Schedule::Planes);
}

// Has to run after the turbulence, which fills the measure and still needs the distorted
// coordinates. The cells reset here are those that got no noise this time; from undistorted
// positions they can take part again in the next frame.
void regenerate_texture_coordinates(FieldT<float>& tx, FieldT<float>& ty, FieldT<float>& tz,
                                    const FieldT<float>& measure, Int3 origin) {
    const Int3 n = tx.dims();
    if (ty.dims() != n || tz.dims() != n || measure.dims() != n)
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    for_each_cell_in_box(
        interior_box(n),
        [&](int x, int y, int z) {
            if (!(measure(x, y, z) >= kUpresDistortionLimit)) return;
            // Positions are absolute coarse cell indices, not offsets into the field: cell 5 with
            // origin -10 becomes -5.
            tx(x, y, z) = static_cast<float>(x + origin.x);
            ty(x, y, z) = static_cast<float>(y + origin.y);
            tz(x, y, z) = static_cast<float>(z + origin.z);
        },
        Schedule::Planes);
    // Only interior cells were rewritten, so the border planes would otherwise keep values from
    // before the reset.
    for (FieldT<float>* f : {&tx, &ty, &tz}) f->copy_border(1);
}

void upres_energy_cpu(FieldT<float>& energy, FieldT<float>& scratch, const FieldT<float>& u,
                      const FieldT<float>& v, const FieldT<float>& w) {
    // The velocity is staggered: u has one extra entry along x and v one along y. The cell counts
    // are therefore taken from v for x and from u for y and z.
    energy.resize(Int3{v.nx(), u.ny(), u.nz()});
    center_speed_squared_cpu(energy, u, v, w);
    wavelet_detail(energy, scratch, false);
    const int nx = energy.nx();
    for_each_row(energy.dims(), [&](int j, int k) {
        float* r = energy.row(j, k);
        // The band can be negative, hence the magnitude; the root turns a squared speed back into
        // a speed, so -0.04 gives 0.2.
        for (int i = 0; i < nx; ++i) r[i] = std::sqrt(std::fabs(r[i]));
    });
}

// ---- the upres velocity of a run's velocity field ----------------------------------

namespace {

// All three components are required, since the caller decodes them as a set.
bool source_has_velocity(const CacheFrameGuard& frame) {
    return frame.is_loaded() && frame.has_field(ChannelNames::velocity_u) &&
           frame.has_field(ChannelNames::velocity_v) && frame.has_field(ChannelNames::velocity_w);
}

// Says that the source frame's file is there but cannot be read whole (the
// velocity stays as it is) and counts it for the run's end; false, saying
// nothing, for a frame without a file.
bool source_unreadable(SimulationPipelineManager& manager, const CacheFrameGuard& frame) {
    const std::shared_ptr<SimulationCacheFrame> file = frame.frame();
    if (!file || !file->log_read_failure("The upres source frame " + std::to_string(frame.number()) +
                                         " cannot be read (its refined frame goes on from the velocity before it)"))
        return false;
    manager.unreadableUpresSources.note(frame.number());
    return true;
}

MField cpu_temporary(Int3 size) {
    MField f;
    f.allocate(FieldMemoryType::CPU, size);
    return f;
}

}  // namespace

// Returns early, with the members untouched, whenever the source frame cannot be used; an empty
// box instead clears everything. Past the decoding step the old velocity is given up and rebuilt
// from the source, so nothing of the previous fine velocity flows into the new one.
void VelocityField::upresVelocity() {
    SimulationParameters& P = manager->params;
    // Once per frame: the source holds one velocity per frame.
    if (P.substep_index != 0 || !(P.time_step > 0.0)) return;
    seqcache::Handle handle = P.upresSourceFrame();
    const std::shared_ptr<CacheFrameGuard> frame = handle.get<CacheFrameGuard>();
    if (!frame || !source_has_velocity(*frame)) {
        // An unreadable file is logged and counted by source_unreadable; the general message
        // covers a missing frame and one whose file reports no read failure.
        if (!frame || !source_unreadable(*manager, *frame)) log_message("Missing velocity cache in upres mode", 3);
        return;
    }
    const int S = P.upres_factor;
    const IntBox coarse = frame->bbox();
    const Int3 cn = coarse.extent();
    // The turbulence needs this extent to be exactly factor * (coarse - 2) + 2 per axis and throws
    // otherwise, so the domain must already have been set from the same source frame. A coarse
    // extent of 50 at factor 2 calls for 98.
    const Int3 fn = P.domain_box.extent();
    if (coarse.empty() || P.domain_box.empty()) {
        // Nothing in the source's container: no flow to refine, and no
        // texture coordinates carried over to the smoke that comes later.
        for (MField* f : {&u, &v, &w, &textureX, &textureY, &textureZ}) f->clear();
        textureOrigin = Int3{0, 0, 0};
        forgetVelocity();
        return;
    }

    // The source's payloads are decoded first: one that does not decode
    // leaves the velocity and the texture coordinates as they were, as a
    // source frame that cannot be read does.
    MField cu, cv, cw;
    // Decoding goes into locals, so a failure at the second or third component leaves no
    // half-replaced state.
    try {
        cu = frame->get_field(ChannelNames::velocity_u);
        cv = frame->get_field(ChannelNames::velocity_v);
        cw = frame->get_field(ChannelNames::velocity_w);
    } catch (const Exception&) {
        // Only failures the file itself reports as unreadable are absorbed; other errors go on to
        // the caller.
        if (!frame->frame() || !frame->frame()->file_unreadable()) throw;
        source_unreadable(*manager, *frame);
        return;
    }

    // The texture coordinates follow the coarse box; cells new to it start
    // at their own position.
    if (!textureX.valid()) {
        for (MField* t : {&textureX, &textureY, &textureZ}) t->allocate(FieldMemoryType::CPU, cn);
        reset_position_fields(coarse.min, textureX.cpu(), textureY.cpu(), textureZ.cpu());
    } else {
        // The shift is in coarse cells: an origin that moves from -12 to -10 gives 2.
        const Int3 shift{coarse.min.x - textureOrigin.x, coarse.min.y - textureOrigin.y,
                         coarse.min.z - textureOrigin.z};
        shift_position_fields(shift, coarse.min, cn, textureX.cpu(), textureY.cpu(),
                              textureZ.cpu());
    }
    // Stored after the shift, which needs the previous origin.
    textureOrigin = coarse.min;
    u.clear();
    v.clear();
    w.clear();

    // The coarse flow carries the texture coordinates over the sub-step.
    {
        AdvectionSettings a;
        a.reset();
        a.owner = this;
        a.parameters = &P;
        a.u = cu;
        a.v = cv;
        a.w = cw;
        // The module's buffers, which hold no storage here: the texture
        // coordinates are traced directly.
        a.departure_x = departureX;
        a.departure_y = departureY;
        a.departure_z = departureZ;
        a.forward_x = forwardX;
        a.forward_y = forwardY;
        a.forward_z = forwardZ;
        a.time_step = P.time_step;
        // The coordinates live on the coarse grid, so a step is measured in coarse cells: a voxel
        // size of 0.1 at factor 2 gives 0.2.
        a.cell_size = S * P.voxel_size;
        a.kernel_parameter = P.kernel_parameter;
        a.scheme = static_cast<uint32_t>(P.scalar_scheme);
        a.interpolation = static_cast<uint32_t>(P.interpolation);
        a.tracer = static_cast<uint32_t>(P.tracer);
        a.sample_position = 3;
        for (MField* t : {&textureX, &textureY, &textureZ}) {
            // Each coordinate is advected into a temporary and swapped in, because the advection
            // reads the old values while writing the new ones.
            MField moved = cpu_temporary(cn);
            if (a.scheme == 1)
                advect_maccormack(moved, *t, a);
            else
                advect_semi_lagrangian(moved, *t, a);
            t->swap(moved);
        }
    }
    clearBuffers();
    // The turbulence interpolates up to the border planes, so they are refilled from the moved
    // interior.
    for (MField* t : {&textureX, &textureY, &textureZ}) t->cpu().copy_border(1);

    // The refined coarse velocity; its outermost entries start at 0.
    u.allocate(FieldMemoryType::CPU, Int3{fn.x + 1, fn.y, fn.z});
    v.allocate(FieldMemoryType::CPU, Int3{fn.x, fn.y + 1, fn.z});
    w.allocate(FieldMemoryType::CPU, Int3{fn.x, fn.y, fn.z + 1});
    for (MField* f : {&u, &v, &w}) f->cpu().fill(0.0f);
    u.cpu().upsample_mac_u(cu.cpu(), S);
    v.cpu().upsample_mac_v(cv.cpu(), S);
    w.cpu().upsample_mac_w(cw.cpu(), S);
    velocityIsZero = false;
    maxSpeedStale = true;

    // At amplitude 0 the whole block is skipped: the coordinates still move with the flow, but
    // none are measured or reset.
    if (P.upres_noise_amplitude > 0.0) {
        MField energy = cpu_temporary(cn), scratch = cpu_temporary(cn);
        upres_energy_cpu(energy.cpu(), scratch.cpu(), cu.cpu(), cv.cpu(), cw.cpu());
        // The coarse inputs are dropped as soon as the energy is known, before the three fine
        // noise fields are allocated.
        scratch.clear();
        cu.clear();
        cv.clear();
        cw.clear();
        // The base tile is built once, at the first turbulence of a run.
        WaveletNoise& noise = noiseGenerator.noise;
        if (noise.tile.nx() == 0) noise.init();
        set_upres_noise(noiseGenerator, P);
        MField nx = cpu_temporary(fn), ny = cpu_temporary(fn), nz = cpu_temporary(fn);
        MField measure = cpu_temporary(cn);
        upres_turbulence_cpu(nx.cpu(), ny.cpu(), nz.cpu(), measure.cpu(), energy.cpu(),
                             textureX.cpu(), textureY.cpu(), textureZ.cpu(), S, noiseGenerator);
        regenerate_texture_coordinates(textureX.cpu(), textureY.cpu(), textureZ.cpu(),
                                       measure.cpu(), textureOrigin);
        // The noise is a velocity, not a force over time, so it is added with weight 1 rather than
        // the time step.
        add_center_force_to_mac_cpu(u.cpu(), v.cpu(), w.cpu(), nx.cpu(), ny.cpu(), nz.cpu(), 1.0f);
    }
    // Applied last, so that the boundary conditions act on the sum of the refined flow and the
    // noise.
    const DomainBoundary boundary = DomainBoundary::from_parameters(P);
    apply_domain_boundary_u_cpu(u.cpu(), boundary);
    apply_domain_boundary_v_cpu(v.cpu(), boundary);
    apply_domain_boundary_w_cpu(w.cpu(), boundary);
}

}  // namespace nbx
