/*
 * Traces a ray through a list of volumes and gathers colour and transmittance along it. A shared
 * tracer stores each volume the ray meets as a hit in cell space, cuts the ray where volumes begin
 * or end, and hands each stretch to a camera march or a shadow march. The camera march updates the
 * ray sample after each step, while the shadow march sums optical depth and applies it once. Both
 * multiply into the sample's transmittance, so consecutive stretches combine. The volumes must be
 * prepared beforehand, since step lengths and extinction scales come from there.
 */
#include "Core/rendering/volume_ray_marcher.h"

#include <algorithm>
#include <cfloat>

#include "Core/util/common/constants.h"

namespace nbx {

namespace {

// Ray flag that selects the alternate visibility mask.
constexpr uint32_t kAlternateMaskFlag = 0x80;

float vmax(const Vec3f& c) { return std::max(c[0], std::max(c[1], c[2])); }

// Steps of a fixed march over length L with step a; 0 when nothing is to be
// marched (also for a step that is not positive, which would never end).
int64_t fixed_step_count(double L, double a) {
    // Written as negated comparisons so that NaN also gives 0. With L = 1 and a = 0.3 the result
    // is ceil(3.33) = 4, and the callers then use steps of 0.25 that fill the interval exactly.
    if (!(a > 0.0)) return 0;
    const double n = std::ceil(L / a);
    if (!(n >= 1.0)) return 0;
    return n < 1e9 ? int64_t(n) : int64_t(1e9);
}

// Every pair of the ray swaps after each step, those of inactive volumes
// included.
void swap_all_pairs(VolumeRaySample& S) {
    for (SampleStatePair& p : S.fire_pairs) p.swap();
    for (SampleStatePair& p : S.smoke_pairs) p.swap();
}

// Events of a ray through several volumes: where it enters and leaves each.
struct Event {
    double t;
    bool enter;
    size_t hit;
};

}  // namespace

// Ray parameters stay world lengths in every cell space, so one t gives matching positions in all
// hits even when their cell sizes differ.
struct VolumeRayMarcher::Hit {
    const ShadedVolume* volume;
    size_t index;      // in the volume list
    Vec3d origin;      // cell space
    Vec3d direction;
    double t_enter;
    double t_exit;
    bool active;
};

VolumeRayMarcher::VolumeRayMarcher()
    : view_direction(Vec3d{0.0, -1.0, -2.0} * (1.0 / std::sqrt(5.0))),
      pixel_width(2.0 * std::tan(35.0 * M_PI / 180.0) * 0.05 / 200.0),
      pixel_height(pixel_width) {}

uint8_t encode_srgb8(float x) {
    // Values from 1 up, infinity included, leave here; negative ones pass through the linear
    // branch and are clamped to 0. The final cast truncates: 0.5 encodes to about 187.5 and gives
    // 187.
    if (!(x < 1.0f)) return x >= 1.0f ? 255 : 0;  // NaN counts as black
    x = x > 0.0031308f ? 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f : 12.92f * x;
    x = std::clamp(x, 0.0f, 1.0f);
    return uint8_t(x * 255.0f);
}

// Sets shutter to 0 when no current frame has a velocity field or no motion samples are requested.
// The member itself is overwritten, so blur returns only once shutter is set again.
void VolumeRayMarcher::update_motion_blur() {
    any_volume_renders = false;
    for (const auto& v : volumes)
        if (v && (v->smoke_enabled || v->fire_enabled)) any_volume_renders = true;
    if (!any_volume_renders || !(shutter > 0.0)) return;
    bool moving = false;
    for (const auto& v : volumes)
        if (v && v->current_frame && v->current_frame->get_field(ChannelNames::velocity_u).valid())
            moving = true;
    if (!moving || motion_samples <= 0) shutter = 0.0;
}

void VolumeRayMarcher::prepare_volumes() {
    for (const auto& v : volumes)
        if (v) v->reset_for_preview();
    // The two values must stay a matching pair: the camera march compares against cut_off, the
    // shadow march against its logarithm.
    cut_off = 0.001;
    log_cut_off = std::log(0.001);
}

bool VolumeRayMarcher::volume_sample(VolumeRaySample& S) const {
    return motion_sample(S, [&] { return trace_volume(S); });
}

bool VolumeRayMarcher::shadow_sample(VolumeRaySample& S) const {
    return motion_sample(S, [&] { return trace_shadow(S); });
}

bool VolumeRayMarcher::trace_volume(VolumeRaySample& S) const { return trace<false>(S); }
bool VolumeRayMarcher::trace_shadow(VolumeRaySample& S) const { return trace<true>(S); }

template <bool Shadow>
bool VolumeRayMarcher::trace(VolumeRaySample& S) const {
    // Per-thread scratch: tracing allocates nothing once warm.
    thread_local std::vector<Hit> hits;
    // The camera and shadow instantiations each have their own buffers, so a shadow trace begun
    // during a camera march on the same thread leaves that march's hits intact. A nested trace of
    // the same kind would clear them.
    thread_local std::vector<Event> events;
    hits.clear();
    const uint32_t flags = uint32_t(S.ray_flags);
    // A sample sized for a shorter list has no pairs for the volumes beyond
    // it; those are not traced.
    const size_t listed = std::min(volumes.size(), S.fire_pairs.size());
    for (size_t i = 0; i < listed; ++i) {
        // Volumes beyond the end of volume_enable count as enabled.
        if (i < S.volume_enable.size() && S.volume_enable[i] == 0) continue;
        const ShadedVolume* V = volumes[i].get();
        if (!V || !V->active) continue;
        const uint32_t mask =
            (flags & kAlternateMaskFlag) == 0 ? V->visibility_mask : V->alternate_visibility_mask;
        if ((flags & mask) != 0) continue;
        VolumeRay r = S.ray();
        // The list index i is kept because skipped volumes make positions in hits differ from
        // those in the sample's pair arrays.
        if (V->intersect(r)) hits.push_back({V, i, r.origin, r.direction, r.t_min, r.t_max, false});
    }
    if (hits.empty()) return false;

    auto step_of = [](const ShadedVolume& V) {
        // Steps are set in cells but marched in world length: half a cell of size 1/64 is 1/128.
        return V.cell_size * (Shadow ? V.shadow_step : V.camera_step);
    };
    auto march = [&](double t0, double t1, double a, double b) {
        if constexpr (Shadow)
            march_shadow(S, hits, t0, t1, a);
        else
            march_volume(S, hits, t0, t1, a, b);
    };

    if (hits.size() == 1) {
        Hit& h = hits[0];
        h.active = true;
        S.t_min = h.t_enter;
        S.t_max = h.t_exit;
        march(S.t_min, S.t_max, step_of(*h.volume), h.volume->cell_size);
        return true;
    }

    events.clear();
    for (size_t k = 0; k < hits.size(); ++k) {
        events.push_back({hits[k].t_enter, true, k});
        events.push_back({hits[k].t_exit, false, k});
    }
    // At equal t an entry comes first, so volumes that touch are marched
    // together only where they overlap.
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
        return x.t < y.t || (x.t == y.t && x.enter && !y.enter);
    });
    int active = 0;
    S.t_min = events.front().t;
    // With A over [1, 4] and B over [3, 6], this marches [1, 3] with A, [3, 4] with both and [4,
    // 6] with B. Gaps have no active volume and are skipped.
    for (const Event& e : events) {
        S.t_max = e.t;
        if (active > 0 && S.t_max > S.t_min) {
            // The finest active volume sets the step, so none is sampled more coarsely than it
            // asks.
            double a = DBL_MAX, b = DBL_MAX;
            for (const Hit& h : hits)
                if (h.active) {
                    a = std::min(a, step_of(*h.volume));
                    b = std::min(b, h.volume->cell_size);
                }
            march(S.t_min, S.t_max, a, b);
        }
        S.t_min = e.t;
        // Switched only after the march, because the stretch ending at this event still belongs to
        // the previous set of volumes.
        hits[e.hit].active = e.enter;
        active += e.enter ? 1 : -1;
    }
    S.t_min = events.front().t;
    S.t_max = events.back().t;
    return true;
}

