#pragma once
// The gradient display: a parameter without content (data type 1025112)
// whose GUI (1025113) draws the blackbody fire colours of the active fluid
// container as a thin strip, redrawn whenever the document changes.

#include "c4d.h"

namespace nbx {

constexpr Int32 CUSTOMDATATYPE_GRADIENT_DISPLAY = 1025112;
constexpr Int32 CUSTOMGUI_GRADIENT_DISPLAY = 1025113;

struct GradientDisplayData : CustomDataType {};

class GradientDisplayDataTypeClass : public CustomDataTypeClass {
public:
    Int32 GetId() override { return CUSTOMDATATYPE_GRADIENT_DISPLAY; }
    CustomDataType* AllocData() override { return new GradientDisplayData(); }
    void FreeData(CustomDataType* data) override { delete static_cast<GradientDisplayData*>(data); }
    // The value holds nothing: copies copy nothing and all values are equal.
    Bool CopyData(const CustomDataType*, CustomDataType*, AliasTrans*) override { return true; }
    Int32 Compare(const CustomDataType*, const CustomDataType*) override { return 0; }
    Bool WriteData(const CustomDataType*, HyperFile*) override { return true; }
    Bool ReadData(CustomDataType*, HyperFile*, Int32) override { return true; }
    const Char* GetResourceSym() override { return "NBX_GRADIENT_DISPLAY"; }
    void GetDefaultProperties(BaseContainer& data) override;
};

// The strip: the ramp from column 1 to W-2 inside a one-pixel frame.
class GradientDisplayControl : public GeUserArea {
public:
    Bool GetMinSize(Int32& w, Int32& h) override;
    void DrawMsg(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const BaseContainer& msg) override;
};

class GradientDisplayGui : public iCustomGui {
public:
    explicit GradientDisplayGui(const BaseContainer& settings) : iCustomGui(settings) {}
    Bool CreateLayout() override;
    // Redraws on the document-changed core message.
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override;
    GradientDisplayControl area;
};

class GradientDisplayGuiData : public CustomGuiData {
public:
    Int32 GetId() override { return CUSTOMGUI_GRADIENT_DISPLAY; }
    iCustomGui* Alloc(const BaseContainer& settings) override;
    void Free(iCustomGui* gui) override;
    const Char* GetResourceSym() override { return "NBX_GRADIENT_DISPLAY_GUI"; }
    // The container's description names the strip by its own data type.
    Int32 GetResourceDataType(const Int32*& table) override;
};

// An sRGB-encoded channel of a linear value; a disabled control shows it
// halfway to white; clamped to [0, 1].
float gradient_display_channel(float linear, bool enabled);

// Installs the library (under the data type's id), registers the data type
// (disk level 0) and then the GUI; stops at the first failure.
bool register_gradient_display_gui();

}  // namespace nbx
