// Kernel launches.
//
// The blocks of a grid run in parallel on a pool of host threads, one block
// at a time per thread. A block's CUDA threads run as fibres on its host thread:
// a fibre takes the next CUDA thread that has not started and runs it to its
// end or to a barrier, then takes the next one. So a block without barriers
// costs one fibre, and a block whose threads all meet at barriers has one
// suspended fibre per thread. When every fibre has finished or waits at a
// barrier, the barrier is complete and the waiting fibres go on in thread
// order, phase by phase. CUDA threads that returned do not hold a barrier
// up (as on current GPUs).
//
// Per-thread storage carries what the kernel sees (indices, shared memory),
// which is why a fibre never moves to another host thread.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>

#include "state.h"
#include "tsan_fibres.h"

#if defined(__SANITIZE_ADDRESS__)
#define NBX_FIBRE_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif

thread_local constinit uint3 threadIdx{};
thread_local constinit uint3 blockIdx{};
thread_local constinit dim3 blockDim{};
thread_local constinit dim3 gridDim{};

using namespace cudaemu::detail;
namespace ctx = boost::context;

namespace {

constexpr size_t kStackSize = 256 * 1024;

// Fibre stacks of one host thread, kept for reuse: mapped without reserve,
// so only the pages a kernel touches cost memory; the lowest page guards
// against overflow.
class StackPool {
public:
    ~StackPool() {
        for (void* base : free_) munmap(base, kStackSize);
    }
    ctx::stack_context take() {
        void* base;
        if (!free_.empty()) {
            base = free_.back();
            free_.pop_back();
        } else {
            base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (base == MAP_FAILED) throw std::bad_alloc();
            mprotect(base, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
        }
        ctx::stack_context sc;
        sc.size = kStackSize;
        sc.sp = static_cast<char*>(base) + kStackSize;
        last_taken = sc;
        return sc;
    }
    void give(ctx::stack_context& sc) { free_.push_back(static_cast<char*>(sc.sp) - sc.size); }
    ctx::stack_context last_taken;

private:
    std::vector<void*> free_;
};

thread_local StackPool tl_stacks;

struct PooledStack {
    ctx::stack_context allocate() { return tl_stacks.take(); }
    void deallocate(ctx::stack_context& sc) noexcept { tl_stacks.give(sc); }
};

struct Launch {
    const void* kernel;
    KernelInvoker invoke;
    void** args;
    dim3 grid, block;
    unsigned threads;  // per block
};

struct Slot {
    ctx::fiber fibre;  // the CUDA thread, as the scheduler holds it
    ctx::fiber sched;  // the scheduler, as the fibre holds it
    unsigned thread = 0;
    TsanFibre tsan;
#if NBX_FIBRE_ASAN
    void* fake_stack = nullptr;
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
#endif
};

// The block running on this host thread.
struct BlockRun {
    const Launch* launch = nullptr;
    unsigned next = 0;  // first CUDA thread not started yet
    bool failed = false;
    std::vector<std::unique_ptr<Slot>> slots;  // reused across blocks
    std::vector<Slot*> idle, waiting;
    TsanHost tsan;  // the host thread
#if NBX_FIBRE_ASAN
    const void* stack_bottom = nullptr;  // of the host thread
    size_t stack_size = 0;
#endif
};

thread_local BlockRun tl_block;
thread_local Slot* tl_slot = nullptr;  // the CUDA thread running now

uint3 thread_index(unsigned t, const dim3& b) {
    return uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
}

Slot* take_slot() {
    BlockRun& b = tl_block;
    if (b.idle.empty()) {
        b.slots.push_back(std::make_unique<Slot>());
        b.idle.push_back(b.slots.back().get());
    }
    Slot* s = b.idle.back();
    b.idle.pop_back();
    return s;
}

// ---- switching, with the sanitizers told about stack changes ---------------------

void switch_to_fibre(Slot* s) {
    tl_slot = s;
    threadIdx = thread_index(s->thread, tl_block.launch->block);
#if NBX_FIBRE_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, s->stack_bottom, s->stack_size);
#endif
    s->tsan.enter();
    s->fibre = std::move(s->fibre).resume();
#if NBX_FIBRE_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void switch_to_scheduler(Slot* s) {
#if NBX_FIBRE_ASAN
    __sanitizer_start_switch_fiber(&s->fake_stack, tl_block.stack_bottom, tl_block.stack_size);
#endif
    tl_block.tsan.enter();
    s->sched = std::move(s->sched).resume();
#if NBX_FIBRE_ASAN
    __sanitizer_finish_switch_fiber(s->fake_stack, nullptr, nullptr);
#endif
}

void run_threads(Slot* s) {
    BlockRun& b = tl_block;
    const unsigned n = b.launch->threads;
    while (b.next < n) {
        s->thread = b.next++;
        threadIdx = thread_index(s->thread, b.launch->block);
        try {
            b.launch->invoke(b.launch->kernel, b.launch->args);
        } catch (...) {
            b.failed = true;  // reported as a launch failure
        }
    }
}

void start_fibre(Slot* s) {
    s->fibre = ctx::fiber(std::allocator_arg, PooledStack{}, [s](ctx::fiber&& sched) {
#if NBX_FIBRE_ASAN
        // Where the scheduler's stack is, for the switches back.
        __sanitizer_finish_switch_fiber(nullptr, &tl_block.stack_bottom, &tl_block.stack_size);
#endif
        s->sched = std::move(sched);
        run_threads(s);
#if NBX_FIBRE_ASAN
        __sanitizer_start_switch_fiber(nullptr, tl_block.stack_bottom, tl_block.stack_size);
#endif
        tl_block.tsan.enter();
        return std::move(s->sched);
    });
#if NBX_FIBRE_ASAN
    const ctx::stack_context& sc = tl_stacks.last_taken;
    s->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    s->stack_size = sc.size;
#endif
}

// Returns false when a CUDA thread of the block threw.
bool run_block(const Launch& L, uint3 bid) {
    BlockRun& b = tl_block;
    blockIdx = bid;
    blockDim = L.block;
    gridDim = L.grid;
    b.launch = &L;
    b.next = 0;
    b.failed = false;
    b.waiting.clear();
    b.tsan.remember_current();
    while (b.next < L.threads) {
        Slot* s = take_slot();
        s->thread = b.next;
        start_fibre(s);
        switch_to_fibre(s);
        if (s->fibre) b.waiting.push_back(s);
        else b.idle.push_back(s);
    }
    // Every live CUDA thread now waits at a barrier: release them, phase by phase.
    while (!b.waiting.empty()) {
        size_t kept = 0;
        for (Slot* s : b.waiting) {
            switch_to_fibre(s);
            if (s->fibre) b.waiting[kept++] = s;
            else b.idle.push_back(s);
        }
        b.waiting.resize(kept);
    }
    tl_slot = nullptr;
    return !b.failed;
}

// Runs the blocks of one launch; the launching thread takes part.
struct Job {
    const Launch* launch;
    long long count;                   // blocks
    std::atomic<long long> next{0};    // first block not claimed yet
    std::atomic<bool> ok{true};
    std::mutex mutex;                  // guards `helpers`
    std::condition_variable idle;
    int helpers = 0;                   // pool threads inside work()
};

void work(Job& job) {
    const Launch& L = *job.launch;
    const unsigned long long gx = L.grid.x, gy = L.grid.y;
    for (long long i; (i = job.next.fetch_add(1)) < job.count;) {
        const uint3 bid{static_cast<unsigned>(i % gx), static_cast<unsigned>((i / gx) % gy),
                        static_cast<unsigned>(i / (gx * gy))};
        try {
            if (!run_block(L, bid)) job.ok = false;
        } catch (...) {
            job.ok = false;
        }
    }
}

// Host threads that help with the blocks of every launch, made on first use
// and kept for the life of the process. Plain threads rather than an OpenMP
// team, so that launches from several host threads share them, launches from
// inside parallel loops still run in parallel, and thread checkers see the
// hand-over of every block.
class BlockPool {
public:
    static BlockPool& instance() {
        static BlockPool* pool = new BlockPool;  // never destroyed: threads wait until exit
        return *pool;
    }