template bool VolumeRayMarcher::trace<false>(VolumeRaySample&) const;
template bool VolumeRayMarcher::trace<true>(VolumeRaySample&) const;

void VolumeRayMarcher::march_volume(VolumeRaySample& S, std::vector<Hit>& hits, double t0,
                                    double t1, double a, double b) const {
    const Vec3f* matte = nullptr;
    for (const Hit& h : hits)
        if (h.active && h.volume->matte) {
            matte = &h.volume->matte_colour;
            break;
        }
    const double L = t1 - t0;
    const double r = random_unit_open();

    // Sums over the active volumes at one position.
    double E = 0.0, Es = 0.0, E2 = 0.0;
    Vec3f Q{0.0f, 0.0f, 0.0f};
    auto sample_at = [&](double t) {
        E = Es = E2 = 0.0;
        Q = {0.0f, 0.0f, 0.0f};
        for (const Hit& h : hits) {
            if (!h.active) continue;
            const ShadedVolume& V = *h.volume;
            S.current_fire_pair = &S.fire_pairs[h.index];
            S.current_smoke_pair = &S.smoke_pairs[h.index];
            S.t = t;
            const Vec3d x = h.origin + h.direction * t;
            Vec3f colour{0.0f, 0.0f, 0.0f};
            Vec3f e;
            if (V.matte)
                e = V.sample_extinction(S, x);
            else
                V.sample(S, x, colour, e);
            // Extinction is grey, so the first component stands for all three.
            const double scaled = double(e[0]) * V.extinction_scale;
            E += e[0];
            Es += scaled;
            if (!V.excluded_from_secondary_transmittance) E2 += scaled;
            Q += colour;
        }
    };
    auto swap_pairs = [&] { swap_all_pairs(S); };
    // The contribution of a step of length h at the current sums.
    auto contribution = [&](double h, double& m) {
        m = std::exp(-Es * h);
        // E is positive here, as callers check it before dividing. For E = 2, Es = 4 and h = 0.25,
        // m is exp(-1) = 0.368 and w is 0.316.
        const double w = (1.0 - m) / E;
        return Vec3f{float(w * S.transmittance[0] * Q[0]), float(w * S.transmittance[1] * Q[1]),
                     float(w * S.transmittance[2] * Q[2])};
    };
    // Adds a step; false when Russian roulette ends the march here.
    auto accept = [&](const Vec3f& c, double h, double m) {
        // c was already weighted with the transmittance in front of this step, so the
        // transmittance may be reduced only afterwards.
        S.colour += c;
        if (matte) S.colour += *matte;
        const float mf = float(m);
        S.transmittance *= mf;
        S.secondary_transmittance *= E2 == Es ? mf : float(std::exp(-E2 * h));
        if (cut_off > vmax(S.secondary_transmittance)) {
            if (double(random_uint32()) / 4294967296.0 >= 0.5) return false;
            S.transmittance *= 2.0f;
            S.secondary_transmittance *= 2.0f;
        }
        return true;
    };

    if (!adaptive) {
        const int64_t n = fixed_step_count(L, a);
        if (n < 1) return;
        const double h = L / double(n);
        for (int64_t j = 0; j < n; ++j) {
            sample_at(t0 + (double(j) + r) * h);
            if (E > 0.0) {
                double m;
                const Vec3f c = contribution(h, m);
                if (!accept(c, h, m)) return;
            }
            swap_pairs();
        }
        return;
    }

    if (!(a > 0.0)) return;
    // Upper limit for growing steps: the smallest active cell size, shortened to divide L evenly.
    // L = 1 and b = 0.3 give 0.25.
    const double H = L / std::ceil(L / b);
    double f = t0 + r * a;
    if (f >= t1) return;
    double h = a;
    double g = std::min(f + h, t1);
    for (;;) {
        sample_at(g);
        if (E > 0.0) {
            double m;
            const Vec3f c = contribution(h, m);
            const float v = vmax(c);
            // Requiring h > a ends the halving: steps grow from a by doubling, so halving leads
            // back to a, where the sample is accepted whatever its light.
            if (h > a && v > refinement_threshold) {
                // Too much light in one step: halve it and sample again;
                // nothing of this sample was kept.
                h *= 0.5;
                g = std::min(f + h, t1);
                continue;
            }
            if (!accept(c, h, m)) return;
            // The quarter leaves a gap between growing and halving. A doubled step in an even
            // medium adds at most twice the light, which is still under half the threshold, so the
            // step does not flip back and forth.
            if (H >= 2.0 * h && v < refinement_threshold * 0.25f) h *= 2.0;
        }
        swap_pairs();
        if (g >= t1) return;
        const double next = std::min(t1, g + h);
        if (!(next > g)) return;  // a step too small to move t
        f = g;
        g = next;
    }
}

