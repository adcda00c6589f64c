// Kernel launches.
//
// The blocks of a grid run in parallel on host threads, one block at a time
// per host thread; the launching thread takes part, and a launch too small to
// be worth waking other threads runs on it alone. Within a block the CUDA
// threads run as a plain loop (Invoker::run in cuda_runtime.h) on a worker:
// a fibre of the host thread that takes the next CUDA thread not started,
// runs it to its end, and takes the next. Only a thread that reaches a
// barrier needs a stack of its own: its worker stays suspended there, and
// another worker takes the next thread. When every thread of the block has
// returned or waits at a barrier, the waiting workers go on in thread order,
// phase by phase (see cuda_kernel_runtime.h for what kernels may rely on).
// Each stopping context switches straight to the next one to run.
//
// Workers and their stacks are kept per host thread for the life of the
// thread, so a block without barriers costs one fibre switch each way and a
// barrier one switch per waiting thread, without any allocation.
//
// Fibres are made and switched in two functions only, marked FIBRE:
// make_worker (with the worker's entry) and switch_to. Sanitizer annotations
// of stack switches belong there.
#include <sched.h>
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

// ---- stacks ----------------------------------------------------------------------

constexpr size_t kStackSize = 256 * 1024;
// The hot top of each stack is moved down by a different number of cache
// lines: with equal offsets the tops of many waiting workers would all fall
// into the same cache sets and evict one another at every barrier.
constexpr size_t kStaggerLines = 1024;

// Stacks of one host thread's workers: mapped without reserve, so only the
// pages a kernel touches cost memory; the lowest page guards against
// overflow. Never given back before the thread ends.
class StackPool {
public:
    ~StackPool() {
        for (void* base : mapped_) munmap(base, kStackSize);
    }
    ctx::stack_context take() {
        void* base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        mprotect(base, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
        mapped_.push_back(base);
        const size_t stagger = (mapped_.size() * 97 % kStaggerLines) * 64;
        ctx::stack_context sc;
        sc.size = kStackSize - stagger;
        sc.sp = static_cast<char*>(base) + sc.size;
        last_taken = sc;
        return sc;
    }
    ctx::stack_context last_taken;

private:
    std::vector<void*> mapped_;
};

// Gives a worker its stack; the pool keeps it.
struct WorkerStack {
    StackPool* pool;
    ctx::stack_context allocate() { return pool->take(); }
    void deallocate(ctx::stack_context&) noexcept {}
};

// ---- blocks and workers ------------------------------------------------------------

struct Launch {
    const void* kernel;
    KernelInvoker invoke;
    void** args;
    dim3 grid, block;
    unsigned threads;  // per block
};

struct Worker {
    ctx::fiber fibre;  // the worker's context while it is suspended
    uint3 thread{};    // the CUDA thread it runs (for threadIdx when resumed)
#if NBX_FIBRE_ASAN
    void* fake_stack = nullptr;
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
#endif
};

// The block running on this host thread, and the thread's workers. Declared
// so that the workers go before their stacks when the thread ends.
struct BlockRun {
    StackPool stacks;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Worker*> idle;
    Worker scheduler;           // stands for the host thread's own stack
    const Launch* launch = nullptr;
    unsigned next = 0;          // first CUDA thread not started
    uint3 next_index{};         // its index
    bool failed = false;
    Worker* current = nullptr;  // the context running now
    Worker* previous = nullptr; // the context that switched to it
    // Threads waiting at the barrier being reached (in thread order), and the
    // threads being released from the last one with the next to release.
    std::vector<Worker*> arrived, releasing;
    size_t cursor = 0;
};

thread_local BlockRun tl_block;

// Whom the running context hands over to when it stops (at a barrier, or
// idle because no thread is left to start): a worker for the next thread not
// started; else the next thread released from the last barrier; else, when
// every thread has returned or arrived, the first thread of the next phase;
// else the scheduler, the block being done. A chain of direct switches, one
// per waiting thread and barrier.
Worker* idle_worker();

Worker* next_context() {
    BlockRun& b = tl_block;
    if (b.next < b.launch->threads) return idle_worker();
    if (b.cursor == b.releasing.size() && !b.arrived.empty()) {
        b.releasing.swap(b.arrived);
        b.arrived.clear();
        b.cursor = 0;
    }
    if (b.cursor < b.releasing.size()) return b.releasing[b.cursor++];
    return &b.scheduler;
}

// ---- FIBRE: the only places where stacks are made and switched ------------------------

// FIBRE: hands the host thread to `target` and returns when some context
// switches back. The context that switched back is filed in its own worker
// (it set `previous` before switching).
void switch_to(Worker* self, Worker* target) {
    if (target == self) return;
    BlockRun& b = tl_block;
    b.previous = self;
    b.current = target;
    threadIdx = target->thread;
#if NBX_FIBRE_ASAN
    __sanitizer_start_switch_fiber(&self->fake_stack, target->stack_bottom, target->stack_size);
#endif
    ctx::fiber from = std::move(target->fibre).resume();
#if NBX_FIBRE_ASAN
    __sanitizer_finish_switch_fiber(self->fake_stack, &tl_block.previous->stack_bottom,
                                    &tl_block.previous->stack_size);
#endif
    tl_block.previous->fibre = std::move(from);
}

void worker_main(Worker* w) {
    for (;;) {
        const Launch& L = *tl_block.launch;
        L.invoke(L.kernel, L.args);  // returns when no thread is left to start
        tl_block.idle.push_back(w);
        switch_to(w, next_context());  // back when the worker starts the next thread
    }
}

// FIBRE: a new worker; it starts when it is first switched to.
Worker* make_worker() {
    BlockRun& b = tl_block;
    b.workers.push_back(std::make_unique<Worker>());
    Worker* w = b.workers.back().get();
    w->fibre = ctx::fiber(std::allocator_arg, WorkerStack{&b.stacks}, [w](ctx::fiber&& from) {
#if NBX_FIBRE_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &tl_block.previous->stack_bottom,
                                        &tl_block.previous->stack_size);
#endif
        tl_block.previous->fibre = std::move(from);
        worker_main(w);  // left only by the unwinding when the thread ends
        return ctx::fiber();
    });
#if NBX_FIBRE_ASAN
    const ctx::stack_context& sc = b.stacks.last_taken;
    w->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    w->stack_size = sc.size;
#endif
    return w;
}

