#include "C4D/ui/cache_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "C4D/ui/cache_list_gui.h"
#include "C4D/ui/prefs_dialog.h"
#include "Core/io/cache_file.h"
#include "Core/io/folder/held_folder.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"
#include "nbxfiles/frame_file_name.h"

namespace fs = boost::filesystem;

namespace nbx {
namespace {

// The folder `path`, made with those missing above it, reached as a run
// reaches its folder (HeldFolder::open): a folder other users may write
// can hold a link of theirs, to a folder of another user's that the new
// folders, and then a run, would fill. Throws
// fs::filesystem_error with the system's reason, or std::runtime_error
// naming a link that is not followed and its owner.
std::shared_ptr<const HeldFolder> made_folder(const fs::path& path) {
    std::string link;
    std::shared_ptr<const HeldFolder> folder = HeldFolder::make(path, &link);
    if (folder) return folder;
    if (!link.empty()) throw std::runtime_error(link);
    throw fs::filesystem_error("cannot make the folder", path,
                               boost::system::error_code(errno, boost::system::system_category()));
}

// prefix + n with at least three digits, for the first n no name in
// `parent` has yet; the folder is made (`parent` too, where missing).
fs::path make_unique_folder(const fs::path& parent, const std::string& prefix) {
    const std::shared_ptr<const HeldFolder> in = made_folder(parent);
    for (int n = 1; n < 1000000; ++n) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%03d", n);
        const std::string name = prefix + digits;
        if (::mkdirat(in->fd(), name.c_str(), 0777) == 0) return parent / name;
        if (errno != EEXIST)
            throw fs::filesystem_error("cannot make the folder", parent / name,
                                       boost::system::error_code(errno, boost::system::system_category()));
    }
    throw fs::filesystem_error("no free folder name", parent, boost::system::error_code());
}

// A cache folder the user named (by the container's cache list, or the
// preferences' folder for new ones) that cannot be used is looked up again
// and again (the window, each render, each start): the console says it once
// for each folder and reason, the log every time. Said again once the
// folder has been found usable.
std::mutex& said_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& said_folders() {
    static std::map<std::string, std::string> said;
    return said;
}

// Logs `logged` at level 3, the console showing `text` unless said before
// for `folder`, or unless the caller reports the problem itself.
void tell_unusable_folder(const fs::path& folder, const std::string& logged, const std::string& text,
                          bool caller_reports) {
    bool said = caller_reports;
    if (!said) {
        std::lock_guard<std::mutex> lock(said_mutex());
        std::string& before = said_folders()[folder.string()];
        said = before == text;
        before = text;
    }
    log_error(logged, said ? std::string() : text);
}

void folder_usable(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(said_mutex());
    said_folders().erase(folder.string());
}

}  // namespace

bool is_plain_folder_name(const fs::path& p) {
    if (p.empty() || p.has_root_path()) return false;
    if (std::distance(p.begin(), p.end()) != 1) return false;
    const std::string s = p.string();
    return s != "." && s != "..";
}

fs::path default_cache_root() {
    const fs::path home(home_dir());
    const BaseContainer* prefs = GetWorldContainerInstance()->GetContainerInstance(kPrefsId);
    if (!prefs) {
        log_message("Failed to get NBX prefs container", 3);
        return home;
    }
    const Filename root = prefs->GetFilename(kPrefsCacheRoot, Filename(String(home.string())));
    return fs::path(root.GetString().Utf8());
}

fs::path document_folder(BaseDocument* doc) {
    if (!doc) return default_cache_root();
    const std::string folder = doc->GetDocumentPath().GetString().Utf8();
    if (folder.empty()) return default_cache_root();
    const fs::path p(folder);
    return p.is_absolute() ? p : fs::current_path() / p;
}

