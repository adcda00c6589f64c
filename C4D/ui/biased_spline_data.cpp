/*
 * Implements the host's operations on a biased-spline parameter: copying, ordering, storing, key
 * interpolation and node arithmetic. copy_from() is the common path. Assignment and copying use it
 * directly, while the operations with a result curve first copy the first operand and then change
 * only the curve, so the result keeps that operand's channel, link, label and view. WriteData()
 * and ReadData() mirror each other field by field and have to be changed together, with the tag
 * telling the stored forms apart.
 */
#include "C4D/ui/biased_spline_data.h"

#include <cmath>
#include <string>

#include "Core/util/system/log.h"

namespace nbx {

namespace {

// Calculation codes of the host's XPresso arithmetic.
enum Calculation : Int32 {
    kClear = 1,
    kCopy = 2,
    // Equals the clear and copy bits together, so the flags from GetCalculationFlags() already
    // contain it; Calculate() handles it as a plain copy.
    kCopyToo = 3,
    kAdd = 4,
    kSubtract = 8,
    kCompare = 1024,
    kMix = 32768,
    kScale = 524288,
    kDivide = 1048576,
};

// Stands in for a zero divisor: its reciprocal, about 4.5e15, still fits a float, whereas 1 / 0
// would fill the curve with infinities.
constexpr Float kSmallestDivisor = 2.220446049250313e-16;

// The cast is unchecked, so the host must pass data of this type. Null stays null, which
// Calculate() relies on when it tests its operands.
const BiasedSplineData* value(const CustomDataType* d) { return static_cast<const BiasedSplineData*>(d); }
BiasedSplineData* value(CustomDataType* d) { return static_cast<BiasedSplineData*>(d); }

// Works on a copy because *= changes the curve in place and the operands belong to the host.
RationalSpline scaled(const RationalSpline& s, float f) {
    RationalSpline r = s;
    r *= f;
    return r;
}

}  // namespace

BiasedSplineData::BiasedSplineData(const String& title, const RationalSpline& c, const std::string& ch,
                                   BaseList2D* object, double origin_x, double origin_y, double scale_x,
                                   double scale_y, bool valid, bool fire)
    : curve(c),
      channel(ch),
      label(title.Utf8()),
      view_origin_x(origin_x),
      view_origin_y(origin_y),
      view_scale_x(scale_x),
      view_scale_y(scale_y),
      view_valid(valid),
      fire_colors(fire) {
    link.SetLink(object);
}

BiasedSplineData& BiasedSplineData::operator=(const BiasedSplineData& o) {
    if (this != &o) copy_from(o, nullptr);
    return *this;
}

void BiasedSplineData::copy_from(const BiasedSplineData& o, AliasTrans* trn) {
    curve = o.curve;
    channel = o.channel;
    // Without a translation table the copy links to the same object as the source.
    link.CopyFrom(&o.link, 0, trn);
    label = o.label;
    view_origin_x = o.view_origin_x;
    view_origin_y = o.view_origin_y;
    view_scale_x = o.view_scale_x;
    view_scale_y = o.view_scale_y;
    view_valid = o.view_valid;
    fire_colors = o.fire_colors;
}

Bool BiasedSplineDataTypeClass::CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* aliastrans) {
    if (!src || !dst) return false;
    value(dst)->copy_from(*value(src), aliastrans);
    return true;
}

Int32 BiasedSplineDataTypeClass::Compare(const CustomDataType* d1, const CustomDataType* d2) {
    const BiasedSplineData* a = value(d1);
    const BiasedSplineData* b = value(d2);
    // Only == and < are used: curves that are unequal and not less count as greater. Label, link,
    // view and colour flag take no part, so values differing only in those compare equal.
    if (!(a->curve == b->curve)) return a->curve < b->curve ? -1 : 1;
    const int c = a->channel.compare(b->channel);
    // string::compare() may return any negative or positive number; the result is reduced to -1, 0
    // or 1.
    return c == 0 ? 0 : c < 0 ? -1 : 1;
}

