#pragma once
// A field bound with an interpolation mode for point sampling on the CPU.
// Shading and the host nodes hold one per sampled channel; render threads
// sample it concurrently while nobody rebinds it.
#include <cstdint>

#include "Core/math/field.h"
#include "Core/math/mfield.h"

namespace nbx {

class FieldSampler {
public:
    // 0 trilinear with zero outside the field, 1 uniform B-spline, 2 monotone
    // cubic (both tricubic modes fall back to the clamped trilinear sampler
    // near and outside the faces).
    enum Mode : int32_t { TRILINEAR = 0, BSPLINE = 1, MONOTONE_CUBIC = 2 };

    // Shares field and remembers mode. Only a field that lives on the CPU
    // when it is bound can be sampled; for a GPU-side or empty field sample()
    // returns 0 (nothing is moved here). Returns whether the field is valid.
    // Sampling reads the field directly, so it must not be resized, written or
    // moved while the sampler is in use.
    bool bind(MField field, int mode) {
        mode_ = mode;
        field_ = field;
        cpu_ = (field_.valid() && field_.memory_type() == FieldMemoryType::CPU) ? &field_.cpu()
                                                                               : nullptr;
        return field_.valid();
    }

    // Position in cell-index coordinates. 0 when no CPU field is bound and
    // for unknown modes.
    float sample(const Vec3f& p) const {
        if (!cpu_) return 0.0f;
        switch (mode_) {
            case TRILINEAR: return cpu_->sample_linear_or(p[0], p[1], p[2], 0.0f);
            case BSPLINE: return cpu_->sample_bspline(p[0], p[1], p[2]);
            case MONOTONE_CUBIC: return cpu_->sample_monotone_cubic(p[0], p[1], p[2]);
            default: return 0.0f;
        }
    }

    const FieldT<float>* cpu_field() const { return cpu_; }
    int mode() const { return mode_; }

    const MField& field() const { return field_; }

private:
    // Keeps the bound field alive; cpu_ is what sampling reads.
    MField field_;
    const FieldT<float>* cpu_ = nullptr;
    int32_t mode_ = TRILINEAR;
};

}  // namespace nbx
