#include "Core/io/write_failure_log.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Core/util/common/exception.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

struct Said {
    std::string failed;    // what failed, as the console said it, without why
    uint64_t repeats = 0;  // how often it came again since
};

std::mutex g_mutex;
// The causes said, by cause.
std::map<std::string, Said> g_said;
int g_runs = 0;

// The cause of the exception being handled: for a failed file operation the
// operation, the reason and the folder (every frame file of a folder that
// was made read-only fails for one cause), else its text.
std::string current_cause() {
    try {
        throw;
    } catch (const FileOperationException& e) {
        return std::to_string(static_cast<int>(e.operation())) + '\n' + e.reason() + '\n' +
               boost::filesystem::path(e.path()).parent_path().string();
    } catch (const Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// The log's lines for the causes that came again, whose counts then start
// over. Called with g_mutex held.
std::vector<std::string> take_repeats() {
    std::vector<std::string> lines;
    for (auto& [cause, said] : g_said) {
        if (said.repeats == 0) continue;
        lines.push_back(said.failed + ": the same failure came " + std::to_string(said.repeats) + " more time" +
                        (said.repeats == 1 ? "" : "s"));
        said.repeats = 0;
    }
    return lines;
}

void log_repeats(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) log_message(line, 2);
}

// What failed, without why: the words, with the folder of a failed file
// operation.
std::string current_failed(const char* words) {
    try {
        throw;
    } catch (const FileOperationException& e) {
        return std::string(words) + " \"" + boost::filesystem::path(e.path()).parent_path().string() + "\"";
    } catch (...) {
        return words;
    }
}

}  // namespace

bool for_want_of_room(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const FileOperationException& e) {
        return e.no_room();
    } catch (...) {
    }
    return false;
}

std::string frame_failure_text(const char* words) noexcept {
    try {
        try {
            throw;
        } catch (const FileOperationException& e) {
            const boost::filesystem::path path(e.path());
            return std::string(words) + " \"" + path.parent_path().string() + "\": " + e.reason() + " (" +
                   path.filename().string() + ")";
        } catch (...) {
        }
        return failure_text(words);
    } catch (...) {
        return words;
    }
}

void log_write_failure(const std::string& text) noexcept {
    try {
        const std::string cause = current_cause();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            const auto [it, first] = g_said.try_emplace(cause);
            if (!first) {
                ++it->second.repeats;
                return;
            }
            it->second.failed = current_failed(kFrameNotWritten);
        }
        log_error(text, frame_failure_text(kFrameNotWritten));
    } catch (...) {
        // As the log: callers are handlers and destructors.
    }
}

void forget_write_failure() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_runs > 0 || g_said.empty()) return;
        lines = take_repeats();
        g_said.clear();
    }
    log_repeats(lines);
}

void WriteFailureRun::open() {
    if (open_) return;
    open_ = true;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_runs++ > 0) return;
        lines = take_repeats();
        g_said.clear();
    }
    log_repeats(lines);
}

void WriteFailureRun::close() noexcept {
    if (!open_) return;
    open_ = false;
    try {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_runs == 0 || --g_runs > 0) return;
            // The causes stay said: the frames a failed run leaves in the
            // frame cache are tried again after it, and fail for the same
            // cause.
            lines = take_repeats();
        }
        log_repeats(lines);
    } catch (...) {
        // The counts are lost (out of memory); nothing else is.
    }
}

}  // namespace nbx
