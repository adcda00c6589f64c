#include "C4D/render_registrations.h"

#include "C4D/c4d_util.h"
#include "c4d.h"

namespace nbx {

namespace {

// Version 6: a header and ten function pointers, 88 bytes.
struct NblLibrary {
    C4DLibrary header;
    void* entries[10];
};
static_assert(sizeof(NblLibrary) == 88, "the renderer library's table is 88 bytes");

}  // namespace

bool register_nbl_library() {
    static NblLibrary library{};
    return InstallLibrary(kNblLibraryId, &library.header, 6, sizeof library);
}

}  // namespace nbx
