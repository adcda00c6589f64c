#pragma once
// What the running host tells a plug-in about itself (version, kind of
// session, world preferences, string resources), its redraw request, and
// the payloads of the description messages.
//
// These are the minimal forms the container and the emitter tag need; the
// plug-in mechanics (loading, registration, resources per plug-in) build on
// them. The nbx::host calls at the end are the layer's controls.

#include <string>

#include "nbxsdk/containers.h"

class BaseDocument;

// The host's version number (19000 for an R19 host, 2023200 for 2023.2).
Int32 GetC4DVersion();
// The kind of host session: 0 with the user interface; 4, 8, 11 and others
// for the command-line and render-node sessions.
Int32 GeGetVersionType();
// Flag bits of the session; bit value 2: no user interface.
Int32 GeGetSystemInfo();

// The host's preferences; plug-in pages keep theirs as sub-containers under
// their page id. Guarded by nothing: main thread only.
BaseContainer* GetWorldContainerInstance();

// A string resource of the plug-in; "" when there is none.
String GeLoadString(Int32 id);

// Asks the host to redraw and update its managers at the next loop turn.
void EventAdd(Int32 flags = 0);

// Payload of MSG_DESCRIPTION_COMMAND: the element that was used.
struct DescriptionCommand {
    DescID id;
};

// Payload of MSG_DESCRIPTION_CHECKUPDATE: the parameter that changed.
struct DescriptionCheckUpdate {
    const DescID* descid = nullptr;
    BaseDocument* doc = nullptr;
    Int32 drawflags = 0;
};

namespace nbx::host {

void set_host_version(Int32 version, Int32 version_type, Int32 system_info = 0);
void set_string_resource(Int32 id, const std::string& text);
void clear_string_resources();
// How many redraw requests EventAdd has recorded.
Int64 event_add_count();

}  // namespace nbx::host