Bool BiasedSplineDataTypeClass::WriteData(const CustomDataType* data, HyperFile* hf) {
    const BiasedSplineData* v = value(data);
    const auto& knots = v->curve.knots();
    // The layout is tag, knot count, eight values for each knot, then the view block. Once a write
    // fails, `ok` stops all later ones. Channel, label, link and fire_colors are not stored.
    bool ok = hf->WriteInt32(kTag) && hf->WriteInt32(static_cast<Int32>(knots.size()));
    for (const auto& k : knots)
        ok = ok && hf->WriteFloat32(k.x) && hf->WriteFloat32(k.y) && hf->WriteFloat32(k.slope_in) &&
             hf->WriteFloat32(k.slope_out) && hf->WriteFloat32(k.bias_in) && hf->WriteFloat32(k.bias_out) &&
             hf->WriteInt32(k.mode_in) && hf->WriteInt32(k.mode_out);
    return ok && hf->WriteBool(v->view_valid) && hf->WriteFloat64(v->view_origin_x) &&
           hf->WriteFloat64(v->view_origin_y) && hf->WriteFloat64(v->view_scale_x) &&
           hf->WriteFloat64(v->view_scale_y);
}

Bool BiasedSplineDataTypeClass::ReadData(CustomDataType* data, HyperFile* hf, Int32) {
    BiasedSplineData* v = value(data);
    Int32 tag = 0, n = 0;
    // The count has no upper limit here; one larger than the data ends at the first failed read
    // inside the loop.
    if (!hf->ReadInt32(&tag) || !hf->ReadInt32(&n) || (tag != kTag && tag != kTagWithoutView) || n < 0) return false;
    // Knots are collected in a local curve, so every return of false leaves the caller's value
    // untouched.
    RationalSpline curve;
    for (Int32 i = 0; i < n; ++i) {
        Float32 x, y, slope_in, slope_out, bias_in, bias_out;
        Int32 mode_in, mode_out;
        if (!hf->ReadFloat32(&x) || !hf->ReadFloat32(&y) || !hf->ReadFloat32(&slope_in) ||
            !hf->ReadFloat32(&slope_out) || !hf->ReadFloat32(&bias_in) || !hf->ReadFloat32(&bias_out) ||
            !hf->ReadInt32(&mode_in) || !hf->ReadInt32(&mode_out))
            return false;
        // A curve through an infinite or NaN knot can be neither evaluated
        // nor tabulated.
        for (const Float32 f : {x, y, slope_in, slope_out, bias_in, bias_out}) {
            // The slopes are read and checked although add_knot() does not take them; reading them
            // also keeps the file position right for the fields that follow.
            if (!std::isfinite(f)) {
                log_message("Biased spline: knot " + std::to_string(i) + " holds a value that is not a finite number", 3);
                return false;
            }
        }
        // The slopes are derived again by the curve's update.
        const int32_t k = curve.add_knot(x, y, mode_in, mode_out);
        // Biases are set through the index add_knot() returned, not through the loop counter.
        curve.set_knot_bias_in(k, bias_in);
        curve.set_knot_bias_out(k, bias_out);
    }
    v->curve = curve;
    // A value read into an existing one keeps none of its old view.
    v->view_valid = false;
    v->view_origin_x = v->view_origin_y = 0.0;
    v->view_scale_x = v->view_scale_y = 1.0;
    if (tag == kTag) {
        Bool valid = false;
        // These have no value until read, so they are stored only after all five reads succeed;
        // otherwise the defaults set above remain.
        Float64 ox, oy, sx, sy;
        // A view block cut short leaves the curve valid and the view unread.
        if (hf->ReadBool(&valid) && hf->ReadFloat64(&ox) && hf->ReadFloat64(&oy) && hf->ReadFloat64(&sx) &&
            hf->ReadFloat64(&sy)) {
            v->view_origin_x = ox;
            v->view_origin_y = oy;
            v->view_scale_x = sx;
            v->view_scale_y = sy;
            v->view_valid = valid;
        }
    }
    return true;
}

