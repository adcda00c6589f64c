#pragma once
// Dialogs. A dialog here is a model of gadgets by id with their values and
// a layout tree of groups; the headless host shows it by printing the
// gadgets that change, scripts it by calling Command, and draws it as a
// picture (nbx::host::draw_dialog). Custom GUIs are dialogs inside a
// gadget of another dialog; user areas draw into RGB images.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nbxsdk/containers.h"
#include "nbxsdk/ids.h"
#include "nbxsdk/ui/raster.h"

class iCustomGui;
class GeUserArea;
class CustomGuiData;

class GeDialog {
public:
    GeDialog();
    virtual ~GeDialog();
    GeDialog(const GeDialog&) = delete;
    GeDialog& operator=(const GeDialog&) = delete;

    // Builds the layout (CreateLayout), sets the values (InitValues) and
    // keeps the dialog open under `pluginid` until Close. The window opens
    // at (xpos, ypos) on the screen (-1: the host chooses) with at least
    // the larger of its layout's size and the default size, and the
    // dialog is told its size (BFM_ADJUSTSIZE). False when the layout
    // fails; an open dialog answers true and stays as it is.
    Bool Open(Int32 dlgtype, Int32 pluginid, Int32 xpos = -1, Int32 ypos = -1, Int32 defaultw = 0,
              Int32 defaulth = 0, Int32 subid = 0);
    // Asks AskClose first; true when the dialog is closed afterwards.
    Bool Close();
    Bool IsOpen() const;
    // The host rebuilds its window layout: opens the dialog where the
    // layout last had it. `secret` is the host's and not read here.
    Bool RestoreLayout(Int32 pluginid, Int32 subid, void* secret);

    virtual Bool CreateLayout() { return true; }
    virtual Bool InitValues() { return true; }
    virtual Bool Command(Int32 id, const BaseContainer& msg) { (void)id; (void)msg; return true; }
    // Core messages: EVMSG_CHANGE after EventAdd, the ids of SpecialEventAdd.
    virtual Bool CoreMessage(Int32 id, const BaseContainer& msg) { (void)id; (void)msg; return true; }
    // Every message to the dialog passes here. The host's handling (call
    // it from an override): BFM_CORE_MESSAGE goes to CoreMessage and then
    // to the dialog's custom GUIs and user areas, BFM_ACTION to Command with
    // the gadget id under BFM_ACTION_ID. Answers the handler's result.
    virtual Int32 Message(const BaseContainer& msg, BaseContainer& result);
    // True keeps the dialog open.
    virtual Bool AskClose() { return false; }
    virtual void Timer(const BaseContainer& msg) { (void)msg; }
    // The window goes away (after AskClose agreed, or at the host's end).
    virtual void DestroyWindow() {}

    Bool SetTitle(const String& title);
    // `rows` or `cols` 0: as many as the gadgets need, in the other direction.
    Bool GroupBegin(Int32 id, Int32 flags, Int32 cols, Int32 rows, const String& title = String(),
                    Int32 groupflags = 0);
    Bool GroupEnd();
    Bool GroupSpace(Int32 spacex, Int32 spacey);
    Bool GroupBorder(Int32 type);
    Bool GroupBorderSpace(Int32 left, Int32 top, Int32 right, Int32 bottom);
    Bool AddStaticText(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0, const String& name = String(),
                       Int32 borderstyle = 0);
    Bool AddButton(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0, const String& name = String());
    Bool AddCheckbox(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0, const String& name = String());
    Bool AddComboBox(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0);
    Bool AddChild(Int32 id, Int32 subid, const String& child);
    Bool FreeChildren(Int32 id);
    Bool AddEditText(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0, Int32 editflags = 0);
    // A custom GUI gadget. A progress bar (CUSTOMGUI_PROGRESSBAR) is the
    // host's own and takes messages (SendMessage); any other id must be a
    // registered custom GUI, which the host allocates with `settings` and
    // lays out inside the gadget (false when none is registered or it
    // makes none).
    Bool AddCustomGui(Int32 id, Int32 pluginid, const String& name, Int32 flags, Int32 minw, Int32 minh,
                      const BaseContainer& settings);
    // The custom GUI of gadget `id` when it is of kind `pluginid`, else null.
    iCustomGui* FindCustomGui(Int32 id, Int32 pluginid);
    Bool AddUserArea(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0);
    // Binds `ua` (owned by the caller, who keeps it alive while the dialog
    // is open) to user area gadget `id`: its Init runs, its minimum size is
    // asked and it draws whenever it is sized or redrawn.
    Bool AttachUserArea(GeUserArea& ua, Int32 id, Int32 userareaflags = USERAREA_COREMESSAGE);
    // A list (SimpleListView binds to it).
    Bool AddListView(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0);

