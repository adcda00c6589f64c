#include "C4D/ui/wx_app.h"

#include <mutex>

#include <wx/build.h>
#include <wx/dirdlg.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "C4D/ui/product_info.h"
#include "Core/io/cache_hive.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"
#include "Core/util/system/settings.h"
#include "Core/util/threads/signal_queue.h"
#include "Core/util/system/system_util.h"
#include "nbxhost_ext.h"

namespace nbx {

namespace {

// init_wx and shutdown_wx (init_wx may also come from the renderer API's
// factory on another thread).
std::mutex g_init_mutex;
// Present while wx runs.
wxInitializer* g_initializer = nullptr;
// The application as post_main_thread_event sees it: cleared before wx is
// uninitialised, so a post racing the shutdown finds none.
std::mutex g_app_mutex;
PluginApp* g_app = nullptr;
// Set when the plug-in runs without wx on a headless host.
bool g_headless = false;
// wx counts a failed initialisation as a running one: a later wxInitialize
// then answers true without an application. So one failure is final.
bool g_wx_failed = false;

// A closure that throws is logged here; the closures after it stay queued
// for the next wake-up.
void process_signal_queue_event(wxThreadEvent&) {
    guard_entry("the main-thread queue", [] { SignalQueue::instance()->process(); });
}

void process_signal_queue_hook(void*) {
    guard_entry("the main-thread queue", [] { SignalQueue::instance()->process(); });
}

void release_wx_initializer() {
    delete g_initializer;
    g_initializer = nullptr;
}

// What the application's exit releases: the cache registry (each cache
// stops its eviction thread when its last user lets go), the settings
// (saved when their last owner lets go), the field pools, and the closure
// queue after one last run.
void release_process_singletons() {
    CacheHive::release_instance();
    Settings::release_instance();
    clear_field_pool_registries();
    SignalQueue::instance()->process();
    SignalQueue::release_instance();
}

// Without a display wx cannot start. On the headless host the plug-in
// still records its main thread and has the host's main loop run its
// closures, which wx would otherwise deliver.
void run_headless() {
    if (g_headless || !nbxhost_is_headless()) return;
    g_headless = true;
    init_main_thread();
    nbxhost_add_main_loop_hook(&process_signal_queue_hook, nullptr);
}

bool wx_running() {
    std::lock_guard<std::mutex> lock(g_app_mutex);
    return g_app != nullptr;
}

// A box the host answers when wx is absent; false when nobody answers.
bool scripted_answer(const std::string& caption, const std::string& message, Int32 buttons, Int32* answer) {
    return nbxhost_scripted_answer(caption.c_str(), message.c_str(), buttons, answer);
}

}  // namespace

// ---- the application --------------------------------------------------------------------

PluginApp::PluginApp() : locale_(wxLANGUAGE_ENGLISH) { wxEventLoopBase::SetActive(&event_loop_); }

PluginApp::~PluginApp() { wxEventLoopBase::SetActive(nullptr); }

bool PluginApp::OnInit() {
    wxImage::AddHandler(new wxPNGHandler);
    Bind(wxEVT_THREAD, &process_signal_queue_event, wxID_ANY);
    log_startup_banner();
    init_main_thread();
    return true;
}

int PluginApp::OnExit() {
    release_process_singletons();
    return 0;
}

wxAppConsole* create_plugin_app() {
    if (!wxAppConsoleBase::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "KorvexWxApp")) return nullptr;
    return new (std::nothrow) PluginApp();
}

void log_startup_banner() {
    log_message(product_banner(), 1);
    log_message("Linux", 0);
    if (const auto line = physical_memory_line()) log_message(*line, 1);
    log_cuda_devices();
    log_cuda_memory();
}

bool init_wx() {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_initializer) return true;
    if (g_wx_failed) {
        run_headless();
        return false;
    }
    wxApp::SetInitializerFunction(&create_plugin_app);
    wxLog::EnableLogging(false);
    set_main_thread_wakeup(&post_main_thread_event);
    set_message_sink(&show_message_box);
    g_initializer = new wxInitializer();
    if (!g_initializer->IsOk() || !wxTheApp) {
        release_wx_initializer();
        g_wx_failed = true;
        run_headless();
        return false;
    }
    bool ok = false;
    try {
        ok = wxTheApp->CallOnInit();
    } catch (...) {
        wxTheApp->OnUnhandledException();
    }
    if (!ok) {
        release_wx_initializer();
        return false;
    }
    std::lock_guard<std::mutex> app_lock(g_app_mutex);
    g_app = static_cast<PluginApp*>(wxTheApp);
    return true;
}

