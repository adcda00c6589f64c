// Dialogs as gadget models with a layout tree; custom GUIs inside them.

#include <algorithm>

#include "../internal.h"
#include "nbxsdk/ui/user_area.h"

using nbx::host::call_plugin;
using nbx::host::plugin_call;

namespace {

// Where the host puts a window that did not say where it wants to be.
constexpr Int32 kDefaultWindowX = 100;
constexpr Int32 kDefaultWindowY = 100;

}  // namespace

GeDialog::GeDialog() = default;

GeDialog::~GeDialog() {
    // AskClose and DestroyWindow are not called here, because the derived part of the object is
    // already destroyed. Only the host's registration and the attached objects are cleaned up.
    if (open_) nbx::host::dialog_closed(this);
    release_custom_guis();
}

// Rebuilds the model from nothing through CreateLayout. Custom GUIs must be released before
// gadgets_ is cleared, because the gadget entries hold the only pointers this class has for
// freeing them.
Bool GeDialog::BuildLayout(Int32 pluginid) {
    plugin_id_ = pluginid;
    release_custom_guis();
    gadgets_.clear();
    root_ = Layout{};
    // The root acts as an implicit one-column group without spacing, so gadgets added outside any
    // GroupBegin still have a parent.
    root_.group = true;
    root_.cols = 1;
    root_.spacex = root_.spacey = 0;
    // Indices left from an earlier build with an unclosed group would point into children that no
    // longer exist.
    open_groups_.clear();
    if (!call_plugin(plugin_call(this, "CreateLayout", pluginid), [&] { return CreateLayout(); })) {
        // CreateLayout may have allocated custom GUIs before it failed, so they are freed before
        // their entries go.
        release_custom_guis();
        gadgets_.clear();
        root_.children.clear();
        return false;
    }
    return true;
}

// Builds the layout, marks the dialog open, lets the plugin set values, and only then measures and
// places the window. A failed build leaves the dialog closed and unregistered.
Bool GeDialog::Open(Int32 dlgtype, Int32 pluginid, Int32 xpos, Int32 ypos, Int32 defaultw, Int32 defaulth, Int32) {
    (void)dlgtype;
    // Opening an open dialog succeeds without rebuilding it or applying the new position and size.
    if (open_) return true;
    if (!BuildLayout(pluginid)) return false;
    open_ = true;
    nbx::host::dialog_opened(this);
    call_plugin(plugin_call(this, "InitValues", pluginid), [&] { return InitValues(); });
    Int32 mw = 0, mh = 0;
    // Measured after InitValues, so the minimum can take account of the gadgets as the plugin has
    // just filled them.
    nbx::host::dialog_min_size(*this, &mw, &mh);
    // Only negative coordinates select the default: -1 becomes 100, while 0 stays at the screen
    // edge.
    win_x_ = xpos >= 0 ? xpos : kDefaultWindowX;
    win_y_ = ypos >= 0 ? ypos : kDefaultWindowY;
    // The requested size is a lower bound, not a limit: a default width of 200 with a minimum of
    // 320 opens at 320. The position must be set first, since the resize message carries it.
    UserResizeWindow(std::max(defaultw, mw), std::max(defaulth, mh));
    return true;
}

// Reopens at the last stored position and size. These pass through the same rules as in Open, so a
// negative coordinate falls back to the default and the size may grow to the minimum.
Bool GeDialog::RestoreLayout(Int32 pluginid, Int32 subid, void*) {
    return Open(DLG_TYPE_ASYNC, pluginid, win_x_, win_y_, win_w_, win_h_, subid);
}

Bool GeDialog::Close() {
    if (!open_) return true;
    // A true result from AskClose is a veto: the dialog stays open and nothing has been torn down
    // yet.
    if (call_plugin(plugin_call(this, "AskClose", plugin_id_), [&] { return AskClose(); })) return false;
    nbx::host::dialog_closed(this);
    // Cleared before DestroyWindow runs, so a nested Close from that handler returns at once
    // instead of closing twice.
    open_ = false;
    call_plugin(plugin_call(this, "DestroyWindow", plugin_id_), [&] { DestroyWindow(); });
    // The window's gadgets go with it; their values stay readable.
    release_custom_guis();
    return true;
}