fs::path CacheList::getCacheDir(BaseDocument* doc, bool create, bool use_alternate, std::string* problem) {
    fs::path result;
    auto failed = [problem](const std::string& text) {
        if (problem) *problem = text;
    };
    // The folder asked for, as far as it is known: the base folder, then
    // the cache folder in it.
    fs::path wanted;
    const auto unusable = [&](const std::string& logged, const std::string& why) {
        const std::string text = "The cache folder " + (wanted.empty() ? std::string() : quoted_path(wanted) + " ") +
                                 "that the container's cache list names cannot be used: " + why;
        tell_unusable_folder(wanted, logged, text, problem != nullptr);
    };
    try {
        fs::path& base = use_alternate ? alternateBasePath : basePath;
        if (base.empty()) {
            if (!create) return result;
            base = make_unique_folder(default_cache_root(), "Nimbrel Caches ");
            log_message("Created base path " + quoted_path(base), 0);
        }
        const fs::path resolved = doc && base.is_relative() ? document_folder(doc) / base : base;
        wanted = cacheFolder.empty() ? resolved.lexically_normal() : (resolved / cacheFolder).lexically_normal();
        if (!fs::exists(resolved)) {
            if (!create) return result;
            made_folder(resolved);
            log_message("Created base path " + quoted_path(resolved), 0);
        }
        // A folder made here is new like one made below, and gets the same
        // empty restart state.
        bool made = false;
        if (cacheFolder.empty()) {
            if (!create) return result;
            cacheFolder = make_unique_folder(resolved, "Cache ").lexically_relative(resolved);
            made = true;
        } else if (!is_plain_folder_name(cacheFolder)) {
            const std::string text =
                quoted_path(cacheFolder) + ": not one folder name inside " + quoted_path(resolved);
            unusable("Refused cache folder " + text, "it is not one folder name inside " + quoted_path(resolved));
            failed(text);
            return result;
        }
        result = (resolved / cacheFolder).lexically_normal();
        if (made || !fs::exists(result)) {
            if (!create) return result;
            const std::shared_ptr<const HeldFolder> folder = made_folder(result);
            // Made new, never through a link someone put there meanwhile.
            const int state = ::openat(folder->fd(), nbx::files::kRestartStateFileName,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (state >= 0) ::close(state);
            log_message("Created cache path " + quoted_path(result), 0);
        }
        folder_usable(result);
    } catch (const fs::filesystem_error& e) {
        // The folder the system refused and its reason; a refusal of no
        // system call has only its text.
        const bool system = e.code() && !e.path1().empty();
        const std::string why = system ? e.code().message() : e.what();
        unusable(std::string("Exception during CacheList::getCacheDir ") + e.what(),
                 system && e.path1() != wanted ? quoted_path(e.path1()) + ": " + why : why);
        failed(system ? quoted_path(e.path1()) + ": " + why : why);
        result.clear();
    } catch (const std::exception& e) {
        unusable(std::string("Exception during CacheList::getCacheDir ") + e.what(), e.what());
        failed(e.what());
        result.clear();
    } catch (...) {
        log_current_exception("CacheList::getCacheDir");
        result.clear();
    }
    return result;
}

void CacheList::setCacheDir(BaseDocument* doc, const fs::path& path) {
    if (path.empty() || path.is_relative()) {
        cacheFolder = path;
        return;
    }
    const fs::path base = doc && basePath.is_relative() ? document_folder(doc) / basePath : basePath;
    // An empty base names no folder (a new one would be made), so the path's
    // own folder becomes the base.
    if (basePath.empty() || path.parent_path().lexically_normal() != base.lexically_normal())
        basePath = path.parent_path();
    cacheFolder = path.filename();
}

void CacheList::setBasePath(const fs::path& path) {
    if (path.lexically_normal() != basePath.lexically_normal()) cacheFolder.clear();
    basePath = path;
}

int CacheList::compare(const CacheList& a, const CacheList& b) {
    for (auto m : {&CacheList::basePath, &CacheList::alternateBasePath, &CacheList::cacheFolder}) {
        const int c = (a.*m).compare(b.*m);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

Bool CacheListDataType::CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans*) {
    if (!src || !dst) return false;
    *static_cast<CacheList*>(dst) = *static_cast<const CacheList*>(src);
    return true;
}

Int32 CacheListDataType::Compare(const CustomDataType* d1, const CustomDataType* d2) {
    return CacheList::compare(*static_cast<const CacheList*>(d1), *static_cast<const CacheList*>(d2));
}

// Paths are stored as UTF-8 host strings both ways, so folder names
// outside ASCII survive.
Bool CacheListDataType::WriteData(const CustomDataType* data, HyperFile* hf) {
    auto* v = static_cast<const CacheList*>(data);
    return hf->WriteString(String(v->basePath.string())) && hf->WriteString(String(v->cacheFolder.string())) &&
           hf->WriteString(String(v->alternateBasePath.string()));
}

Bool CacheListDataType::ReadData(CustomDataType* data, HyperFile* hf, Int32 level) {
    auto* v = static_cast<CacheList*>(data);
    String base, folder, alternate;
    if (!hf->ReadString(&base) || !hf->ReadString(&folder)) return false;
    if (level > 0 && !hf->ReadString(&alternate)) return false;
    // A path read only up to a NUL would name another folder than its text.
    for (const String* path : {&base, &folder, &alternate}) {
        if (path->Utf8().find('\0') != std::string::npos) {
            log_message("Refused cache list: a path cannot hold a NUL character", 3);
            return false;
        }
    }
    v->setBasePath(fs::path(base.Utf8()));
    v->cacheFolder = fs::path(folder.Utf8());
    v->alternateBasePath = fs::path(alternate.Utf8());
    return true;
}

void CacheListDataType::GetDefaultProperties(BaseContainer& data) {
    data.SetInt32(DESC_CUSTOMGUI, CUSTOMGUI_CACHE_LIST);
    data.SetInt32(DESC_ANIMATE, 0);
}

CacheListDataType& cache_list_data_type() {
    static CacheListDataType cls;
    return cls;
}

iCustomGui* CacheListGuiData::Alloc(const BaseContainer& settings) {
    return guard_entry("CacheListGuiData::Alloc()", static_cast<iCustomGui*>(nullptr),
                       [&]() -> iCustomGui* { return new CacheListGui(settings); });
}

void CacheListGuiData::Free(iCustomGui* gui) { delete gui; }

Int32 CacheListGuiData::GetResourceDataType(const Int32*& table) {
    static const Int32 types[] = {CUSTOMDATATYPE_CACHE_LIST};
    table = types;
    return 1;
}

bool register_cache_list_gui() {
    static CustomGuiLib library;
    InitCustomGuiLib(&library);
    if (!InstallLibrary(CUSTOMGUI_CACHE_LIST, &library, 1000, sizeof library)) return false;
    if (!RegisterCustomDataTypePlugin(String("NBX_CACHE_LIST"), CUSTOMDATATYPE_INFO_STANDARD, &cache_list_data_type(),
                                      1))
        return false;
    return RegisterCustomGuiPlugin(String("NBX_CACHE_LIST_GUI"), 0, new CacheListGuiData());
}

}  // namespace nbx
