// Host version, session kind, world preferences, string resources and the
// redraw request.

#include "nbxsdk/host_services.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

// The mutex guards all the other fields, so each access below takes it first.
struct HostInfo {
    std::mutex mutex;
    Int32 version = 19000;
    Int32 version_type = 0;
    Int32 system_info = 0;
    std::map<Int32, String> strings;
};

HostInfo& info() {
    static HostInfo i;
    return i;
}

// Atomic and outside HostInfo, so a redraw request does not need the lock.
std::atomic<Int64> g_events{0};

}  // namespace

Int32 GetC4DVersion() {
    std::lock_guard<std::mutex> lock(info().mutex);
    return info().version;
}

Int32 GeGetVersionType() {
    std::lock_guard<std::mutex> lock(info().mutex);
    return info().version_type;
}

Int32 GeGetSystemInfo() {
    std::lock_guard<std::mutex> lock(info().mutex);
    return info().system_info;
}

// Every caller gets the same container, which lives until the program ends and must not be
// deleted.
BaseContainer* GetWorldContainerInstance() {
    static BaseContainer world;
    return &world;
}

String GeLoadString(Int32 id) {
    std::lock_guard<std::mutex> lock(info().mutex);
    auto it = info().strings.find(id);
    // An unknown id gives a default String. The result is returned by value, so it does not depend
    // on the map entry after the lock is released.
    return it == info().strings.end() ? String() : it->second;
}

void EventAdd(Int32) { g_events.fetch_add(1); }

namespace nbx::host {

void set_host_version(Int32 version, Int32 version_type, Int32 system_info) {
    // All three values change under one lock, but each getter locks separately, so two successive
    // reads may straddle an update.
    std::lock_guard<std::mutex> lock(info().mutex);
    info().version = version;
    info().version_type = version_type;
    info().system_info = system_info;
}

void set_string_resource(Int32 id, const std::string& text) {
    std::lock_guard<std::mutex> lock(info().mutex);
    info().strings[id] = String(text);
}

void clear_string_resources() {
    std::lock_guard<std::mutex> lock(info().mutex);
    info().strings.clear();
}

Int64 event_add_count() { return g_events.load(); }

}  // namespace nbx::host
