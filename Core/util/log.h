#pragma once
#include <exception>
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace nbx {

// Per-user configuration folder of the plug-in (user config dir + "korvex").
// Creates nothing.
boost::filesystem::path settings_dir();

// Appends one line "[H:MM:SS.mmm] text" to "nimbrel.log"; never throws.
void log_message(const std::string& text, int level);
void log_exception(const std::exception& e);
void set_log_errors_to_console(bool on);

// Path of the log file; creates its missing parent folders first.
std::string log_file_path();

// Where level-3 lines go when the console echo is on. The host integration
// installs the host console; the default writes to standard error. The sink
// must not call back into the log.
using ConsoleSink = std::function<void(const std::string&)>;
void set_console_sink(ConsoleSink sink);

// Seconds since the library was loaded (the log's clock).
double seconds_since_load();

}  // namespace nbx