Bool GeDialog::IsOpen() const { return open_; }

// Detaches user areas and frees custom GUIs but leaves the gadget entries in place. It can run
// repeatedly, since each pointer is nulled when handled.
void GeDialog::release_custom_guis() {
    for (auto& entry : gadgets_) {
        Gadget& g = entry.second;
        if (g.area) {
            // The dialog does not own the area: it is told to forget the dialog, never deleted.
            g.area->Attach(nullptr, 0);
            g.area = nullptr;
        }
        if (!g.custom) continue;
        // The entry is emptied before Free runs, so a lookup from inside that call cannot return
        // the dying object.
        iCustomGui* gui = std::exchange(g.custom, nullptr);
        // The GUI goes back to the plugin that allocated it, found again through the id stored in
        // g.gui.
        CustomGuiData* data = nbx::host::find_custom_gui(g.gui);
        if (data) call_plugin(plugin_call(data, "Free", g.gui), [&] { data->Free(gui); });
    }
}

// Walks from the root along the child indices in open_groups_, so {1, 0} means
// root_.children[1].children[0]. Indices are kept rather than pointers because adding a child can
// reallocate the vector and move the groups.
GeDialog::Layout* GeDialog::current_group() {
    Layout* l = &root_;
    for (size_t i : open_groups_) l = &l->children[i];
    return l;
}

// Adds a leaf to the innermost open group and a model entry under id. Reusing an id adds another
// leaf but resets the single model entry. The result is never null, so callers use it unchecked.
GeDialog::Gadget* GeDialog::add(Int32 id, Gadget::Kind kind, const String& name, Int32 flags, Int32 minw,
                                Int32 minh) {
    Layout leaf;
    leaf.id = id;
    leaf.flags = flags;
    leaf.minw = minw;
    leaf.minh = minh;
    current_group()->children.push_back(leaf);
    Gadget& g = gadgets_[id];
    g = Gadget{};
    g.kind = kind;
    g.name = name;
    // An edit field's name is not its content, so its text starts empty; for other kinds the name
    // is the initial text.
    g.text = kind == Gadget::Kind::EditText ? String() : name;
    g.changed = g.text.Content();
    return &g;
}

GeDialog::Gadget* GeDialog::find(Int32 id) {
    auto it = gadgets_.find(id);
    return it == gadgets_.end() ? nullptr : &it->second;
}

const GeDialog::Gadget* GeDialog::find(Int32 id) const {
    auto it = gadgets_.find(id);
    return it == gadgets_.end() ? nullptr : &it->second;
}

Bool GeDialog::SetTitle(const String& title) {
    title_ = title;
    return true;
}

// Appends a group to the current one and makes it current until GroupEnd. Gadgets added in between
// become its children.
Bool GeDialog::GroupBegin(Int32 id, Int32 flags, Int32 cols, Int32 rows, const String& title, Int32 groupflags) {
    Layout g;
    g.id = id;
    g.group = true;
    g.flags = flags;
    g.cols = cols;
    g.rows = rows;
    g.groupflags = groupflags;
    g.title = title;
    // Spacing starts at 4 here, unlike the root's 0, until GroupSpace replaces it.
    g.spacex = g.spacey = 4;
    Layout* parent = current_group();
    parent->children.push_back(g);
    // The index of the group just added: with two earlier children the new one is third and 2 is
    // pushed.
    open_groups_.push_back(parent->children.size() - 1);
    // Several groups may share an id; the gadget model keeps the first.
    if (!find(id)) {
        Gadget& m = gadgets_[id];
        m.kind = Gadget::Kind::Group;
        m.name = m.text = title;
    }
    return true;
}

Bool GeDialog::GroupEnd() {
    // The root is not on the stack, so a surplus GroupEnd reports false and cannot close it.
    if (open_groups_.empty()) return false;
    open_groups_.pop_back();
    return true;
}

