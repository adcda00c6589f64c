#include "Core/io/write_failure_log.h"

#include <mutex>

#include "Core/util/system/log.h"

namespace nbx {

namespace {

std::mutex g_mutex;
std::string g_last_cause;

}  // namespace

void log_write_failure(const std::string& prefix, const std::string& reason) {
    const std::string cause = reason.substr(0, reason.find(" Filename: "));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (cause == g_last_cause) return;
        g_last_cause = cause;
    }
    log_message(prefix + reason, 3);
}

bool split_file_failure(const std::string& text, std::string* reason, std::string* path) {
    static const std::string kError = "Error: ", kFile = " Filename: ";
    const size_t file = text.find(kFile);
    if (text.compare(0, kError.size(), kError) != 0 || file == std::string::npos) return false;
    *reason = text.substr(kError.size(), file - kError.size());
    *path = text.substr(file + kFile.size());
    return true;
}

void forget_write_failure() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_cause.clear();
}

}  // namespace nbx
