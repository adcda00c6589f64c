// Kernel launches.
//
// The blocks of a grid run in parallel on host threads, one block at a time
// per host thread; the launching thread takes part, and a launch too small to
// be worth waking other threads runs on it alone. Within a block the CUDA
// threads run as a plain loop (Invoker and StaticInvoker, cuda_runtime.h) on
// a worker: a fibre of the host thread that takes the next CUDA thread not
// started, runs it to its end, and takes the next. Only a thread that reaches a
// barrier needs a stack of its own: its worker stays suspended there, and
// another worker takes the next thread. When every thread of the block has
// returned or waits at a barrier, the waiting workers go on in thread order,
// phase by phase (see cuda_kernel_runtime.h for what kernels may rely on).
// Each stopping context switches straight to the next one to run.
//
// Workers and their stacks are kept per host thread for the life of the
// thread, so a block without barriers costs one fibre switch each way and a
// barrier one switch per waiting thread, without any allocation. When the
// thread ends, each worker is resumed once more to leave its stack for good.
//
// Stacks are made and switched only in the functions marked FIBRE, around the
// one stack switch (cudaemu_switch_stack, x86-64). Each tells the sanitizers
// about its switch (fibre_sanitizers.h); nothing else may switch stacks.
#include <sched.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "fibre_sanitizers.h"
#include "state.h"

thread_local constinit uint3 threadIdx{};
thread_local constinit uint3 blockIdx{};
thread_local constinit dim3 blockDim{};
thread_local constinit dim3 gridDim{};

using namespace cudaemu::detail;

namespace {

// ---- stacks ----------------------------------------------------------------------

constexpr size_t kStackSize = 256 * 1024;
// The hot top of each stack is moved down by a different number of cache
// lines: with equal offsets the tops of many waiting workers would all fall
// into the same cache sets and evict one another at every barrier.
constexpr size_t kStaggerLines = 1024;

// Stacks of one host thread's workers: mapped without reserve, so only the
// pages a kernel touches cost memory; the lowest page guards against
// overflow. Kept until the thread ends (a worker never gives its stack back).
class StackPool {
public:
    struct Stack {
        char* top;    // where the stack starts (it grows down)
        size_t size;  // bytes below top, the guard page included
    };
    ~StackPool() {
        for (void* base : mapped_) {
            forget_stack_memory(base, kStackSize);
            munmap(base, kStackSize);
        }
    }
    Stack take() {
        void* base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        try {
            mapped_.push_back(base);
        } catch (...) {
            munmap(base, kStackSize);
            throw;
        }
        mprotect(base, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
        const size_t stagger = (mapped_.size() * 97 % kStaggerLines) * 64;
        return Stack{static_cast<char*>(base) + kStackSize - stagger, kStackSize - stagger};
    }

private:
    std::vector<void*> mapped_;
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
    void* stack_pointer = nullptr;  // where its registers are saved while it is suspended
    uint3 thread{};                 // the CUDA thread it runs (threadIdx when resumed)
    FibreSanitizers sanitizers;
};

void retire_workers();

// The block running on this host thread, and the thread's workers. Declared
// so that the workers go before their stacks when the thread ends.
struct BlockRun {
    BlockRun() { scheduler.sanitizers.adopt_host_stack(); }
    ~BlockRun() { retire_workers(); }
    BlockRun(const BlockRun&) = delete;
    BlockRun& operator=(const BlockRun&) = delete;