    bool run(const Launch& L) {
        Job job;
        job.launch = &L;
        job.count = static_cast<long long>(L.grid.x) * L.grid.y * L.grid.z;
        if (job.count > 1 && !threads_.empty()) {
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(&job);
            }
            wake_.notify_all();
        }
        work(job);
        // No helper can join once the job is off the queue; wait for those inside.
        {
            std::lock_guard lock(mutex_);
            std::erase(jobs_, &job);
        }
        std::unique_lock lock(job.mutex);
        job.idle.wait(lock, [&] { return job.helpers == 0; });
        return job.ok;
    }

private:
    BlockPool() {
        const unsigned n = std::thread::hardware_concurrency();
        for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this] { help(); });
        for (auto& t : threads_) t.detach();
    }

    void help() {
        for (;;) {
            Job* job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = jobs_.front();
                if (job->next.load() >= job->count) {
                    jobs_.pop_front();  // every block taken: nothing left to help with
                    continue;
                }
                std::lock_guard job_lock(job->mutex);
                ++job->helpers;
            }
            work(*job);
            std::lock_guard job_lock(job->mutex);
            if (--job->helpers == 0) job->idle.notify_all();
        }
    }

    std::mutex mutex_;  // before any job's mutex
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    std::vector<std::thread> threads_;
};

