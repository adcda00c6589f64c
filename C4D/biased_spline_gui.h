#pragma once
// The registration of the biased spline data type with its GUI's
// interface class.

#include "c4d.h"

namespace nbx {

class BiasedSplineGuiData : public CustomGuiData {
public:
    Int32 GetId() override;
    // The GUI itself (curve control and editor) comes with the host's custom
    // GUIs; until then none is made.
    iCustomGui* Alloc(const BaseContainer& settings) override;
    void Free(iCustomGui* gui) override;
    const Char* GetResourceSym() override { return "NBX_BIASED_SPLINE"; }
    Int32 GetResourceDataType(const Int32*& table) override;
};

// Installs the GUI's library (1025068), registers the data type 1025069
// (disk level 0) and then the GUI's interface class; false at the first
// failure.
bool register_biased_spline_gui();

}  // namespace nbx
