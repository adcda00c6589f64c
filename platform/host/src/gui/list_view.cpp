// List views, selections and the rename box.

#include <algorithm>
#include <mutex>

#include "../internal.h"

namespace {

// Resolved again on every call rather than cached, because BuildLayout clears the gadgets. Null
// stands for no dialog, an unknown id or a gadget of another kind.
GeDialog::Gadget* list_gadget(GeDialog* dlg, Int32 id) {
    if (!dlg) return nullptr;
    auto& gadgets = dlg->GetGadgets();
    auto it = gadgets.find(id);
    return it != gadgets.end() && it->second.kind == GeDialog::Gadget::Kind::ListView ? &it->second : nullptr;
}

struct Rename {
    std::mutex mutex;
    nbx::host::RenameSource source;
};

Rename& rename_state() {
    // Built on first use, which C++ makes thread-safe, so there is no dependence on static
    // initialisation order.
    static Rename r;
    return r;
}

}  // namespace

// The list gadget must already exist, so AddListView comes first. A failed attach keeps the
// previous link.
Bool SimpleListView::AttachListView(GeDialog* dlg, Int32 id) {
    if (!list_gadget(dlg, id)) return false;
    dlg_ = dlg;
    id_ = id;
    return true;
}

Bool SimpleListView::SetLayout(Int32 columns, const BaseContainer& layout) {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g || columns < 0) return false;
    g->columns = layout;
    // Slot -1 of the copied layout holds the column count. It is written after the copy, which
    // would otherwise replace it.
    g->columns.SetInt32(-1, columns);
    return true;
}

// Replaces the row with this id in place, or appends a new one, so ids stay unique and rows keep
// their insertion order.
Bool SimpleListView::SetItem(Int32 id, const BaseContainer& data) {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g) return false;
    for (auto& row : g->rows)
        if (row.first == id) {
            row.second = data;
            return true;
        }
    g->rows.emplace_back(id, data);
    return true;
}

Bool SimpleListView::GetItem(Int32 id, BaseContainer* data) const {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g) return false;
    for (auto& row : g->rows)
        if (row.first == id) {
            // A null data turns the call into a plain existence test, which ShowCell relies on.
            if (data) *data = row.second;
            return true;
        }
    return false;
}

Bool SimpleListView::RemoveItem(Int32 id) {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g) return false;
    auto it = std::find_if(g->rows.begin(), g->rows.end(), [&](const auto& r) { return r.first == id; });
    if (it == g->rows.end()) return false;
    g->rows.erase(it);
    // The selection holds ids, not lines, so a removed row must be taken out of it or GetSelection
    // would still report it.
    g->selection.erase(std::remove(g->selection.begin(), g->selection.end(), id), g->selection.end());
    return true;
}

Int32 SimpleListView::GetItemCount() const {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    return g ? static_cast<Int32>(g->rows.size()) : 0;
}

Int32 SimpleListView::GetItemLine(Int32 line) const {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g || line < 0 || line >= static_cast<Int32>(g->rows.size())) return -1;
    return g->rows[size_t(line)].first;
}

Int32 SimpleListView::GetSelection(BaseSelect* selection) const {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    // Emptied before the gadget check, so the caller never keeps stale entries even when no list
    // is attached.
    if (selection) selection->DeselectAll();
    if (!g) return 0;
    for (Int32 id : g->selection)
        if (selection) selection->Select(id);
    return static_cast<Int32>(g->selection.size());
}

Bool SimpleListView::SetSelection(const BaseSelect& selection) {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g) return false;
    g->selection.clear();
    // Walking the rows drops selected ids that have no row and puts the selection in row order.
    for (const auto& row : g->rows)
        if (selection.IsSelected(row.first)) g->selection.push_back(row.first);
    return true;
}

Bool SimpleListView::ShowCell(Int32 id, Int32) { return GetItem(id, nullptr); }

// The row and selection setters leave the changed flag alone, so a caller has to finish its edits
// with this call to mark the list.
Bool SimpleListView::DataChanged() {
    GeDialog::Gadget* g = list_gadget(dlg_, id_);
    if (!g) return false;
    g->changed = true;
    return true;
}

namespace nbx::host {

void set_rename_source(RenameSource source) {
    std::lock_guard<std::mutex> lock(rename_state().mutex);
    rename_state().source = std::move(source);
}

}  // namespace nbx::host

Bool RenameDialog(String* name) {
    if (!name) return false;
    nbx::host::RenameSource source;
    {
        std::lock_guard<std::mutex> lock(rename_state().mutex);
        // The source is copied under the lock and called after it is released, so it may take its
        // time or even call set_rename_source without deadlock.
        source = rename_state().source;
    }
    std::string renamed;
    // With no source installed the dialog counts as cancelled, and name is written only on
    // success.
    const bool ok = source && source(name->Utf8(), &renamed);
    nbx::host::output_line("rename", "\"" + name->Utf8() + "\" -> " + (ok ? "\"" + renamed + "\"" : "cancel"));
    if (ok) *name = String(renamed);
    return ok;
}