// Applies to the innermost open group, or to the root when none is open, so it must be called
// between that group's GroupBegin and GroupEnd. Negative spacing counts as 0.
Bool GeDialog::GroupSpace(Int32 spacex, Int32 spacey) {
    Layout* g = current_group();
    g->spacex = std::max<Int32>(spacex, 0);
    g->spacey = std::max<Int32>(spacey, 0);
    return true;
}

Bool GeDialog::GroupBorder(Int32 type) {
    current_group()->bordertype = type;
    return true;
}

Bool GeDialog::GroupBorderSpace(Int32 left, Int32 top, Int32 right, Int32 bottom) {
    Layout* g = current_group();
    g->border[0] = std::max<Int32>(left, 0);
    g->border[1] = std::max<Int32>(top, 0);
    g->border[2] = std::max<Int32>(right, 0);
    g->border[3] = std::max<Int32>(bottom, 0);
    return true;
}

Bool GeDialog::AddStaticText(Int32 id, Int32 flags, Int32 initw, Int32 inith, const String& name, Int32) {
    return add(id, Gadget::Kind::StaticText, name, flags, initw, inith) != nullptr;
}

Bool GeDialog::AddButton(Int32 id, Int32 flags, Int32 initw, Int32 inith, const String& name) {
    // The label given at creation is not a change, so the flag that add derived from the text is
    // cleared.
    add(id, Gadget::Kind::Button, name, flags, initw, inith)->changed = false;
    return true;
}

Bool GeDialog::AddCheckbox(Int32 id, Int32 flags, Int32 initw, Int32 inith, const String& name) {
    add(id, Gadget::Kind::Checkbox, name, flags, initw, inith)->changed = false;
    return true;
}

Bool GeDialog::AddComboBox(Int32 id, Int32 flags, Int32 initw, Int32 inith) {
    return add(id, Gadget::Kind::ComboBox, String(), flags, initw, inith) != nullptr;
}

Bool GeDialog::AddChild(Int32 id, Int32 subid, const String& child) {
    Gadget* g = find(id);
    if (!g || g->kind != Gadget::Kind::ComboBox) return false;
    // A repeated subid replaces the earlier entry's text.
    g->children[subid] = child;
    return true;
}

Bool GeDialog::FreeChildren(Int32 id) {
    Gadget* g = find(id);
    if (!g || g->kind != Gadget::Kind::ComboBox) return false;
    g->children.clear();
    return true;
}

Bool GeDialog::AddEditText(Int32 id, Int32 flags, Int32 initw, Int32 inith, Int32) {
    return add(id, Gadget::Kind::EditText, String(), flags, initw, inith) != nullptr;
}

// The progress bar is drawn from the gadget model alone; other ids need a registered plugin that
// allocates an iCustomGui.
Bool GeDialog::AddCustomGui(Int32 id, Int32 pluginid, const String& name, Int32 flags, Int32 minw, Int32 minh,
                            const BaseContainer& settings) {
    if (pluginid == CUSTOMGUI_PROGRESSBAR) {
        Gadget* g = add(id, Gadget::Kind::Custom, name, flags, minw, minh);
        g->gui = pluginid;
        g->changed = false;
        return true;
    }
    CustomGuiData* data = nbx::host::find_custom_gui(pluginid);
    if (!data) return false;
    iCustomGui* gui = call_plugin(plugin_call(data, "Alloc", pluginid), [&] { return data->Alloc(settings); });
    // Allocation comes before add, so an unknown plugin or a failed Alloc leaves neither a leaf
    // nor a gadget behind.
    if (!gui) return false;
    Gadget* g = add(id, Gadget::Kind::Custom, name, flags, minw, minh);
    g->gui = pluginid;
    g->changed = false;
    // Stored before the GUI builds its own layout, so if BuildLayout fails the object is still
    // reachable for release_custom_guis.
    g->custom = gui;
    gui->SetParent(this, id);
    if (!gui->BuildLayout(pluginid)) return false;
    call_plugin(plugin_call(gui, "InitValues", pluginid), [&] { return gui->InitValues(); });
    return true;
}

// Both the gadget id and the plugin id must match. The result is also null for a progress bar,
// which has no object, and after Close has freed the GUIs.
iCustomGui* GeDialog::FindCustomGui(Int32 id, Int32 pluginid) {
    Gadget* g = find(id);
    return g && g->kind == Gadget::Kind::Custom && g->gui == pluginid ? g->custom : nullptr;
}

