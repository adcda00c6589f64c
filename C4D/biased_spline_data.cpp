/*
 * Copies, compares, saves and loads the curve value for the host, and gives typed access to it in
 * a container. The host hands values over as base-class pointers, which the data type's methods
 * cast down before touching the fields. WriteData and ReadData are a pair: the reader takes items
 * in exactly the order the writer puts them, so neither layout can change alone. Only the curve
 * and the view block are stored; a load leaves channel, label, link and fire_colors as they were.
 */
#include "C4D/biased_spline_data.h"

namespace nbx {
namespace {

constexpr Int32 kTagCurrent = 0x52533032;  // "RS02"
constexpr Int32 kTagNoView = 0x52533031;   // "RS01": no view block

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
    if (this == &o) return *this;
    curve = o.curve;
    channel = o.channel;
    // No translation table is at hand here, so this is a plain link copy; CopyData repeats it with
    // the host's table.
    link.CopyFrom(&o.link, 0, nullptr);
    label = o.label;
    view_origin_x = o.view_origin_x;
    view_origin_y = o.view_origin_y;
    view_scale_x = o.view_scale_x;
    view_scale_y = o.view_scale_y;
    view_valid = o.view_valid;
    fire_colors = o.fire_colors;
    return *this;
}

Bool BiasedSplineDataTypeClass::CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* trn) {
    auto* s = static_cast<const BiasedSplineData*>(src);
    auto* d = static_cast<BiasedSplineData*>(dst);
    *d = *s;
    // Through the translation, so a document copy links the copied owner.
    d->link.CopyFrom(&s->link, 0, trn);
    return true;
}

// Only curve and channel count. Two values that differ just in label, link, view or fire_colors
// compare as equal, so a change to those alone does not show up as a difference here.
Int32 BiasedSplineDataTypeClass::Compare(const CustomDataType* d1, const CustomDataType* d2) {
    auto* a = static_cast<const BiasedSplineData*>(d1);
    auto* b = static_cast<const BiasedSplineData*>(d2);
    if (!(a->curve == b->curve)) return a->curve < b->curve ? -1 : 1;
    if (a->channel == b->channel) return 0;
    return a->channel < b->channel ? -1 : 1;
}

Bool BiasedSplineDataTypeClass::WriteData(const CustomDataType* data, HyperFile* hf) {
    auto* v = static_cast<const BiasedSplineData*>(data);
    const auto& knots = v->curve.knots();
    // The tag goes first because the reader picks the layout by it; the count then tells it where
    // the knots end.
    bool ok = hf->WriteInt32(kTagCurrent) && hf->WriteInt32(static_cast<Int32>(knots.size()));
    for (const RationalSpline::Knot& k : knots) {
        // Once a write fails, ok stays false and short-circuits the remaining writes, though the
        // loop still runs through.
        ok = ok && hf->WriteFloat32(k.x) && hf->WriteFloat32(k.y) && hf->WriteFloat32(k.slope_in) &&
             hf->WriteFloat32(k.slope_out) && hf->WriteFloat32(k.bias_in) && hf->WriteFloat32(k.bias_out) &&
             hf->WriteInt32(k.mode_in) && hf->WriteInt32(k.mode_out);
    }
    // The view block comes after the knots, so both stored forms share the same beginning and
    // differ only in this tail.
    return ok && hf->WriteBool(v->view_valid) && hf->WriteFloat64(v->view_origin_x) &&
           hf->WriteFloat64(v->view_origin_y) && hf->WriteFloat64(v->view_scale_x) &&
           hf->WriteFloat64(v->view_scale_y);
}

Bool BiasedSplineDataTypeClass::ReadData(CustomDataType* data, HyperFile* hf, Int32) {
    auto* v = static_cast<BiasedSplineData*>(data);
    Int32 tag = 0, n = 0;
    if (!hf->ReadInt32(&tag) || (tag != kTagCurrent && tag != kTagNoView) || !hf->ReadInt32(&n) || n < 0)
        return false;
    // Knots are collected in a local curve, so a read that fails halfway returns false with the
    // caller's value untouched. A count of 0 gives an empty curve.
    RationalSpline curve;
    for (Int32 i = 0; i < n; ++i) {
        Float32 x, y, slope_in, slope_out, bias_in, bias_out;
        Int32 mode_in, mode_out;
        // The slopes must be read even though they are not used further, or the biases and modes
        // after them would be taken from the wrong positions.
        if (!hf->ReadFloat32(&x) || !hf->ReadFloat32(&y) || !hf->ReadFloat32(&slope_in) ||
            !hf->ReadFloat32(&slope_out) || !hf->ReadFloat32(&bias_in) || !hf->ReadFloat32(&bias_out) ||
            !hf->ReadInt32(&mode_in) || !hf->ReadInt32(&mode_out))
            return false;
        // The slopes follow from the curve's update.
        const int32_t k = curve.add_knot(x, y, mode_in, mode_out);
        // The biases are set through the index add_knot returned rather than through i.
        curve.set_knot_bias_in(k, bias_in);
        curve.set_knot_bias_out(k, bias_out);
    }
    v->curve = curve;
    // Defaults go in first, so data without a view block does not keep the view of whatever value
    // was held before.
    v->view_valid = false;
    v->view_origin_x = v->view_origin_y = 0.0;
    v->view_scale_x = v->view_scale_y = 1.0;
    if (tag == kTagCurrent) {
        Bool valid = false;
        Float64 ox = 0.0, oy = 0.0, sx = 1.0, sy = 1.0;
        // The block is taken whole or not at all: if one of the five reads fails, the defaults
        // above stand and the curve still counts as loaded.
        if (hf->ReadBool(&valid) && hf->ReadFloat64(&ox) && hf->ReadFloat64(&oy) && hf->ReadFloat64(&sx) &&
            hf->ReadFloat64(&sy)) {
            v->view_valid = valid;
            v->view_origin_x = ox;
            v->view_origin_y = oy;
            v->view_scale_x = sx;
            v->view_scale_y = sy;
        }
    }
    return true;
}

void BiasedSplineDataTypeClass::GetDefaultProperties(BaseContainer& data) {
    data.SetInt32(DESC_CUSTOMGUI, CUSTOMGUI_BIASED_SPLINE);
    data.SetInt32(DESC_ANIMATE, 1);
}

BiasedSplineDataTypeClass& biased_spline_data_type() {
    // Built on the first call and kept until the process ends, so the address given to the host at
    // registration stays valid.
    static BiasedSplineDataTypeClass cls;
    return cls;
}

const BiasedSplineData* get_biased_spline(const BaseContainer& data, Int32 id) {
    // The downcast relies on the type id in the request matching BiasedSplineData.
    return static_cast<const BiasedSplineData*>(data.GetCustomDataType(id, CUSTOMDATATYPE_BIASED_SPLINE));
}

void set_biased_spline(BaseContainer& data, Int32 id, const BiasedSplineData& value) {
    data.SetData(id, GeData(CUSTOMDATATYPE_BIASED_SPLINE, value));
}

}  // namespace nbx
