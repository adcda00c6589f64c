// The plug-in's entry: the host calls c4d_main to initialise, start, send
// messages to and end the plug-in.

#include "c4d.h"

namespace {

// The host's interface table, kept from the first initialisation.
NbxHostInterface g_host{};
// Nested initialisations; the end call of the last one ends the plug-in.
Int32 g_init_count = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) Int32 c4d_main(Int32 action, void* p1, void* p2, void* p3) {
    switch (action) {
        case C4DMAIN_INIT_SYS: {
            const auto* host = static_cast<const NbxHostInterface*>(p1);
            if (!p3 || !host || host->version < NBX_SDK_API) return C4DMAIN_ERROR_VERSION;
            if (g_init_count++ == 0) g_host = *host;
            return 1;
        }
        case C4DMAIN_START:
            return PluginStart() ? 1 : 0;
        case C4DMAIN_MESSAGE:
            return PluginMessage(static_cast<Int32>(reinterpret_cast<intptr_t>(p1)), p2) ? 1 : 0;
        case C4DMAIN_END:
            if (g_init_count > 0 && --g_init_count == 0) PluginEnd();
            return 1;
        default:
            return 0;
    }
}
