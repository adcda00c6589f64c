#pragma once
// The plug-in's node group and its two fluid nodes, registered once for a
// test program as the plug-in registers them when it starts.
#include "C4D/particles/fluid_nodes.h"

namespace nbx::test {

inline bool register_fluid_nodes_once() {
    static const bool registered = [] {
        static GvOperatorGroupInfo group{1024548, [](Int32) -> const String* {
                                             static const String name("Nimbrel");
                                             return &name;
                                         },
                                         [](Int32) -> BaseBitmap* { return nullptr; }};
        return GvRegisterOpGroupType(&group, sizeof group) && register_get_fluid_data() && register_pfluid();
    }();
    return registered;
}

}  // namespace nbx::test
