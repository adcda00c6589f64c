#pragma once
// Colour functions built from the host's gradients and from the container's
// blackbody settings, in the forms the shading and preview code takes.
#include <cstdint>

#include "Core/math/types/vector.h"
#include "Core/rendering/function1d.h"
#include "c4d.h"

namespace nbx {

// Evaluates a private copy of a host gradient, its knot colours scaled, on
// every call. Safe for concurrent evaluation once constructed.
class C4DColorFunction : public Function1D<Vec3f> {
public:
    // A null source gives an empty gradient (black). The document's path,
    // frame rate and time are read here, on the caller's thread.
    C4DColorFunction(BaseDocument* doc, const Gradient* source, float scale);
    // The same with those taken before, for a thread that must not read a
    // document the main thread changes.
    C4DColorFunction(const InitRenderStruct& render, const Gradient* source, float scale);
    ~C4DColorFunction() override;
    C4DColorFunction(const C4DColorFunction&) = delete;
    C4DColorFunction& operator=(const C4DColorFunction&) = delete;

    Vec3f evaluate(double x) const override;

private:
    Gradient* gradient;
    InitRenderStruct renderInit;
};

// count entries (r, g, b, a) over [0, 1] sampled at t = i / (count - 1): the
// colour scaled by a (and by alpha when premultiplying), alpha = b times the
// alpha gradient, or b without one. Linearised colours go through
// srgb_to_linear first.
void sample_gradient_rgba(DiscreteFunction1D<Vec4f>& table, Gradient* gradient, float a, float b, bool premultiply,
                          bool linearise, int32_t count);

// The sRGB transfer function inverted, per component.
Vec3f srgb_to_linear(const Vec3f& colour);

// The fire's blackbody ramp (256 entries) from the container's parameters.
void blackbody_from_params(DiscreteFunction1D<Vec3f>& table, const BaseContainer& data);

}  // namespace nbx
