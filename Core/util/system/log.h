#pragma once
#include <exception>
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace nbx {

// Per-user configuration folder of the plug-in (user config dir + "korvex").
// Creates nothing.
boost::filesystem::path settings_dir();

// Appends one line "[H:MM:SS.mmm] text" to this process's log; never throws.
// The log is "nimbrel.log" in settings_dir(), emptied when the process first
// writes; while another live process holds that file, "nimbrel-2.log",
// "nimbrel-3.log", ..., the first that none holds.
void log_message(const std::string& text, int level);
void log_exception(const std::exception& e);
void set_log_errors_to_console(bool on);

// Path of this process's log file (taking it when nothing was logged yet);
// empty while no log file can be written (a file where the folder should
// be, a read-only home): the log is then left out, its level-3 lines still
// reaching the console when the echo is on. Never throws.
std::string log_file_path();
// The log as people are told of it: its path, or "none (" + why + ")".
std::string log_file_text();

// Where level-3 lines go when the console echo is on. The host integration
// installs the host console; the default writes to standard error. The sink
// must not call back into the log.
using ConsoleSink = std::function<void(const std::string&)>;
void set_console_sink(ConsoleSink sink);

// A log line as a user reads it on the host console: the error class and
// source place of the system's own errors ("IOException in
// Core/io/cache_file.cpp:79: ") are left out; the log file keeps them.
std::string console_text(const std::string& line);

// Seconds since the library was loaded (the log's clock).
double seconds_since_load();

}  // namespace nbx
