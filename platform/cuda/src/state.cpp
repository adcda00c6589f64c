/*
 * Holds the one process-wide State behind the emulated calls: devices, live memory, call counters
 * and planned faults. An emulated call starts in enter or enter_device, which counts it, fires a
 * due fault and, in the second case, checks the thread's current device. Errors pass through fail
 * into per-thread state. Tests set up devices and faults through the cudaemu functions at the end;
 * configuring frees everything and raises a generation number, which makes each thread drop its
 * old device choice and last error. The mutex guards the containers and device data, while
 * counters are read without it.
 */
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace cudaemu::detail {

namespace {

// Indexed by the numeric value of Call, so the order must follow that enum. A name left out would
// shift those after it and leave a null at the end.
constexpr const char* kCallNames[kCallCount] = {
    "cudaGetLastError",       "cudaPeekAtLastError",   "cudaDriverGetVersion",
    "cudaRuntimeGetVersion",  "cudaGetDeviceCount",    "cudaGetDevice",
    "cudaSetDevice",          "cudaGetDeviceProperties", "cudaDeviceGetAttribute",
    "cudaDeviceSynchronize",  "cudaMemGetInfo",        "cudaMalloc",
    "cudaFree",               "cudaMalloc3D",          "cudaMalloc3DArray",
    "cudaFreeArray",          "cudaMemcpy",            "cudaMemcpy3D",
    "cudaMemcpy3DPeerAsync",  "cudaMemset3DAsync",     "cudaCreateTextureObject",
    "cudaDestroyTextureObject", "cudaLaunchKernel",    "cudaFuncGetAttributes",
    "cudaGLGetDevices",       "cudaGraphicsGLRegisterImage", "cudaGraphicsUnregisterResource",
    "cudaGraphicsMapResources", "cudaGraphicsUnmapResources",
    "cudaGraphicsSubResourceGetMappedArray",
};

Call call_by_name(const std::string& name) {
    for (int i = 0; i < kCallCount; ++i)
        if (name == kCallNames[i]) return static_cast<Call>(i);
    throw std::invalid_argument("cudaemu: no emulated call named " + name);
}

// "<count>[:<memory>[:<major>.<minor>]]"; false when unreadable.
bool parse_devices(const std::string& text, Config& out) {
    // Cleared first, so a false return leaves no half-read devices in out.
    out = Config{};
    if (text.empty()) return true;
    const size_t c1 = text.find(':');
    const std::string count_text = text.substr(0, c1);
    char* end = nullptr;
    const long count = std::strtol(count_text.c_str(), &end, 10);
    // The whole field must be a number from 0 to 64; trailing characters are refused.
    if (count_text.empty() || *end != '\0' || count < 0 || count > 64) return false;
    DeviceSpec spec;
    // "2:8GiB:7.5" gives two devices, each with 8 * 2^30 = 8589934592 bytes and version 7.5.
    if (c1 != std::string::npos) {
        const size_t c2 = text.find(':', c1 + 1);
        const std::string mem = text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        const unsigned long long bytes = std::strtoull(mem.c_str(), &end, 10);
        if (mem.empty() || end == mem.c_str()) return false;
        // The unit is whatever follows the digits and must match exactly; "GB" leaves scale at 0
        // and is refused.
        const std::string unit = end;
        unsigned long long scale = 0;
        if (unit.empty() || unit == "B") scale = 1;
        else if (unit == "KiB") scale = 1ull << 10;
        else if (unit == "MiB") scale = 1ull << 20;
        else if (unit == "GiB") scale = 1ull << 30;
        if (scale == 0) return false;
        spec.memory = static_cast<size_t>(bytes * scale);
        if (c2 != std::string::npos) {
            int major = 0, minor = 0;
            char tail = 0;
            // The extra %c catches trailing text: "7.5" converts two items, "7.5x" three and "7"
            // one, and only two is accepted.
            if (std::sscanf(text.c_str() + c2 + 1, "%d.%d%c", &major, &minor, &tail) != 2 ||
                major < 1 || minor < 0)
                return false;
            spec.major = major;
            spec.minor = minor;
        }
    }
    out.devices.assign(static_cast<size_t>(count), spec);
    return true;
}

Config config_from_environment() {
    const char* env = std::getenv("NBX_CUDA_DEVICES");
    Config config;
    if (env && !parse_devices(env, config)) {
        std::fprintf(stderr, "NBX_CUDA_DEVICES=\"%s\" not understood; no CUDA devices\n", env);
        config = Config{};
    }
    return config;
}

// Needs the mutex held, except while state() is still building the object. Everything allocated
// goes first, so handles and pointers given out earlier are dead afterwards.
void apply(State& s, const Config& config) {
    free_all(s);
    s.config = config;
    s.devices.clear();
    for (const DeviceSpec& spec : config.devices) s.devices.push_back(Device{spec});
    s.kernels.clear();
    s.faults.clear();
    s.allocation_countdown = 0;
    s.faults_armed = false;
    for (auto& c : s.calls) c = 0;
    s.launches = 0;
    // Threads notice the new number at their next thread_state call.
    s.generation.fetch_add(1);
}

}  // namespace

const char* call_name(Call c) { return kCallNames[static_cast<int>(c)]; }

bool is_sticky(cudaError_t e) {
    return e == cudaErrorIllegalAddress || e == cudaErrorLaunchTimeout || e == cudaErrorAssert ||
           (e >= 714 && e <= 719);
}

// Built on first use. The initializer hands *st to apply because calling state() again from inside
// it would re-enter an unfinished static.
State& state() {
    static State* s = [] {
        auto* st = new State;  // lives to the end of the process, past static destructors
        apply(*st, config_from_environment());
        return st;
    }();
    return *s;
}

ThreadState& thread_state() {
    thread_local ThreadState t;
    const unsigned g = state().generation.load();
    // After a reconfiguration the thread starts again on device 0 with no error.
    if (t.generation != g) t = ThreadState{g, 0, cudaSuccess};
    return t;
}

// Returns its argument, so callers can write return fail(...). Success does not clear an earlier
// error.
cudaError_t fail(cudaError_t e) {
    if (e != cudaSuccess) thread_state().last = e;
    return e;
}

cudaError_t enter(Call c) {
    State& s = state();
    s.calls[static_cast<int>(c)].fetch_add(1, std::memory_order_relaxed);
    // With no fault planned, a call costs one counter and one flag and never takes the mutex.
    if (!s.faults_armed.load(std::memory_order_relaxed)) return cudaSuccess;
    cudaError_t code = cudaSuccess;
    {
        std::lock_guard lock(s.mutex);
        auto fired = s.faults.end();
        for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
            // Every fault planned for this call counts down, but only the first one due fires. Two
            // faults with n = 1 on the same call therefore fire on two successive calls, the
            // second with its countdown at -1.
            if (it->call == c && --it->countdown <= 0 && fired == s.faults.end()) fired = it;
        }
        if (fired != s.faults.end()) {
            code = fired->code;
            s.faults.erase(fired);
        }
        s.faults_armed = !s.faults.empty() || s.allocation_countdown > 0;
        // An injected sticky error also breaks the thread's current device, so later device checks
        // keep returning it until a reconfiguration.
        if (code != cudaSuccess && is_sticky(code)) {
            const int d = thread_state().device;
            if (d >= 0 && d < static_cast<int>(s.devices.size())) s.devices[d].sticky = code;
        }
    }
    // These two return the injected code without storing it, so it does not overwrite the last
    // error.
    if (c == Call::GetLastError || c == Call::PeekAtLastError) return code;
    return fail(code);
}