cudaError_t check_configuration(const cudaDeviceProp& p, dim3 grid, dim3 block, size_t shared) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 ||
        block.z == 0)
        return cudaErrorInvalidConfiguration;
    if (grid.x > static_cast<unsigned>(p.maxGridSize[0]) ||
        grid.y > static_cast<unsigned>(p.maxGridSize[1]) ||
        grid.z > static_cast<unsigned>(p.maxGridSize[2]) ||
        block.x > static_cast<unsigned>(p.maxThreadsDim[0]) ||
        block.y > static_cast<unsigned>(p.maxThreadsDim[1]) ||
        block.z > static_cast<unsigned>(p.maxThreadsDim[2]))
        return cudaErrorInvalidConfiguration;
    if (static_cast<unsigned long long>(block.x) * block.y * block.z >
            static_cast<unsigned long long>(p.maxThreadsPerBlock) ||
        shared > p.sharedMemPerBlock)
        return cudaErrorInvalidConfiguration;
    return cudaSuccess;
}

KernelInvoker find_kernel(const void* kernel) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.kernels.find(kernel);
    return it == s.kernels.end() ? nullptr : it->second;
}

void remember_kernel(const void* kernel, KernelInvoker invoke) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.kernels.emplace(kernel, invoke);
}

void break_device(int device, cudaError_t e) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (device < static_cast<int>(s.devices.size())) s.devices[device].sticky = e;
}

}  // namespace

void __syncthreads() {
    if (Slot* s = tl_slot) switch_to_scheduler(s);
}

namespace cudaemu::detail {

cudaError_t launch_kernel(const void* kernel, KernelInvoker invoke, dim3 grid, dim3 block,
                          void** args, size_t shared_bytes, cudaStream_t stream) {
    // An injected execution fault breaks the device and skips the kernel
    // while the launch itself succeeds.
    const cudaError_t injected = enter(Call::LaunchKernel);
    if (injected != cudaSuccess) {
        if (is_sticky(injected)) {
            thread_state().last = cudaSuccess;
            return cudaSuccess;
        }
        return injected;
    }
    int device = 0;
    if (cudaError_t e = check_device(&device)) return e;
    if (stream != nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (!kernel || !invoke) return fail(cudaErrorInvalidDeviceFunction);
    remember_kernel(kernel, invoke);
    cudaDeviceProp prop;
    device_properties(device, &prop);
    if (cudaError_t e = check_configuration(prop, grid, block, shared_bytes)) return fail(e);

    const Launch launch{kernel, invoke, args, grid, block, block.x * block.y * block.z};
    if (!BlockPool::instance().run(launch)) break_device(device, cudaErrorLaunchFailure);
    state().launches.fetch_add(1);
    return cudaSuccess;
}

cudaError_t kernel_attributes(cudaFuncAttributes* attr, const void* kernel,
                              KernelInvoker invoke) {
    int device = 0;
    if (cudaError_t e = enter_device(Call::FuncGetAttributes, &device)) return e;
    if (!attr) return fail(cudaErrorInvalidValue);
    if (!kernel || !invoke) return fail(cudaErrorInvalidDeviceFunction);
    remember_kernel(kernel, invoke);
    State& s = state();
    std::lock_guard lock(s.mutex);
    const DeviceSpec& spec = s.devices[device].spec;
    *attr = cudaFuncAttributes{};
    attr->maxThreadsPerBlock = spec.max_threads_per_block;
    attr->numRegs = 32;
    attr->ptxVersion = attr->binaryVersion = spec.major * 10 + spec.minor;
    attr->maxDynamicSharedSizeBytes = 49152;
    return cudaSuccess;
}

}  // namespace cudaemu::detail

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             size_t sharedMem, cudaStream_t stream) {
    return launch_kernel(func, find_kernel(func), gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    return kernel_attributes(attr, func, find_kernel(func));
}
