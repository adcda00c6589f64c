#pragma once
#include <exception>
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace nbx {

// Per-user configuration folder of the plug-in (user config dir + "korvex").
// Creates nothing.
boost::filesystem::path settings_dir();

// Appends one line "[H:MM:SS.mmm] text" to this process's log, the text's
// control characters escaped (nbxtext/escape.h); never throws.
// The log is "nimbrel.log" in settings_dir(), emptied when the process first
// writes; while another live process holds that file, "nimbrel-2.log",
// "nimbrel-3.log", ..., the first that none holds.
void log_message(const std::string& text, int level);
// Logs `text` at level 3; the console shows `shown` in its place: the same
// failure as a user knows it, in the words of the one who caught it (what
// failed, and why), where the log names the operation by its code name and
// keeps the error's class and source place. An empty `shown` shows nothing:
// the user is told of that failure once, otherwise (a run's failure by the
// host's report of it).
void log_error(const std::string& text, const std::string& shown);
// Logs what() at level 3; the console shows a failed file operation as
// its file and the reason ("<path>": <reason>).
void log_exception(const std::exception& e);
void set_log_errors_to_console(bool on);

// Path of this process's log file (taking it when nothing was logged yet);
// empty while no log file can be written (a file where the folder should
// be, a read-only home): the log is then left out, its level-3 lines still
// reaching the console when the echo is on. Never throws.
std::string log_file_path();
// The log as people are told of it: its path, or "none (" + why + ")".
std::string log_file_text();

// Where level-3 lines and notices go when the console echo is on: `line`
// in the console's words ("NBL ERROR: " and the error, or a notice), as
// they are, with the text the log got for it, escaped as the log line
// holds it (empty for a notice). `line` is empty for an error the console
// does not show (log_error without words). The console escapes `line`
// where it prints it, once: the host integration installs the host
// console, whose lines the host escapes; the default writes `line` to
// standard error, escaped. The sink must not call back into the log.
using ConsoleSink = std::function<void(const std::string& line, const std::string& logged)>;
void set_console_sink(ConsoleSink sink);

// A console line as a user reads it on the host console: the error class
// and source place of the system's own errors ("IOException in
// Core/io/cache_file.cpp:79: ") are left out, and so is the code name of
// the function a cause begins with ("boost::filesystem::status: "); the
// log file keeps them. What failed is said by the one who caught it
// (log_error), in its own words.
std::string console_text(const std::string& line);

// Seconds since the library was loaded (the log's clock).
double seconds_since_load();

}  // namespace nbx
