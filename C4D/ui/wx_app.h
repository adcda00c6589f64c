#pragma once
// The wxWidgets application that runs inside the host without a main loop
// of its own: it carries the plug-in's windows and boxes and wakes the
// main thread for nbx::SignalQueue. Boxes are parented to the host's main
// window through HostMainWindow.
//
// On a host without a display (the headless host's Mode H) wx cannot
// start; the plug-in then still records its main thread, has the host call
// the closure queue from its main loop, and asks the host for the answers
// of its boxes, so it behaves as with wx.

#include <string>

#include <boost/filesystem/path.hpp>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/toplevel.h>

namespace nbx {

class PluginApp : public wxApp {
public:
    PluginApp();
    ~PluginApp() override;
    bool OnInit() override;
    int OnExit() override;

private:
    wxLocale locale_;
    // Made the active loop so wx finds one inside the host; never run.
    wxGUIEventLoop event_loop_;
};

// The host's main window as a wx parent. It owns no native window: it
// adopts the host's, or none. On this platform there is no host window to
// adopt, so boxes open without a parent.
class HostMainWindow : public wxTopLevelWindow {
public:
    HostMainWindow();
    ~HostMainWindow() override;
};

// Starts wx once; true while it runs. A second call changes nothing.
bool init_wx();
// Runs the application's exit, then uninitialises wx.
void shutdown_wx();
// Has the closure queue run on the main thread; from any thread. Nothing
// happens while wx is absent.
void post_main_thread_event();
// wx's application factory.
wxAppConsole* create_plugin_app();
void log_startup_banner();

// Answer codes of ask_user.
constexpr int kAnswerOk = 1;
constexpr int kAnswerOther = 2;   // cancel, or the box was closed
constexpr int kAnswerYes = 4;
constexpr int kAnswerNo = 8;
// Flags of ask_user: 1 OK, 2 Cancel, 4 or 8 Yes and No, 16 No is the default,
// 32 the information icon, 64 the error icon.
constexpr unsigned kIconInformation = 32;
constexpr unsigned kIconError = 64;
int ask_user(const std::string& caption, const std::string& message, unsigned flags);
// A folder dialog on `folder`; when one is chosen, `folder` becomes it.
bool choose_directory(boost::filesystem::path& folder, const std::string& title);
// The modal message box (nbx::show_message reaches it while the plug-in runs).
void show_message_box(const std::string& caption, const std::string& message);

}  // namespace nbx
