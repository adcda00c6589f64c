// The container's parameter defaults, the dissipation and half-life pairs,
// its colour tables and the filling of the simulation settings.

#include <algorithm>
#include <cmath>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/render/c4d_color_function.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/ui/cache_list.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/log.h"

namespace nbx {
namespace {

#if NBX_SDK_API >= 2023000
// The entry id and the two interpolation values come from the same branch and belong together. The
// code below uses only these three names, so a change to one branch needs its match in the other.
constexpr Int32 kInterpolationEntry = GRADIENT_INTERPOLATION_2023;
constexpr Int32 kLinear = GRADIENT_INTERPOLATION_LINEAR_2023;
constexpr Int32 kSmooth = GRADIENT_INTERPOLATION_SMOOTH_2023;
#else
constexpr Int32 kInterpolationEntry = GRADIENT_INTERPOLATION_R15;
constexpr Int32 kLinear = GRADIENT_INTERPOLATION_LINEAR_R15;
constexpr Int32 kSmooth = GRADIENT_INTERPOLATION_SMOOTH_R15;
#endif

// Natural logarithm of 2, the factor that turns an exponential decay rate into a half-life and
// back.
constexpr double kLn2 = 0.6931471805599453;
// Upper bound for the dissipation of a channel in mode 1. It lies just under 1, so 1 - d stays
// above zero.
constexpr double kMaxDissipation = 0.999999;
// Takes the place of a noise scale of exactly zero, which getSimulationSettings would otherwise
// divide by.
constexpr double kDoubleEpsilon = 2.220446049250313e-16;
// 2^31 - 1, the largest signed 32-bit value, as a double so that the product with a frame duration
// is not computed in integers.
constexpr double kMaxTimeFrames = 2147483647.0;

// Clamped to [lo, hi]; not-a-number gives lo.
double clamp_or_low(double v, double lo, double hi) { return v >= lo ? std::min(v, hi) : lo; }

// Normalised (a vector shorter than 1e-20 stays as it is), z negated: a
// host direction in the grid frame.
Vec3d grid_direction(const Vector& v) {
    // The length test keeps a zero vector from being divided by zero. As an example, (0, 3, 4) has
    // length 5 and becomes (0, 0.6, -0.8).
    const double len = v.GetLength();
    const Vector n = len < 1e-20 ? v : v / len;
    return Vec3d{n.x, n.y, -n.z};
}

// Adds to the knots already there and replaces none, so a caller reusing a gradient empties it
// first, with reset_gradient or FlushKnots. Brightness is held apart from the colour, which lets a
// knot go beyond 1 while its colour stays in range.
void add_knot(Gradient* g, double r, double gg, double b, double pos, double brightness = 1.0) {
    ::GradientKnot k;
    k.col = Vector(r, gg, b);
    k.pos = pos;
    k.brightness = brightness;
    k.bias = 0.5;
    g->InsertKnot(k);
}

// Empties the gradient and gives it a mode, an interpolation and a clamp.
void reset_gradient(Gradient* g, Int32 mode, Int32 interpolation, bool unclamped) {
    *g = Gradient();
    // These entries are set after the assignment above, which would wipe them if it came later.
    g->SetData(GRADIENT_MODE, GeData(mode));
    g->SetData(kInterpolationEntry, GeData(interpolation));
    g->SetData(GRADIENT_UNCLAMPED, GeData(unclamped));
}

// setDefaults stores one gradient, then changes it and stores it again under the next id, so the
// container has to end up with data independent of g.
void set_gradient(BaseContainer* bc, Int32 id, const Gradient* g) {
    bc->SetData(id, GeData(CUSTOMDATATYPE_GRADIENT, *g));
}

// One row of the default curve table. The title is a string resource id, not text, and channel is
// a pointer, so the string it points to must live as long as the table.
struct CurveDefault {
    Int32 id, title;
    std::vector<std::pair<float, float>> knots;
    const std::string* channel;
    double origin_x, origin_y, scale_x, scale_y;
    bool view_valid, fire_colors;
};

// Builds the curve afresh from the row's knots at each call. The title is loaded here too and not
// when the static table is built, so the table itself holds no resource text.
void set_curve(BaseContainer* bc, BaseList2D* owner, const CurveDefault& d) {
    RationalSpline curve;
    for (const auto& [x, y] : d.knots)
        curve.add_knot(x, y, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    set_biased_spline(*bc, d.id,
                      BiasedSplineData(GeLoadString(d.title), curve, *d.channel, owner, d.origin_x, d.origin_y,
                                       d.scale_x, d.scale_y, d.view_valid, d.fire_colors));
}

// A copy of the curve stored under `id`, brought up to date, when there is one.
void copy_curve(const BaseContainer* bc, Int32 id, RationalSpline& out) {
    // With no curve stored, out keeps what it held. In getSimulationSettings, where input and
    // output may be one record, that is the curve of the earlier settings.
    if (const BiasedSplineData* v = get_biased_spline(*bc, id)) {
        // The update works on the copy, so the curve in the container is left as the user made it.
        out = v->curve;
        out.update();
    }
}

// Any choice other than the two named ones gives scheme 0, so an unknown value in a scene still
// yields one of 0, 1 and 2.
Int32 interpolation_mode(Int32 choice) {
    return choice == INTERPOLATION_MODE_1 ? 1 : choice == INTERPOLATION_MODE_2 ? 2 : 0;
}

}  // namespace

// Resets a single curve, which lets a caller restore one without touching the rest. An id that is
// not in the table changes nothing.
void set_curve_default(BaseContainer* bc, BaseList2D* owner, Int32 id) {
    // A reference and not a copy: the static table below keeps this address after the call
    // returns, and a local string would be gone by then.
    const std::string& none = ChannelNames::none;
    static const CurveDefault defaults[] = {
        {OVOLUME_VORTICITY_CURVE, 10129, {{0.1f, 0.0f}, {0.3f, 1.0f}}, &none, 0, 0, 1, 1, false, false},
        {OVOLUME_TURBULENCE_CURVE, 10080, {{0.1f, 0.0f}, {0.3f, 1.0f}}, &none, 0, 0, 1, 1, false, false},
        {OVOLUME_BURN_CURVE, 10092, {{0.0f, 0.0f}, {0.1f, 1.0f}}, &none, 0, 0, 1, 1, false, false},
        {OVOLUME_FADE_CURVE, 10106, {{0.0f, 0.0f}, {1.0f, 1.0f}}, &none, 0, 0, 1, 1, false, false},
        {OVOLUME_SMOKE_CURVE, 10073, {{0.0f, 0.0f}, {1.0f, 1.0f}}, &none, 0, 0, 1, 1, false, false},
        {OVOLUME_SMOKE_COLOR_CURVE, 10103, {{0.0f, 0.0f}, {1.0f, 1.0f}}, &none, 0, 0, 1, 1, false, false},
        {OVOLUME_FIRE_CURVE, 10074, {{0.0f, 0.0f}, {0.16f, 1.0f}, {1.0f, 0.0f}}, &ChannelNames::temperature, 0,
         0, 0, 0, false, true},
        {OVOLUME_FIRE_COLOR_CURVE, 10072, {{0.1f, 0.0f}, {0.25f, 1.0f}, {0.3f, 0.0f}}, &none, 0, 0, 1, 1, false,
         false},
    };
    // Linear search over the rows; ids are distinct, so at most one curve is written.
    for (const CurveDefault& d : defaults)
        if (d.id == id) set_curve(bc, owner, d);
}

// ---- dissipation and half-life ---------------------------------------------------------

namespace {

// The longest half-life a time holds, in microseconds: a time counts at
// most 2^31 - 1 frames. It stands for a channel that never halves.
double longest_half_life_micro(double frame_duration) {
    // At 25 frames per second this is 2147483647 * 0.04 s, about 85.9 million seconds. Both
    // conversions below take the limit from here, so the value one writes for "never halves" is
    // the value the other recognises.
    return std::floor(kMaxTimeFrames * frame_duration * 1000000.0);
}

}  // namespace

// Solves (1 - d)^n = 1/2 for the number of frames n and multiplies by the frame duration. With d =
// 0.02 and 0.04 s per frame, ln(0.98) is about -0.0202027, which gives 1372385 microseconds, or
// about 34.3 frames.
BaseTime half_life_of_dissipation(double d, double frame_duration) {
    // A dissipation of 1 or more empties the channel in one frame: a
    // half-life of 0, as a half-life of 0 gives a dissipation of 1. One of
    // 0 or less (or no number, which a run takes as 0) takes nothing away:
    // the channel never halves, which the longest half-life a time holds
    // says, as it does of a dissipation too small to halve the channel
    // within the frames a time counts (1 - d rounding to 1 among them).
    double micro = 0.0;
    // Written as a negation so that not-a-number, for which every comparison is false, enters the
    // branch and gets the longest half-life. It also keeps the logarithm below from seeing zero or
    // a negative argument.
    if (!(d >= 1.0)) {
        // Starts from the limit; the formula below can only shorten it.
        micro = longest_half_life_micro(frame_duration);
        // Microseconds, as the host keeps a normalised time.
        const double l = d > 0.0 ? std::log(1.0 - d) : 0.0;
        // The test on l avoids a division by zero when 1 - d rounds to 1. The minimum handles tiny
        // values that survive the rounding: d = 1e-12 at 0.04 s gives about 2.8e16 microseconds,
        // above the limit of about 8.6e13, so the limit is used.
        if (l < 0.0) micro = std::min(micro, -(frame_duration * 1000000.0 * kLn2) / l);
    }
    // A whole number of microseconds over a denominator of one million; the 0.02 example is stored
    // as 1372385/1000000.
    return BaseTime(std::nearbyint(micro), 1000000.0);
}

// Reads the dissipation back from the container, so it must be written before this call. A missing
// entry counts as 0 and yields the longest half-life.
void setHalfLifeFromDissipation(BaseContainer& data, Int32 dissipation_id, Int32 half_life_id,
                                double frame_duration) {
    data.SetTime(half_life_id, half_life_of_dissipation(data.GetFloat(dissipation_id, 0.0), frame_duration));
}

// Inverse of half_life_of_dissipation: the share lost in one frame is 1 - 2^(-frame/half-life). A
// half-life of exactly one frame gives 0.5, and 1.372385 s at 0.04 s per frame gives back about
// 0.02.
float dissipation_of_half_life(double half_life, double frame_duration) {
    // The longest half-life there is stands for never halving.
    const double longest = longest_half_life_micro(frame_duration);
    // The check that the limit is positive matters for a frame duration of 0: the limit is then 0
    // too, and without the check a half-life of 0 would count as never halving.
    if (longest > 0.0 && half_life * 1000000.0 >= longest) return 0.0f;
    // A half-life of zero, a negative one or not-a-number fails the comparison and empties the
    // channel in one frame.
    return half_life > 0.0 ? static_cast<float>(1.0 - std::exp(-frame_duration * kLn2 / half_life)) : 1.0f;
}

// A missing half-life is read as 0 s and so gives a dissipation of 1, the opposite end from a
// missing dissipation in setHalfLifeFromDissipation.
void setDissipationFromHalfLife(BaseContainer& data, Int32 dissipation_id, Int32 half_life_id,
                                double frame_duration) {
    const double h = data.GetTime(half_life_id, BaseTime(0.0, 1.0)).Get();
    data.SetFloat(dissipation_id, dissipation_of_half_life(h, frame_duration));
}

// ---- defaults --------------------------------------------------------------------------

void C4DFluidContainer::setDefaults() {
    // Overwrites the stored parameters one after another without looking at their old values, so
    // calling it on a container in use discards the user's settings.
    BaseContainer* bc = data();
    if (!bc) return;
    BaseList2D* owner = object();
    // The container's own document only: a container made for a scene that
    // is being read belongs to none yet, and the document active meanwhile
    // (the one opened before) is another scene's, whose range and frame rate
    // would make the same file open differently. Without a document the
    // range is the one a run reads where a scene gives none (0 to 3 s).
    BaseDocument* doc = object() ? object()->GetDocument() : nullptr;
    // Seconds per frame, used below for the half-lives only. A document at 30 frames per second
    // gives about 0.0333; without a document, or with a rate of 0, 25 frames per second is
    // assumed.
    const double frame = doc && doc->GetFps() > 0 ? 1.0 / doc->GetFps() : 0.04;

    bc->SetInt32(OVOLUME_VERSION, CONTAINER_SCENE_VERSION);
    bc->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, CacheList()));

