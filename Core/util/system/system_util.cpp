#include "Core/util/system/system_util.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"
#include "nbxfiles/read_only.h"

namespace nbx {

// --- progress ----------------------------------------------------------------

void SimProgressMonitor::start(int first, int last) {
    first_frame = current_frame = first;
    last_frame = last;
    // Saturated: a run may start at the smallest frame number (its readers
    // clamp the value to the run's frames anyway).
    done_frame = static_cast<int32_t>(std::max<int64_t>(int64_t{first} - 1, INT32_MIN));
    frame_steps = 0;
    progress = Rational(0, 1);
    seconds_per_frame = 0.0;
    frame_seconds = 0.0;
    samples = SampleRing{};
    timer.reset();
}

void SimProgressMonitor::update(int frame, int step, int steps, int phase, int phases) {
    update(frame, step, steps, phase, phases, timer.elapsed());
}

void SimProgressMonitor::update(int frame, int step, int steps, int phase, int phases,
                                double seconds) {
    current_frame = frame;
    const int32_t position = phase + step * phases;
    const int32_t span = std::max(steps * phases, position);
    done_frame = position == span ? static_cast<int32_t>(std::min<int64_t>(int64_t{frame} + 1, INT32_MAX)) : frame;

    // A one-frame run would divide by zero; its progress is the position
    // within that frame.
    // In 64 bits, as one fraction: a run's frames may span the whole int32
    // range (a start frame far below 0).
    const int64_t frames = last_frame != first_frame ? int64_t{last_frame} - first_frame : 1;
    progress = Rational((int64_t{frame} - first_frame) * span + position, frames * span);

    SampleRing& ring = samples;
    auto at = [&ring](uint64_t i) -> Sample& {
        return ring.items[(ring.head + i) % kSampleCapacity];
    };
    if (ring.count > 0 && at(ring.count - 1).frame == frame) return;
    if (ring.count < kSampleCapacity) {
        ++ring.count;
    } else {
        ring.head = (ring.head + 1) % kSampleCapacity;
    }
    at(ring.count - 1) = Sample{frame, seconds};

    if (ring.count < 2) return;
    // Pairs that go backwards in frame or time (a restarted frame range, a
    // timer reset) add nothing.
    seconds_per_frame = 0.0;
    double time_sum = 0.0;
    int64_t frame_sum = 0;
    for (uint64_t i = 1; i < ring.count; ++i) {
        const Sample& earlier = at(i - 1);
        const Sample& later = at(i);
        const int64_t df = int64_t{later.frame} - earlier.frame;
        const double dt = later.seconds - earlier.seconds;
        if (df > 0 && dt > 0) {
            time_sum += dt;
            frame_sum += df;
        }
    }
    if (frame_sum > 0) seconds_per_frame = time_sum / static_cast<double>(frame_sum);
}

void SimProgressMonitor::set_substep(int steps, double seconds) {
    frame_steps = steps;
    frame_seconds = seconds;
}

double SimProgressMonitor::estimated_total_seconds(double elapsed) const {
    const int32_t done = std::max(first_frame, std::min(last_frame, done_frame));
    return elapsed + static_cast<double>(int64_t{last_frame} - done) * seconds_per_frame;
}

// --- memory --------------------------------------------------------------------

namespace {

// Fields of the CPU pool of device 0: (made - idle, made), read under the
// pool's lock while other threads may use the pool.
void cpu_pool_field_counts(int64_t& in_use, int64_t& made) {
    cpu_field_pool()->field_counts(in_use, made);
}

// Free and total memory of the calling thread's current CUDA device; false
// when the query fails.
bool current_device_memory(size_t& free_bytes, size_t& total_bytes) {
    free_bytes = 0;
    total_bytes = 0;
    return cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess;
}

}  // namespace

void log_memory_stats() {
    int64_t in_use = 0, made = 0;
    cpu_pool_field_counts(in_use, made);
    size_t free_bytes = 0, total_bytes = 0;
    if (!current_device_memory(free_bytes, total_bytes)) free_bytes = total_bytes = 0;
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "mem stats: " << in_use << "/" << made << " dense fields, "
      << format_si(free_bytes, "B", 2) << "/" << format_si(total_bytes, "B", 2) << " GPU mem";
    log_message(s.str(), 0);
}

namespace {

struct MachineMemoryStandIn {
    std::mutex mutex;
    MachineMemory memory;
    // The process's working set as it was when the stand-in began.
    uint64_t minimum = 0;
    uint64_t maximum = 0;
};

MachineMemoryStandIn& machine_memory_stand_in() {
    static MachineMemoryStandIn m;
    return m;
}

// Linux keeps no working-set limits, so the process keeps the pair itself,
// starting from the usual defaults (50 and 345 pages of 4 KiB). As where
// the limits are real, a minimum the physical memory cannot hold is
// refused (ENOMEM) and the pair stays.
struct WorkingSet {
    std::mutex mutex;
    uint64_t minimum = 50 * 4096;
    uint64_t maximum = 345 * 4096;
};

WorkingSet& working_set() {
    static WorkingSet w;
    return w;
}

}  // namespace

MachineMemory machine_memory() {
    {
        MachineMemoryStandIn& m = machine_memory_stand_in();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.memory.physical > 0) return m.memory;
    }
    MachineMemory out;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) out.physical = uint64_t(pages) * uint64_t(page_size);
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) out.swap = uint64_t(info.totalswap) * uint64_t(info.mem_unit);
    return out;
}

