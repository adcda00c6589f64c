#pragma once
// The value of the biased-spline parameters of containers and emitter tags
// (custom data type 1025069): a transfer curve with the name of the channel
// whose histogram the curve editor shows, the object that owns the
// parameter, a title and the editor's last view; its host data type:
// allocation, copy, comparison, the stored form, animation interpolation
// and XPresso arithmetic.
//
// The custom GUI and the curve editor build on them.
#include <string>

#include "Core/math/rational_spline.h"
#include "c4d.h"

namespace nbx {

constexpr Int32 CUSTOMDATATYPE_BIASED_SPLINE = 1025069;
constexpr Int32 CUSTOMGUI_BIASED_SPLINE = 1025068;

class BiasedSplineData : public CustomDataType {
public:
    BiasedSplineData() = default;
    // The value a container or tag builds: the curve and channel copied, the
    // object linked, (origin, scale) as the editor's view, the two flags as
    // view_valid and fire_colors.
    BiasedSplineData(const String& title, const RationalSpline& curve, const std::string& channel,
                     BaseList2D* object, double origin_x, double origin_y, double scale_x, double scale_y,
                     bool view_valid, bool fire_colors);
    BiasedSplineData(const BiasedSplineData& o) { copy_from(o, nullptr); }
    BiasedSplineData& operator=(const BiasedSplineData& o);
    // Every field; the link through `trn` when given, so a document copy
    // links the copied owner.
    void copy_from(const BiasedSplineData& o, AliasTrans* trn);

    RationalSpline curve;
    std::string channel;   // whose histogram the editor shows; empty: none
    BaseLink link;         // the container or emitter tag that owns the parameter
    std::string label;
    double view_origin_x = 0.0;
    double view_origin_y = 0.0;
    double view_scale_x = 1.0;
    double view_scale_y = 1.0;
    bool view_valid = false;
    bool fire_colors = false;
};

class BiasedSplineDataTypeClass : public CustomDataTypeClass {
public:
    // The stored form's tags: "RS02" (with the view block) and the older "RS01".
    static constexpr Int32 kTag = 0x52533032;
    static constexpr Int32 kTagWithoutView = 0x52533031;

    Int32 GetId() override { return CUSTOMDATATYPE_BIASED_SPLINE; }
    CustomDataType* AllocData() override { return new BiasedSplineData(); }
    void FreeData(CustomDataType* data) override { delete static_cast<BiasedSplineData*>(data); }
    Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* aliastrans) override;
    // The curves first (ordered by RationalSpline::operator<), then the
    // channel names by bytes.
    Int32 Compare(const CustomDataType* d1, const CustomDataType* d2) override;
    Bool WriteData(const CustomDataType* data, HyperFile* hf) override;
    Bool ReadData(CustomDataType* data, HyperFile* hf, Int32 level) override;
    const Char* GetResourceSym() override { return "NBX_BIASED_SPLINE"; }
    void GetDefaultProperties(BaseContainer& data) override;
    Int32 GetCalculationFlags() override;
    // For code 1024 (compare) the host's destination is an Int32.
    Bool Calculate(Int32 calculation, const CustomDataType* d1, const CustomDataType* d2, CustomDataType* res,
                   Float parm) override;
    Bool InterpolateKeys(GeData& res, const GeData& t_data1, const GeData& t_data2, Float mix, Int32 flags) override;
};

// The process-wide data type class (registered once with the host).
BiasedSplineDataTypeClass& biased_spline_data_type();

// The curve of a biased-spline parameter, or null when the container holds
// no such value under the id.
const BiasedSplineData* get_biased_spline(const BaseContainer& data, Int32 id);
void set_biased_spline(BaseContainer& data, Int32 id, const BiasedSplineData& value);

}  // namespace nbx