    for (Int32 id : {OVOLUME_RESERVED_1032, OVOLUME_DISPLAY_GRID, OVOLUME_NO_VELOCITY_ADVECTION,
                     OVOLUME_CLOSED_X_MIN, OVOLUME_CLOSED_X_MAX, OVOLUME_CLOSED_Y_MIN, OVOLUME_CLOSED_Y_MAX,
                     OVOLUME_CLOSED_Z_MIN, OVOLUME_CLOSED_Z_MAX})
        bc->SetBool(id, false);
    bc->SetFloat(OVOLUME_UPRES_FACTOR, 2.0);
    bc->SetFloat(OVOLUME_UPRES_NOISE, 3.0);
    bc->SetFloat(OVOLUME_UPRES_OCTAVE_RATIO, 0.56);
    bc->SetVector(OVOLUME_SIZE, Vector(400.0, 400.0, 400.0));
    bc->SetFloat(OVOLUME_VOXEL_SIZE, 2.0);
    bc->SetVector(OVOLUME_CENTER_OFFSET, Vector(0.0, 0.0, 0.0));

    // Written before the channel flags: the line shows the channel sets of a
    // container without them.
    updateStatusLine();

    bc->SetFloat(OVOLUME_LEGACY_SCALE, 0.01);
    bc->SetBool(OVOLUME_CACHE_TEMPERATURE, true);
    bc->SetBool(OVOLUME_CACHE_DENSITY, true);
    bc->SetBool(OVOLUME_CACHE_FUEL, false);
    bc->SetBool(OVOLUME_CACHE_BURN, true);
    bc->SetBool(OVOLUME_CACHE_VELOCITY, false);
    // The simulated channels are separate entries from the cached ones above, and the two sets
    // differ: density and burn are on for the cache and off here.
    bc->SetBool(OVOLUME_SIM_DENSITY, false);
    bc->SetBool(OVOLUME_SIM_TEMPERATURE, true);
    bc->SetBool(OVOLUME_SIM_FUEL, false);
    bc->SetBool(OVOLUME_SIM_BURN, false);
    bc->SetBool(OVOLUME_RESERVED_1111, false);
    bc->SetBool(OVOLUME_RESERVED_1112, false);
    bc->SetFloat(OVOLUME_TIME_SCALE, 1.0);
    bc->SetFloat(OVOLUME_MAX_SUBSTEPS, 1.0);
    bc->SetFloat(OVOLUME_CYCLES, 1.0);
    bc->SetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_DOCUMENT);
    bc->SetTime(OVOLUME_START_TIME, doc ? doc->GetMinTime() : BaseTime(0.0, 1.0));
    bc->SetTime(OVOLUME_END_TIME, doc ? doc->GetMaxTime() : BaseTime(3.0, 1.0));
    bc->SetBool(OVOLUME_RENDER_SIMULATION, false);
    bc->SetBool(OVOLUME_CACHE_OPTION_A, true);
    bc->SetBool(OVOLUME_CACHE_OPTION_B, true);
    bc->SetBool(OVOLUME_EXPAND_TO_OBJECTS, true);
    bc->SetBool(OVOLUME_PIPELINE_FLAG, false);
    bc->SetVector(OVOLUME_WIND_DIRECTION, Vector(1.0, 0.0, 0.0));
    bc->SetFloat(OVOLUME_WIND_SPEED, 0.0);
    bc->SetBool(OVOLUME_ADAPTIVE_DOMAIN, true);
    bc->SetInt32(OVOLUME_VELOCITY_INTERPOLATION, INTERPOLATION_DEFAULT);
    bc->SetInt32(OVOLUME_CHANNEL_INTERPOLATION, INTERPOLATION_DEFAULT);
    bc->SetBool(OVOLUME_ADAPTIVE_TRACER, false);
    bc->SetBool(OVOLUME_MACCORMACK, true);
    bc->SetBool(OVOLUME_RESERVED_1325, false);
    // getSimulationSettings multiplies this by 0.01 and hands it on as the velocity threshold, so
    // the default becomes 10.
    bc->SetFloat(OVOLUME_REFERENCE_LENGTH, 1000.0);
    bc->SetFloat(OVOLUME_VELOCITY_DAMPING, 0.0);
    bc->SetFloat(OVOLUME_PARTICLE_FORCE, 0.0);
    bc->SetFloat(OVOLUME_VORTICITY, 0.0);
    bc->SetInt32(OVOLUME_VORTICITY_CHANNEL, CHANNEL_CHOICE_NONE);
    set_curve_default(bc, owner, OVOLUME_VORTICITY_CURVE);

    bc->SetFloat(OVOLUME_TURBULENCE_INTENSITY, 0.0);
    bc->SetInt32(OVOLUME_TURBULENCE_CHANNEL, CHANNEL_CHOICE_NONE);
    set_curve_default(bc, owner, OVOLUME_TURBULENCE_CURVE);
    bc->SetFloat(OVOLUME_LEGACY_TURBULENCE_SCALE, 20.0);
    bc->SetFloat(OVOLUME_LEGACY_TURBULENCE_OCTAVES, 1.0);
    bc->SetFloat(OVOLUME_RESERVED_1149, 1.0);
    // Equal smallest and largest scales make the curl noise a single octave: their ratio is 1, and
    // log2(1) + 1 = 1.
    bc->SetFloat(OVOLUME_TURBULENCE_MIN_SCALE, 4.0);
    bc->SetFloat(OVOLUME_TURBULENCE_MAX_SCALE, 4.0);
    bc->SetTime(OVOLUME_TURBULENCE_PERIOD, BaseTime(1.0, 1.0));
    bc->SetVector(OVOLUME_RESERVED_1150, Vector(0.0, 0.0, 0.0));
    bc->SetFloat(OVOLUME_TURBULENCE_OCTAVE_RATIO, 0.56);

    bc->SetFloat(OVOLUME_TEMPERATURE_THRESHOLD, 0.001);
    bc->SetFloat(OVOLUME_TEMPERATURE_BUOYANCY, 20.0);
    bc->SetVector(OVOLUME_TEMPERATURE_BUOYANCY_DIRECTION, Vector(0.0, 1.0, 0.0));
    bc->SetFloat(OVOLUME_TEMPERATURE_DIFFUSION, 0.0);
    bc->SetFloat(OVOLUME_TEMPERATURE_DISSIPATION, 0.02);
    // Must follow the line that writes the dissipation, as the helper reads it from the container.
    // For 0.02 at 25 frames per second it stores about 1.372 s.
    setHalfLifeFromDissipation(*bc, OVOLUME_TEMPERATURE_DISSIPATION, OVOLUME_TEMPERATURE_HALF_LIFE, frame);
    bc->SetFloat(OVOLUME_DENSITY_THRESHOLD, 0.001);
    bc->SetFloat(OVOLUME_DENSITY_BUOYANCY, 0.0);
    bc->SetVector(OVOLUME_DENSITY_BUOYANCY_DIRECTION, Vector(0.0, -1.0, 0.0));
    bc->SetFloat(OVOLUME_DENSITY_DISSIPATION, 0.02);
    setHalfLifeFromDissipation(*bc, OVOLUME_DENSITY_DISSIPATION, OVOLUME_DENSITY_HALF_LIFE, frame);
    bc->SetFloat(OVOLUME_DENSITY_DIFFUSION, 0.0);
    bc->SetFloat(OVOLUME_FUEL_THRESHOLD, 0.0);
    bc->SetFloat(OVOLUME_RESERVED_1205, 1.0);
    bc->SetFloat(OVOLUME_FUEL_DIFFUSION, 0.0);
    bc->SetInt32(OVOLUME_BURN_CURVE_CHANNEL, CHANNEL_CHOICE_NONE);
    set_curve_default(bc, owner, OVOLUME_BURN_CURVE);
    bc->SetFloat(OVOLUME_BURN_LENGTH, 2.0);
    bc->SetFloat(OVOLUME_BURN_RATE, 1.0);
    bc->SetInt32(OVOLUME_RESERVED_1288, RESERVED_CHOICE_DEFAULT);
    bc->SetFloat(OVOLUME_FUEL_TO_DIVERGENCE, 0.0);
    bc->SetInt32(OVOLUME_RESERVED_1289, RESERVED_CHOICE_DEFAULT);
    bc->SetFloat(OVOLUME_FUEL_TO_TEMPERATURE, 1.0);
    bc->SetFloat(OVOLUME_BURN_THRESHOLD, 0.001);
    // With the linear mode chosen, the settings take the fade value. The dissipation and its
    // half-life are filled in all the same, so the other mode has consistent values when the user
    // switches to it.
    bc->SetInt32(OVOLUME_BURN_DISSIPATION_MODE, BURN_FADE_LINEAR);
    bc->SetFloat(OVOLUME_BURN_DISSIPATION, 0.1);
    bc->SetFloat(OVOLUME_BURN_FADE, 0.1);
    // A dissipation of 0.1 at 25 frames per second gives a half-life of about 0.263 s.
    setHalfLifeFromDissipation(*bc, OVOLUME_BURN_DISSIPATION, OVOLUME_BURN_HALF_LIFE, frame);
    // Keeps a record of the pairs exactly as they now stand in the container. It is taken after
    // the last half-life is computed; done earlier, it would hold old values for any pair written
    // later. The flush drops the entries of a previous call.
    madePairs_.FlushAll();
    for (const DissipationPair& p : DISSIPATION_PAIRS)
        for (const Int32 id : {p.dissipation, p.half_life}) madePairs_.SetData(id, bc->GetData(id));
    bc->SetFloat(OVOLUME_BURN_DIFFUSION, 0.0);
    bc->SetFloat(OVOLUME_FUEL_TO_DENSITY, 1.0);

    bc->SetBool(OVOLUME_RESERVED_1085, false);
    bc->SetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES);
    bc->SetInt32(OVOLUME_DISPLAY_STYLE, DISPLAY_STYLE_DEFAULT);
    bc->SetFloat(OVOLUME_DISPLAY_BIAS, 0.0);
    bc->SetInt32(OVOLUME_DISPLAY_CHANNEL, 1098);
    bc->SetInt32(OVOLUME_DISPLAY_COLORS, DISPLAY_COLORS_GRADIENT);
    bc->SetBool(OVOLUME_DISPLAY_SHADER_COLORS, true);
    bc->SetBool(OVOLUME_DISPLAY_AUTO_RANGE, false);
    bc->SetFloat(OVOLUME_DISPLAY_MIN, 0.0);
    bc->SetFloat(OVOLUME_DISPLAY_MAX, 1.0);
    bc->SetFloat(OVOLUME_DISPLAY_SLICE_SPACING, 1.0);
    bc->SetFloat(OVOLUME_DISPLAY_DENSITY, 50.0);
    bc->SetBool(OVOLUME_DISPLAY_BOX, true);
    bc->SetBool(OVOLUME_DISPLAY_FILTER, true);

    // One scratch gradient serves all the colour entries below and is freed at the end, so a
    // return added in between has to free it as well.
    Gradient* g = Gradient::Alloc();
    // If the allocation fails, what was written above stays, but the gradients and the render,
    // smoke and fire parameters that follow are not set.
    if (!g) return;

    // The display and particle gradients share their colours.
    reset_gradient(g, GRADIENTMODE_COLORALPHA, kLinear, false);
    // Five evenly spaced colours from blue through cyan, green and yellow to red.
    add_knot(g, 0, 0, 1, 0.0);
    add_knot(g, 0, 1, 1, 0.25);
    add_knot(g, 0, 1, 0, 0.5);
    add_knot(g, 1, 1, 0, 0.75);
    add_knot(g, 1, 0, 0, 1.0);
    const struct {
        Int32 id;
        double alpha_at_0;
        const char* missing;
    } display_gradients[] = {{OVOLUME_DISPLAY_GRADIENT, 1.0, "No slice alpha gradient"},
                             {OVOLUME_PARTICLE_GRADIENT, 0.05, "No particle alpha gradient"}};
    // The colour knots are added once and stay for both passes; only the alpha knots are rebuilt.
    for (const auto& d : display_gradients) {
        if (Gradient* alpha = g->GetAlphaGradient()) {
            // Without the flush the second pass would keep the alpha knots of the first, with two
            // knots at position 0.
            alpha->FlushKnots();
            alpha->SetData(kInterpolationEntry, GeData(kLinear));
            // The display gradient has alpha 1 at both ends, while the particle gradient rises
            // from 0.05 to 1.
            add_knot(alpha, d.alpha_at_0, d.alpha_at_0, d.alpha_at_0, 0.0);
            add_knot(alpha, 1, 1, 1, 1.0);
        } else {
            // A missing alpha gradient is only logged; the colours are still stored below.
            log_message(d.missing, 3);
        }
        set_gradient(bc, d.id, g);
    }
    for (Int32 id : {OVOLUME_RESERVED_1035, OVOLUME_RESERVED_1124, OVOLUME_RENDER_SIMULATION,
                     OVOLUME_RESERVED_1036})
        bc->SetBool(id, false);
    bc->SetInt32(OVOLUME_RENDER_INTERPOLATION, RENDER_INTERPOLATION_DEFAULT);
    bc->SetFloat(OVOLUME_FRAME_OFFSET, 0.0);
    bc->SetFloat(OVOLUME_PLAYBACK_SPEED, 1.0);
    bc->SetFloat(OVOLUME_CAMERA_STEP, 0.5);
    bc->SetFloat(OVOLUME_SHADOW_STEP, 0.5);
    bc->SetBool(OVOLUME_FADE, false);
    set_curve_default(bc, owner, OVOLUME_FADE_CURVE);

    bc->SetInt32(OVOLUME_SMOKE_CHANNEL, CHANNEL_CHOICE_NONE);
    bc->SetFloat(OVOLUME_SMOKE_BLUR, 0.0);
    bc->SetFloat(OVOLUME_SMOKE_TIME_OFFSET, 0.0);
    bc->SetFloat(OVOLUME_SMOKE_NOISE, 0.0);
    bc->SetFloat(OVOLUME_SMOKE_NOISE_SCALE_A, 2.0);
    bc->SetFloat(OVOLUME_SMOKE_NOISE_SCALE_B, 2.0);
    bc->SetFloat(OVOLUME_SMOKE_NOISE_OCTAVE_RATIO, 0.56);
    bc->SetTime(OVOLUME_SMOKE_NOISE_PERIOD, BaseTime(1.0, 1.0));
    bc->SetInt32(OVOLUME_ILLUMINATION, ILLUMINATION_TRILINEAR);
    bc->SetFloat(OVOLUME_ILLUMINATION_RESOLUTION, 1.0);
    bc->SetFloat(OVOLUME_PHASE_ANISOTROPY, 0.0);
    bc->SetBool(OVOLUME_MULTIPLE_SCATTERING, false);
    bc->SetInt32(OVOLUME_MS_COUNT_A, 1);
    bc->SetInt32(OVOLUME_MS_COUNT_B, 3);
    for (Int32 id : {OVOLUME_MS_VALUE_A, OVOLUME_MS_VALUE_B, OVOLUME_MS_VALUE_C, OVOLUME_SMOKE_COLOR_INTENSITY})
        bc->SetFloat(id, 1.0);
    bc->SetFloat(OVOLUME_SMOKE_DENSITY, 15.0);
    const struct {
        Int32 id;
        double r, g, b;
    } smoke_gradients[] = {{OVOLUME_SMOKE_COLOR, 0.5, 0.47, 0.44},
                           {OVOLUME_RESERVED_1324, 1, 1, 1},
                           {OVOLUME_RESERVED_1203, 0, 0, 0}};
    for (const auto& s : smoke_gradients) {
        // The reset in each pass removes the previous colour, so every one of these gradients
        // holds a single knot and thus one constant colour.
        reset_gradient(g, GRADIENTMODE_COLOR, kLinear, false);
        add_knot(g, s.r, s.g, s.b, 0.0);
        set_gradient(bc, s.id, g);
    }
    set_curve_default(bc, owner, OVOLUME_SMOKE_CURVE);
    set_curve_default(bc, owner, OVOLUME_SMOKE_COLOR_CURVE);
    bc->SetInt32(OVOLUME_SMOKE_COLOR_CHANNEL, CHANNEL_CHOICE_NONE);
    bc->SetFloat(OVOLUME_SMOKE_COLOR_BLUR, 0.0);

    bc->SetInt32(OVOLUME_FIRE_CHANNEL, 1098);
    bc->SetFloat(OVOLUME_FIRE_BLUR, 0.0);
    set_curve_default(bc, owner, OVOLUME_FIRE_CURVE);
    // In this mode fireColorTable works from the blackbody values and does not read the gradient
    // below, which is there for when the user switches modes.
    bc->SetInt32(OVOLUME_FIRE_COLOR_MODE, FIRE_COLOR_BLACKBODY);
    // Unclamped because the last knot has a brightness of 20: its colour times that is (20, 7.775,
    // 3.7), far beyond 1.
    reset_gradient(g, GRADIENTMODE_COLOR, kSmooth, true);
    add_knot(g, 0, 0, 0, 0.1, 0.0);
    // HSV (1/24, 0.815, 1).
    add_knot(g, 1.0, 0.38875, 0.185, 1.0, 20.0);
    set_gradient(bc, OVOLUME_FIRE_GRADIENT, g);
    bc->SetFloat(OVOLUME_FIRE_GRADIENT_INTENSITY, 1.0);
    bc->SetFloat(OVOLUME_BLACKBODY_TMIN, 600.0);
    bc->SetFloat(OVOLUME_BLACKBODY_TMAX, 2200.0);
    bc->SetFloat(OVOLUME_BLACKBODY_NORMALISATION, 1.0);
    bc->SetFloat(OVOLUME_BLACKBODY_SATURATION, 5.0);
    for (Int32 id : {OVOLUME_BLACKBODY_TINT_R, OVOLUME_BLACKBODY_TINT_G, OVOLUME_BLACKBODY_TINT_B})
        bc->SetFloat(id, 1.0);
    set_curve_default(bc, owner, OVOLUME_FIRE_COLOR_CURVE);
    bc->SetInt32(OVOLUME_FIRE_COLOR_CHANNEL, CHANNEL_CHOICE_NONE);
    bc->SetFloat(OVOLUME_FIRE_COLOR_BLUR, 0.0);
    bc->SetFloat(OVOLUME_FIRE_INTENSITY, 2.0);
    bc->SetFloat(OVOLUME_RESERVED_1303, 0.3);
    bc->SetFloat(OVOLUME_FIRE_SCALE, 1.0);
    bc->SetFloat(OVOLUME_FIRE_TIME_OFFSET, 0.0);
    bc->SetFloat(OVOLUME_FIRE_NOISE, 0.0);
    bc->SetFloat(OVOLUME_FIRE_NOISE_SCALE_A, 2.0);
    bc->SetFloat(OVOLUME_FIRE_NOISE_SCALE_B, 2.0);
    bc->SetFloat(OVOLUME_FIRE_NOISE_OCTAVE_RATIO, 0.56);
    bc->SetTime(OVOLUME_FIRE_NOISE_PERIOD, BaseTime(1.0, 1.0));

    // The counterpart of the allocation above, reached once the last gradient is stored.
    Gradient::Free(g);
}

