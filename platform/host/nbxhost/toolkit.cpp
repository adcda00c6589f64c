// Mode W: draining GLib's default context, and a modal dialog hook that
// answers the plug-ins' wx boxes.

#include "toolkit.h"

#include <dlfcn.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "nbxhost_ext.h"

namespace nbx::host {

namespace {

class ScriptedBoxes : public wxModalDialogHook {
public:
    explicit ScriptedBoxes(Toolkit::Answer answer) : answer_(std::move(answer)) {}

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            const long style = box->GetMessageDialogStyle();
            Int32 buttons = 0;
            if (style & wxOK) buttons |= NBXHOST_BUTTON_OK;
            if (style & wxCANCEL) buttons |= NBXHOST_BUTTON_CANCEL;
            if (style & wxYES_NO) buttons |= NBXHOST_BUTTON_YES_NO;
            const std::string caption(box->GetTitle().utf8_str());
            const std::string text(box->GetMessage().utf8_str());
            switch (answer_(caption, text, buttons)) {
                case NBXHOST_ANSWER_OK: return wxID_OK;
                case NBXHOST_ANSWER_YES: return wxID_YES;
                case NBXHOST_ANSWER_NO: return wxID_NO;
                default: return wxID_CANCEL;
            }
        }
        // Other modal dialogs (folder choosers) can only be cancelled: a
        // chosen path set here does not reach the caller.
        const std::string caption(dialog->GetTitle().utf8_str());
        std::string text;
        if (auto* dir = dynamic_cast<wxDirDialog*>(dialog)) text = std::string(dir->GetMessage().utf8_str());
        answer_(caption, text, NBXHOST_BUTTON_CANCEL);
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    Toolkit::Answer answer_;
};

using ContextIteration = int (*)(void* context, int may_block);

}  // namespace

struct Toolkit::Impl {
    Answer answer;
    std::unique_ptr<ScriptedBoxes> hook;
    ContextIteration iterate = nullptr;
};

Toolkit::Toolkit(Answer answer) : impl_(std::make_unique<Impl>()) {
    impl_->answer = std::move(answer);
    // GLib comes with wx's GTK port; found at run time, so the host needs
    // no GTK headers.
    impl_->iterate = reinterpret_cast<ContextIteration>(dlsym(RTLD_DEFAULT, "g_main_context_iteration"));
}

Toolkit::~Toolkit() { detach(); }

void Toolkit::attach() {
    if (impl_->hook || !wxTheApp) return;
    impl_->hook = std::make_unique<ScriptedBoxes>(impl_->answer);
    impl_->hook->Register();
}

void Toolkit::detach() {
    if (!impl_->hook) return;
    impl_->hook->Unregister();
    impl_->hook.reset();
}

bool Toolkit::drain() {
    if (!impl_->iterate || !wxTheApp) return false;
    bool any = false;
    while (impl_->iterate(nullptr, 0)) any = true;
    return any;
}

}  // namespace nbx::host
