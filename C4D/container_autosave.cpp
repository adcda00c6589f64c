// The container's autosave: the scene written into the run's cache folder as
// the run starts, and, opened again, the scene of the folder it lies in.

#include <sys/stat.h>

#include <memory>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/ui/prefs_dialog.h"
#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/log.h"
#include "Core/util/system/replace_file.h"

namespace fs = boost::filesystem;

namespace nbx {
namespace {

const char* const kAutosaveName = "Autosave.c4d";

// The group's and others' access to the scene's own file (the end of the
// user's links): a copy of a private scene is written no more open than it.
// Everything for a scene that has no file.
unsigned int scene_file_access(BaseDocument* doc) {
    if (!doc) return 0777;
    const std::string folder = doc->GetDocumentPath().GetString().Utf8();
    const std::string name = doc->GetDocumentName().GetString().Utf8();
    struct stat st;
    if (folder.empty() || name.empty() || ::stat((fs::path(folder) / name).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return 0777;
    return st.st_mode & 0777;
}

struct MemoryFile {
    MemoryFileStruct* bytes = MemoryFileStruct::Alloc();
    ~MemoryFile() { MemoryFileStruct::Free(bytes); }
};

bool same_folder(const fs::path& a, const fs::path& b) {
    boost::system::error_code ec;
    return !a.empty() && fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

void C4DFluidContainer::autosaveProject(const SimulationCache& runCache) {
    if (const BaseContainer* prefs = GetWorldContainerInstance()->GetContainerInstance(kPrefsId)) {
        if (!prefs->GetBool(kPrefsAutosave, true)) return;
    }
    // The folder the run holds, as its frames: a folder removed or replaced
    // under the run meanwhile takes no autosave, and none is made again.
    const std::shared_ptr<const HeldFolder> folder = runCache.held_folder();
    if (!folder) {
        log_message("Failed to get cache dir to autosave project file", 3);
        return;
    }
    const fs::path path = folder->path() / kAutosaveName;
    log_message("saving project to " + quoted_path(path), 1);
    // The scene's text, naming the scene's folder relative to the folder's
    // path as the run took it.
    MemoryFile memory;
    Filename name{String(path.string())};
    name.SetMemoryWriteMode(memory.bytes);
    if (!SaveDocument(document(), name, SAVEDOCUMENTFLAGS_AUTOSAVE, FORMAT_NATIVE_SCENE)) {
        log_message("Failed to autosave project to " + quoted_path(path), 3);
        return;
    }
    void* data = nullptr;
    Int64 size = 0;
    memory.bytes->GetData(data, size);
    if (!write_replacement_at(folder->fd(), kAutosaveName,
                              std::string(static_cast<const char*>(data), static_cast<size_t>(size)),
                              scene_file_access(document()))) {
        const std::string why = last_error_text();
        log_message("Failed to autosave project to " + quoted_path(path) + ": " + why, 3);
    }
}

void C4DFluidContainer::settleAutosaveFolder(BaseDocument* doc, const Filename& file) {
    if (!doc || file.GetFile().GetString().Utf8() != kAutosaveName) return;
    // The folder the autosave lies in as the system resolves it.
    boost::system::error_code ec;
    const fs::path folder = fs::canonical(fs::absolute(fs::path(file.GetString().Utf8())).parent_path(), ec);
    if (ec) return;
    // Where it was written, or in a copy of the whole project, one of its
    // containers' cache lists names its folder, and each list stands.
    std::vector<C4DFluidContainer*> containers;
    walk_document(doc, [&](BaseObject* op) {
        if (op->IsInstanceOf(ID_FLUID_CONTAINER)) containers.push_back(op->GetNodeData<C4DFluidContainer>());
    });
    // The folder a container's run would take, as its cache lookup finds it.
    const auto named_by = [](C4DFluidContainer* c) {
        const fs::path dir = c->getCacheDir(false, false);
        return dir.empty() ? c->getCacheDir(false, true) : dir;
    };
    for (C4DFluidContainer* c : containers)
        if (c && same_folder(named_by(c), folder)) return;
    // Moved or copied alone, its lists name folders of another project, or
    // none: its containers keep to the folder it lies in, never reaching
    // into another folder's frames.
    for (C4DFluidContainer* c : containers) {
        if (!c) continue;
        const fs::path named = named_by(c);
        c->updateCacheList(folder.parent_path(), folder.filename());
        const std::string text = "The autosave " + quoted_path(fs::path(file.GetString().Utf8())) +
                                 " is the scene of the cache folder it lies in: the container \"" +
                                 c->object()->GetName().Utf8() + "\" uses " + quoted_path(folder) + " (its cache list named " +
                                 (named.empty() ? std::string("no folder") : quoted_path(named)) + ")";
        log_message(text, 1);
        console_notice(text);
    }
}

}  // namespace nbx
