// Dialogs as gadget models.

#include "internal.h"

using nbx::host::call_plugin;
using nbx::host::plugin_call;

// Models a dialog as a map from gadget id to kind, text, number and flags. Open runs CreateLayout,
// where the Add calls fill the map, and then InitValues; setters and getters look entries up and
// return false for an id that was not added. SetString and SetInt32 raise a gadget's changed flag
// only when the stored value differs, and it stays raised until the gadget is added anew.
GeDialog::GeDialog() = default;

GeDialog::~GeDialog() {
    // A dialog destroyed while open is reported closed without AskClose, since an override in a
    // derived class can no longer be reached here.
    if (open_) nbx::host::dialog_closed(this);
}

Bool GeDialog::Open(Int32 dlgtype, Int32 pluginid, Int32, Int32, Int32, Int32, Int32) {
    (void)dlgtype;
    // A second Open succeeds but neither rebuilds the layout nor takes over the new plug-in id.
    if (open_) return true;
    plugin_id_ = pluginid;
    // Close leaves the gadgets in place, so old ids would otherwise survive into the new layout.
    gadgets_.clear();
    if (!call_plugin(plugin_call(this, "CreateLayout", pluginid), [&] { return CreateLayout(); })) {
        gadgets_.clear();
        return false;
    }
    // Set before InitValues runs, so IsOpen is already true there. The result of InitValues does
    // not affect Open.
    open_ = true;
    nbx::host::dialog_opened(this);
    call_plugin(plugin_call(this, "InitValues", pluginid), [&] { return InitValues(); });
    return true;
}

Bool GeDialog::Close() {
    if (!open_) return true;
    // AskClose answers true to refuse, and the dialog then stays open.
    if (call_plugin(plugin_call(this, "AskClose", plugin_id_), [&] { return AskClose(); })) return false;
    nbx::host::dialog_closed(this);
    open_ = false;
    return true;
}

Bool GeDialog::IsOpen() const { return open_; }

GeDialog::Gadget* GeDialog::add(Int32 id, Gadget::Kind kind, const String& name) {
    Gadget& g = gadgets_[id];
    // Adding an id again starts from a fresh gadget, dropping its value, children and flags.
    g = Gadget{};
    g.kind = kind;
    g.name = name;
    // An edit field starts empty and keeps the given name only in name; other kinds show the name
    // as their text.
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

Bool GeDialog::GroupBegin(Int32 id, Int32, Int32, Int32, const String& title, Int32) {
    // Several groups may share an id; the model keeps the first.
    if (!find(id)) add(id, Gadget::Kind::Group, title)->changed = false;
    return true;
}

Bool GeDialog::GroupEnd() { return true; }
Bool GeDialog::GroupSpace(Int32, Int32) { return true; }
Bool GeDialog::GroupBorder(Int32) { return true; }
Bool GeDialog::GroupBorderSpace(Int32, Int32, Int32, Int32) { return true; }

Bool GeDialog::AddStaticText(Int32 id, Int32, Int32, Int32, const String& name, Int32) {
    return add(id, Gadget::Kind::StaticText, name) != nullptr;
}

Bool GeDialog::AddButton(Int32 id, Int32, Int32, Int32, const String& name) {
    add(id, Gadget::Kind::Button, name)->changed = false;
    return true;
}

Bool GeDialog::AddCheckbox(Int32 id, Int32, Int32, Int32, const String& name) {
    add(id, Gadget::Kind::Checkbox, name)->changed = false;
    return true;
}

Bool GeDialog::AddComboBox(Int32 id, Int32, Int32, Int32) { return add(id, Gadget::Kind::ComboBox, String()) != nullptr; }

Bool GeDialog::AddChild(Int32 id, Int32 subid, const String& child) {
    Gadget* g = find(id);
    // Children are entries keyed by subid, and a repeated subid replaces the earlier text.
    if (!g || g->kind != Gadget::Kind::ComboBox) return false;
    g->children[subid] = child;
    return true;
}

Bool GeDialog::AddEditText(Int32 id, Int32, Int32, Int32, Int32) {
    return add(id, Gadget::Kind::EditText, String()) != nullptr;
}

Bool GeDialog::AddCustomGui(Int32 id, Int32 pluginid, const String& name, Int32, Int32, Int32, const BaseContainer&) {
    Gadget* g = add(id, Gadget::Kind::Custom, name);
    g->gui = pluginid;
    g->changed = false;
    return true;
}

Bool GeDialog::SetString(Int32 id, const String& text) {
    Gadget* g = find(id);
    if (!g) return false;
    if (g->text != text) {
        g->text = text;
        g->changed = true;
    }
    return true;
}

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
    }
    return true;
}

Bool GeDialog::GetInt32(Int32 id, Int32& value) const {
    const Gadget* g = find(id);
    if (!g) return false;
    value = g->value;
    return true;
}

// Shares the number with SetInt32. If 5 is stored, GetBool already gives true, yet SetBool with
// true stores 1 and marks the gadget changed.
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

Bool GeDialog::IsEnabled(Int32 id) const {
    const Gadget* g = find(id);
    return g && g->enabled;
}

Bool GeDialog::LayoutChanged(Int32 id) { return find(id) != nullptr; }

Bool GeDialog::SendMessage(Int32 id, const BaseContainer& msg) {
    Gadget* g = find(id);
    if (!g || g->kind != Gadget::Kind::Custom) return false;
    if (g->gui == CUSTOMGUI_PROGRESSBAR) {
        // Entry 3 counts only while entry 1 is true; otherwise progress falls back to 0. Custom
        // gadgets with another gui accept the message without effect.
        const Float p = msg.GetBool(1) ? msg.GetFloat(3) : 0.0;
        if (p != g->progress) {
            g->progress = p;
            g->changed = true;
        }
    }
    return true;
}

void GeDialog::SetTimer(Int32 ms) { timer_ms_ = ms > 0 ? ms : 0; }