// ---- colour tables ---------------------------------------------------------------------

void C4DFluidContainer::getFireColorFunction(DiscreteFunction1D<Vec3f>& table) {
    // Without container data the table is left as the caller passed it. The document supplies the
    // render settings that the colour conversion is built with.
    if (const BaseContainer* bc = data()) fireColorTable(table, *bc, InitRenderStruct(document()));
}

// Same path as for the fire: the container and its document are looked up here, and the
// static-style worker gets them as arguments, so it can also serve a caller with its own container
// and render settings.
void C4DFluidContainer::getSmokeColorFunction(DiscreteFunction1D<Vec3f>& table) {
    if (const BaseContainer* bc = data()) smokeColorTable(table, *bc, InitRenderStruct(document()));
}

void C4DFluidContainer::fireColorTable(DiscreteFunction1D<Vec3f>& table, const BaseContainer& bc,
                                       const InitRenderStruct& render) {
    // A container lacking the mode entry is treated as using the gradient, although setDefaults
    // writes the blackbody mode.
    if (bc.GetInt32(OVOLUME_FIRE_COLOR_MODE, FIRE_COLOR_GRADIENT) == FIRE_COLOR_GRADIENT) {
        const auto* g = static_cast<const Gradient*>(bc.GetCustomDataType(OVOLUME_FIRE_GRADIENT, CUSTOMDATATYPE_GRADIENT));
        const C4DColorFunction colours(render, g, 1.0f);
        // Takes 256 samples over 0 to 1 and passes the gradient intensity as the scale, where the
        // smoke table passes 1 and scales afterwards.
        sampleColorTable(table, colours, 0.0, 1.0, 256,
                         static_cast<float>(bc.GetFloat(OVOLUME_FIRE_GRADIENT_INTENSITY, 1.0)), true);
    } else {
        blackbody_from_params(table, bc);
    }
}

