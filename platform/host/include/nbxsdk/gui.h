#pragma once
// Dialogs. A dialog here is a model of gadgets by id with their values;
// the headless host shows it by printing the gadgets that change and
// scripts it by calling Command.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nbxsdk/containers.h"

class iCustomGui;

class GeDialog {
public:
    GeDialog();
    virtual ~GeDialog();
    GeDialog(const GeDialog&) = delete;
    GeDialog& operator=(const GeDialog&) = delete;

    // Builds the layout (CreateLayout), sets the values (InitValues) and
    // keeps the dialog open under `pluginid` until Close. False when the
    // layout fails; an open dialog answers true and stays as it is.
    Bool Open(Int32 dlgtype, Int32 pluginid, Int32 xpos = -1, Int32 ypos = -1, Int32 defaultw = 0,
              Int32 defaulth = 0, Int32 subid = 0);
    // Asks AskClose first; true when the dialog is closed afterwards.
    Bool Close();
    Bool IsOpen() const;

    virtual Bool CreateLayout() { return true; }
    virtual Bool InitValues() { return true; }
    virtual Bool Command(Int32 id, const BaseContainer& msg) { (void)id; (void)msg; return true; }
    // Core messages: EVMSG_CHANGE after EventAdd, the ids of SpecialEventAdd.
    virtual Bool CoreMessage(Int32 id, const BaseContainer& msg) { (void)id; (void)msg; return true; }
    virtual Int32 Message(const BaseContainer& msg, BaseContainer& result) { (void)msg; (void)result; return 0; }
    // True keeps the dialog open.
    virtual Bool AskClose() { return false; }
    virtual void Timer(const BaseContainer& msg) { (void)msg; }

    Bool SetTitle(const String& title);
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
    Bool AddEditText(Int32 id, Int32 flags, Int32 initw = 0, Int32 inith = 0, Int32 editflags = 0);
    // The gadget takes messages (SendMessage); a progress bar
    // (CUSTOMGUI_PROGRESSBAR) is printed as progress.
    Bool AddCustomGui(Int32 id, Int32 pluginid, const String& name, Int32 flags, Int32 minw, Int32 minh,
                      const BaseContainer& settings);

    // False for an id without a gadget.
    Bool SetString(Int32 id, const String& text);
    Bool GetString(Int32 id, String& text) const;
    Bool SetInt32(Int32 id, Int32 value);
    Bool GetInt32(Int32 id, Int32& value) const;
    Bool SetBool(Int32 id, Bool value);
    Bool GetBool(Int32 id, Bool& value) const;
    Bool Enable(Int32 id, Bool enabled);
    Bool IsEnabled(Int32 id) const;
    Bool LayoutChanged(Int32 id);
    // A message to a gadget: a progress bar takes a 'stat' container whose
    // entry 1 says it runs and entry 3 holds the fraction done (entry 6,
    // also set by senders, is not read).
    Bool SendMessage(Int32 id, const BaseContainer& msg);
    // Timer every `ms` milliseconds while open; 0 stops it.
    void SetTimer(Int32 ms);

    // Layer access for the host.
    struct Gadget {
        enum class Kind { Group, StaticText, Button, Checkbox, ComboBox, EditText, Custom } kind;
        String name;
        String text;
        Int32 value = 0;
        Bool enabled = true;
        Int32 gui = 0;                      // custom GUIs: their id
        std::map<Int32, String> children;   // combo boxes
        Float progress = -1.0;              // progress bars: last fraction
        bool changed = false;               // since the host last printed it
    };
    Int32 GetPluginId() const { return plugin_id_; }
    const String& GetTitle() const { return title_; }
    const std::map<Int32, Gadget>& GetGadgets() const { return gadgets_; }
    std::map<Int32, Gadget>& GetGadgets() { return gadgets_; }
    Int32 GetTimerInterval() const { return timer_ms_; }

private:
    Gadget* add(Int32 id, Gadget::Kind kind, const String& name);
    Gadget* find(Int32 id);
    const Gadget* find(Int32 id) const;

    std::map<Int32, Gadget> gadgets_;
    String title_;
    Int32 plugin_id_ = 0;
    Int32 timer_ms_ = 0;
    bool open_ = false;
};
