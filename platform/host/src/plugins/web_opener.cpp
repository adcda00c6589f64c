// Opening addresses in the user's browser: the host shows each address and
// hands it to the desktop's opener.

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <thread>

#include "nbxsdk/hostapp.h"

extern char** environ;

namespace nbx::host {

namespace {

std::mutex g_opener_mutex;
std::string g_opener;

}  // namespace

void set_web_opener(const std::string& program) {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    g_opener = program;
}

}  // namespace nbx::host

Bool GeOpenHTML(const String& webaddress) {
    const std::string address = webaddress.Utf8();
    nbx::host::output_line("open", address);
    std::string program;
    {
        std::lock_guard<std::mutex> lock(nbx::host::g_opener_mutex);
        program = nbx::host::g_opener;
    }
    if (program.empty()) return true;
    // The address is one argument of its own: no shell ever reads it.
    char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        nbx::host::output_line("host", "cannot start " + program);
        return false;
    }
    // The opener hands the address on and ends; its exit is collected
    // without holding up the caller.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}
