#pragma once
// The value of a transfer-curve parameter (a biased spline) and its host
// data type: allocation, copy, comparison, the stored form, animation
// interpolation and XPresso arithmetic.

#include <string>

#include "Core/math/rational_spline.h"
#include "c4d.h"

namespace nbx {

constexpr Int32 kBiasedSplineDataTypeId = 1025069;
constexpr Int32 kBiasedSplineGuiId = 1025068;

class BiasedSplineData : public CustomDataType {
public:
    BiasedSplineData() = default;
    BiasedSplineData(const BiasedSplineData&) = delete;
    BiasedSplineData& operator=(const BiasedSplineData&) = delete;
    // Every field; the link through `trn` when given.
    void copy_from(const BiasedSplineData& o, AliasTrans* trn);

    RationalSpline curve;
    std::string channel;   // whose histogram the editor shows; empty: none
    BaseLink link;         // the container or emitter tag that owns the parameter
    std::string label;
    double view_origin_x = 0.0, view_origin_y = 0.0;
    double view_scale_x = 1.0, view_scale_y = 1.0;
    bool view_valid = false;
    bool fire_colors = false;
};

class BiasedSplineDataTypeClass : public CustomDataTypeClass {
public:
    // The stored form's tags: "RS02" (with the view block) and the older "RS01".
    static constexpr Int32 kTag = 0x52533032;
    static constexpr Int32 kTagWithoutView = 0x52533031;

    Int32 GetId() override { return kBiasedSplineDataTypeId; }
    CustomDataType* AllocData() override;
    void FreeData(CustomDataType* data) override;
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

// The data type class the plug-in registers (one for the process).
BiasedSplineDataTypeClass* biased_spline_data_type();

}  // namespace nbx