// ---- the scheduler ----------------------------------------------------------------

Worker* idle_worker() {
    BlockRun& b = tl_block;
    if (b.idle.empty()) return make_worker();
    Worker* w = b.idle.back();
    b.idle.pop_back();
    return w;
}

// Returns false when a CUDA thread of the block threw.
bool run_block(const Launch& L, uint3 bid) {
    BlockRun& b = tl_block;
    blockIdx = bid;
    blockDim = L.block;
    gridDim = L.grid;
    b.launch = &L;
    b.next = 0;
    b.next_index = uint3{0, 0, 0};
    b.failed = false;
    b.arrived.clear();
    b.releasing.clear();
    b.cursor = 0;
    switch_to(&b.scheduler, idle_worker());  // back when every thread has returned
    b.current = nullptr;
    b.launch = nullptr;
    return !b.failed;
}

// ---- host threads ----------------------------------------------------------------

// The blocks of one launch. Helpers hold it by shared handle, so the
// launching thread waits for its blocks only, not for helpers to leave.
struct Job {
    Launch launch;
    long long count = 0;                 // blocks
    std::atomic<long long> next{0};      // first block not claimed yet
    std::atomic<long long> done{0};      // blocks finished
    std::atomic<bool> ok{true};
};

void work(Job& job) {
    const Launch& L = job.launch;
    const unsigned long long gx = L.grid.x, gy = L.grid.y;
    for (long long i; (i = job.next.fetch_add(1)) < job.count;) {
        const uint3 bid{static_cast<unsigned>(i % gx), static_cast<unsigned>((i / gx) % gy),
                        static_cast<unsigned>(i / (gx * gy))};
        try {
            if (!run_block(L, bid)) job.ok = false;
        } catch (...) {
            job.ok = false;
        }
        if (job.done.fetch_add(1) + 1 == job.count) job.done.notify_all();
    }
}

// Below this many CUDA threads a launch runs on the launching thread alone:
// waking helpers costs more than they save.
constexpr unsigned long long kInlineThreads = 32 * 1024;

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
        auto job = std::make_shared<Job>();
        job->launch = L;
        job->count = static_cast<long long>(L.grid.x) * L.grid.y * L.grid.z;
        const unsigned long long threads = static_cast<unsigned long long>(job->count) * L.threads;
        const bool share = job->count > 1 && threads >= kInlineThreads && !threads_.empty();
        if (share) {
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(job);
            }
            wake_.notify_all();
        }
        work(*job);
        if (share) {
            {
                std::lock_guard lock(mutex_);
                std::erase(jobs_, job);
            }
            for (long long d = job->done.load(); d < job->count; d = job->done.load())
                job->done.wait(d);
        }
        return job->ok;
    }

private:
    // One host thread per processor the process may run on, the launching
    // thread included.
    BlockPool() {
        cpu_set_t allowed;
        const unsigned n = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                               ? static_cast<unsigned>(CPU_COUNT(&allowed))
                               : std::thread::hardware_concurrency();
        for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this] { help(); });
        for (auto& t : threads_) t.detach();
    }

    void help() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = jobs_.front();
                if (job->next.load() >= job->count) {
                    jobs_.pop_front();  // every block taken: nothing left to help with
                    continue;
                }
            }
            work(*job);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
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
    BlockRun& b = tl_block;
    Worker* self = b.current;
    if (!self || self == &b.scheduler) return;
    b.arrived.push_back(self);
    switch_to(self, next_context());
}

namespace cudaemu::detail {

bool next_thread() {
    BlockRun& b = tl_block;
    if (b.next >= b.launch->threads) return false;
    ++b.next;
    threadIdx = b.next_index;
    b.current->thread = b.next_index;
    const dim3& d = b.launch->block;
    if (++b.next_index.x == d.x) {
        b.next_index.x = 0;
        if (++b.next_index.y == d.y) {
            b.next_index.y = 0;
            ++b.next_index.z;
        }
    }
    return true;
}

void kernel_threw() { tl_block.failed = true; }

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