cudaError_t enter_device(Call c, int* device) {
    if (cudaError_t e = enter(c)) return e;
    return check_device(device);
}

cudaError_t check_device(int* device) {
    State& s = state();
    const int d = thread_state().device;
    std::lock_guard lock(s.mutex);
    // The order matters: the index is validated before it is used to read the sticky error.
    if (s.devices.empty()) return fail(cudaErrorNoDevice);
    if (d < 0 || d >= static_cast<int>(s.devices.size())) return fail(cudaErrorInvalidDevice);
    if (s.devices[d].sticky != cudaSuccess) return fail(s.devices[d].sticky);
    if (device) *device = d;
    return cudaSuccess;
}

// Mutex held. Zero means nothing is planned; a countdown of 3 lets two allocations pass, fails the
// third and is then off.
bool allocation_fault_fires(State& s) {
    if (s.allocation_countdown <= 0) return false;
    const bool fires = --s.allocation_countdown == 0;
    s.faults_armed = !s.faults.empty() || s.allocation_countdown > 0;
    return fires;
}

const Allocation* find_allocation(State& s, const void* p, size_t n, uintptr_t* base) {
    const auto addr = reinterpret_cast<uintptr_t>(p);
    // Finds the first block starting after addr; the one before it is the only candidate. For a
    // block at 0x1000 of 256 bytes, 16 bytes at 0x10F0 fit and 17 do not. Comparing n with the
    // room left avoids a sum that could wrap.
    auto it = s.allocations.upper_bound(addr);
    if (it == s.allocations.begin()) return nullptr;
    --it;
    const uintptr_t end = it->first + it->second.size;
    if (addr < it->first || addr > end || n > end - addr) return nullptr;
    if (base) *base = it->first;
    return &it->second;
}

