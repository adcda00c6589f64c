#include "Core/util/system/fault_point.h"

#ifdef NBX_FAULT_POINTS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#endif

namespace nbx {

#ifdef NBX_FAULT_POINTS
namespace {

// The folder of a hold at `name`, or empty when NBX_HOLD_POINT names
// another point.
std::string hold_point_folder(const char* name) {
    const char* armed = std::getenv("NBX_HOLD_POINT");
    const size_t n = std::strlen(name);
    if (!armed || std::strncmp(armed, name, n) != 0 || armed[n] != ' ') return std::string();
    return std::string(armed + n + 1);
}

void hold(const std::string& folder) {
    static std::atomic<bool> held{false};
    if (held.exchange(true)) return;
    const int fd = ::open((folder + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    const std::string release = folder + "/release";
    while (::access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
#endif

void fault_point([[maybe_unused]] const char* name) {
#ifdef NBX_FAULT_POINTS
    const char* armed = std::getenv("NBX_FAULT_POINT");
    if (armed && std::strcmp(armed, name) == 0) ::kill(::getpid(), SIGKILL);
    const std::string folder = hold_point_folder(name);
    if (!folder.empty()) hold(folder);
#endif
}

}  // namespace nbx