void set_machine_memory_for_tests(const MachineMemory& memory) {
    MachineMemoryStandIn& m = machine_memory_stand_in();
    WorkingSet& w = working_set();
    std::scoped_lock lock(m.mutex, w.mutex);
    // A working set a stand-in machine could hold goes with that machine:
    // one larger than the real one would refuse every later request.
    const bool was = m.memory.physical > 0;
    const bool is = memory.physical > 0;
    if (!was && is) {
        m.minimum = w.minimum;
        m.maximum = w.maximum;
    } else if (was && !is) {
        w.minimum = m.minimum;
        w.maximum = m.maximum;
    }
    m.memory = memory;
}

namespace {

bool set_process_working_set_size(uint64_t minimum, uint64_t maximum) {
    const uint64_t physical = machine_memory().physical;
    if (physical > 0 && minimum > physical) {
        errno = ENOMEM;
        return false;
    }
    WorkingSet& w = working_set();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.minimum = minimum;
    w.maximum = maximum;
    return true;
}

}  // namespace

bool process_working_set_size(uint64_t& minimum, uint64_t& maximum) {
    WorkingSet& w = working_set();
    std::lock_guard<std::mutex> lock(w.mutex);
    minimum = w.minimum;
    maximum = w.maximum;
    return true;
}

bool ensure_working_set(uint64_t bytes) {
    uint64_t minimum = 0, maximum = 0;
    if (!process_working_set_size(minimum, maximum)) {
        log_message("GetProcessWorkingSetSize failed " + std::to_string(unsigned(errno)), 3);
        return false;
    }
    return set_process_working_set_size(std::max(minimum, bytes), std::max(maximum, bytes));
}

// --- threads -------------------------------------------------------------------

namespace {

std::atomic<uint64_t> g_main_thread_id{0};

uint64_t mask_of(const cpu_set_t& set) {
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= uint64_t(1) << cpu;
    return mask;
}

// Affinity belongs to each thread on Linux; the process's is that of every
// thread it has.
void set_process_affinity(const cpu_set_t& set) {
    std::vector<std::string> threads;
    (void)nbx::files::list_names("/proc/self/task", &threads);
    for (const std::string& name : threads) {
        const pid_t tid = static_cast<pid_t>(std::atoi(name.c_str()));
        if (tid > 0) (void)::sched_setaffinity(tid, sizeof set, &set);
    }
}

}  // namespace

void init_main_thread() {
    g_main_thread_id.store(current_thread_id());

    cpu_set_t process_set;
    CPU_ZERO(&process_set);
    if (::sched_getaffinity(0, sizeof process_set, &process_set) != 0) {
        log_message("GetProcessAffinityMask failed", 3);
        return;
    }
    cpu_set_t system_set;
    CPU_ZERO(&system_set);
    const long online = std::min(::sysconf(_SC_NPROCESSORS_ONLN), long(CPU_SETSIZE));
    for (long cpu = 0; cpu < online; ++cpu) CPU_SET(cpu, &system_set);

    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << std::hex << "PAM " << mask_of(process_set) << " SAM " << mask_of(system_set);
    log_message(s.str(), 0);
    set_process_affinity(system_set);
}

bool is_main_thread() {
    const uint64_t main_id = g_main_thread_id.load();
    return main_id != 0 && main_id == current_thread_id();
}

uint32_t current_thread_id() { return static_cast<uint32_t>(::gettid()); }

}  // namespace nbx
