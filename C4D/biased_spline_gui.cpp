/*
 * Ties the curve data type to its GUI id and registers both with the host. The static objects
 * exist because the host is given their addresses.
 */
#include "C4D/biased_spline_gui.h"

#include "C4D/biased_spline_data.h"

namespace nbx {

Int32 BiasedSplineGuiData::GetId() { return CUSTOMGUI_BIASED_SPLINE; }

iCustomGui* BiasedSplineGuiData::Alloc(const BaseContainer&) { return nullptr; }

void BiasedSplineGuiData::Free(iCustomGui*) {}

Int32 BiasedSplineGuiData::GetResourceDataType(const Int32*& table) {
    // Static because the caller receives a pointer to it; the returned 1 must match its number of
    // entries.
    static const Int32 types[] = {CUSTOMDATATYPE_BIASED_SPLINE};
    table = types;
    return 1;
}

bool register_biased_spline_gui() {
    static CustomGuiLib library;
    InitCustomGuiLib(&library);
    if (!InstallLibrary(CUSTOMGUI_BIASED_SPLINE, &library, 1000, sizeof library)) return false;
    if (!RegisterCustomDataTypePlugin(String("NBX_BIASED_SPLINE"), CUSTOMDATATYPE_INFO_STANDARD,
                                      &biased_spline_data_type(), 0))
        return false;
    return RegisterCustomGuiPlugin(String("NBX_BIASED_SPLINE_GUI"), 2, new BiasedSplineGuiData());
}

}  // namespace nbx