    // False for an id without a gadget.
    Bool SetString(Int32 id, const String& text);
    Bool GetString(Int32 id, String& text) const;
    Bool SetInt32(Int32 id, Int32 value);
    Bool GetInt32(Int32 id, Int32& value) const;
    Bool SetBool(Int32 id, Bool value);
    Bool GetBool(Int32 id, Bool& value) const;
    Bool Enable(Int32 id, Bool enabled);
    // False for a disabled gadget, and for every gadget of a custom GUI
    // whose own gadget is disabled in its parent.
    Bool IsEnabled(Int32 id) const;
    Bool LayoutChanged(Int32 id);
    // A message to a gadget: a progress bar takes a 'stat' container whose
    // entry 1 says it runs and entry 3 holds the fraction done (entry 6,
    // also set by senders, is not read).
    Bool SendMessage(Int32 id, const BaseContainer& msg);
    // A custom GUI tells the dialog that holds it (its Message); false
    // for a dialog held by none.
    Bool SendParentMessage(const BaseContainer& msg);
    // Timer every `ms` milliseconds while open; 0 stops it.
    void SetTimer(Int32 ms);
    // A point of the dialog's client area in screen coordinates; false
    // while the dialog is not open.
    Bool Local2Screen(Int32* x, Int32* y) const;

    // ---- layer access for the host and tests ------------------------------
    struct Gadget {
        enum class Kind { Group, StaticText, Button, Checkbox, ComboBox, EditText, Custom, UserArea, ListView } kind;
        String name;
        String text;
        Int32 value = 0;
        Bool enabled = true;
        Int32 gui = 0;                      // custom GUIs: their id
        std::map<Int32, String> children;   // combo boxes
        Float progress = -1.0;              // progress bars: last fraction
        bool changed = false;               // since the host last printed it
        iCustomGui* custom = nullptr;       // a registered custom GUI, owned by the dialog
        GeUserArea* area = nullptr;         // an attached user area (not owned)
        // List views: the rows by id in insertion order, each a container
        // of column texts; the selected ids; the column layout.
        std::vector<std::pair<Int32, BaseContainer>> rows;
        std::vector<Int32> selection;
        BaseContainer columns;
    };
    // One node of the layout tree: a group or a gadget.
    struct Layout {
        Int32 id = 0;
        bool group = false;
        Int32 flags = 0, cols = 0, rows = 0, groupflags = 0;
        Int32 minw = 0, minh = 0;
        Int32 spacex = 4, spacey = 4;
        Int32 border[4] = {0, 0, 0, 0};   // left, top, right, bottom
        Int32 bordertype = 0;
        String title;
        std::vector<Layout> children;
    };
    Int32 GetPluginId() const { return plugin_id_; }
    const String& GetTitle() const { return title_; }
    const std::map<Int32, Gadget>& GetGadgets() const { return gadgets_; }
    std::map<Int32, Gadget>& GetGadgets() { return gadgets_; }
    const Layout& GetLayout() const { return root_; }
    Int32 GetTimerInterval() const { return timer_ms_; }
    // The dialog holding this one as a custom GUI, and its gadget there.
    GeDialog* GetParentDialog() const { return parent_; }
    Int32 GetParentGadget() const { return parent_gadget_; }

