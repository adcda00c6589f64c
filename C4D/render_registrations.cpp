#include "C4D/render_registrations.h"

#include "C4D/c4d_util.h"
#include "c4d.h"

namespace nbx {

namespace {

NodeData* alloc_render_effect() { return new NodeData(); }

// Version 6: a header and ten function pointers, 88 bytes.
struct NblLibrary {
    C4DLibrary header;
    void* entries[10];
};
static_assert(sizeof(NblLibrary) == 88, "the renderer library's table is 88 bytes");

}  // namespace

bool register_volume_renderer() {
    const String name = GeLoadString(10002);
    if (!name.Content()) return false;
    return RegisterVideoPostPlugin(ID_VOLUME_RENDERER, name, 0, &alloc_render_effect, String("VPvolume"), 0, 0);
}

bool register_nbl_library() {
    static NblLibrary library{};
    return InstallLibrary(kNblLibraryId, &library.header, 6, sizeof library);
}

}  // namespace nbx
