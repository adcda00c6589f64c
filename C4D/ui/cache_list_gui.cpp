#include "C4D/ui/cache_list_gui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "C4D/ui/wx_app.h"
#include "Core/io/cache_file.h"
#include "Core/io/cache_hive.h"
#include "Core/io/folder/folder_lock.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/stored_file_hooks.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"
#include "nbxfiles/folder_tree.h"
#include "nbxhost_ext.h"
#include "Core/util/system/console_notice.h"

namespace fs = boost::filesystem;

namespace nbx {

namespace {

constexpr Int32 kOuterGroup = 100010;
constexpr Int32 kBaseRow = 100011;
constexpr Int32 kButtonRow = 100012;
constexpr Int32 kEqualColumnsAndRows = 3;

std::string str(Int32 id) { return GeLoadString(id).Utf8(); }

// A failure the user is told of in a box with that caption. A script that
// asked for the change (the headless host's steps) fails where it asked:
// the box alone only informs, and the script would go on as if the folder
// had changed.
void report_failure(const std::string& caption, const std::string& text) {
    log_message(text, 3);
    nbxhost_report_failure((caption + ": " + text).c_str());
    ask_user(caption, text, kAnswerOk | kIconError);
}

// A cache folder held for a rename or a delete: its run lock taken (a run
// of this process or of another that writes into the folder holds it), and
// the folder and the base that holds it open, so that the change reaches
// this folder by its name in that base, whatever the paths have come to
// name since.
struct HeldForChange {
    FolderLock lock;
    std::shared_ptr<const HeldFolder> folder;
    std::shared_ptr<const HeldFolder> base;
    std::string name;  // the folder's name in the base
    bool link = false;  // the name is a link (one the rule follows) to the folder
};

// Holds the folder `dir` for a change: reached by the rule for links, as a
// run reaches it. False, with the user told, while a run writes into it,
// when a link on the way is not followed, or when it cannot be held; the
// folder is then left as it is. A folder that cannot be locked at all (a
// file system without locks) is still held, and acted on.
bool hold_for_change(HeldForChange& held, const fs::path& dir, const std::string& caption) {
    std::string why;
    if (held.lock.try_lock(dir, &why) == FolderLock::Result::busy) {
        report_failure(caption, "A simulation is writing into " + quoted_path(dir) +
                                    ": the folder stays as it is while the simulation runs.");
        return false;
    }
    held.folder = held.lock.folder();
    if (!held.folder && why.empty()) held.folder = HeldFolder::open(dir, &why);
    if (held.folder) held.base = HeldFolder::open(dir.parent_path(), &why);
    held.name = dir.filename().string();
    // The base's entry of that name is the folder held, or a link to it.
    struct stat entry {}, own {};
    const bool same = held.base && ::fstatat(held.base->fd(), held.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                      ::fstat(held.folder->fd(), &own) == 0 &&
                      (S_ISLNK(entry.st_mode) || (entry.st_dev == own.st_dev && entry.st_ino == own.st_ino));
    if (!same && why.empty()) why = held.base ? "it was replaced while it was held" : last_error_text();
    if (!same) {
        report_failure(caption, "The folder " + quoted_path(dir) + " stays as it is: " + why);
        return false;
    }
    held.link = S_ISLNK(entry.st_mode);
    return true;
}

}  // namespace

uint64_t sum_file_sizes(const fs::path& folder) {
    uint64_t sum = 0;
    try {
        // Listed through the files library, as the rows were: the folder
        // reached by the rule for links. A link counts nothing: what it
        // names is no file of the folder.
        std::vector<files::Entry> entries;
        files::list_entries(folder.string(), &entries);
        for (const files::Entry& e : entries)
            if (S_ISREG(e.mode)) sum += e.size;
    } catch (...) {
        log_current_exception("sum_file_sizes");
    }
    return sum;
}

Bool CacheListGui::CreateLayout() {
    return guard_entry("CacheListGui::CreateLayout()", Bool(false), [this] {
        GroupBegin(kOuterGroup, BFH_SCALEFIT | BFV_SCALEFIT, 1, 2);
        GroupBegin(kBaseRow, BFH_SCALEFIT, 2, 1, String(), kEqualColumnsAndRows);
        AddEditText(CACHELIST_BASE, BFH_SCALEFIT);
        AddButton(CACHELIST_CHOOSE_BASE, 0, 0, 0, GeLoadString(10055));
        GroupEnd();
        GroupBegin(kBaseRow, BFH_SCALEFIT, 3, 1, String(), kEqualColumnsAndRows);
        AddStaticText(CACHELIST_ALTERNATE_LABEL, BFH_LEFT, 0, 0, GeLoadString(10141));
        AddEditText(CACHELIST_ALTERNATE, BFH_SCALEFIT);
        AddButton(CACHELIST_CHOOSE_ALTERNATE, 0, 0, 0, GeLoadString(10055));
        GroupEnd();
        AddListView(CACHELIST_LIST, BFH_SCALEFIT, 0, 80);
        GroupBegin(kButtonRow, BFH_SCALEFIT, 3, 1, String(), kEqualColumnsAndRows);
        AddButton(CACHELIST_NEW, BFH_SCALEFIT, 0, 0, GeLoadString(10052));
        AddButton(CACHELIST_RENAME, BFH_SCALEFIT, 0, 0, GeLoadString(10053));
        AddButton(CACHELIST_DELETE, BFH_SCALEFIT, 0, 0, GeLoadString(10054));
        GroupEnd();
        GroupEnd();
        if (!view_.AttachListView(this, CACHELIST_LIST)) return Bool(false);
        BaseContainer columns;
        columns.SetInt32(0, LV_COLUMN_TEXT);
        columns.SetInt32(1, LV_COLUMN_TEXT);
        return view_.SetLayout(2, columns);
    });
}

Bool CacheListGui::InitValues() {
    guard_entry("CacheListGui::InitValues()", [this] { updateCacheList(); });
    return true;
}

void CacheListGui::CustomGuiRedraw() { log_message("CacheListGui::CustomGuiRedraw()", 3); }

Bool CacheListGui::SetData(const TriState<GeData>& tristate) {
    return guard_entry("CacheListGui::SetData()", Bool(false), [&] {
        const auto* list =
            static_cast<const CacheList*>(tristate.GetValue().GetCustomDataType(CUSTOMDATATYPE_CACHE_LIST));
        if (!list) return Bool(false);
        value_ = *list;
        updateCacheList();
        return Bool(true);
    });
}

TriState<GeData> CacheListGui::GetData() { return TriState<GeData>(GeData(CUSTOMDATATYPE_CACHE_LIST, value_)); }

fs::path CacheListGui::resolvedBase(BaseDocument* doc) const {
    if (value_.basePath.empty()) return fs::path();
    return doc && value_.basePath.is_relative() ? document_folder(doc) / value_.basePath : value_.basePath;
}

void CacheListGui::updateCacheList() {
    try {
        while (view_.GetItemCount() > 0) view_.RemoveItem(view_.GetItemLine(0));
        Enable(CACHELIST_RENAME, false);
        Enable(CACHELIST_DELETE, false);
        SetString(CACHELIST_BASE, String(value_.basePath.string()));
        SetString(CACHELIST_ALTERNATE, String(value_.alternateBasePath.string()));
        const fs::path base = resolvedBase(GetActiveDocument());
        if (base.empty()) {
            view_.DataChanged();
            return;
        }
        // Through the files library: the base reached by the rule for
        // links, and a name in it that cannot be followed (a link loop, a
        // link into a folder this user may not search, another user's
        // link) left out and said, the other folders listed all the same.
        // The base itself behind a link the rule does not follow lists
        // nothing, and the user is told which link.
        std::vector<std::string> names;
        std::vector<files::Unfollowed> unfollowed;
        files::RefusedLink refused;
        if (!files::list_folders(base.string(), &names, &unfollowed, &refused) && errno != ENOENT) {
            const std::string why = refused.path.empty() ? last_error_text() : files::refused_link_text(refused);
            const std::string text = "The cache list cannot read the folder " + quoted_path(base) + ": " + why;
            log_message(text, 2);
            console_notice(text);
        }
        for (const files::Unfollowed& u : unfollowed) {
            const std::string text = "The cache list leaves out " + quoted_path(base / u.name) +
                                     ", which cannot be followed: " + u.reason;
            log_message(text, 2);
            console_notice(text);
        }
        // By name, so the list reads the same on every file system.
        std::vector<fs::path> folders;
        for (const std::string& name : names) folders.push_back(base / name);
        std::sort(folders.begin(), folders.end());
        Int32 selected = -1;
        for (size_t i = 0; i < folders.size(); ++i) {
            BaseContainer row;
            row.SetString(0, String(folders[i].filename().string()));
            row.SetString(1, String(format_si(sum_file_sizes(folders[i]), "B", 2)));
            view_.SetItem(Int32(i), row);
            if (selected < 0 && !value_.cacheFolder.empty() && folders[i].filename() == value_.cacheFolder)
                selected = Int32(i);
        }
        BaseSelect selection;
        if (selected >= 0) selection.Select(selected);
        view_.SetSelection(selection);
        if (selected >= 0) {
            Enable(CACHELIST_RENAME, true);
            Enable(CACHELIST_DELETE, true);
            view_.ShowCell(selected, 0);
        }
        view_.DataChanged();
    } catch (const std::exception&) {
        log_current_exception("CacheListGui::updateCacheList");
    }
}

Int32 CacheListGui::selectedRow(std::string* name) {
    BaseSelect selection;
    const Int32 count = view_.GetSelection(&selection);
    if (count < 1) return -1;
    for (Int32 line = 0; line < view_.GetItemCount(); ++line) {
        const Int32 id = view_.GetItemLine(line);
        if (!selection.IsSelected(id)) continue;
        BaseContainer row;
        view_.GetItem(id, &row);
        if (name) *name = row.GetString(0).Utf8();
        return line;
    }
    return -1;
}

Bool CacheListGui::Command(Int32 id, const BaseContainer& msg) {
    return guard_entry("CacheListGui::Command()", Bool(true), [&] {
        try {
            return command(id, msg);
        } catch (const std::exception&) {
            // The value may be half changed: the holder is not told.
            log_current_exception("CacheListGui::Command");
        }
        return Bool(true);
    });
}

Bool CacheListGui::command(Int32 id, const BaseContainer& msg) {
    BaseDocument* doc = GetActiveDocument();
    switch (id) {
        case CACHELIST_BASE: {
            String text;
            GetString(CACHELIST_BASE, text);
            value_.setBasePath(fs::path(text.Utf8()));
            break;
        }
        case CACHELIST_ALTERNATE: {
            String text;
            GetString(CACHELIST_ALTERNATE, text);
            value_.alternateBasePath = fs::path(text.Utf8());
            break;
        }
        case CACHELIST_LIST: {
            std::string name;
            if (selectedRow(&name) < 0) {
                value_.cacheFolder.clear();
                Enable(CACHELIST_RENAME, false);
                Enable(CACHELIST_DELETE, false);
            } else {
                value_.setCacheDir(doc, fs::path(name));
                Enable(CACHELIST_RENAME, true);
                Enable(CACHELIST_DELETE, true);
            }
            break;
        }
        case CACHELIST_NEW: {
            value_.cacheFolder.clear();
            std::string problem;
            if (value_.getCacheDir(doc, true, false, &problem).empty() && !problem.empty())
                report_failure("Failed to create cache folder", "Failed to create cache folder " + problem);
            updateCacheList();
            break;
        }
        case CACHELIST_RENAME:
            if (view_.GetSelection(nullptr) == 1) renameSelected(doc);
            break;
        case CACHELIST_DELETE:
            if (view_.GetSelection(nullptr) == 1) deleteSelected(doc);
            break;
        case CACHELIST_CHOOSE_BASE: {
            const fs::path base = resolvedBase(doc);
            fs::path folder = base.empty() ? base : fs::absolute(base);
            if (!choose_directory(folder, str(10014))) break;
            value_.setBasePath(folder);
            value_.cacheFolder.clear();
            updateCacheList();
            std::string name;
            if (view_.GetItemCount() > 0 && selectedRow(&name) < 0) {
                BaseSelect first;
                first.Select(view_.GetItemLine(0));
                view_.SetSelection(first);
                selectedRow(&name);
                value_.setCacheDir(doc, fs::path(name));
            }
            break;
        }
        case CACHELIST_CHOOSE_ALTERNATE: {
            const fs::path& alt = value_.alternateBasePath;
            fs::path folder = alt.empty() ? alt : fs::absolute(alt);
            if (choose_directory(folder, str(10014))) value_.alternateBasePath = folder;
            break;
        }
        default: return true;
    }
    BaseContainer action(msg);
    action.SetId(BFM_ACTION);
    action.SetInt32(BFM_ACTION_ID, GetParentGadget());
    action.SetData(BFM_ACTION_VALUE, GetData().GetValue());
    SendParentMessage(action);
    return true;
}

void CacheListGui::renameSelected(BaseDocument* doc) {
    const fs::path dir = value_.getCacheDir(doc, false, false);
    if (dir.empty()) return;
    String name(dir.filename().string());
    if (!RenameDialog(&name)) return;
    const fs::path renamed(name.Utf8());
    const fs::path parent = dir.parent_path();
    const std::string failure =
        "Failed to rename " + quoted_path(dir) + " to " + quoted_path(parent) + "/" + renamed.string();
    // Only a direct child of the base, to another plain name in the same
    // base that is not taken: nothing outside the base is touched.
    const bool inside = parent.lexically_normal() == resolvedBase(doc).lexically_normal();
    if (!is_plain_folder_name(renamed) || !inside) {
        log_message("Refused cache folder name " + quoted_path(renamed) + ": not one folder name inside " +
                        quoted_path(parent),
                    3);
        report_failure("Failed to rename cache folder", failure);
        return;
    }
    if (renamed == dir.filename()) return;
    HeldForChange held;
    if (!hold_for_change(held, dir, "Failed to rename cache folder")) return;
    // A folder of that name would be replaced (an empty one) or refuse.
    const int base = held.base->fd();
    struct stat st;
    if (::fstatat(base, renamed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
        ::renameat(base, held.name.c_str(), base, renamed.c_str()) != 0) {
        report_failure("Failed to rename cache folder", failure);
        return;
    }
    // What runs stored there has gone with the folder, at the user's word.
    tell_file_removed(dir.string(), std::string());
    CacheHive::instance()->remove_cache(dir);
    value_.setCacheDir(doc, parent / renamed);
    updateCacheList();
}

void CacheListGui::deleteSelected(BaseDocument* doc) {
    const fs::path dir = value_.getCacheDir(doc, false, false);
    if (dir.empty()) return;
    if (dir.parent_path().lexically_normal() != resolvedBase(doc).lexically_normal()) {
        log_message("Refused to remove " + quoted_path(dir) + ": not a folder inside the cache base", 3);
        return;
    }
    // The question names the folder it removes.
    if (ask_user(str(10056), str(10057) + "\n" + quoted_path(dir), 12) != kAnswerYes) return;
    HeldForChange held;
    if (!hold_for_change(held, dir, "Failed to remove cache folder")) return;
    const Int32 row = selectedRow(nullptr);
    // What the folder holds goes through the folder held, never through a
    // link inside it; a link in the base to the folder goes as a link.
    const int base = held.base->fd();
    const bool removed = held.link ? ::unlinkat(base, held.name.c_str(), 0) == 0
                                   : files::empty_folder_at(held.folder->fd()) &&
                                         ::unlinkat(base, held.name.c_str(), AT_REMOVEDIR) == 0;
    if (!removed) {
        report_failure("Failed to remove cache folder", "Failed to remove " + quoted_path(dir) + " " + last_error_text());
        return;
    }
    tell_file_removed(dir.string(), std::string());
    CacheHive::instance()->remove_cache(dir);
    updateCacheList();
    value_.cacheFolder.clear();
    const Int32 rows = view_.GetItemCount();
    if (rows > 0) {
        BaseContainer next;
        view_.GetItem(view_.GetItemLine(std::min(row, rows - 1)), &next);
        value_.setCacheDir(doc, fs::path(next.GetString(0).Utf8()));
        updateCacheList();
    }
}

}  // namespace nbx
