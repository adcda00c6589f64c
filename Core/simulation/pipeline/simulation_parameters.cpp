/*
 * Converts a run's frame rates and sub-step lengths into seconds and solves polynomials up to
 * degree three. A frame's duration is its rate turned upside down, den / num, so the rate's
 * numerator must not be zero. The functions keep no state; the time helpers read only the record
 * passed in.
 */
#include "Core/simulation/pipeline/simulation_parameters.h"

#include <cmath>

namespace nbx {

FrameTime zero_frame_time() {
    FrameTime t;
    t.frame = 0;
    t.fraction = Rational(0, 1);
    t.rate = Rational(1, 1);
    return t;
}

Transform3d SimulationParameters::cellTransform() const {
    Transform3d t;
    t.m.a0 = Vec3d{voxel_size, 0.0, 0.0};
    t.m.a1 = Vec3d{0.0, voxel_size, 0.0};
    t.m.a2 = Vec3d{0.0, 0.0, voxel_size};
    t.t = Vec3d{0.0, 0.0, 0.0};
    return t;
}

double scene_seconds_per_substep(const SimulationParameters& p) {
    // At time scale 0 a frame simulates nothing: no sub-step covers any of
    // the scene's time (0 / 0 would make every motion over it NaN).
    if (p.frame_step == 0.0) return 0.0;
    // The time scale sits in both steps and cancels: 0.02 of 0.08 at 25 frames per second and
    // scale 2 gives 0.25 * 0.04 = 0.01 s.
    return p.time_step / p.frame_step * frame_duration_seconds(p);
}

Rational exact_frame_step(const SimulationParameters& p) {
    const Rational& rate = p.current_time.rate;
    return Rational(rate.den, rate.num) * Rational::from_double(p.time_scale);
}

double frame_duration_seconds(const SimulationParameters& p) {
    return Rational(p.start_time.rate.den, p.start_time.rate.num).to_double();
}

bool solve_cubic(double a, double b, double c, double d, double& r1, double& r2, double& r3) {
    // Written as !(x == 0) so that a NaN coefficient counts as present.
    if (!(a == 0.0)) {
        const double p = b / a;
        const double q = c / a;
        const double r = d / a;
        const double Q = (p * p - 3.0 * q) / 9.0;
        const double R = (2.0 * p * p * p - 9.0 * p * q + 27.0 * r) / 54.0;
        const double Q3 = Q * Q * Q;
        const double p3 = p / 3.0;
        // Three distinct real roots, left unsorted: 1, -6, 11, -6 gives 1, 3, 2. The strict test
        // also keeps Q above zero for the division by sqrt(Q3).
        if (Q3 > R * R) {
            constexpr double two_pi = 6.283185307179586;
            const double theta = std::acos(R / std::sqrt(Q3));
            const double m = -2.0 * std::sqrt(Q);
            r1 = m * std::cos(theta / 3.0) - p3;
            r2 = m * std::cos((theta + two_pi) / 3.0) - p3;
            r3 = m * std::cos((theta - two_pi) / 3.0) - p3;
        } else {
            const double s = R < 0.0 ? -1.0 : 1.0;
            const double A = -s * std::pow(std::sqrt(R * R - Q3) + std::fabs(R), 1.0 / 3.0);
            const double B = A != 0.0 ? Q / A : 0.0;
            r1 = r2 = r3 = A + B - p3;
        }
        return true;
    }
    bool found = false;
    if (!(b == 0.0)) {
        const double D = c * c - 4.0 * b * d;
        if (!(D < 0.0)) {
            // Taking c's sign makes both terms of t add up, avoiding cancellation; the other root
            // follows from the product d / b. For 1, -3, 2, t is 2 and the roots are 2 and 1.
            const double s = c < 0.0 ? -1.0 : 1.0;
            const double t = (-c - s * std::sqrt(D)) * 0.5;
            r1 = t / b;
            r2 = t != 0.0 ? d / t : t / b;
            found = true;
        }
    } else if (!(c == 0.0)) {
        r1 = r2 = -(d / c);
        found = true;
    }
    r3 = r2;
    return found;
}

}  // namespace nbx
