// The container's autosave: the scene written into the run's cache folder as
// the run starts, marked as that run's, and, opened again, the scene of the
// folder it lies in for the container whose run wrote it.

#include <memory>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/ui/cache_list.h"
#include "C4D/ui/prefs_dialog.h"
#include "Core/io/cache_file.h"
#include "Core/io/folder/folder_lock.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/log.h"
#include "Core/util/system/replace_file.h"

namespace fs = boost::filesystem;

namespace nbx {
namespace {

const char* const kAutosaveName = "Autosave.c4d";

struct MemoryFile {
    MemoryFileStruct* bytes = MemoryFileStruct::Alloc();
    ~MemoryFile() { MemoryFileStruct::Free(bytes); }
};

bool same_folder(const fs::path& a, const fs::path& b) {
    boost::system::error_code ec;
    return !a.empty() && fs::equivalent(a, b, ec) && !ec;
}

// The mark is on the run's container while its document is written, and on
// no container after: a save of the document that is not this autosave never
// carries it.
class RunMark {
public:
    explicit RunMark(BaseContainer* bc) : bc_(bc) {
        if (bc_) bc_->SetBool(OVOLUME_AUTOSAVE_MARK, true);
    }
    ~RunMark() {
        if (bc_) bc_->RemoveData(OVOLUME_AUTOSAVE_MARK);
    }
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;

private:
    BaseContainer* bc_;
};

// The folder a container's run would take, as its cache lookup finds it.
fs::path named_by(C4DFluidContainer* c) {
    const fs::path dir = c->getCacheDir(false, false);
    return dir.empty() ? c->getCacheDir(false, true) : dir;
}

// The folder a container's cache list names, found or not, as the console
// tells it.
std::string named_text(C4DFluidContainer* c) {
    fs::path named = c->storedCacheDir();
    if (named.empty()) named = named_by(c);
    return named.empty() ? std::string("no folder") : quoted_path(named);
}

void tell(const std::string& text) {
    log_message(text, 1);
    console_notice(text);
}

// `list` naming `folder`, its base relative to the document's folder
// `document` where it can be, as a run's own list is, so the autosave its
// next run writes names no absolute folder.
CacheList naming(CacheList list, const fs::path& folder, const fs::path& document) {
    boost::system::error_code ec;
    fs::path base = folder.parent_path();
    const fs::path resolved = fs::weakly_canonical(document, ec);
    if (!ec && !base.lexically_relative(resolved).empty()) base = base.lexically_relative(resolved);
    list.basePath = base;
    list.cacheFolder = folder.filename();
    return list;
}

// A run's autosave is being written: its run's container carries the mark.
bool writing_autosave(BaseDocument* doc) {
    bool marked = false;
    walk_document(doc, [&](BaseObject* op) {
        const BaseContainer* bc = op->GetDataInstance();
        marked = marked || (op->IsInstanceOf(ID_FLUID_CONTAINER) && bc && bc->GetDataPointer(OVOLUME_AUTOSAVE_MARK));
    });
    return marked;
}

}  // namespace

files::SourceAccess C4DFluidContainer::sceneAccess() {
    BaseDocument* doc = document();
    if (!doc) return files::SourceAccess{};
    const BaseDocument::FileAccess access = doc->GetDocumentFileAccess();
    return files::SourceAccess{access.known, access.mode & 0777, access.gid};
}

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
    // path as the run took it, this container marked as the one whose run
    // wrote it.
    MemoryFile memory;
    Filename name{String(path.string())};
    name.SetMemoryWriteMode(memory.bytes);
    bool saved = false;
    {
        const RunMark mark(data());
        saved = SaveDocument(document(), name, SAVEDOCUMENTFLAGS_AUTOSAVE, FORMAT_NATIVE_SCENE);
    }
    if (!saved) {
        log_message("Failed to autosave project to " + quoted_path(path), 3);
        return;
    }
    void* data = nullptr;
    Int64 size = 0;
    memory.bytes->GetData(data, size);
    if (!write_replacement_at(folder->fd(), kAutosaveName,
                              std::string(static_cast<const char*>(data), static_cast<size_t>(size)),
                              files::copy_access(sceneAccess()))) {
        // Another user's file under the name (a folder others may write)
        // is named with its owner, as the run's other files are.
        const std::string why = refused_change_text(*folder);
        const std::string theirs = others_file_text(*folder, kAutosaveName);
        log_message(theirs.empty() ? "Failed to autosave project to " + quoted_path(path) + ": " + why
                                   : "Failed to autosave project: " + theirs,
                    3);
    }
}

