#pragma once
// The two node operators of the plug-in's node group: the fluid data node
// (velocity and channel values of a cached frame at a world position) and
// the fluid particle node (the host's particles moved with a cached fluid).
#include <vector>

#include "C4D/particles/fluid_node_pass.h"
#include "Core/math/noise/wavelet_noise.h"
#include "c4d.h"

namespace nbx {

constexpr Int32 ID_GET_FLUID_DATA = 1024545;
constexpr Int32 ID_PFLUID = 1024547;

// Ports of the data node.
constexpr Int32 GVGFD_VOLUME_OBJECT = 1002;
constexpr Int32 GVGFD_POSITION = 1003;
constexpr Int32 GVGFD_VELOCITY = 1004;
constexpr Int32 GVGFD_TEMPERATURE = 1005;
constexpr Int32 GVGFD_DENSITY = 1006;
constexpr Int32 GVGFD_FUEL = 1007;
constexpr Int32 GVGFD_BURN = 1008;

// Ports of the particle node.
constexpr Int32 PFLUID_VOLUME_OBJECT = 1003;
constexpr Int32 PFLUID_PARTICLE = 1004;
constexpr Int32 PFLUID_VELOCITY_SCALE = 1005;
constexpr Int32 PFLUID_SPIN = 1006;
constexpr Int32 PFLUID_SPIN_SCALE = 1007;
constexpr Int32 PFLUID_NOISE = 1008;

class GetFluidData : public GvOperatorData {
public:
    static NodeData* Alloc() { return new GetFluidData(); }
    const String GetText(GvNode* bn) override;
    const String GetTitle(GvNode* bn) override;
    Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
    void FreeCalculation(GvNode* bn, GvCalc* calc) override;

private:
    Bool calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc);
    FluidNodePass pass_;
};

class PFluid : public GvOperatorData {
public:
    static NodeData* Alloc() { return new PFluid(); }
    Bool Init(GeListNode* node) override;
    const String GetText(GvNode* bn) override;
    const String GetTitle(GvNode* bn) override;
    Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
    void FreeCalculation(GvNode* bn, GvCalc* calc) override;

private:
    Bool calculate(GvNode* bn, GvRun* run, GvCalc* calc);
    // The container's turbulence at the pass's time, set up for the first
    // particle of a pass that asks for it (the tile takes a while to make).
    void prepareNoise(GvCalc* calc);
    FluidNodePass pass_;
    TP_MasterSystem* particles_ = nullptr;
    WaveletNoise noise_;
    bool noiseReady_ = false;
    // The fluid velocity this node added to each particle at its last
    // calculation, so it can take exactly that back.
    std::vector<Vector> added_;
    bool warned_ = false;
};

// Rows 21 and 22 of the start-up.
bool register_get_fluid_data();
bool register_pfluid();

}  // namespace nbx
