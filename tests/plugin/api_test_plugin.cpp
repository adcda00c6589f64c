// Stands in for the plug-in libraries where a test needs create_instance
// exported by its plain name from a library of its own: the API's code as
// the plug-ins link it, with an application start of the library's own that
// runs once, and that fails when NBX_TEST_START_FAILS is set.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Core/framework/api_factories.h"

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_start_mutex;
bool g_started = false;
int g_starts = 0;

bool start_application() {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    if (g_started) return true;
    if (std::getenv("NBX_TEST_START_FAILS")) return false;
    ++g_starts;
    // A start takes a while, as a real one does: callers pile up behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_started = true;
    return true;
}

}  // namespace

TEST_PLUGIN_EXPORT nbl::api::Base* create_instance(int type) {
    return nbx::create_api_instance(type, &start_application, nbx::SiblingForwarding::Off);
}

TEST_PLUGIN_EXPORT int api_test_plugin_starts() {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    return g_starts;
}