void shutdown_wx() {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (!g_initializer) {
        // Headless: no application exit runs, so its releases run here.
        if (g_headless) release_process_singletons();
        return;
    }
    {
        std::lock_guard<std::mutex> app_lock(g_app_mutex);
        g_app = nullptr;
    }
    wxAppConsole* app = wxTheApp;
    try {
        app->OnExit();
    } catch (...) {
        app->OnUnhandledException();
    }
    try {
        release_wx_initializer();
    } catch (...) {
        // The application is gone with wx; nothing is left to hand it to.
        g_initializer = nullptr;
    }
    set_message_sink(nullptr);
    set_main_thread_wakeup(nullptr);
}

void post_main_thread_event() {
    std::lock_guard<std::mutex> lock(g_app_mutex);
    if (g_app) g_app->QueueEvent(new wxThreadEvent(wxEVT_THREAD, wxID_ANY));
}

// ---- the host's main window ---------------------------------------------------------------

HostMainWindow::HostMainWindow() {
    if (!is_main_thread()) log_message("HostMainWindow not in main thread", 3);
    // The host's window would be adopted here; the platform has none to
    // find, so the wrapper parents nothing.
}

HostMainWindow::~HostMainWindow() = default;

// ---- boxes --------------------------------------------------------------------------------

namespace {

int answer_code(int wx_answer) {
    switch (wx_answer) {
        case wxOK: return kAnswerOk;
        case wxYES: return kAnswerYes;
        case wxNO: return kAnswerNo;
        default: return kAnswerOther;
    }
}

int answer_code_of_host(Int32 answer) {
    switch (answer) {
        case NBXHOST_ANSWER_OK: return kAnswerOk;
        case NBXHOST_ANSWER_YES: return kAnswerYes;
        case NBXHOST_ANSWER_NO: return kAnswerNo;
        default: return kAnswerOther;
    }
}

}  // namespace

void show_message_box(const std::string& caption, const std::string& message) {
    if (!wx_running()) {
        Int32 answer = 0;
        if (!scripted_answer(caption, message, NBXHOST_BUTTON_OK, &answer))
            log_message("No UI: " + caption + ": " + message, 1);
        return;
    }
    if (!is_main_thread()) {
        // Boxes belong to the main thread; this one waits for it.
        SignalQueue::instance()->push([caption, message] { show_message_box(caption, message); });
        return;
    }
    HostMainWindow parent;
    wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), wxOK | wxCENTRE,
                 parent.GetHandle() ? &parent : nullptr);
}

int ask_user(const std::string& caption, const std::string& message, unsigned flags) {
    if (!wx_running()) {
        Int32 buttons = 0;
        if (flags & 1) buttons |= NBXHOST_BUTTON_OK;
        if (flags & 2) buttons |= NBXHOST_BUTTON_CANCEL;
        if (flags & (4 | 8)) buttons |= NBXHOST_BUTTON_YES_NO;
        Int32 answer = 0;
        if (scripted_answer(caption, message, buttons, &answer)) return answer_code_of_host(answer);
        log_message("No UI: " + caption + ": " + message, 1);
        return kAnswerOther;
    }
    long style = wxCENTRE;
    if (flags & 1) style |= wxOK;
    if (flags & 2) style |= wxCANCEL;
    if (flags & (4 | 8)) style |= wxYES_NO;
    if (flags & 16) style |= wxNO_DEFAULT;
    if (flags & kIconInformation) style |= wxICON_INFORMATION;
    if (flags & kIconError) style |= wxICON_ERROR;
    HostMainWindow parent;
    const int r = wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), style,
                               parent.GetHandle() ? &parent : nullptr);
    return answer_code(r);
}

bool choose_directory(boost::filesystem::path& folder, const std::string& title) {
    if (!wx_running()) {
        // Without wx a folder can only be refused.
        Int32 answer = 0;
        if (!scripted_answer(title, folder.string(), NBXHOST_BUTTON_CANCEL, &answer))
            log_message("No UI: " + title + ": " + folder.string(), 1);
        return false;
    }
    HostMainWindow parent;
    wxDirDialog dialog(parent.GetHandle() ? &parent : nullptr, wxString::FromUTF8(title),
                       wxString(folder.string().c_str(), wxConvLibc), wxDD_DEFAULT_STYLE);
    const int r = dialog.ShowModal();
    if (r == wxID_CANCEL) return false;
    folder = boost::filesystem::path(std::string(dialog.GetPath().mb_str(wxConvLibc)));
    return true;
}

}  // namespace nbx
