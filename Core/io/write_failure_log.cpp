#include "Core/io/write_failure_log.h"

#include <exception>
#include <mutex>

#include <boost/filesystem/path.hpp>

#include "Core/util/common/exception.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

std::mutex g_mutex;
std::string g_last_cause;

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

}  // namespace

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
            if (cause == g_last_cause) return;
            g_last_cause = cause;
        }
        log_error(text, frame_failure_text(kFrameNotWritten));
    } catch (...) {
        // As the log: callers are handlers and destructors.
    }
}

void forget_write_failure() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_cause.clear();
}

}  // namespace nbx