Bool GeDialog::AddUserArea(Int32 id, Int32 flags, Int32 initw, Int32 inith) {
    add(id, Gadget::Kind::UserArea, String(), flags, initw, inith)->changed = false;
    return true;
}

Bool GeDialog::AttachUserArea(GeUserArea& ua, Int32 id, Int32) {
    Gadget* g = find(id);
    if (!g || g->kind != Gadget::Kind::UserArea) return false;
    // An area being replaced is detached first, so it no longer refers to this dialog. Attaching
    // the same area again skips this and keeps its image.
    if (g->area && g->area != &ua) g->area->Attach(nullptr, 0);
    g->area = &ua;
    // The area must know its dialog before Init runs, since Init may use it. The link stays
    // whatever Init returns.
    ua.Attach(this, id);
    return call_plugin(plugin_call(&ua, "Init", plugin_id_), [&] { return ua.Init(); });
}

Bool GeDialog::AddListView(Int32 id, Int32 flags, Int32 initw, Int32 inith) {
    add(id, Gadget::Kind::ListView, String(), flags, initw, inith)->changed = false;
    return true;
}

Bool GeDialog::SetString(Int32 id, const String& text) {
    Gadget* g = find(id);
    if (!g) return false;
    // Setting the same text again neither marks the gadget nor notifies the host.
    if (g->text != text) {
        g->text = text;
        g->changed = true;
        nbx::host::gadget_changed(*this, id);
    }
    return true;
}

// An unknown id returns false and leaves the caller's text untouched.
Bool GeDialog::GetString(Int32 id, String& text) const {
    const Gadget* g = find(id);
    if (!g) return false;
    text = g->text;
    return true;
}

Bool GeDialog::SetInt32(Int32 id, Int32 value) {
    Gadget* g = find(id);
    if (!g) return false;
    if (g->value != value) {
        g->value = value;
        g->changed = true;
        nbx::host::gadget_changed(*this, id);
    }
    return true;
}

Bool GeDialog::GetInt32(Int32 id, Int32& value) const {
    const Gadget* g = find(id);
    if (!g) return false;
    value = g->value;
    return true;
}

// Booleans share the integer value: they are stored as 0 or 1, and GetBool reads any nonzero value
// as true.
Bool GeDialog::SetBool(Int32 id, Bool value) { return SetInt32(id, value ? 1 : 0); }

Bool GeDialog::GetBool(Int32 id, Bool& value) const {
    Int32 v = 0;
    if (!GetInt32(id, v)) return false;
    value = v != 0;
    return true;
}

Bool GeDialog::Enable(Int32 id, Bool enabled) {
    Gadget* g = find(id);
    if (!g) return false;
    g->enabled = enabled;
    return true;
}

// An unknown id counts as disabled. In a nested dialog the gadget that hosts it must be enabled
// too, and so on up the chain, so disabling one outer gadget disables everything inside it.
Bool GeDialog::IsEnabled(Int32 id) const {
    const Gadget* g = find(id);
    if (!g || !g->enabled) return false;
    return !parent_ || parent_->IsEnabled(parent_gadget_);
}

// Only tells whether the id exists; no layout is recomputed here.
Bool GeDialog::LayoutChanged(Int32 id) { return find(id) != nullptr; }

Bool GeDialog::SendMessage(Int32 id, const BaseContainer& msg) {
    Gadget* g = find(id);
    if (!g || g->kind != Gadget::Kind::Custom) return false;
    if (g->gui == CUSTOMGUI_PROGRESSBAR) {
        // Slot 3 counts only while slot 1 is true; with slot 1 false the bar goes back to 0
        // whatever slot 3 holds.
        const Float p = msg.GetBool(1) ? msg.GetFloat(3) : 0.0;
        if (p != g->progress) {
            g->progress = p;
            g->changed = true;
            nbx::host::gadget_changed(*this, id);
        }
        return true;
    }
    // True means the message was handed over, not that it was handled: the GUI's own result is
    // dropped.
    if (!g->custom) return false;
    iCustomGui* gui = g->custom;
    BaseContainer result;
    call_plugin(plugin_call(gui, "Message", g->gui), [&] { return gui->Message(msg, result); });
    return true;
}

