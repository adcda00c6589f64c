#include "Core/util/system/log.h"

#include "Core/util/system/console_notice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/stdpaths.h>

#include "Core/util/system/process_globals.h"
#include "Core/util/common/exception.h"
#include "Core/util/common/text_util.h"
#include "nbxfiles/own_file.h"
#include "nbxfiles/path_walk.h"
#include "nbxtext/escape.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

// Level-3 lines on the console.
constexpr const char* kErrorPrefix = "NBL ERROR: ";

std::mutex& log_mutex() {
    static std::mutex m;  // thread-safe one-time construction
    return m;
}

// The log file this process writes. Several processes may run at once (two
// hosts, a host and a render), so the file is taken with an advisory lock
// on the open file, held for the process's life: only the holder empties
// it, and a process that finds it held writes the next free one. A child
// made by fork alone shares the file and its lock with its parent. A log
// file is made private to its user (0600): another user who could open it
// could hold its lock, and send the user's lines to the next file.
struct LogState {
    int fd = -1;
    fs::path path;
    std::string problem;   // why no file could be taken, while none is
};

LogState& state() {
    static LogState s;
    return s;
}

// Beyond this many processes logging at once the last ones write no log.
constexpr int kLogFiles = 100;

std::string log_name(int n) { return n == 1 ? std::string("nimbrel.log") : "nimbrel-" + std::to_string(n) + ".log"; }

fs::path log_candidate(int n) { return settings_dir() / log_name(n); }

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The other log files beside the one taken (number `taken`), which
// earlier processes wrote and an earlier version left open to others: made
// private as the log taken is, where they are the user's own regular files
// with one link (another user's file, a link or a hard link under such a
// name keeps its mode).
void narrow_other_logs(int folder, int taken) {
    for (int n = 1; n <= kLogFiles; ++n)
        if (n != taken) files::narrow_own_file_at(folder, log_name(n), 0600);
}

// Takes the first log file no other process holds, empties it and writes
// the date. A folder that cannot hold a file now is tried again with the
// next line; meanwhile the state says why.
//
// The folder is reached by the walk of the files library: HOME may lie in
// a folder others may write (a farm's service user with HOME=/tmp), where
// another user's link on the way is not followed. In the folder, only a
// regular file of the running user's own with one link is a log of
// theirs (nbxfiles/own_file.h): a link, a named pipe, another user's file
// under the name (one left open to all for this user's lines) or a hard
// link another user made there to a file of the user's (which the log
// would empty) is passed over like a held one, never written.
void open_log(LogState& st) {
    const fs::path dir = log_candidate(1).parent_path();
    files::RefusedLink link;
    const int folder = files::open_folder(dir.string(), true, &link);
    if (folder < 0) {
        const int err = errno;
        if (!link.path.empty()) st.problem = "cannot make the folder " + dir.string() + ": " + files::refused_link_text(link);
        else if (err == ENOTDIR) st.problem = dir.string() + " is a file, not a folder";
        else st.problem = "cannot make the folder " + dir.string() + ": " + std::strerror(err);
        return;
    }
    // The log is the user's alone: a folder another user made under the
    // name (a home others may write) is theirs to read and to empty, and
    // nothing of this user's is written into it.
    st.problem = files::not_own_folder_text(folder, dir.string());
    if (!st.problem.empty()) {
        ::close(folder);
        return;
    }
    for (int n = 1; n <= kLogFiles; ++n) {
        const fs::path path = log_candidate(n);
        const std::string name = path.filename().string();
        // Appending: every line lands at the end, wherever the file was
        // emptied or grown meanwhile.
        const int fd = ::openat(folder, name.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
        if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EACCES)) continue;
        if (fd < 0) {
            st.problem = "cannot write " + path.string() + ": " + last_error_text();
            break;
        }
        struct stat file;
        if (::fstat(fd, &file) != 0 || !files::not_own_file(file).empty()) {
            ::close(fd);
            continue;
        }
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!held && errno == EWOULDBLOCK) {
            ::close(fd);
            continue;
        }
        // Private, as a log made now is, whatever an earlier version left
        // it as: the lines to come say where the user's files are.
        if ((file.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
            ::close(fd);
            continue;
        }
        // Only the holder empties the file. On a file system without such
        // locks the lines are appended and nothing is emptied, so no other
        // process's lines are lost.
        if (held && ::ftruncate(fd, 0) != 0) {
            // The earlier run's lines stay before this run's.
        }
        narrow_other_logs(folder, n);
        ::close(folder);
        st.fd = fd;
        st.path = path;
        st.problem.clear();
        write_all(fd, boost::posix_time::to_simple_string(boost::posix_time::second_clock::universal_time()) + '\n');
        return;
    }
    // No file of this user's to write, and none can be made: the folder is
    // not theirs to write (another user's, or made read-only), whoever
    // holds the files in it.
    if (st.problem.empty()) st.problem = files::unwritable_folder_text(folder, dir.string());
    ::close(folder);
    if (st.problem.empty())
        st.problem = "other processes hold all " + std::to_string(kLogFiles) + " log files in " + dir.string() +
                     ", or they are not this user's files";
}

