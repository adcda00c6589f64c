#include "Core/simulation/fluid_system.h"

#include "Core/util/system/console_notice.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>
#include <cuda_runtime.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "Core/util/cuda_host_util.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// Source lines reported by the CUDA checks of this unit.
constexpr int kLineGetDevice = 64;
constexpr int kLineClearLastError = 91;
constexpr int kLineClearSynchronize = 92;
constexpr int kLineClearLastErrorAgain = 93;
constexpr int kLineDeviceCount = 153;
constexpr int kLineDeviceProperties = 158;

// The thread-to-device map is read before every dual-side field operation,
// so it sits behind a spin lock held for one lookup or update. Taking it
// swaps in 1 until the value swapped out was 0; releasing swaps in 0. Both
// are sequentially consistent read-modify-writes, hence full barriers. Not
// recursive.
std::atomic<int32_t> g_device_map_lock{0};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class DeviceMapLock {
public:
    DeviceMapLock() {
        while (g_device_map_lock.exchange(1) != 0) {
            while (g_device_map_lock.load(std::memory_order_relaxed) != 0) cpu_relax();
        }
    }
    ~DeviceMapLock() { g_device_map_lock.exchange(0); }
    DeviceMapLock(const DeviceMapLock&) = delete;
    DeviceMapLock& operator=(const DeviceMapLock&) = delete;
};

// Entries are never removed: bindings of finished threads stay.
std::map<uint64_t, int>& device_map() {
    static std::map<uint64_t, int> m;
    return m;
}

// -1 for a thread without an entry.
int lookup_device(uint64_t thread_id) {
    DeviceMapLock lock;
    const auto& m = device_map();
    const auto it = m.find(thread_id);
    return it == m.end() ? -1 : it->second;
}

uint64_t this_thread() { return current_thread_id(); }

}  // namespace

void set_thread_device(int device) {
    // cudaSetDevice acts on the calling thread only; it runs before the lock
    // so that the lock is held for the map update alone.
    int bound = -1;
    if (device >= 0 && cudaSetDevice(device) == cudaSuccess) bound = device;
    const uint64_t thread = this_thread();
    DeviceMapLock lock;
    device_map()[thread] = bound;
}

int current_cuda_device() {
    if (lookup_device(this_thread()) < 0) return -1;
    int device = -1;
    try {
        if (cudaError_t e = cudaGetDevice(&device))
            check_cuda_error(e, __FILE__, kLineGetDevice, false);
    } catch (const CUDAException& e) {
        log_exception(e);
        return -1;
    }
    return device;
}

int thread_device(uint64_t thread_id) { return lookup_device(thread_id); }

bool thread_uses_gpu(uint64_t thread_id) { return lookup_device(thread_id) >= 0; }

void handle_cuda_failure(const CUDAException& e) {
    if (e.error_code() != cudaErrorMemoryAllocation) {
        // Inside the handler the exception in flight is rethrown as it is,
        // whatever its dynamic type.
        if (std::current_exception()) throw;
        throw e;
    }
    if (e.handled()) return;
    log_exception(e);
    console_notice("The GPU's memory is too small for this run: the simulation goes on on the CPU");
    set_thread_device(-1);
    // The out-of-memory error is still the thread's last error; it was just
    // logged, and a fall-back is one line in the log.
    clear_cuda_errors(__FILE__, kLineClearLastError, kLineClearSynchronize,
                      kLineClearLastErrorAgain, e.error_code());
    e.mark_handled();
}

// ---- display names ----------------------------------------------------------------

namespace {

struct DeviceNames {
    std::mutex mutex;
    bool built = false;
    std::vector<std::string> names;
};

DeviceNames& device_names() {
    static DeviceNames d;
    return d;
}

struct CpuLabel {
    std::mutex mutex;
    std::string label;
};

CpuLabel& cached_cpu_label() {
    static CpuLabel c;
    return c;
}

}  // namespace

