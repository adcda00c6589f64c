#pragma once
// What a per-frame decay (a channel's dissipation, the burn's fade, the
// fuel's burn rate, the velocity's damping) takes over one step, written
// once for every module that decays something and for both sides of the
// run: the modules compute these factors on the host and hand them to the
// CPU loops and the kernels alike.
//
// A step's length in frames is the sub-step's share of a frame, negative
// where the time scale runs the scene backwards. A decay counts it whichever
// way the time runs: a step back loses what the same step forward loses.
// A decay that gave back going backwards would multiply by (1 - d) to a
// negative power, which has no bound as d nears 1 (a half-life of 0), and
// the run's values would stop being numbers within a few frames.
#include <math.h>

#include "Core/util/host_device.h"

namespace nbx::step_decay {

// The frames a step of `frames` (signed) decays over.
NBX_HD_INLINE double frames_decayed(double frames) { return fabs(frames); }

// The share that remains after a step of `frames` of an exponential decay
// that removes the share `d` a frame: (1 - d) to the step's length, so that
// sub-steps multiply up to 1 - d a frame whatever their number. A share of 1
// or more removes everything within any step that covers time; a step of no
// time changes nothing.
NBX_HD_INLINE double exponential_remaining(double d, double frames) {
    const double f = frames_decayed(frames);
    if (d >= 1.0) return f == 0.0 ? 1.0 : 0.0;
    return pow(1.0 - d, f);
}

// The share an exponential decay removes over the step.
NBX_HD_INLINE double exponential_share(double d, double frames) {
    return 1.0 - exponential_remaining(d, frames);
}

// The amount a linear decay of `d` a frame removes over the step.
NBX_HD_INLINE double linear_amount(double d, double frames) { return d * frames_decayed(frames); }

}  // namespace nbx::step_decay
