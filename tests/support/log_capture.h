#pragma once
// Test support: the log lines written while a capture lives (timestamps cut
// off), the level-3 lines, which reach the console sink, as the log has them
// and as the console shows them, and the other lines the console gets
// (notices). The sink may be called on any thread (a frame cache's writer,
// a run's thread) while the test waits for a line, so the lines are kept
// under a lock and handed out as copies.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Core/util/system/log.h"
#include "tests/support/test_env.h"

namespace nbx::test {

// The log truncates its file when the process first writes, so a capture
// starts after a marker line of its own.
class LogCapture {
public:
    LogCapture() {
        static int captures = 0;
        marker_ = "-- capture " + std::to_string(++captures);
        log_message(marker_, 1);
        set_console_sink([this](const std::string& line, const std::string& logged) {
            static const std::string error = "NBL ERROR: ";
            const std::lock_guard<std::mutex> lock(mutex_);
            if (logged.empty()) {
                notices_.push_back(line);
                return;
            }
            errors_.push_back(logged);
            if (!line.empty())
                shown_.push_back(line.compare(0, error.size(), error) == 0 ? line.substr(error.size()) : line);
        });
        set_log_errors_to_console(true);
    }
    ~LogCapture() {
        set_log_errors_to_console(false);
        set_console_sink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        const std::vector<std::string> a = all();
        auto it = std::find(a.begin(), a.end(), marker_);
        return it == a.end() ? a : std::vector<std::string>(it + 1, a.end());
    }
    // Level-3 lines as the log has them.
    std::vector<std::string> errors() const { return copy(errors_); }
    // The same lines as the console shows them, without its "NBL ERROR: "
    // prefix.
    std::vector<std::string> shown() const { return copy(shown_); }
    // The console's other lines.
    std::vector<std::string> notices() const { return copy(notices_); }

private:
    std::vector<std::string> copy(const std::vector<std::string>& lines) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }
    static std::vector<std::string> all() {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_file_path()));
        for (std::string l; std::getline(in, l);) {
            const size_t p = l.find("] ");
            if (!l.empty() && l[0] == '[' && p != std::string::npos) out.push_back(l.substr(p + 2));
        }
        return out;
    }
    std::string marker_;
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
    std::vector<std::string> shown_;
    std::vector<std::string> notices_;
};

}  // namespace nbx::test