void BiasedSplineDataTypeClass::GetDefaultProperties(BaseContainer& data) {
    data.SetInt32(DESC_CUSTOMGUI, CUSTOMGUI_BIASED_SPLINE);
    data.SetInt32(DESC_ANIMATE, 1);
}

Int32 BiasedSplineDataTypeClass::GetCalculationFlags() {
    return kClear | kCopy | kAdd | kSubtract | kCompare | kMix | kScale | kDivide;
}

Bool BiasedSplineDataTypeClass::Calculate(Int32 calculation, const CustomDataType* d1, const CustomDataType* d2,
                                          CustomDataType* res, Float parm) {
    if (!res) return true;
    // Handled before `res` is cast below, since here it does not point to a spline value. A
    // missing operand yields 0, the same as equal.
    if (calculation == kCompare) {
        *reinterpret_cast<Int32*>(res) = d1 && d2 ? Compare(d1, d2) : 0;
        return true;
    }
    BiasedSplineData* out = value(res);
    const BiasedSplineData* a = value(d1);
    const BiasedSplineData* b = value(d2);
    // When a needed operand is missing, the result keeps what it held and the call still reports
    // success.
    switch (calculation) {
        // Clears the curve alone; channel, link and view of the result stay.
        case kClear: out->curve = RationalSpline(); break;
        case kCopy:
        case kCopyToo:
            if (a) out->copy_from(*a, nullptr);
            break;
        case kAdd:
        case kSubtract:
            if (!a || !b) break;
            out->copy_from(*a, nullptr);
            if (calculation == kAdd) out->curve += b->curve;
            else out->curve -= b->curve;
            break;
        case kMix:
            if (!a || !b) break;
            out->copy_from(*a, nullptr);
            // `parm` is the weight of the first operand: 0.25 gives a quarter of a and three
            // quarters of b. InterpolateKeys() weights the other way round.
            out->curve *= static_cast<float>(parm);
            out->curve += scaled(b->curve, static_cast<float>(1.0 - parm));
            break;
        case kScale:
        case kDivide: {
            if (!a) break;
            // Division is done as scaling by the reciprocal, so dividing by 4 multiplies the curve
            // by 0.25.
            const Float f = calculation == kScale ? parm : 1.0 / (parm == 0.0 ? kSmallestDivisor : parm);
            out->copy_from(*a, nullptr);
            out->curve *= static_cast<float>(f);
            break;
        }
        default: break;
    }
    return true;
}

Bool BiasedSplineDataTypeClass::InterpolateKeys(GeData& res, const GeData& t_data1, const GeData& t_data2, Float mix,
                                                Int32) {
    const auto* a = static_cast<const BiasedSplineData*>(t_data1.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
    const auto* b = static_cast<const BiasedSplineData*>(t_data2.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
    // If either key holds no spline value, `res` is not written.
    if (!a || !b) return false;
    BiasedSplineData mixed;
    mixed.copy_from(*a, nullptr);
    // Here `mix` is the weight of the second key: 0 gives the first curve, 0.25 three quarters of
    // the first plus a quarter of the second, and 1 the second.
    mixed.curve *= static_cast<float>(1.0 - mix);
    mixed.curve += scaled(b->curve, static_cast<float>(mix));
    res = GeData(CUSTOMDATATYPE_BIASED_SPLINE, mixed);
    return true;
}

BiasedSplineDataTypeClass& biased_spline_data_type() {
    // A function-local static is constructed once, on the first call, even when several threads
    // arrive together.
    static BiasedSplineDataTypeClass type;
    return type;
}

const BiasedSplineData* get_biased_spline(const BaseContainer& data, Int32 id) {
    return static_cast<const BiasedSplineData*>(data.GetCustomDataType(id, CUSTOMDATATYPE_BIASED_SPLINE));
}

void set_biased_spline(BaseContainer& data, Int32 id, const BiasedSplineData& value) {
    data.SetData(id, GeData(CUSTOMDATATYPE_BIASED_SPLINE, value));
}

}  // namespace nbx
