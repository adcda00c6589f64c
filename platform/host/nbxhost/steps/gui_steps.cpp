// Steps that show dialogs as pictures, and a parameter's custom GUI as the
// attribute manager shows it, kept open from one step to the next.

#include <charconv>

#include "c4d.h"
#include "../host.h"
#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "value_text.h"

namespace nbx::host {

namespace {

bool to_int(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The optional window size W H at step[i], step[i + 1]; false for a bad one.
bool window_size(const std::vector<std::string>& step, size_t i, Int32* w, Int32* h) {
    // Without a size, w and h keep the caller's values; write_picture passes zeros and takes them
    // to mean no resize.
    if (step.size() <= i) return true;
    // Both numbers must be there and end the step, so a lone W or a third word is refused.
    return step.size() == i + 2 && to_int(step[i], w) && to_int(step[i + 1], h) && *w > 0 && *h > 0;
}

// The file name is the word just before size_at: dialog-png passes 3 and writes to step[2],
// gui-png passes 2 and writes to step[1]. The size is checked before anything is resized or drawn.
bool write_picture(GeDialog& dlg, const std::vector<std::string>& step, size_t size_at, std::string* why) {
    Int32 w = 0, h = 0;
    if (!window_size(step, size_at, &w, &h)) {
        *why = "the window size is W H in pixels";
        return false;
    }
    if (w > 0) dlg.UserResizeWindow(w, h);
    const RgbImage img = draw_dialog(dlg);
    std::string unwritten;
    if (!img.save_png(step[size_at - 1], &unwritten)) {
        *why = unwritten.empty() ? "cannot write " + step[size_at - 1] : unwritten;
        return false;
    }
    return true;
}

}  // namespace

int Host::step_dialog_png(const std::vector<std::string>& step) {
    Int32 id = 0;
    if (!to_int(step[1], &id)) return fail(kExitUsage, "dialog-png: a dialog id");
    GeDialog* dlg = find_open_dialog(id);
    if (!dlg) return fail(kExitStepFailed, "dialog-png: dialog " + step[1] + " is not open");
    std::string why;
    if (!write_picture(*dlg, step, 3, &why)) return fail(kExitStepFailed, "dialog-png: " + why);
    show("picture", step[2]);
    return kExitOk;
}

// Opens the GUI that step_gui_command and step_gui_png then work on, held by gui_manager_ between
// steps. A bad id or a missing document returns early and leaves an earlier GUI open; past that
// point the earlier one is replaced, and a failure leaves none open.
int Host::step_gui(const std::string& path, const std::string& id) {
    Int32 pid = 0;
    if (!to_int(id, &pid)) return fail(kExitUsage, "gui: a parameter id");
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "gui: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    gui_manager_ = std::make_unique<AttributeManager>();
    // The order matters: select needs a found node, and gui works on what was selected. The first
    // of them to fail ends the chain, so why is its message.
    if (!node || !gui_manager_->select(node, 0, &why) || !gui_manager_->gui(pid, &why)) {
        gui_manager_.reset();
        return fail(kExitStepFailed, "gui: " + why);
    }
    return kExitOk;
}

// Acts on one gadget as a user would: an optional value is stored in it first, then the GUI is
// told of the command. Without a value only the command is sent.
int Host::step_gui_command(const std::vector<std::string>& step) {
    Int32 gadget = 0;
    if (!to_int(step[1], &gadget)) return fail(kExitUsage, "gui-command: a gadget id");
    GeDialog* panel = gui_manager_ ? gui_manager_->gui_panel() : nullptr;
    iCustomGui* gui = nullptr;
    // The custom GUI is itself held by a gadget of the panel. The loop does not stop at the first,
    // so the last one found is used.
    if (panel)
        for (auto& entry : panel->GetGadgets())
            if (entry.second.custom) gui = entry.second.custom;
    if (!gui) return fail(kExitStepFailed, "gui-command: no custom GUI is open (step gui)");
    auto& gadgets = gui->GetGadgets();
    auto it = gadgets.find(gadget);
    if (it == gadgets.end()) return fail(kExitStepFailed, "gui-command: the GUI has no gadget " + step[1]);
    if (step.size() > 2) {
        using K = GeDialog::Gadget::Kind;
        Int32 v = 0;
        if (it->second.kind == K::EditText) {
            gui->SetString(gadget, String(step[2]));
        } else if (it->second.kind == K::ListView) {
            // A row picked by its position in the list.
            if (!to_int(step[2], &v) || v < 0 || v >= Int32(it->second.rows.size()))
                return fail(kExitUsage, "gui-command: no row " + step[2]);
            // The selection holds the row's own key, not its position: value 1 selects the key of
            // the second row.
            it->second.selection = {it->second.rows[size_t(v)].first};
        } else if (to_int(step[2], &v)) {
            // Any other kind of gadget takes a whole number; text that is not one is refused
            // before the command is sent.
            gui->SetInt32(gadget, v);
        } else {
            return fail(kExitUsage, "gui-command: the value \"" + step[2] + "\" does not suit gadget " + step[1]);
        }
    }
    // The message carries the gadget's id as its container id, and a false return fails the step.
    if (!gui->UserCommand(gadget, BaseContainer(gadget)))
        return fail(kExitStepFailed, "gui-command: the GUI refused gadget " + step[1]);
    return kExitOk;
}

int Host::step_gui_png(const std::vector<std::string>& step) {
    // The same panel that gui-command acts on is drawn, so the order of the steps decides what the
    // picture shows.
    GeDialog* panel = gui_manager_ ? gui_manager_->gui_panel() : nullptr;
    if (!panel) return fail(kExitStepFailed, "gui-png: no custom GUI is open (step gui)");
    std::string why;
    if (!write_picture(*panel, step, 2, &why)) return fail(kExitStepFailed, "gui-png: " + why);
    show("picture", step[1]);
    return kExitOk;
}

}  // namespace nbx::host