void VolumeRayMarcher::march_shadow(VolumeRaySample& S, std::vector<Hit>& hits, double t0,
                                    double t1, double a) const {
    const double L = t1 - t0;
    const int64_t n = fixed_step_count(L, a);
    if (n < 1) return;
    const double h = L / double(n);
    const double r = random_unit_open();
    double tau = 0.0, tau2 = 0.0;  // optical depth per unit step, negated
    for (int64_t j = 0; j < n; ++j) {
        const double t = t0 + (double(j) + r) * h;
        for (const Hit& hit : hits) {
            if (!hit.active) continue;
            const ShadedVolume& V = *hit.volume;
            S.current_fire_pair = &S.fire_pairs[hit.index];
            S.current_smoke_pair = &S.smoke_pairs[hit.index];
            S.t = t;
            const Vec3f e = V.sample_extinction(S, hit.origin + hit.direction * t);
            const double scaled = double(e[0]) * V.extinction_scale;
            tau -= scaled;
            if (!V.excluded_from_secondary_transmittance) tau2 -= scaled;
        }
        swap_all_pairs(S);
        // Compares h * tau with the logarithm without calling exp at each step. For a cut-off of
        // 0.001 and h = 0.25 the limit is -27.6; a survivor at -28 moves to about -25.2, which
        // doubles exp(h * tau) from 0.0009 to 0.0018.
        if (log_cut_off / h > tau) {
            // exp(h tau) fell below the cut-off
            if (double(random_uint32()) / 4294967296.0 >= 0.5) break;
            tau += M_LN2 / h;
            tau2 += M_LN2 / h;
        }
    }
    S.transmittance *= float(std::exp(h * tau));
    S.secondary_transmittance *= float(std::exp(h * tau2));
}

}  // namespace nbx