void C4DFluidContainer::smokeColorTable(DiscreteFunction1D<Vec3f>& table, const BaseContainer& bc,
                                        const InitRenderStruct& render) {
    const auto* g = static_cast<const Gradient*>(bc.GetCustomDataType(OVOLUME_SMOKE_COLOR, CUSTOMDATATYPE_GRADIENT));
    const C4DColorFunction colours(render, g, 1.0f);
    // A negative colour intensity counts as 0, which turns the whole table black. With the
    // defaults the scale is 15 * 1 = 15.
    const float scale = static_cast<float>(bc.GetFloat(OVOLUME_SMOKE_DENSITY, 1.0) *
                                           std::max(bc.GetFloat(OVOLUME_SMOKE_COLOR_INTENSITY, 1.0), 0.0));
    // Sampled with a scale of 1, since density and intensity go in below together with the
    // position weight; passing them here too would apply them twice.
    sampleColorTable(table, colours, 0.0, 1.0, 256, 1.0f, false);
    // The colour at position x is also weighted by x.
    for (size_t i = 0; i < table.values.size(); ++i) {
        // The last index maps to exactly 1. A table with one entry would divide 0 by 0, so its
        // position is taken as 0.
        const double x = table.values.size() > 1 ? static_cast<double>(i) / (table.values.size() - 1) : 0.0;
        // With the default scale of 15 and 256 entries, the factor is 0 for the first entry, about
        // 7.53 at index 128 and 15 for the last.
        table.values[i] = table.values[i] * static_cast<float>(scale * x);
    }
}