    StackPool stacks;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Worker*> idle;
    Worker scheduler;  // stands for the host thread's own stack
    const Launch* launch = nullptr;
    ThreadCursor cursor;         // the threads of the block not started yet
    Worker* current = nullptr;   // the context running now
    Worker* previous = nullptr;  // the context that switched to it
    // Threads waiting at the barrier being reached (in thread order), and the
    // threads being released from the last one with the next to release.
    std::vector<Worker*> arrived, releasing;
    size_t released = 0;
    bool retiring = false;  // the thread ends: idle workers leave their stacks for good
};

// The running thread's BlockRun, made on its first launch. Reached through a
// plain pointer on the hot paths (no initialisation guard per access); the
// owner frees it when the thread ends.
thread_local constinit BlockRun* tl_run = nullptr;
thread_local std::unique_ptr<BlockRun> tl_run_owner;

BlockRun& block_run() {
    if (!tl_run) {
        tl_run_owner = std::make_unique<BlockRun>();
        tl_run = tl_run_owner.get();
        tl_cursor = &tl_run->cursor;
    }
    return *tl_run;
}

Worker* idle_worker();

// The lines a suspended worker touches first when it goes on: its saved
// registers and the frames above them, and the lines below, where the frames
// of its next calls go. Fetched a few contexts ahead, so that a phase of many
// waiting threads does not wait for memory at every switch.
void prefetch_context(const Worker* w) {
    const char* p = static_cast<const char*>(w->stack_pointer);
    if (!p) return;
    for (int line = 0; line < 8; ++line) __builtin_prefetch(p + 64 * line);
    for (int line = 1; line <= 8; ++line) __builtin_prefetch(p - 64 * line, 1);
}

// Whom the running context hands over to when it stops (at a barrier, or
// idle because no thread is left to start): a worker for the next thread not
// started; else the next thread released from the last barrier; else, when
// every thread has returned or arrived, the first thread of the next phase;
// else the scheduler, the block being done. A chain of direct switches, one
// per waiting thread and barrier.
Worker* next_context() {
    BlockRun& b = *tl_run;
    if (b.cursor.next < b.cursor.count) return idle_worker();
    if (b.released == b.releasing.size() && !b.arrived.empty()) {
        b.releasing.swap(b.arrived);
        b.arrived.clear();
        b.released = 0;
    }
    if (b.released < b.releasing.size()) {
        if (b.released + 2 < b.releasing.size()) prefetch_context(b.releasing[b.released + 2]);
        return b.releasing[b.released++];
    }
    return &b.scheduler;
}

// ---- FIBRE: the only places where stacks are made and switched ------------------------

// The switch itself. It saves the callee-saved registers on the running
// stack, stores the stack pointer in *save, takes `next` as the stack
// pointer, restores the registers saved there and returns into that context.
// Ending in a return (rather than a jump) keeps the processor's return-address
// predictions right: the threads of a block stop at the same barriers, so the
// call that switched away and the call the next context returns from are the
// same call site. The floating-point control words (MXCSR, x87) are not
// switched: every context runs on the same host thread with the words its
// launch had, and device code never changes them (a kernel that did would
// hand the change on to the next CUDA thread). The return into another stack
// is also why this file must not be built for hardware shadow stacks
// (-fcf-protection=return).
extern "C" void cudaemu_switch_stack(void** save, void* next);
asm(R"(
    .text
    .p2align 4
    .type cudaemu_switch_stack, @function
cudaemu_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size cudaemu_switch_stack, .-cudaemu_switch_stack
)");

// FIBRE: hands the host thread to `target` and returns when some context
// switches back to this one.
void switch_to(Worker* self, Worker* target) {
    if (target == self) return;
    BlockRun& b = *tl_run;
    b.previous = self;
    b.current = target;
    threadIdx = target->thread;
    self->sanitizers.leave_for(target->sanitizers);
    cudaemu_switch_stack(&self->stack_pointer, target->stack_pointer);
    self->sanitizers.arrive_from(tl_run->previous->sanitizers);
}

[[noreturn]] void leave_for_good(Worker* w);

void worker_main(Worker* w) {
    for (;;) {
        const Launch& L = *tl_run->launch;
        L.invoke(L.kernel, L.args);  // returns when no thread is left to start
        tl_run->idle.push_back(w);
        switch_to(w, next_context());  // back when the worker starts the next thread
        if (tl_run->retiring) leave_for_good(w);
    }
}

// FIBRE: the first code a worker runs, entered by the return of its first
// switch. It never returns: its stack ends in leave_for_good.
[[noreturn]] void worker_entry() {
    Worker* self = tl_run->current;
    self->sanitizers.arrive_from(tl_run->previous->sanitizers);
    worker_main(self);
    __builtin_unreachable();
}

// FIBRE: the last switch of an idle worker, back to the scheduler, which
// resumed it to end it (retire_workers). Nothing on its stack is unwound:
// an idle worker holds no frame that owns anything.
[[noreturn]] void leave_for_good(Worker* w) {
    BlockRun& b = *tl_run;
    b.previous = w;
    b.current = &b.scheduler;
    w->sanitizers.leave_for_good(b.scheduler.sanitizers);
    cudaemu_switch_stack(&w->stack_pointer, b.scheduler.stack_pointer);
    __builtin_unreachable();
}

// FIBRE: when the host thread ends, on its own stack. Every worker is idle
// then (a launch returns only when its blocks are done).
void retire_workers() {
    BlockRun& b = *tl_run;
    b.retiring = true;
    for (auto& w : b.workers) {
        switch_to(&b.scheduler, w.get());
        w->sanitizers.drop();
    }
    b.workers.clear();
    b.idle.clear();
}

// FIBRE: a new worker; it starts when it is first switched to. Its stack
// reads as if cudaemu_switch_stack had saved it: six registers, then the
// address it returns to, worker_entry, above which the slot of
// worker_entry's own return address keeps the entry alignment of the ABI.
// Made whole or not at all (retire_workers switches to every worker in the
// list), and with room for every worker in the idle list, so that a worker
// that stops never has to allocate.
Worker* make_worker() {
    BlockRun& b = *tl_run;
    auto worker = std::make_unique<Worker>();
    if (b.idle.capacity() <= b.workers.size()) b.idle.reserve(2 * b.workers.size() + 16);
    const StackPool::Stack stack = b.stacks.take();
    Worker* w = worker.get();
    b.workers.push_back(std::move(worker));  // on failure the stack stays unused in the pool
    auto* top = reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(stack.top) & ~uintptr_t(15));
    top[-1] = nullptr;  // worker_entry never returns
    top[-2] = reinterpret_cast<void*>(&worker_entry);
    for (int r = 3; r <= 8; ++r) top[-r] = nullptr;
    w->stack_pointer = top - 8;
    w->sanitizers.adopt_new_stack(stack.top - stack.size, stack.size);
    return w;
}

// ---- the scheduler ----------------------------------------------------------------

Worker* idle_worker() {
    BlockRun& b = *tl_run;
    if (b.idle.empty()) return make_worker();
    Worker* w = b.idle.back();
    b.idle.pop_back();
    if (b.idle.size() > 1) prefetch_context(b.idle[b.idle.size() - 2]);  // taken next but one
    return w;
}

// Returns false when a CUDA thread of the block threw.
bool run_block(const Launch& L, uint3 bid) {
    BlockRun& b = block_run();
    blockIdx = bid;
    blockDim = L.block;
    gridDim = L.grid;
    b.launch = &L;
    b.cursor.next = 0;
    b.cursor.count = L.threads;
    b.cursor.index = uint3{0, 0, 0};
    b.cursor.dims = L.block;
    b.cursor.failed = false;
    b.arrived.clear();
    b.releasing.clear();
    b.released = 0;
    switch_to(&b.scheduler, idle_worker());  // back when every thread has returned
    b.current = nullptr;
    b.launch = nullptr;
    return !b.cursor.failed;
}

// ---- host threads ----------------------------------------------------------------

// The blocks of one launch. Helpers hold it by shared handle, so the
// launching thread waits for its blocks only, not for helpers to leave.
struct Job {
    Launch launch;
    long long count = 0;             // blocks
    std::atomic<long long> next{0};  // first block not claimed yet
    std::atomic<long long> done{0};  // blocks finished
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
    // thread included (fewer under a sanitizer that cannot keep them all).
    BlockPool() {
        cpu_set_t allowed;
        const unsigned n = std::min(sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                        ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                        : std::thread::hardware_concurrency(),
                                    kMaxHostThreadsWithWorkers);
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
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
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
    if (!tl_run) return;
    BlockRun& b = *tl_run;
    Worker* self = b.current;
    if (!self || self == &b.scheduler) return;
    self->thread = threadIdx;  // for the switch back
    b.arrived.push_back(self);
    Worker* next;
    try {
        next = next_context();  // a new worker may not be had: the thread fails, not waits
    } catch (...) {
        b.arrived.pop_back();
        throw;
    }
    switch_to(self, next);
}

namespace cudaemu::detail {

thread_local constinit ThreadCursor* tl_cursor = nullptr;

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

cudaError_t kernel_attributes(cudaFuncAttributes* attr, const void* kernel, KernelInvoker invoke) {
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
