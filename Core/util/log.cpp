/*
 * Appends timestamped lines to one log file in the user's configuration folder and can echo errors
 * to a replaceable console sink. log_message opens the file on first use and tries again on later
 * messages while the stream is bad; level 3 text also goes to the sink when the echo is on. One
 * mutex guards the file state and another the sink, and where both are needed the file's is taken
 * first. Console notices reach the sink alone.
 */
#include "Core/util/log.h"

#include "Core/util/console_notice.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/stdpaths.h>

#include "Core/util/process_globals.h"
#include "Core/util/text_util.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

std::mutex& log_mutex() {
    static std::mutex m;  // thread-safe one-time construction
    return m;
}

struct LogState {
    std::ofstream stream;
    // A default-constructed stream already reports good(), so without this flag the first message
    // would not open the file.
    bool opened = false;          // an open was attempted
    bool ever_succeeded = false;  // a later re-open must not wipe this run's lines
};

LogState& state() {
    static LogState s;
    return s;
}

std::atomic<bool> g_echo{false};

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

ConsoleSink& sink() {
    static ConsoleSink s = [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
    };
    return s;
}

fs::path log_path() { return settings_dir() / "nimbrel.log"; }

// Called with log_mutex held. A failure stays in the stream's state instead of being thrown, so
// the caller skips the write and the next message tries again.
void open_stream(LogState& st) {
    try {
        const fs::path path = log_path();
        boost::system::error_code ec;
        if (!fs::is_regular_file(path, ec)) fs::create_directories(path.parent_path(), ec);
        // A stream that failed while open is closed first, so the next
        // attempt can succeed.
        if (st.stream.is_open()) st.stream.close();
        st.stream.clear();
        const auto mode = st.ever_succeeded ? (std::ios::out | std::ios::app)
                                            : (std::ios::out | std::ios::trunc);
        st.stream.open(path.string(), mode);
    } catch (...) {
        st.stream.setstate(std::ios::failbit);
    }
    st.opened = true;
    if (st.stream.is_open() && st.stream.good()) {
        st.ever_succeeded = true;
        // Written in UTC at every successful open, so a re-open puts a second date line within the
        // run.
        st.stream << boost::posix_time::to_simple_string(
                         boost::posix_time::second_clock::universal_time())
                  << '\n';
    }
}

}  // namespace

fs::path settings_dir() {
    // Before the embedded wx application exists (tests, early start-up) the
    // standard paths come from console traits; the result is the same.
    wxAppTraits* traits = wxApp::GetTraitsIfExists();
    static wxConsoleAppTraits console_traits;
    if (!traits) traits = &console_traits;
    const wxString dir = traits->GetStandardPaths().GetUserConfigDir();
    const std::string narrow(dir.mb_str(wxConvLibc));
    return fs::path(to_wide(narrow)) / "korvex";
}

void log_message(const std::string& text, int level) {
    try {
        std::lock_guard<std::mutex> lock(log_mutex());
        LogState& st = state();
        if (!st.opened || !st.stream.good()) open_stream(st);
        // Echoed before the file is written and whatever its state, so an error can reach the
        // console when the log cannot be opened.
        if (level == 3 && g_echo.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> sl(sink_mutex());
            if (sink()) sink()("NBL ERROR: " + text);
        }
        if (st.stream.is_open() && st.stream.good()) {
            st.stream << '[' << format_duration(seconds_since_load(), 15) << "] ";
            st.stream.write(text.data(), static_cast<std::streamsize>(text.size()));
            st.stream << '\n';
            st.stream.flush();
        }
    } catch (...) {
        // The log never raises: many callers are handlers and destructors.
    }
}

void log_exception(const std::exception& e) { log_message(e.what(), 3); }

void set_log_errors_to_console(bool on) { g_echo.store(on); }

void console_notice(const std::string& text) {
    if (!g_echo.load(std::memory_order_relaxed)) return;
    try {
        std::lock_guard<std::mutex> sl(sink_mutex());
        if (sink()) sink()(text);
    } catch (...) {
        // As the log: callers are handlers.
    }
}

// An empty function is accepted: both callers test the sink first, so the echo then falls silent.
void set_console_sink(ConsoleSink s) {
    std::lock_guard<std::mutex> sl(sink_mutex());
    sink() = std::move(s);
}

// Unlike log_message, this does not open the log, and it can throw: the filesystem calls here take
// no error code.
std::string log_file_path() {
    const fs::path path = log_path();
    if (!fs::is_regular_file(path)) fs::create_directories(path.parent_path());
    return path.string();
}

double seconds_since_load() { return load_timer().elapsed(); }

}  // namespace nbx
