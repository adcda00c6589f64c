/*
 * Turns host gradients and blackbody settings into colours for shading. A C4DColorFunction copies
 * its source gradient, prepares the copy once in the constructor, then only reads it until the
 * destructor releases it. sample_gradient_rgba instead prepares the caller's own gradient for the
 * length of one call and fills a table from it. Both go through prepare, whose answer depends on
 * the SDK generation. blackbody_from_params needs no gradient and passes bounded parameters to
 * fill_blackbody_ramp.
 */
#include "C4D/render/c4d_color_function.h"

#include <cmath>

#include "C4D/c4d_fluid_container.h"
#include "Core/rendering/blackbody.h"
#include "Core/util/system/log.h"

namespace nbx {
namespace {

// The SDK generation keeps a gradient's interpolation under its own entry.
#if NBX_SDK_API >= 2023000
constexpr Int32 kInterpolationEntry = GRADIENT_INTERPOLATION_2023;
constexpr bool kTestsPreparation = true;
#else
constexpr Int32 kInterpolationEntry = GRADIENT_INTERPOLATION_R15;
constexpr bool kTestsPreparation = false;
#endif

Vec3f to_vec3f(const Vector& v) {
    return Vec3f{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// Prepares a gradient for sampling; the 2023 build reports a failure.
bool prepare(Gradient* g, const InitRenderStruct& irs) {
    const bool ok = g->InitRender(irs);
    if (!kTestsPreparation) return true;
    if (!ok) log_message("Gradient::InitRender failed", 3);
    return ok;
}

}  // namespace

C4DColorFunction::C4DColorFunction(BaseDocument* doc, const Gradient* source, float scale)
    : C4DColorFunction(InitRenderStruct(doc), source, scale) {}

C4DColorFunction::C4DColorFunction(const InitRenderStruct& render, const Gradient* source, float scale)
    : gradient(Gradient::Alloc()), renderInit(render) {
    if (source) {
        for (Int32 i = 0; i < source->GetKnotCount(); ++i) {
            ::GradientKnot knot = source->GetKnot(i);
            // Only the colour is scaled, without clamping here: with scale 2 a knot of (0.5, 0.25,
            // 1) becomes (1, 0.5, 2).
            knot.col = knot.col * static_cast<Float>(scale);
            gradient->InsertKnot(knot);
        }
        for (Int32 entry : {kInterpolationEntry, GRADIENT_MODE, GRADIENT_UNCLAMPED}) {
            const GeData value = source->GetData(entry);
            // An entry the source does not hold is skipped, so the copy keeps its own default.
            if (value.GetType() != DA_NIL) gradient->SetData(entry, value);
        }
    }
    prepare(gradient, renderInit);
}

C4DColorFunction::~C4DColorFunction() {
    gradient->FreeRender();
    Gradient::Free(gradient);
}

Vec3f C4DColorFunction::evaluate(double x) const { return to_vec3f(gradient->CalcGradientPixel(x)); }

Vec3f srgb_to_linear(const Vec3f& colour) {
    Vec3f out;
    for (int i = 0; i < 3; ++i) {
        const float c = colour[i];
        const double d = c;
        // The constants are 1/1.055 and 1/12.92: 0.5 gives about 0.214, and 0.04045 takes the
        // linear branch to about 0.00313. Negative input goes there too, so pow never gets a
        // negative base.
        out[i] = c > 0.04045f ? static_cast<float>(std::pow((d + 0.055) * 0.9478672985781991, 2.4))
                              : static_cast<float>(d * 0.07739938080495357);
    }
    return out;
}

void sample_gradient_rgba(DiscreteFunction1D<Vec4f>& table, Gradient* gradient, float a, float b, bool premultiply,
                          bool linearise, int32_t count) {
    table.x_min = 0.0;
    table.x_max = 1.0;
    table.width = 1.0;
    // Zeroed before anything can fail: an early return leaves count entries of zero, or an empty
    // table when count is not positive.
    table.values.assign(count > 0 ? static_cast<size_t>(count) : 0, Vec4f::filled(0.0f));
    if (!gradient || count <= 0) return;
    const InitRenderStruct irs;
    if (!prepare(gradient, irs)) return;
    // A one-entry table samples the start of the gradient.
    const float last = count > 1 ? static_cast<float>(count - 1) : 1.0f;
    // Linearises before the scaling by f below; the transfer curve is not proportional, so the
    // other order would give other colours.
    auto colour_at = [&](double t) {
        const Vec3f c = to_vec3f(gradient->CalcGradientPixel(t));
        return linearise ? srgb_to_linear(c) : c;
    };
    Gradient* alpha_gradient = gradient->GetAlphaGradient();
    if (alpha_gradient) {
        if (!prepare(alpha_gradient, irs)) {
            gradient->FreeRender();
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            const double t = static_cast<float>(i) / last;
            const float alpha = b * static_cast<float>(alpha_gradient->CalcGradientPixel(t).x);
            const Vec3f c = colour_at(t);
            // With a = 2, b = 0.5 and the alpha gradient at 0.5, alpha is 0.25 and a premultiplied
            // f is 0.5, so the colour (1, 0.5, 0) is stored as (0.5, 0.25, 0, 0.25).
            const float f = (premultiply ? alpha : 1.0f) * a;
            table.values[static_cast<size_t>(i)] = Vec4f{f * c[0], f * c[1], f * c[2], alpha};
        }
        alpha_gradient->FreeRender();
    } else {
        const float f = (premultiply ? b : 1.0f) * a;
        for (int32_t i = 0; i < count; ++i) {
            const double t = static_cast<float>(i) / last;
            const Vec3f c = colour_at(t);
            table.values[static_cast<size_t>(i)] = Vec4f{f * c[0], f * c[1], f * c[2], b};
        }
    }
    gradient->FreeRender();
}

void blackbody_from_params(DiscreteFunction1D<Vec3f>& table, const BaseContainer& data) {
    const float t_min = static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_TMIN, 1000.0));
    float t_max = static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_TMAX, 2000.0));
    // Keeps the range from running backwards: 3000 to 2000 becomes 3000 to 3000.
    if (t_max < t_min) t_max = t_min;
    const Vec3f tint{static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_TINT_R, 1.0)),
                     static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_TINT_G, 1.0)),
                     static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_TINT_B, 1.0))};
    // A saturation of 0 gives a blend of 1, and 1 gives about 0.37.
    const double blend = std::exp(-static_cast<double>(static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_SATURATION, 0.0))));
    double normalisation = static_cast<float>(data.GetFloat(OVOLUME_BLACKBODY_NORMALISATION, 0.0));
    // Keeps the reciprocal below finite, at about 4.5e15 for a setting of zero.
    if (normalisation == 0.0) normalisation = 2.220446049250313e-16;
    fill_blackbody_ramp(table, t_min, t_max, 1.0 / normalisation, blend, tint, 256);
}

}  // namespace nbx