void C4DFluidContainer::settleAutosaveFolder(BaseDocument* doc, const Filename& file) {
    if (!doc || !file.Content()) return;
    std::vector<C4DFluidContainer*> containers;
    walk_document(doc, [&](BaseObject* op) {
        if (!op->IsInstanceOf(ID_FLUID_CONTAINER)) return;
        if (C4DFluidContainer* c = op->GetNodeData<C4DFluidContainer>()) containers.push_back(c);
    });
    // A run's autosave carries the mark on the container whose run wrote
    // it. The mark comes off as the file is opened: the document saved
    // again is the user's scene, and the next autosave marks its own run.
    C4DFluidContainer* writer = nullptr;
    bool marked = false;
    for (C4DFluidContainer* c : containers) {
        BaseContainer* bc = c->data();
        if (!bc || !bc->GetDataPointer(OVOLUME_AUTOSAVE_MARK)) continue;
        if (!marked) writer = c;
        marked = true;
        bc->RemoveData(OVOLUME_AUTOSAVE_MARK);
    }
    // The folder the file lies in as the system resolves it.
    boost::system::error_code ec;
    const fs::path folder = fs::canonical(fs::absolute(fs::path(file.GetString().Utf8())).parent_path(), ec);
    if (ec) return;
    const std::string shown = quoted_path(fs::path(file.GetString().Utf8()));
    // Empties a container's cache list: it keeps no cache folder, and a run
    // of it makes a new one as for a new container. Said when the list
    // named one.
    const auto forget_cache_folder = [](C4DFluidContainer* c, const std::string& why) {
        const CacheList* list = c->cacheList();
        BaseContainer* bc = c->data();
        if (!bc || !list || (list->basePath.empty() && list->cacheFolder.empty() && list->alternateBasePath.empty()))
            return;
        const std::string named = named_text(c);
        bc->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, CacheList()));
        tell(why + ": the container \"" + c->object()->GetName().Utf8() +
             "\" keeps no cache folder (its cache list named " + named + ")");
    };
    if (!marked) {
        // Without the mark, a scene is a scene like any other, whatever its
        // name: its cache lists stand. So does a copy an earlier version
        // wrote into a cache folder (it names its document's folder, not
        // its own) where it was written, or in a copy of the whole project,
        // where a cache list names its folder.
        if (same_folder(document_folder(doc), folder)) return;
        for (C4DFluidContainer* c : containers)
            if (same_folder(named_by(c), folder)) return;
        // Moved on its own, it cannot tell which container's run wrote it,
        // and its lists name folders of the project it came from, which may
        // be another project's now: no container keeps a cache folder.
        for (C4DFluidContainer* c : containers)
            forget_cache_folder(c, "The scene " + shown + " is an autosave of an earlier version, and no cache list " +
                                       "names the folder it lies in (it was moved from its project)");
        return;
    }
    // Where it was written, or in a copy of the whole project, the writer's
    // cache list names the folder it lies in, and each list stands.
    if (writer) writer->autosaveFolder_ = folder;
    if (writer && same_folder(named_by(writer), folder)) return;
    // Moved or copied with its folder, or alone: the writer keeps to the
    // folder the autosave lies in; the others have no frames there, and
    // their lists name folders of another project, or none.
    for (C4DFluidContainer* c : containers) {
        if (c != writer) {
            forget_cache_folder(c, "The autosave " + shown + " is not in the folder its run wrote it into");
            continue;
        }
        BaseContainer* bc = c->data();
        if (!bc) continue;
        const std::string named = named_text(c);
        // The list names the folder alone.
        bc->SetData(OVOLUME_CACHE_LIST,
                    GeData(CUSTOMDATATYPE_CACHE_LIST, naming(CacheList(), folder, document_folder(doc))));
        tell("The autosave " + shown + " is the scene of the cache folder it lies in: the container \"" +
             c->object()->GetName().Utf8() + "\" uses " + quoted_path(folder) + " (its cache list named " + named +
             ")");
    }
}

void C4DFluidContainer::keepAutosaveFolderThroughSave(BaseDocument* doc, const Filename& file, bool before) {
    BaseContainer* bc = data();
    const CacheList* list = cacheList();
    if (autosaveFolder_.empty() || !doc || !bc || !list) return;
    if (!before) {
        // Written or not, the document is where the save left it.
        if (!listForSave_) return;
        listForSave_ = false;
        bc->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST,
                                               naming(*list, autosaveFolder_, document_folder(doc))));
        return;
    }
    // A list the user pointed elsewhere is theirs from then on.
    if (!same_folder(named_by(this), autosaveFolder_)) {
        autosaveFolder_.clear();
        return;
    }
    // An absolute base names the folder from anywhere; a text that names
    // no file, or a run's autosave, leaves the document where it is.
    if (list->basePath.is_absolute() || !file.Content() || writing_autosave(doc)) return;
    const fs::path into = fs::absolute(fs::path(file.GetString().Utf8())).parent_path();
    listForSave_ = true;
    bc->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, naming(*list, autosaveFolder_, into)));
}

}  // namespace nbx
