#pragma once
// The host's attribute manager, as a user meets it (the layer's own
// interface): it shows a node's parameters as the node's description lays
// them out, with their values, which of them are hidden and which can be
// edited, and it carries the user's edits and button presses to the node
// the way the host does. Also the host's preference pages, whose values
// the same manager shows and edits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nbxsdk/description.h"
#include "nbxsdk/ui/gui.h"
#include "nbxsdk/nodes.h"

namespace nbx::host {

class AttributeManager {
public:
    AttributeManager() = default;
    ~AttributeManager();
    AttributeManager(const AttributeManager&) = delete;
    AttributeManager& operator=(const AttributeManager&) = delete;

    struct Row {
        Int32 id = 0;
        Int32 dtype = 0;          // DA_REAL, DTYPE_BUTTON, DTYPE_GROUP, a custom data type id, ...
        std::string name;         // DESC_NAME
        Int32 group = 0;          // 0: top level
        bool has_value = false;   // false for groups, buttons and parameters never set
        GeData value;
        bool hidden = false;
        bool enabled = true;
        Int32 customgui = 0;      // DESC_CUSTOMGUI
        std::optional<Float> min, max;   // DESC_MIN, DESC_MAX of a number
        // DESC_CYCLE: the values an int32 takes, each with its label (none: any).
        std::vector<std::pair<Int32, std::string>> choices;
    };

    // Shows `node` (not owned): the description its GetDDescription makes
    // with `flags` (DESCFLAGS_DESC_NEEDDEFAULTVALUE, ...); when the node
    // leaves the loading to the host, the description its type was
    // registered with. False (with why) when it has none.
    // The manager holds the node as a link: once the node is freed (its
    // document closed, say) nothing is shown and every edit is refused,
    // also what a GUI still reports while the manager ends.
    bool select(BaseList2D* node, Int32 flags = 0, std::string* why = nullptr);
    // The shown node; null once it was freed.
    BaseList2D* selected() const { return node_.GetTarget(); }

    // Every parameter as the manager shows it now: the description asked
    // again, values read through GetParameter, enabling through
    // GetDEnabling.
    std::vector<Row> rows();
    // One row; false when the description has no such parameter.
    bool row(Int32 id, Row* out);

    // A user's edit: SetParameter, then MSG_DESCRIPTION_CHECKUPDATE and an
    // event. A number beyond its description's limits takes the nearest
    // limit, as the manager's number field keeps it. Refused (with why) for
    // a parameter the description lacks, hides or disables, for groups and
    // buttons, for a value of another type than the parameter's, and for
    // one no field of the manager lets a user give: a number or vector that
    // is not finite, a time the host does not take (see time_fault), an
    // int32 that is none of the parameter's choices.
    bool set(Int32 id, const GeData& value, std::string* why);
    // A button press: MSG_DESCRIPTION_COMMAND; refused like set for
    // anything but a shown, enabled button.
    bool press(Int32 id, std::string* why);
    // The parameter's custom GUI as the manager shows it: the GUI its
    // description names (DESC_CUSTOMGUI), allocated in a panel of the
    // manager (an open dialog, so it gets core messages) and given the
    // value. What the GUI reports (BFM_ACTION) is set as `set` does and
    // given back to it. After every change event (an undo, an edit made
    // elsewhere) the GUI is given the parameter's value when it differs
    // from the one it was last given. Null (with why) for a parameter
    // without a registered GUI. The GUI lives until the next gui(),
    // select() or the manager's end.
    iCustomGui* gui(Int32 id, std::string* why);
    // The panel holding the GUI (for pictures), or null.
    GeDialog* gui_panel() const { return panel_.get(); }

private:
    bool load(std::string* why);
    // row, saying why there is none: the load's reason or a missing id.
    bool find_row(Int32 id, Row* out, std::string* why);
    Row make_row(const Description::Parameter& p);

    BaseLink node_;
    bool chosen_ = false;   // a node was selected (it may be gone since)
    Int32 flags_ = 0;
    Description desc_;
    std::unique_ptr<GeDialog> panel_;
};

// The node of a registered preference page: made on its first opening
// (plug-in part allocated, Init run) and kept until the plug-ins end; null
// (with why) for an id no plug-in registered as a page.
BaseList2D* open_prefs_page(Int32 id, std::string* why = nullptr);
// Frees the open pages (before the plug-ins are unloaded).
void close_prefs_pages();

}  // namespace nbx::host