// Mutex held. Linear blocks are freed by their map key, which is their address; arrays own a data
// block and a handle, and both go.
void free_all(State& s) {
    for (auto& [addr, a] : s.allocations) std::free(reinterpret_cast<void*>(addr));
    s.allocations.clear();
    for (cudaArray* a : s.arrays) {
        std::free(a->data);
        delete a;
    }
    s.arrays.clear();
    for (TextureView* t : s.textures) delete t;
    s.textures.clear();
    s.live_bytes = 0;
    for (Device& d : s.devices) {
        d.used = 0;
        d.sticky = cudaSuccess;
    }
}

}  // namespace cudaemu::detail

namespace cudaemu {

using namespace detail;

void configure(const Config& config) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    apply(s, config);
}

// A negative count is taken as 0, and the version keeps the DeviceSpec defaults.
void configure_devices(int count, size_t memory) {
    Config config;
    DeviceSpec spec;
    spec.memory = memory;
    config.devices.assign(static_cast<size_t>(count < 0 ? 0 : count), spec);
    configure(config);
}

// Reads the environment again each time, so a changed variable takes effect here.
void reset() { configure(config_from_environment()); }

bool parse_device_text(const std::string& text, Config* out) { return detail::parse_devices(text, *out); }

// The nth allocation from now fails, and n below 1 means the next one. A new call replaces the
// pending countdown.
void fail_allocation(int n) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.allocation_countdown = n < 1 ? 1 : n;
    s.faults_armed = true;
}

void fail_call(const std::string& name, cudaError_t code, int n) {
    // Looked up before locking, so an unknown name throws with nothing changed.
    const Call c = call_by_name(name);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.push_back(Fault{c, code, n < 1 ? 1 : n});
    s.faults_armed = true;
}

// Drops planned faults only; a device already broken by one stays broken until it is configured
// again.
void clear_faults() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
    s.allocation_countdown = 0;
    s.faults_armed = false;
}

// Adds counters one by one, so the total is no exact snapshot while other threads make calls.
uint64_t call_count() {
    uint64_t n = 0;
    for (const auto& c : state().calls) n += c.load();
    return n;
}

uint64_t call_count(const std::string& name) {
    return state().calls[static_cast<int>(call_by_name(name))].load();
}

uint64_t kernel_launches() { return state().launches.load(); }

size_t live_allocations() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.allocations.size() + s.arrays.size();
}

// Counts bytes as requested, for linear memory and arrays together, without the rounding done in
// allocate.
size_t live_bytes() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.live_bytes;
}

size_t live_textures() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.textures.size();
}

// Memory, planned faults and sticky errors stay as they are.
void reset_counters() {
    State& s = state();
    for (auto& c : s.calls) c = 0;
    s.launches = 0;
}

// The next multiple of 128 strictly above width: 100 gives 128, but 128 gives 256, so each row has
// at least one byte of padding.
size_t pitch_for(size_t width) { return (width / 128 + 1) * 128; }

}  // namespace cudaemu
