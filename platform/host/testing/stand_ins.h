#pragma once
// Stand-ins for the plug-in's own node and data types, so scenes made for
// the plug-in load without it: plain nodes for the fluid container object,
// the emitter tag and the render effect, and a cache-list value of three
// strings stored the way the plug-in stores it (base, folder, alternate
// base; the third only at disk level 1 and above).
//
// They are placeholders: the plug-in's own registration of an id (its
// start-up in the same process, or a test that registers its classes)
// takes the place of the stand-in, before or after it.

#include "c4d.h"

namespace nbx::host::testing {

constexpr Int32 kContainerObjectId = 1023131;
constexpr Int32 kEmitterTagId = 1023165;
constexpr Int32 kRenderEffectId = 1023164;
constexpr Int32 kCacheListTypeId = 1024587;

// Registers the stand-ins whose ids nothing else holds.
void register_stand_ins();

struct CacheListStandIn : CustomDataType {
    String base, folder, alternate;
};

}  // namespace nbx::host::testing