    // The window on the screen: where it is and its size. A user moving or
    // resizing it (the dialog gets BFM_ADJUSTSIZE on a resize).
    Int32 GetWindowX() const { return win_x_; }
    Int32 GetWindowY() const { return win_y_; }
    Int32 GetWindowW() const { return win_w_; }
    Int32 GetWindowH() const { return win_h_; }
    void UserMoveWindow(Int32 x, Int32 y);
    void UserResizeWindow(Int32 w, Int32 h);
    // A user's click on a button or check box, or a pick in a combo box
    // or list: the value is set first (when given), then Command runs; a
    // gadget of a custom GUI reaches that GUI's Command. False for an
    // unknown or disabled gadget and when Command answers false.
    Bool UserCommand(Int32 id, const BaseContainer& msg);

    // Layer: builds the gadget tree again (CreateLayout); for custom GUIs.
    Bool BuildLayout(Int32 pluginid);
    // Layer: links a custom GUI to its holder.
    void SetParent(GeDialog* parent, Int32 gadget) {
        parent_ = parent;
        parent_gadget_ = gadget;
    }

private:
    Gadget* add(Int32 id, Gadget::Kind kind, const String& name, Int32 flags = 0, Int32 minw = 0, Int32 minh = 0);
    Gadget* find(Int32 id);
    const Gadget* find(Int32 id) const;
    Layout* current_group();
    void release_custom_guis();

    std::map<Int32, Gadget> gadgets_;
    Layout root_;
    std::vector<size_t> open_groups_;   // path of child indices from root_ to the current group
    String title_;
    Int32 plugin_id_ = 0;
    Int32 timer_ms_ = 0;
    bool open_ = false;
    GeDialog* parent_ = nullptr;
    Int32 parent_gadget_ = 0;
    Int32 win_x_ = -1, win_y_ = -1, win_w_ = 0, win_h_ = 0;
};

// A value the attribute manager shows for several nodes at once: the value,
// and whether they differ (tri-state).
template <typename T>
class TriState {
public:
    TriState() = default;
    explicit TriState(const T& v) : value_(v), set_(true) {}
    void Add(const T& v) {
        if (!set_) {
            value_ = v;
            set_ = true;
        } else if (!(value_ == v)) {
            tri_ = true;
        }
    }
    const T& GetValue() const { return value_; }
    Bool GetTri() const { return tri_; }

private:
    T value_{};
    bool set_ = false;
    bool tri_ = false;
};

// A custom GUI: a small dialog inside a gadget of its holder (the
// attribute manager, or a plug-in dialog). It reports a changed value by
// SendParentMessage of a BFM_ACTION container with its gadget id under
// BFM_ACTION_ID and the value under BFM_ACTION_VALUE.
class iCustomGui : public GeDialog {
public:
    explicit iCustomGui(const BaseContainer& settings) : settings_(settings) {}
    // The value to show; false for a value the GUI does not take.
    virtual Bool SetData(const TriState<GeData>& tristate) { (void)tristate; return false; }
    virtual TriState<GeData> GetData() { return TriState<GeData>(); }
    virtual void CustomGuiRedraw() {}
    const BaseContainer& GetSettings() const { return settings_; }

private:
    BaseContainer settings_;
};

namespace nbx::host {

// The registered custom GUI interface class of `id`, or null.
CustomGuiData* find_custom_gui(Int32 id);

// The dialog laid out and drawn as the host would show it: groups, texts,
// buttons, boxes, lists, progress bars, custom GUIs and user areas (each
// sized, told so, and drawn). The window's size is its layout's minimum,
// or the window size when that is larger.
RgbImage draw_dialog(GeDialog& dlg);
// The minimum size of the dialog's layout.
void dialog_min_size(GeDialog& dlg, Int32* w, Int32* h);
// Lays the dialog out at its window size and gives every user area its
// size (those whose size changes are told, and draw).
void layout_dialog(GeDialog& dlg);

}  // namespace nbx::host