// ---- simulation settings ---------------------------------------------------------------

void C4DFluidContainer::getSimulationSettings(const SimulationParameters& in, SimulationParameters& out) {
    // Without container data the output stays untouched.
    const BaseContainer* bc = data();
    if (!bc) return;
    // The pipeline passes one record as both: read what `in` holds first.
    const double voxel = in.voxel_size;
    // Becomes the time origin of the curl noise further down.
    const float start = static_cast<float>(in.frame_start_time + in.elapsed_in_frame);
    const double rate = in.start_time.rate.to_double();

    bounds(out.container_box, voxel);
    // The fallback arguments here and below apply only to a container lacking the entry, and
    // several differ from what setDefaults writes (here false against true). Changing one alters
    // how such containers simulate, not how new ones do.
    out.adaptive_domain = bc->GetBool(OVOLUME_ADAPTIVE_DOMAIN, false);
    out.velocity_scheme = interpolation_mode(bc->GetInt32(OVOLUME_VELOCITY_INTERPOLATION, 0));
    out.scalar_scheme = interpolation_mode(bc->GetInt32(OVOLUME_CHANNEL_INTERPOLATION, 0));
    out.tracer = bc->GetBool(OVOLUME_ADAPTIVE_TRACER, false) ? 2 : 1;
    out.interpolation = bc->GetBool(OVOLUME_MACCORMACK, false) ? 1 : 0;
    out.time_scale = bc->GetFloat(OVOLUME_TIME_SCALE, 1.0);
    out.max_substeps = truncate_to_int32(bc->GetFloat(OVOLUME_MAX_SUBSTEPS, 1.0));
    const Int32 cycles = truncate_to_int32(bc->GetFloat(OVOLUME_CYCLES, 1.0));
    // Anything below 2, zero and negative numbers included, becomes one cycle.
    out.multigrid_cycles = cycles < 2 ? 1 : cycles;

    out.no_trace_buffers = bc->GetBool(OVOLUME_NO_VELOCITY_ADVECTION, false);
    out.velocity_threshold = bc->GetFloat(OVOLUME_REFERENCE_LENGTH, 1.0) * 0.01;
    // Values outside 0 to 1 are cut to the nearer end, and not-a-number counts as no damping.
    out.damping = clamp_or_low(bc->GetFloat(OVOLUME_VELOCITY_DAMPING, 0.0), 0.0, 1.0);
    out.fit_domain = bc->GetBool(OVOLUME_EXPAND_TO_OBJECTS, false);
    out.solid_fill = bc->GetBool(OVOLUME_PIPELINE_FLAG, true);

    // The host's -Z face is the grid's +z face.
    out.open_x_min = bc->GetBool(OVOLUME_CLOSED_X_MIN, false) ? 0 : 1;
    out.open_x_max = bc->GetBool(OVOLUME_CLOSED_X_MAX, false) ? 0 : 1;
    out.open_y_min = bc->GetBool(OVOLUME_CLOSED_Y_MIN, false) ? 0 : 1;
    out.open_y_max = bc->GetBool(OVOLUME_CLOSED_Y_MAX, false) ? 0 : 1;
    // Minimum and maximum are crossed over, in step with the negated z of grid_direction: ticking
    // closed for Z max sets open_z_min to 0.
    out.open_z_min = bc->GetBool(OVOLUME_CLOSED_Z_MAX, false) ? 0 : 1;
    out.open_z_max = bc->GetBool(OVOLUME_CLOSED_Z_MIN, false) ? 0 : 1;

    out.upres_noise_amplitude = bc->GetFloat(OVOLUME_UPRES_NOISE, 1.0) * 0.01;
    out.upres_octave_ratio = clamp_or_low(bc->GetFloat(OVOLUME_UPRES_OCTAVE_RATIO, 0.5612310171), 0.0, 1.0);

    // The direction is reduced to unit length, so the strength of the wind comes from the speed
    // alone.
    out.wind_direction = grid_direction(bc->GetVector(OVOLUME_WIND_DIRECTION, Vector(1.0, 0.0, 0.0)));
    out.wind_speed = bc->GetFloat(OVOLUME_WIND_SPEED, 0.0) * 0.01;

    out.vorticity_strength = bc->GetFloat(OVOLUME_VORTICITY, 0.0);
    out.vorticity_channel = channel_name_for_id(bc->GetInt32(OVOLUME_VORTICITY_CHANNEL, CHANNEL_CHOICE_NONE));
    copy_curve(bc, OVOLUME_VORTICITY_CURVE, out.vorticity_spline);
    out.curl_noise_channel = channel_name_for_id(bc->GetInt32(OVOLUME_TURBULENCE_CHANNEL, CHANNEL_CHOICE_NONE));
    copy_curve(bc, OVOLUME_TURBULENCE_CURVE, out.curl_noise_spline);

    // Curl noise: the two scales ordered, the smaller at least one voxel,
    // an octave per doubling between them.
    const double period = bc->GetTime(OVOLUME_TURBULENCE_PERIOD, BaseTime(1.0, 1.0)).Get();
    // Negative scales count as 0 before the two are compared.
    double s_max = std::max(bc->GetFloat(OVOLUME_TURBULENCE_MAX_SCALE, 0.0) * 0.01, 0.0);
    double s_min = std::max(bc->GetFloat(OVOLUME_TURBULENCE_MIN_SCALE, 0.0) * 0.01, 0.0);
    if (s_max < s_min) std::swap(s_max, s_min);
    const double h = std::max(voxel, 0.0);
    // Noise finer than a voxel cannot be represented on the grid, so the smaller scale is raised
    // to the voxel size.
    double k = std::max(s_min, h);
    // Reached when both the smaller scale and the voxel size are 0; k is a divisor below.
    if (k == 0.0) k = kDoubleEpsilon;
    // Raising k may have lifted it above the larger scale. Taking the maximum again keeps m / k at
    // 1 or more, and so the octaves at 1 or more.
    const double m = std::max(s_max, k);
    out.noise_amplitude = static_cast<float>(std::max(bc->GetFloat(OVOLUME_TURBULENCE_INTENSITY, 0.0) * 0.01, 0.0));
    // Scales of 4 and 32 become 0.04 and 0.32; with a voxel size of 0.02 the ratio is 8, which
    // gives 3 + 1 = 4 octaves.
    out.noise_octaves = static_cast<float>(std::log2(m / k) + 1.0);
    // In the same example 0.02 / 0.32 = 0.0625. The value cannot exceed 1, because m is never
    // smaller than the voxel size.
    out.noise_frequency = static_cast<float>(h / m);
    // A period of 0 or less gives a time frequency of 0 and avoids the division.
    out.noise_time_frequency = static_cast<float>(period > 0.0 ? 1.0 / period : 0.0);
    out.noise_time_origin = start;
    out.noise_octave_ratio = static_cast<float>(bc->GetFloat(OVOLUME_TURBULENCE_OCTAVE_RATIO, 0.0));

    // Buoyancies are per frame of the scene's rate.
    const double buoyancy_factor = rate * 0.01;

    ChannelParameters& temperature = out.channel_parameters[ChannelNames::temperature];
    temperature.mode = 1;
    // A dissipation of 1 is cut to 0.999999 here, and not-a-number becomes 0.
    temperature.dissipation = clamp_or_low(bc->GetFloat(OVOLUME_TEMPERATURE_DISSIPATION, 0.0), 0.0, kMaxDissipation);
    temperature.diffusion = std::max(bc->GetFloat(OVOLUME_TEMPERATURE_DIFFUSION, 0.0) * 0.01, 0.0);
    // At 25 frames per second the factor is 0.25, so the default of 20 becomes 5. Negative results
    // are cut to 0; to reverse the force, the direction has to be turned.
    temperature.buoyancy = std::max(bc->GetFloat(OVOLUME_TEMPERATURE_BUOYANCY, 4.0) * buoyancy_factor, 0.0);
    temperature.buoyancyDirection = grid_direction(bc->GetVector(OVOLUME_TEMPERATURE_BUOYANCY_DIRECTION));
    temperature.contentThreshold = bc->GetFloat(OVOLUME_TEMPERATURE_THRESHOLD, 0.001);

    ChannelParameters& density = out.channel_parameters[ChannelNames::density];
    density.mode = 1;
    density.dissipation = clamp_or_low(bc->GetFloat(OVOLUME_DENSITY_DISSIPATION, 0.0), 0.0, kMaxDissipation);
    density.diffusion = std::max(bc->GetFloat(OVOLUME_DENSITY_DIFFUSION, 0.0) * 0.01, 0.0);
    // The same scaling as for temperature; the default direction points down where that of
    // temperature points up.
    density.buoyancy = std::max(bc->GetFloat(OVOLUME_DENSITY_BUOYANCY, 1.0) * buoyancy_factor, 0.0);
    density.buoyancyDirection = grid_direction(bc->GetVector(OVOLUME_DENSITY_BUOYANCY_DIRECTION));
    density.contentThreshold = bc->GetFloat(OVOLUME_DENSITY_THRESHOLD, 0.001);

    ChannelParameters& fuel = out.channel_parameters[ChannelNames::fuel];
    fuel.mode = 0;
    fuel.diffusion = std::max(bc->GetFloat(OVOLUME_FUEL_DIFFUSION, 1.0) * 0.01, 0.0);
    // For fuel this field carries the burn rate and is passed on without the clamp used for
    // temperature and density.
    fuel.dissipation = bc->GetFloat(OVOLUME_BURN_RATE, 1.0);
    // Emptied first because the record may come from an earlier call; a conversion to some other
    // channel would otherwise remain in effect.
    fuel.conversions.clear();
    // The one conversion with a fixed factor; the other three read theirs from the container and
    // cut negative ones to 0.
    fuel.conversions[ChannelNames::burn] = ChannelConversion{1.0, false};
    fuel.conversions[ChannelNames::divergence] =
        ChannelConversion{std::max(bc->GetFloat(OVOLUME_FUEL_TO_DIVERGENCE, 1.0), 0.0), true};
    fuel.conversions[ChannelNames::temperature] =
        ChannelConversion{std::max(bc->GetFloat(OVOLUME_FUEL_TO_TEMPERATURE, 1.0), 0.0), false};
    fuel.conversions[ChannelNames::density] =
        ChannelConversion{std::max(bc->GetFloat(OVOLUME_FUEL_TO_DENSITY, 1.0), 0.0), true};
    fuel.shapeChannel = channel_name_for_id(bc->GetInt32(OVOLUME_BURN_CURVE_CHANNEL, CHANNEL_CHOICE_NONE));
    copy_curve(bc, OVOLUME_BURN_CURVE, fuel.shapeSpline);
    fuel.shapeBlurRadius = bc->GetFloat(OVOLUME_BURN_LENGTH, 0.0) * 0.01;
    fuel.contentThreshold = bc->GetFloat(OVOLUME_FUEL_THRESHOLD, 0.001);

    // Neither burn nor fuel is given a buoyancy here, so those fields keep what the record held.
    ChannelParameters& burn = out.channel_parameters[ChannelNames::burn];
    burn.diffusion = std::max(bc->GetFloat(OVOLUME_BURN_DIFFUSION, 0.0) * 0.01, 0.0);
    if (bc->GetInt32(OVOLUME_BURN_DISSIPATION_MODE, 0) == BURN_FADE_LINEAR) {
        burn.mode = 0;
        // Only the lower end is bounded: this is the linear fade, to which the limit below 1 of
        // the other mode does not apply.
        burn.dissipation = std::max(bc->GetFloat(OVOLUME_BURN_FADE, 0.0), 0.0);
    } else {
        burn.mode = 1;
        // Mode and dissipation are set together in both branches, since the same field means a
        // linear fade in mode 0 and a clamped dissipation in mode 1.
        burn.dissipation = clamp_or_low(bc->GetFloat(OVOLUME_BURN_DISSIPATION, 0.0), 0.0, kMaxDissipation);
    }
    burn.contentThreshold = bc->GetFloat(OVOLUME_BURN_THRESHOLD, 0.001);
}

}  // namespace nbx
