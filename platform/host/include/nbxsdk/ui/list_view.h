#pragma once
// List views of text rows in a dialog (their selections are BaseSelect
// sets of row ids), and the host's small modal rename box.

#include <vector>

#include "nbxsdk/containers.h"
#include "nbxsdk/geometry.h"

class GeDialog;

// Column kinds of SetLayout.
constexpr Int32 LV_COLUMN_TEXT = 0x747874;   // 'txt'

// The list view of a dialog gadget (AddListView): rows by id, each a
// container of column texts by column id.
class SimpleListView {
public:
    // False when the dialog has no list view `id`.
    Bool AttachListView(GeDialog* dlg, Int32 id);
    // `layout`: column id i * 2 -> its kind (LV_COLUMN_TEXT).
    Bool SetLayout(Int32 columns, const BaseContainer& layout);
    // Adds or replaces row `id` (appended when new).
    Bool SetItem(Int32 id, const BaseContainer& data);
    Bool GetItem(Int32 id, BaseContainer* data) const;
    Bool RemoveItem(Int32 id);
    Int32 GetItemCount() const;
    // The id of the row at position `line`, -1 out of range.
    Int32 GetItemLine(Int32 line) const;
    // The selected row ids; answers their count.
    Int32 GetSelection(BaseSelect* selection) const;
    Bool SetSelection(const BaseSelect& selection);
    // Scrolls row `id` into view (nothing to scroll here).
    Bool ShowCell(Int32 id, Int32 column);
    // The rows changed: the host shows them again.
    Bool DataChanged();

private:
    GeDialog* dlg_ = nullptr;
    Int32 id_ = 0;
};

// The host's modal rename box over `name`: true with the new name when the
// user confirms. Answered by the host's script (--answer "rename:NAME").
Bool RenameDialog(String* name);
