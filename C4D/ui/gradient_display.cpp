/*
 * Shows the blackbody ramp of the selected fluid container as a strip of colour columns and
 * registers the data type and GUI behind it. The host gets a GradientDisplayGui from the GUI data
 * class; its layout attaches one user area, which does the drawing. A document change only asks
 * that area to redraw, and the draw then computes the ramp afresh from the active object's
 * parameters, so no colours are kept between draws.
 */
#include "C4D/ui/gradient_display.h"

#include <algorithm>
#include <cmath>

#include "C4D/render/c4d_color_function.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "Core/util/system/entry_guard.h"

namespace nbx {

namespace {

constexpr Int32 kArea = 1000;
constexpr Int32 kFluidContainerType = 1023131;

}  // namespace

void GradientDisplayDataTypeClass::GetDefaultProperties(BaseContainer& data) {
    data.SetInt32(DESC_CUSTOMGUI, CUSTOMGUI_GRADIENT_DISPLAY);
    data.SetBool(DESC_ANIMATE, false);
}

float gradient_display_channel(float c, bool enabled) {
    c = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    if (!enabled) c = (c - 1.0f) * 0.5f + 1.0f;
    return std::clamp(c, 0.0f, 1.0f);
}

Bool GradientDisplayControl::GetMinSize(Int32& w, Int32& h) {
    w = 100;
    h = 15;
    return true;
}

void GradientDisplayControl::DrawMsg(Int32, Int32, Int32, Int32, const BaseContainer&) {
    guard_entry("GradientDisplayControl::DrawMsg()", 0, [this] {
        const Int32 w = GetWidth(), h = GetHeight();
        OffScreenOn();
        draw_control_frame(*this, w, h);
        BaseDocument* doc = GetActiveDocument();
        BaseObject* op = doc ? doc->GetActiveObject() : nullptr;
        // Without an active fluid container the strip stays an empty frame.
        if (!op || op->GetType() != kFluidContainerType) return 0;
        DiscreteFunction1D<Vec3f> ramp;
        blackbody_from_params(ramp, *op->GetDataInstance());
        const bool enabled = IsEnabled();
        // At w = 100, x runs from 1 to 98 and t from 0 to 97/98, just short of 1. At w of 2 or
        // less the loop does not run, so the division by w - 2 never meets zero.
        for (Int32 x = 1; x <= w - 2; ++x) {
            const float t = static_cast<float>(x - 1) / static_cast<float>(w - 2);
            const Vec3f c = ramp.evaluate(t);
            DrawSetPen(Vector(gradient_display_channel(c[0], enabled), gradient_display_channel(c[1], enabled),
                              gradient_display_channel(c[2], enabled)));
            DrawLine(x, h - 2, x, 1);
        }
        return 0;
    });
}

Bool GradientDisplayGui::CreateLayout() {
    return guard_entry("GradientDisplayGui::CreateLayout()", Bool(false), [this] {
        return AddUserArea(kArea, BFH_SCALEFIT | BFV_SCALEFIT, 0, 0) && AttachUserArea(area, kArea, 4);
    });
}

Int32 GradientDisplayGui::Message(const BaseContainer& msg, BaseContainer& result) {
    guard_entry("GradientDisplayGui::Message()", 0, [&] {
        if (msg.GetId() == BFM_CORE_MESSAGE && msg.GetInt32(BFM_CORE_ID) == EVMSG_CHANGE) area.Redraw();
        return 0;
    });
    return iCustomGui::Message(msg, result);
}

iCustomGui* GradientDisplayGuiData::Alloc(const BaseContainer& settings) {
    return guard_entry("GradientDisplayGuiData::Alloc()", static_cast<iCustomGui*>(nullptr),
                       [&]() -> iCustomGui* { return new GradientDisplayGui(settings); });
}

void GradientDisplayGuiData::Free(iCustomGui* gui) { delete gui; }

Int32 GradientDisplayGuiData::GetResourceDataType(const Int32*& table) {
    // Static, because the caller receives a pointer to it that must outlive the call.
    static const Int32 types[] = {CUSTOMDATATYPE_GRADIENT_DISPLAY};
    table = types;
    return 1;
}

GradientDisplayDataTypeClass& gradient_display_data_type() {
    static GradientDisplayDataTypeClass cls;
    return cls;
}

bool register_gradient_display_gui() {
    static CustomGuiLib library;
    InitCustomGuiLib(&library);
    if (!InstallLibrary(CUSTOMDATATYPE_GRADIENT_DISPLAY, &library, 1000, sizeof library)) return false;
    if (!RegisterCustomDataTypePlugin(String("NBX_GRADIENT_DISPLAY"), CUSTOMDATATYPE_INFO_STANDARD,
                                      &gradient_display_data_type(), 0))
        return false;
    return RegisterCustomGuiPlugin(String("NBX_GRADIENT_DISPLAY_GUI"), 0, new GradientDisplayGuiData());
}

}  // namespace nbx