std::atomic<bool> g_echo{false};

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

ConsoleSink& sink() {
    static ConsoleSink s = [](const std::string& line, const std::string&) {
        if (line.empty()) return;
        std::fputs(text::escape_control_characters(line).c_str(), stderr);
        std::fputc('\n', stderr);
    };
    return s;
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

namespace {

// A line of the log, with what the console shows for it when it is an
// error (level 3). The log's line stays one line, whatever names and paths
// it holds (a folder with a line break in its name): their control
// characters are escaped here, where the line is written. The console gets
// the words as they are and escapes them where it prints them.
void write_line(const std::string& raw, int level, const std::string& shown) {
    try {
        const std::string logged = text::escape_control_characters(raw);
        std::lock_guard<std::mutex> lock(log_mutex());
        LogState& st = state();
        if (st.fd < 0) open_log(st);
        if (level == 3 && g_echo.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> sl(sink_mutex());
            if (sink()) sink()(shown.empty() ? shown : kErrorPrefix + shown, logged);
        }
        // One write per line: lines of threads never mix, and a failed write
        // (a full disk, a size limit) loses only its own line.
        if (st.fd >= 0) write_all(st.fd, '[' + format_duration(seconds_since_load(), 15) + "] " + logged + '\n');
    } catch (...) {
        // The log never raises: many callers are handlers and destructors.
    }
}

}  // namespace

void log_message(const std::string& text, int level) { write_line(text, level, text); }

void log_error(const std::string& text, const std::string& shown) { write_line(text, 3, shown); }

std::string console_text(const std::string& line) {
    // The system's errors read "<Class> in <file>:<line>: <message>", and a
    // line may carry several (a cause inside the text of what it failed).
    static const std::string marker = "Exception in ";
    std::string text = line;
    size_t from = 0;
    for (size_t at; (at = text.find(marker, from)) != std::string::npos;) {
        size_t start = at;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_'))
            --start;
        // The file: no blank up to the colon before the line number.
        size_t p = at + marker.size();
        const size_t file = p;
        while (p < text.size() && text[p] != ':' && !std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        size_t digits = p + 1;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        const bool place = p > file && p < text.size() && text[p] == ':' && digits > p + 1;
        if (!place) {
            from = at + marker.size();
            continue;
        }
        size_t end = digits;
        if (end < text.size() && text[end] == ':') ++end;
        if (end < text.size() && text[end] == ' ') ++end;
        text.erase(start, end - start);
        from = start;
    }
    // A cause that starts with the code name of the function that gave it
    // ("boost::filesystem::status: ", "RationalSpline::tabulate: ") is said
    // without it.
    static const std::regex code_name(R"((^|: )[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)+(\(\))?: )");
    text = std::regex_replace(text, code_name, "$1");
    return text;
}

void log_exception(const std::exception& e) {
    // A failed file operation alone on a line: the file, and why.
    const auto* file = dynamic_cast<const FileOperationException*>(&e);
    if (file) log_error(e.what(), "\"" + file->path() + "\": " + file->reason());
    else log_message(e.what(), 3);
}

void set_log_errors_to_console(bool on) { g_echo.store(on); }

void console_notice(const std::string& text) {
    if (!g_echo.load(std::memory_order_relaxed)) return;
    try {
        std::lock_guard<std::mutex> sl(sink_mutex());
        if (sink()) sink()(text, std::string());
    } catch (...) {
        // As the log: callers are handlers.
    }
}

void set_console_sink(ConsoleSink s) {
    std::lock_guard<std::mutex> sl(sink_mutex());
    sink() = std::move(s);
}

namespace {

// The log file taken (or tried for once more): its path, or empty with the
// reason in `why`.
std::string current_log(std::string* why) {
    try {
        std::lock_guard<std::mutex> lock(log_mutex());
        LogState& st = state();
        if (st.fd < 0) open_log(st);
        if (st.fd >= 0) return st.path.string();
        *why = st.problem;
    } catch (const std::exception& e) {
        *why = e.what();
    }
    return std::string();
}

}  // namespace

std::string log_file_path() {
    std::string why;
    return current_log(&why);
}

std::string log_file_text() {
    std::string why;
    const std::string path = current_log(&why);
    return path.empty() ? "none (" + why + ")" : path;
}

double seconds_since_load() { return load_timer().elapsed(); }

}  // namespace nbx