std::vector<std::string> cuda_device_names() {
    DeviceNames& d = device_names();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.built) {
        // Marked first: a failing query is not retried, and the names
        // gathered until then stay the list.
        d.built = true;
        int count = 0;
        if (cudaError_t e = cudaGetDeviceCount(&count))
            check_cuda_error(e, __FILE__, kLineDeviceCount, false);
        for (int i = 0; i < count; ++i) {
            cudaDeviceProp p;
            if (cudaError_t e = cudaGetDeviceProperties(&p, i))
                check_cuda_error(e, __FILE__, kLineDeviceProperties, false);
            d.names.emplace_back(p.name);
        }
    }
    return d.names;
}

std::string device_display_name(uint64_t thread_id) {
    const int device = lookup_device(thread_id);
    if (device < 0) return cpu_label();
    const std::vector<std::string> names = cuda_device_names();
    if (static_cast<size_t>(device) < names.size()) return names[static_cast<size_t>(device)];
    return "GPU " + std::to_string(device);
}

CpuidRegisters native_cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) r = CpuidRegisters{a, b, c, d};
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

namespace {

// Logical processors per core from the topology leaves (0x1F, else 0xB):
// the level whose type is SMT counts the threads of one core. 0 when the
// processor has neither leaf or reports no SMT level.
uint32_t threads_per_core(const CpuidFunction& cpuid) {
    const uint32_t max_leaf = cpuid(0, 0).eax;
    for (const uint32_t leaf : {0x1Fu, 0x0Bu}) {
        if (max_leaf < leaf) continue;
        // Sub-leaves list the levels from the innermost; a level type of 0
        // ends the list. Eight is more levels than any processor has.
        for (uint32_t sub = 0; sub < 8; ++sub) {
            const CpuidRegisters r = cpuid(leaf, sub);
            const uint32_t level_type = (r.ecx >> 8) & 0xffu;
            if (level_type == 0) break;
            const uint32_t logical_at_level = r.ebx & 0xffffu;
            if (level_type == 1 && logical_at_level > 0) return logical_at_level;
        }
    }
    return 0;
}

}  // namespace

std::string processor_label(const CpuidFunction& cpuid, int logical_processors) {
    std::string model = "CPUs";
    if (cpuid(0x80000000u, 0).eax >= 0x80000004u) {
        char brand[49] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            const CpuidRegisters r = cpuid(0x80000002u + i, 0);
            const uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
            for (int w = 0; w < 4; ++w)
                for (int byte = 0; byte < 4; ++byte)
                    brand[16 * i + 4 * w + byte] = static_cast<char>((words[w] >> (8 * byte)) & 0xff);
        }
        model = brand;  // up to the terminating zero
        // Trademark marks, the words Processor and CPU, the at sign and clock
        // rates go; then every blank followed by digits, with the digits.
        static const boost::regex marks(
            R"((\((([tT][mM])|[rR])\))|([Pp]rocessor)|(CPU)|@|([0-9\.]+[gG][hH][zZ]))");
        static const boost::regex blank_digits(R"(\s[0-9]+)");
        static const boost::regex blanks(R"(\s+)");
        model = boost::regex_replace(model, marks, "");
        model = boost::regex_replace(model, blank_digits, "");
        boost::algorithm::trim(model);
        model = boost::regex_replace(model, blanks, " ");
    }
    // The hyper-threading bit of leaf 1 only says that a package can hold
    // several logical processors, which multi-core processors without SMT
    // set too; the topology leaf says how many threads one core runs. The
    // bit is the guess of last resort, for processors without that leaf.
    int cores = logical_processors;
    if (const uint32_t per_core = threads_per_core(cpuid))
        cores = std::max(1, logical_processors / static_cast<int>(per_core));
    else if ((cpuid(1, 0).edx >> 28) & 1u)
        cores = logical_processors / 2;
    return model + " " + std::to_string(cores) + "C/" + std::to_string(logical_processors) + "T";
}

std::string cpu_label() {
    CpuLabel& c = cached_cpu_label();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.label.empty()) c.label = processor_label(native_cpuid, omp_get_num_procs());
    return c.label;
}

}  // namespace nbx
