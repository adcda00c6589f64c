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

// What the variable `variable` arms at `name`: the arrival there it acts
// on, counted from 1 (0 where it arms another point or nothing), and, for
// a hold, its folder. The variable holds "<name>" or "<name>@<n>", and a
// hold's " <folder>" after it.
struct Armed {
    long arrival = 0;
    std::string folder;
};
Armed armed_at(const char* variable, const char* name, bool hold) {
    const char* armed = std::getenv(variable);
    const size_t n = std::strlen(name);
    if (!armed || std::strncmp(armed, name, n) != 0) return Armed();
    const char* rest = armed + n;
    long arrival = 1;
    if (*rest == '@') {
        char* end = nullptr;
        arrival = std::strtol(rest + 1, &end, 10);
        if (end == rest + 1 || arrival < 1) return Armed();
        rest = end;
    }
    if (!hold) return *rest == '\0' ? Armed{arrival, std::string()} : Armed();
    if (*rest != ' ' || rest[1] == '\0') return Armed();
    return Armed{arrival, std::string(rest + 1)};
}

// Whether this arrival at the armed point is the one `a` acts on; each
// variable counts the arrivals at its own point.
bool arrives(const Armed& a, std::atomic<long>& arrivals) {
    return a.arrival > 0 && arrivals.fetch_add(1) + 1 == a.arrival;
}

void hold(const std::string& folder) {
    const int fd = ::open((folder + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    const std::string release = folder + "/release", kill = folder + "/kill";
    while (::access(release.c_str(), F_OK) != 0) {
        if (::access(kill.c_str(), F_OK) == 0) ::kill(::getpid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
#endif

void fault_point([[maybe_unused]] const char* name) {
#ifdef NBX_FAULT_POINTS
    static std::atomic<long> kill_arrivals{0}, hold_arrivals{0};
    if (arrives(armed_at("NBX_FAULT_POINT", name, false), kill_arrivals)) ::kill(::getpid(), SIGKILL);
    const Armed h = armed_at("NBX_HOLD_POINT", name, true);
    if (arrives(h, hold_arrivals)) hold(h.folder);
#endif
}

}  // namespace nbx
