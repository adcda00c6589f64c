// The curve editor as a user meets it (Mode W): a biased-spline parameter's
// control in the attribute manager clicked open, a script of mouse and key
// events played on the editor's canvas and fields, and a picture of the
// editor window. The editor belongs to the plug-in; the host finds its
// window and controls through the toolkit by their names and sends them
// the events a user's input would make.

#include <sstream>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "c4d.h"
#include "../host.h"
#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "nbxsdk/ui/user_area.h"
#include "../options.h"

namespace nbx::host {

namespace {

// False for an empty text, for anything left over after the digits and for a number that does not
// fit. It also reads the width and height of step_curve_shot.
bool to_id(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The shown curve editor: the frame named "curve-editor".
wxFrame* find_editor() {
    // Looked up afresh by each step, since no pointer to the window is kept between them. A hidden
    // window of that name is passed over, and a shown one that is no frame gives null, as if no
    // editor were open.
    for (wxWindow* w : wxTopLevelWindows)
        if (w->IsShown() && w->GetName() == "curve-editor") return dynamic_cast<wxFrame*>(w);
    return nullptr;
}

// The search stays within the editor, so a control of the same name in another window is not
// found. The toolkit tries the labels when no window has the name.
wxWindow* find_control(wxFrame* editor, const std::string& name) {
    return wxWindow::FindWindowByName(wxString::FromUTF8(name), editor);
}

struct Modifiers {
    bool shift = false, ctrl = false, alt = false;
};

// Reads the line to its end, so it comes after the coordinates or the rotation have been taken.
// The words may stand in any order, and one it does not know is passed over.
Modifiers modifiers_of(std::istringstream& in) {
    Modifiers m;
    std::string word;
    while (in >> word) {
        if (word == "shift") m.shift = true;
        if (word == "ctrl") m.ctrl = true;
        if (word == "alt") m.alt = true;
    }
    return m;
}

// The event goes straight to the window's handler and is handled before this returns. Nothing
// passes through the display, so the real pointer stays where it is and x and y are the window's
// own coordinates.
void send_mouse(wxWindow* w, wxEventType type, int x, int y, const Modifiers& m, int wheel = 0) {
    wxMouseEvent e(type);
    e.SetEventObject(w);
    e.SetPosition(wxPoint(x, y));
    e.SetShiftDown(m.shift);
    e.SetControlDown(m.ctrl);
    e.SetAltDown(m.alt);
    // With a delta of 120, a rotation of 120 is one notch of the wheel, -240 two notches the other
    // way.
    if (wheel) {
        e.m_wheelRotation = wheel;
        e.m_wheelDelta = 120;
        e.m_linesPerAction = 3;
    }
    w->GetEventHandler()->ProcessEvent(e);
}

// A button other than middle or right counts as the left one, and an action other than "down" as a
// release; play calls it with "down" or "up" only.
wxEventType button_event(const std::string& action, const std::string& button) {
    const bool down = action == "down";
    if (button == "middle") return down ? wxEVT_MIDDLE_DOWN : wxEVT_MIDDLE_UP;
    if (button == "right") return down ? wxEVT_RIGHT_DOWN : wxEVT_RIGHT_UP;
    return down ? wxEVT_LEFT_DOWN : wxEVT_LEFT_UP;
}

// One line of a curve script; an empty text when it played, else why not.
std::string play(wxFrame* editor, const std::string& line) {
    std::istringstream in(line);
    std::string target;
    in >> target;
    // Blank lines and lines whose first word starts with # count as played and send nothing.
    if (target.empty() || target[0] == '#') return "";
    if (target == "canvas") {
        wxWindow* canvas = find_control(editor, "GLCanvas");
        if (!canvas) return "the editor has no canvas";
        std::string action;
        in >> action;
        if (action == "wheel") {
            int rotation = 0;
            if (!(in >> rotation)) return "canvas wheel ROTATION [shift]";
            send_mouse(canvas, wxEVT_MOUSEWHEEL, 0, 0, modifiers_of(in), rotation);
            return "";
        }
        std::string button = "left";
        // Only a move names no button: "canvas move 40 60", but "canvas click left 40 60 shift",
        // which reads left, then x 40 and y 60, then the modifier.
        if (action != "move" && !(in >> button)) return "canvas " + action + " BUTTON COLUMN ROW";
        int x = 0, y = 0;
        if (!(in >> x >> y)) return "canvas " + action + ": a column and a row";
        const Modifiers m = modifiers_of(in);
        if (action == "move") {
            send_mouse(canvas, wxEVT_MOTION, x, y, m);
        } else if (action == "down" || action == "up") {
            send_mouse(canvas, button_event(action, button), x, y, m);
        } else if (action == "click") {
            // The pointer arrives before it presses, as a user's does, so the canvas has seen a
            // motion to this point before the button goes down.
            send_mouse(canvas, wxEVT_MOTION, x, y, m);
            send_mouse(canvas, button_event("down", button), x, y, m);
            send_mouse(canvas, button_event("up", button), x, y, m);
        } else {
            return "canvas: move, down, up, click or wheel";
        }
        return "";
    }
    if (target == "field") {
        std::string name, text;
        in >> name >> text;
        auto* field = dynamic_cast<wxTextCtrl*>(find_control(editor, name));
        // Null both when no control has the name and when the control is no text field.
        if (!field) return "no field " + name + " (x, value or bias)";
        // ChangeValue sends no text event, so the editor hears of the new text once, through the
        // Enter event below. The text is a single word; without one the field is emptied.
        field->ChangeValue(wxString::FromUTF8(text));
        wxCommandEvent e(wxEVT_TEXT_ENTER, field->GetId());
        e.SetEventObject(field);
        field->GetEventHandler()->ProcessEvent(e);
        return "";
    }
    if (target == "button") {
        std::string name;
        in >> name;
        wxWindow* w = find_control(editor, name);
        if (!w) return "no button " + name;
        // A user's click does nothing on a disabled button, while an event handed to its handler
        // could still be acted on, so the line is refused instead.
        if (!w->IsEnabled()) return "button " + name + " is disabled";
        // These two are dragged, not clicked: only the press is sent here. Later frame lines carry
        // the drag on and end it, as in "button zoom", "frame move 200 90", "frame up 200 90".
        if (name == "pan" || name == "zoom") {
            send_mouse(w, wxEVT_LEFT_DOWN, 4, 4, Modifiers());
        } else if (auto* toggle = dynamic_cast<wxToggleButton*>(w)) {
            // Setting the value from code sends no event, so the state is flipped first and the
            // event then carries the new one, as after a real click.
            toggle->SetValue(!toggle->GetValue());
            wxCommandEvent e(wxEVT_TOGGLEBUTTON, w->GetId());
            e.SetEventObject(w);
            e.SetInt(toggle->GetValue());
            w->GetEventHandler()->ProcessEvent(e);
        } else {
            wxCommandEvent e(wxEVT_BUTTON, w->GetId());
            e.SetEventObject(w);
            w->GetEventHandler()->ProcessEvent(e);
        }
        return "";
    }
    if (target == "frame") {
        // Pointer steps of a button drag, relative to the editor window.
        std::string action;
        int x = 0, y = 0;
        if (!(in >> action >> x >> y)) return "frame move|up COLUMN ROW";
        send_mouse(editor, action == "up" ? wxEVT_LEFT_UP : wxEVT_MOTION, x, y, modifiers_of(in));
        return "";
    }
    if (target == "key") {
        std::string code;
        in >> code;
        int key = 0;
        // A single character stands for its key in upper case, so "a" gives 65 and "7" gives 55,
        // the digit's key and not code 7. Longer texts are read as a number: "27" is Escape, and a
        // word such as "enter" gives 0 and is refused below.
        if (code == "delete") key = WXK_DELETE;
        else if (code.size() == 1) key = std::toupper(static_cast<unsigned char>(code[0]));
        else key = std::atoi(code.c_str());
        if (key == 0) return "key: delete, a letter or a key code";
        const Modifiers m = modifiers_of(in);
        wxKeyEvent e(wxEVT_CHAR_HOOK);
        e.SetEventObject(editor);
        e.m_keyCode = key;
        e.m_shiftDown = m.shift;
        e.m_controlDown = m.ctrl;
        e.m_altDown = m.alt;
        editor->GetEventHandler()->ProcessEvent(e);
        return "";
    }
    return "unknown curve script line: " + line;
}

}  // namespace

// Opens the editor the way a user does, by a click on the parameter's control. step_curve_script
// and step_curve_shot then find the window by its name, so this step has to come before them.
int Host::step_curve(const std::string& path, const std::string& id) {
    if (headless_ || !wxTheApp) return fail(kExitStepFailed, "curve: the curve editor needs --ui wx and a display");
    BaseDocument* doc = GetActiveDocument();
    Int32 pid = 0;
    if (!to_id(id, &pid)) return fail(kExitUsage, "curve: a parameter id");
    if (!doc) return fail(kExitStepFailed, "curve: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    // A member and not a local as in the attribute steps: the manager has to outlast this step,
    // because the editor opened from its GUI is used by the steps that follow.
    curve_manager_ = std::make_unique<AttributeManager>();
    if (!node || !curve_manager_->select(node, 0, &why)) return fail(kExitStepFailed, "curve: " + why);
    iCustomGui* gui = curve_manager_->gui(pid, &why);
    if (!gui) return fail(kExitStepFailed, "curve: " + why);
    // The control is the GUI's user area: a left click on it.
    GeUserArea* control = nullptr;
    // A GUI may have gadgets without a user area. Where several have one, the last in the map's
    // order is clicked.
    for (auto& entry : gui->GetGadgets())
        if (entry.second.area) control = entry.second.area;
    if (!control) return fail(kExitStepFailed, "curve: the GUI of parameter " + id + " shows no control");
    BaseContainer click(BFM_INPUT);
    click.SetInt32(BFM_INPUT_DEVICE, BFM_INPUT_MOUSE);
    click.SetInt32(BFM_INPUT_CHANNEL, BFM_INPUT_MOUSELEFT);
    // The middle of the control, in its own coordinates: a control of 200 by 60 is clicked at
    // 100,30.
    click.SetInt32(BFM_INPUT_X, control->GetWidth() / 2);
    click.SetInt32(BFM_INPUT_Y, control->GetHeight() / 2);
    control->UserInput(click);
    pump(0.2);
    wxFrame* editor = find_editor();
    if (!editor) return fail(kExitStepFailed, "curve: no curve editor opened");
    show("curve", "editor \"" + std::string(editor->GetTitle().utf8_str()) + "\"");
    return kExitOk;
}

int Host::step_curve_script(const std::string& file) {
    // The application is tested first, since without one there are no windows to search.
    wxFrame* editor = wxTheApp ? find_editor() : nullptr;
    if (!editor) return fail(kExitStepFailed, "curve-script: no curve editor is open (step curve first)");
    std::string text, why;
    // The whole script is read before its first line plays, so a file that cannot be read leaves
    // the editor untouched. A line that fails later ends the step, but what the lines before it
    // did stays done.
    if (!read_user_file(file, &text, &why)) return fail(kExitUsage, "curve-script: " + why);
    std::istringstream in(text);
    std::string line;
    int played = 0;
    while (std::getline(in, line)) {
        const std::string why = play(editor, line);
        if (!why.empty()) return fail(kExitStepFailed, "curve-script: " + why);
        // Each event's queued responses run before the next, as between a
        // user's actions.
        loop_turn();
        // Counts every line that did not fail, blank ones and comments among them.
        ++played;
    }
    show("curve", "played " + std::to_string(played) + " lines");
    return kExitOk;
}

// The step's words are its name, OUT and, when both are given, W and H; with W alone the window
// keeps its size. The caller has made sure that OUT is there.
int Host::step_curve_shot(const std::vector<std::string>& step) {
    wxFrame* editor = wxTheApp ? find_editor() : nullptr;
    if (!editor) return fail(kExitStepFailed, "curve-shot: no curve editor is open (step curve first)");
    if (step.size() >= 4) {
        Int32 w = 0, h = 0;
        if (!to_id(step[2], &w) || !to_id(step[3], &h)) return fail(kExitUsage, "curve-shot: OUT [W H]");
        editor->SetSize(w, h);
    }
    // Everything the script asked for is drawn: the layout after a resize,
    // then the histogram the editor is computing, waited for.
    loop_turn();
    wxCommandEvent ready(wxEVT_MENU, wxID_REFRESH);
    ready.SetEventObject(editor);
    editor->GetEventHandler()->ProcessEvent(ready);
    // The picture is read from the screen: the window on top of any other.
    editor->Raise();
    editor->Update();
    loop_turn();
    // Taken after the resize and the turns of the loop, so it is the window's final place and
    // size, in screen coordinates and with its frame.
    const wxRect r = editor->GetScreenRect();
    wxBitmap bitmap(r.width, r.height, 24);
    {
        // The block ends the memory DC before the bitmap is converted: a bitmap still selected
        // into a DC is not to be used elsewhere.
        wxScreenDC screen;
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    // Without a PNG handler the conversion below fails. It is added only once, and the toolkit
    // owns it from then on.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    // OUT is the user's: the picture is made in memory and written whole,
    // as every file a user names is.
    wxMemoryOutputStream png;
    if (!bitmap.ConvertToImage().SaveFile(png, wxBITMAP_TYPE_PNG))
        return fail(kExitStepFailed, "curve-shot: cannot write " + step[1]);
    // Sized to the finished picture first, because CopyTo fills a buffer and does not make it
    // grow.
    std::string bytes(png.GetLength(), '\0');
    png.CopyTo(bytes.data(), bytes.size());
    std::string why;
    if (!write_file_whole(step[1], WriteTarget::user_path, bytes, &why)) return fail(kExitStepFailed, "curve-shot: " + why);
    show("curve", "picture " + step[1] + " " + std::to_string(r.width) + "x" + std::to_string(r.height));
    return kExitOk;
}

// The loop gets a turn after the command, so that what the undo queued is handled before the next
// step begins.
int Host::step_undo() {
    if (!CallCommand(COMMAND_UNDO)) return fail(kExitStepFailed, "undo: nothing to undo");
    loop_turn();
    return kExitOk;
}

}  // namespace nbx::host
