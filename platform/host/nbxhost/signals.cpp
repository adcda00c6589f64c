// Stop signals are received by sigwait on a thread of their own, so nothing
// runs in a signal handler: the main loop reads the count of stop requests
// and acts on it as a user's Stop command would.

#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "nbxfiles/whole_file.h"
#include "options.h"

namespace nbx::host {

namespace {

// Stop requests so far (see kTogether).
std::atomic<int> g_signals{0};
std::atomic<int> g_first{0};
std::atomic<bool> g_abandon_exits{false};
std::mutex g_at_once_mutex;
std::function<int(int, bool)> g_at_once;

// Signals that arrive within this long of a request are that request:
// wrappers and schedulers deliver one stop more than once at the same
// moment (coreutils timeout sends it to the host and again to its process
// group), where a person pressing Ctrl-C again does so only after reading
// what the first did.
constexpr std::chrono::milliseconds kTogether{500};

// A host ended at once before it began any work has lost nothing: the
// steps again do it all, as after any stop signal.
constexpr int kEndedBeforeWork = -1;

const char* name_of(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : ""; }

}  // namespace

void set_exit_at_once(std::function<int(int requests, bool in_work)> at_once) {
    std::lock_guard<std::mutex> lock(g_at_once_mutex);
    g_at_once = std::move(at_once);
}

void watch_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A script that starts the host in the background (to pass a
    // scheduler's signal on to it) starts it with SIGINT ignored, and an
    // ignored signal never reaches sigwait: the host hears both, whoever
    // started it.
    struct sigaction heard {};
    heard.sa_handler = SIG_DFL;
    sigemptyset(&heard.sa_mask);
    sigaction(SIGINT, &heard, nullptr);
    sigaction(SIGTERM, &heard, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        std::chrono::steady_clock::time_point last_request;
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            const auto now = std::chrono::steady_clock::now();
            if (g_signals.load() > 0 && now - last_request < kTogether) continue;
            last_request = now;
            int expected = 0;
            g_first.compare_exchange_strong(expected, sig);
            const int n = g_signals.fetch_add(1) + 1;
            // The main thread cannot look at the count while it renders, and
            // a third signal means the user no longer waits for anything.
            const bool in_work = g_abandon_exits.load();
            if ((n == 2 && in_work) || n >= 3) {
                int code = kEndedBeforeWork;
                {
                    std::lock_guard<std::mutex> lock(g_at_once_mutex);
                    if (g_at_once) code = g_at_once(n, in_work);
                }
                if (code == kEndedBeforeWork) {
                    std::printf("[result] stopped by %s, and ended at once by another before any work began\n",
                                name_of(g_first.load()));
                    code = kExitStopped;
                }
                // The picture being written goes with the run: the user's
                // folder keeps the whole ones only.
                files::abandon_writes_for_exit();
                std::fflush(stdout);
                _exit(code);
            }
        }
    }).detach();
}

int stop_signals() { return g_signals.load(); }

const char* stop_signal_name() { return name_of(g_first.load()); }

void set_abandon_exits(bool on) { g_abandon_exits.store(on); }

}  // namespace nbx::host