Bool GeDialog::SendParentMessage(const BaseContainer& msg) {
    if (!parent_) return false;
    // The local copy keeps the target fixed even if the handler changes parent_ during the call.
    GeDialog* parent = parent_;
    BaseContainer result;
    call_plugin(plugin_call(parent, "Message", parent->GetPluginId()), [&] { return parent->Message(msg, result); });
    return true;
}

// A derived class that overrides this must pass on the messages it does not handle, or CoreMessage
// and Command are no longer reached from here.
Int32 GeDialog::Message(const BaseContainer& msg, BaseContainer&) {
    switch (msg.GetId()) {
        case BFM_CORE_MESSAGE: {
            const Int32 core = msg.GetInt32(BFM_CORE_ID);
            // The dialog's own handler runs before the lists are collected, so gadgets it adds or
            // removes are already taken into account below.
            call_plugin(plugin_call(this, "CoreMessage", plugin_id_), [&] { return CoreMessage(core, msg); });
            // Handlers may change the gadget model: collect first.
            std::vector<std::pair<iCustomGui*, Int32>> guis;
            std::vector<GeUserArea*> areas;
            for (auto& entry : gadgets_) {
                if (entry.second.custom) guis.emplace_back(entry.second.custom, entry.second.gui);
                if (entry.second.area) areas.push_back(entry.second.area);
            }
            for (auto& gui : guis) {
                BaseContainer r;
                call_plugin(plugin_call(gui.first, "Message", gui.second), [&] { return gui.first->Message(msg, r); });
            }
            for (GeUserArea* ua : areas)
                call_plugin(plugin_call(ua, "CoreMessage", plugin_id_), [&] { return ua->CoreMessage(core, msg); });
            return 1;
        }
        case BFM_ACTION: {
            const Int32 id = msg.GetInt32(BFM_ACTION_ID);
            return call_plugin(plugin_call(this, "Command", plugin_id_), [&] { return Command(id, msg); }) ? 1 : 0;
        }
        default: return 0;
    }
}

void GeDialog::SetTimer(Int32 ms) { timer_ms_ = ms > 0 ? ms : 0; }

// Converts the point in place by adding the window origin: with the window at 100, 100 the point
// 5, 7 becomes 105, 107. A nested dialog has no window position of its own and asks its parent.
Bool GeDialog::Local2Screen(Int32* x, Int32* y) const {
    if (parent_) return parent_->Local2Screen(x, y);
    if (!open_ || !x || !y) return false;
    *x += win_x_;
    *y += win_y_;
    return true;
}

void GeDialog::UserMoveWindow(Int32 x, Int32 y) {
    win_x_ = x;
    win_y_ = y;
}

// Stores the size, tells the plugin through BFM_ADJUSTSIZE, then lays out again. The new size is
// thus already in place when the handler runs.
void GeDialog::UserResizeWindow(Int32 w, Int32 h) {
    win_w_ = w;
    win_h_ = h;
    BaseContainer msg(BFM_ADJUSTSIZE);
    msg.SetInt32(BFM_ADJUSTSIZE_LEFT, win_x_);
    msg.SetInt32(BFM_ADJUSTSIZE_TOP, win_y_);
    msg.SetInt32(BFM_ADJUSTSIZE_WIDTH, w);
    msg.SetInt32(BFM_ADJUSTSIZE_HEIGHT, h);
    BaseContainer result;
    call_plugin(plugin_call(this, "Message", plugin_id_), [&] { return Message(msg, result); });
    // The user areas follow the new size.
    nbx::host::layout_dialog(*this);
}

Bool GeDialog::UserCommand(Int32 id, const BaseContainer& msg) {
    Gadget* g = find(id);
    // IsEnabled also covers the parents, so input to a gadget inside a disabled GUI never reaches
    // Command.
    if (!g || !IsEnabled(id)) return false;
    return call_plugin(plugin_call(this, "Command", plugin_id_), [&] { return Command(id, msg); });
}
