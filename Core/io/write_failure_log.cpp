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

void forget_write_failure() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_cause.clear();
}

}  // namespace nbx
