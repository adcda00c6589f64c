#include "Core/simulation/fluid_system.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cuda_emulation.h>

#include "Core/util/common/exception.h"
#include "Core/util/system/system_util.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;

namespace {

// Runs f on a thread of its own, which starts unbound.
template <class F>
void on_fresh_thread(F&& f) {
    std::thread(std::forward<F>(f)).join();
}

// The main thread's binding would outlive a test when the whole executable
// runs in one process.
class ComputeDevices : public test::EmulatedDevices {
protected:
    void TearDown() override {
        set_thread_device(-1);
        EmulatedDevices::TearDown();
    }
};

TEST_F(ComputeDevices, AFreshThreadComputesOnTheCpu) {
    on_fresh_thread([] {
        const uint64_t self = current_thread_id();
        EXPECT_FALSE(thread_uses_gpu(self));
        EXPECT_EQ(thread_device(self), -1);
        EXPECT_EQ(current_cuda_device(), -1);
        EXPECT_EQ(device_display_name(self), cpu_label());
    });
}

TEST_F(ComputeDevices, BindingTakesOnlyDevicesThatExist) {
    struct Case {
        int requested;
        int bound;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, -1}, Case{99, -1}, Case{-1, -1},
                         Case{-5, -1}}) {
        on_fresh_thread([c] {
            const uint64_t self = current_thread_id();
            set_thread_device(1);  // an earlier binding is overwritten
            set_thread_device(c.requested);
            EXPECT_EQ(thread_device(self), c.bound) << c.requested;
            EXPECT_EQ(thread_uses_gpu(self), c.bound >= 0) << c.requested;
            EXPECT_EQ(current_cuda_device(), c.bound) << c.requested;
        });
    }
}

TEST_F(ComputeDevices, FailingSetDeviceBindsTheCpuSilently) {
    on_fresh_thread([] {
        test::LogCapture log;
        cudaemu::fail_call("cudaSetDevice", cudaErrorInitializationError);
        set_thread_device(1);
        EXPECT_EQ(thread_device(current_thread_id()), -1);
        EXPECT_TRUE(log.lines().empty());
    });
}

TEST_F(ComputeDevices, OtherThreadsSeeABinding) {
    std::atomic<uint64_t> worker{0};
    std::atomic<bool> bound{false}, done{false};
    std::thread t([&] {
        set_thread_device(1);
        worker = current_thread_id();
        bound = true;
        while (!done) std::this_thread::yield();
    });
    while (!bound) std::this_thread::yield();
    EXPECT_EQ(thread_device(worker), 1);
    EXPECT_TRUE(thread_uses_gpu(worker));
    EXPECT_EQ(device_display_name(worker), "Emulated B");
    EXPECT_FALSE(thread_uses_gpu(current_thread_id()));
    done = true;
    t.join();
    EXPECT_EQ(thread_device(worker), 1);  // bindings of finished threads stay
}

TEST_F(ComputeDevices, FailingDeviceQueryIsLoggedAndGivesTheCpu) {
    set_thread_device(0);
    test::LogCapture log;
    cudaemu::fail_call("cudaGetDevice", cudaErrorInvalidValue);
    EXPECT_EQ(current_cuda_device(), -1);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0].rfind("CUDAException in ", 0), 0u) << log.errors()[0];
    EXPECT_NE(log.errors()[0].find("fluid_system.cpp:64: invalid argument"), std::string::npos)
        << log.errors()[0];
    EXPECT_EQ(thread_device(current_thread_id()), 0);
}

// Raises code on the calling thread as a CUDA check does and hands it to
// handle_cuda_failure from inside the handler; returns what left it.
std::exception_ptr handle(int code, const CUDAException** raised = nullptr) {
    try {
        try {
            if (code == cudaErrorLaunchFailure) throw LaunchConfigException("unit.cpp", 7);
            throw CUDAException(code, "unit.cpp", 7);
        } catch (const CUDAException& e) {
            if (raised) *raised = &e;
            handle_cuda_failure(e);
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST_F(ComputeDevices, OutOfMemoryMovesTheThreadToTheCpu) {
    set_thread_device(1);
    void* p = nullptr;
    cudaemu::fail_allocation();
    ASSERT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);  // pending, as on a GPU

    test::LogCapture log;
    EXPECT_EQ(handle(cudaErrorMemoryAllocation), nullptr);
    EXPECT_EQ(thread_device(current_thread_id()), -1);
    // One line: the pending error the clearing takes is the one just logged.
    EXPECT_EQ(log.errors(), std::vector<std::string>{"CUDAException in unit.cpp:7: out of memory"});
    // And the console says what happens next.
    EXPECT_EQ(log.notices(), std::vector<std::string>{
                                 "The GPU's memory is too small for this run: the simulation goes on on the CPU"});
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the error state is clear
}

TEST_F(ComputeDevices, OtherErrorsPropagateUnchangedAndKeepTheBinding) {
    for (int code : {int(cudaErrorIllegalAddress), int(cudaErrorLaunchFailure),
                     int(cudaErrorInvalidValue)}) {
        set_thread_device(1);
        test::LogCapture log;
        const CUDAException* raised = nullptr;
        const std::exception_ptr left = handle(code, &raised);
        ASSERT_NE(left, nullptr);
        try {
            std::rethrow_exception(left);
        } catch (const CUDAException& e) {
            EXPECT_EQ(&e, raised) << code;  // the same object, not a copy
            EXPECT_EQ(e.error_code(), code);
            if (code == cudaErrorLaunchFailure) {
                EXPECT_NE(dynamic_cast<const LaunchConfigException*>(&e), nullptr);
            }
        }
        EXPECT_EQ(thread_device(current_thread_id()), 1) << code;
        EXPECT_TRUE(log.lines().empty()) << code;
    }
}

// The protocol of every dual-side operation.
TEST_F(ComputeDevices, GpuOrCpuProtocol) {
    struct Case {
        const char* name;
        int device;      // binding before the call
        int gpu_raises;  // 0: the GPU version succeeds
        const char* ran;
        int device_after;
        bool propagates;
    };
    const Case cases[] = {
        {"cpu thread", -1, 0, "c", -1, false},
        {"gpu thread", 0, 0, "g", 0, false},
        {"out of memory", 0, cudaErrorMemoryAllocation, "gc", -1, false},
        {"illegal address", 0, cudaErrorIllegalAddress, "g", 0, true},
    };
    for (const Case& c : cases) {
        set_thread_device(c.device);
        std::string ran;
        bool propagated = false;
        try {
            run_gpu_or_cpu(
                [&] {
                    ran += "g";
                    if (c.gpu_raises) throw CUDAException(c.gpu_raises, "unit.cpp", 1);
                },
                [&] { ran += "c"; });
        } catch (const CUDAException& e) {
            propagated = true;
            EXPECT_EQ(e.error_code(), c.gpu_raises) << c.name;
        }
        EXPECT_EQ(ran, c.ran) << c.name;
        EXPECT_EQ(propagated, c.propagates) << c.name;
        EXPECT_EQ(thread_device(current_thread_id()), c.device_after) << c.name;
    }
}

// Each thread binds and queries at once with the others.
TEST_F(ComputeDevices, ConcurrentBindingsStayPerThread) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            const uint64_t self = current_thread_id();
            for (int i = 0; i < 500; ++i) {
                const int device = (t + i) % 3 - 1;  // -1, 0, 1
                set_thread_device(device);
                if (thread_device(self) != device || thread_uses_gpu(self) != (device >= 0))
                    ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// First calls from several threads at once build the list and the label
// once; everyone gets the same.
TEST_F(ComputeDevices, ConcurrentFirstNamesAndLabelAgree) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::string> labels(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            labels[t] = cpu_label();
            names[t] = cuda_device_names();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(labels[t], labels[0]);
        EXPECT_EQ(names[t], (std::vector<std::string>{"Emulated A", "Emulated B"}));
    }
    EXPECT_LE(cudaemu::call_count("cudaGetDeviceCount"), 1u);
}

// The name list is built once per process, so these run in a child that
// starts afresh (a forked one would inherit a list built earlier).
TEST(ComputeDevicesDeathTest, DisplayNamesComeFromTheListBuiltFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string err;
            auto check = [&err](bool ok, const char* what) {
                if (!ok) err += std::string(what) + "; ";
            };
            cudaemu::Config two;
            two.devices.resize(2);
            two.devices[0].name = "First";
            two.devices[1].name = "Second";
            cudaemu::configure(two);
            check(cuda_device_names() == std::vector<std::string>{"First", "Second"}, "names");
            cudaemu::configure_devices(4);  // the list is not built again
            check(cuda_device_names().size() == 2, "rebuilt");
            const uint64_t self = current_thread_id();
            set_thread_device(1);
            check(device_display_name(self) == "Second", "listed device");
            set_thread_device(3);
            check(device_display_name(self) == "GPU 3", "unlisted device");
            set_thread_device(-1);
            check(device_display_name(self) == cpu_label(), "cpu");
            std::cerr << err;
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ComputeDevicesDeathTest, AFailingFirstListingKeepsWhatItGathered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string err;
            auto check = [&err](bool ok, const char* what) {
                if (!ok) err += std::string(what) + "; ";
            };
            cudaemu::configure_devices(3);
            cudaemu::fail_call("cudaGetDeviceProperties", cudaErrorInvalidValue, 2);
            try {
                cuda_device_names();
                check(false, "no exception");
            } catch (const CUDAException& e) {
                check(std::string(e.what()).find("fluid_system.cpp:158: ") != std::string::npos,
                      "line");
            }
            const std::vector<std::string> names = cuda_device_names();  // not retried
            check(names.size() == 1, "gathered");
            std::cerr << err;
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Where a processor reports its topology: nowhere (leaf 0 stops below 0xB),
// in leaf 0xB, or in leaf 0x1F (with a stale 0xB beside it, as some report).
enum class Topology { none, leaf_0b, leaf_1f };

// CPUID answers for a brand string (none when empty), the hyper-threading
// bit and the threads of one core, as a processor lays them out: leaves
// 0x80000002-4 hold 16 bytes each, in EAX, EBX, ECX, EDX order, least
// significant byte first; a topology leaf lists the SMT level in sub-leaf 0
// (type 1 in ECX bits 8-15, its logical processors in EBX bits 0-15), the
// core level in sub-leaf 1 and ends with a level of type 0.
CpuidFunction fake_cpuid(const std::string& brand, bool hyper_threading,
                         Topology topology = Topology::none, uint32_t threads_per_core = 1,
                         uint32_t logical = 8) {
    return [=](uint32_t leaf, uint32_t subleaf) {
        CpuidRegisters r;
        if (leaf == 0)
            r.eax = topology == Topology::leaf_1f ? 0x1Fu : topology == Topology::leaf_0b ? 0x16u : 0x0Au;
        if (leaf == 1) r.edx = hyper_threading ? (1u << 28) | 0x1 : 0x1;
        if (leaf == 0x0Bu || leaf == 0x1Fu) {
            // A stale leaf 0xB beside 0x1F claims two threads per core.
            const uint32_t smt = (leaf == 0x0Bu && topology == Topology::leaf_1f) ? 2 : threads_per_core;
            if (subleaf == 0) r = CpuidRegisters{1, smt, (1u << 8) | subleaf, 0};
            if (subleaf == 1) r = CpuidRegisters{4, logical, (2u << 8) | subleaf, 0};
            if (subleaf >= 2) r.ecx = subleaf;
        }
        if (brand.empty()) {
            if (leaf == 0x80000000u) r.eax = 0x80000001u;
            return r;
        }
        if (leaf == 0x80000000u) r.eax = 0x80000008u;
        if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
            char bytes[48] = {};
            std::memcpy(bytes, brand.data(), std::min<size_t>(brand.size(), 48));
            uint32_t words[4];
            std::memcpy(words, bytes + 16 * (leaf - 0x80000002u), 16);
            r = CpuidRegisters{words[0], words[1], words[2], words[3]};
        }
        return r;
    };
}

TEST(ProcessorLabel, FromBrandStringAndProcessorCount) {
    struct Case {
        std::string brand;
        bool hyper_threading;
        int logical;
        std::string label;
    };
    const Case cases[] = {
        {"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", true, 12, "Intel Core i7-8700K 6C/12T"},
        {"AMD Ryzen 9 5950X 16-Core Processor", true, 32, "AMD RyzenX-Core 16C/32T"},
        {"", false, 4, "CPUs 4C/4T"},
        // Leading blanks as some processors pad the string, tabs inside.
        {"      Intel(r) Xeon(tm)\tGold  CPU 2.1GHz", false, 8, "Intel Xeon Gold 8C/8T"},
        // 48 bytes without a terminating zero.
        {std::string(44, 'x') + "yyyy", true, 3, std::string(44, 'x') + "yyyy 1C/3T"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(processor_label(fake_cpuid(c.brand, c.hyper_threading), c.logical), c.label)
            << c.brand;
}

// The hyper-threading bit is set by multi-core processors without SMT too:
// where a topology leaf answers, its SMT level gives the threads per core.
TEST(ProcessorLabel, CoresFromTheTopologyLeaf) {
    struct Case {
        Topology topology;
        uint32_t threads_per_core;
        int logical;
        std::string label;
    };
    const Case cases[] = {
        {Topology::leaf_0b, 1, 8, "Intel Xeon 8C/8T"},    // 8 cores, one thread each
        {Topology::leaf_0b, 2, 12, "Intel Xeon 6C/12T"},
        {Topology::leaf_1f, 1, 8, "Intel Xeon 8C/8T"},    // 0x1F holds over a stale 0xB
        {Topology::leaf_1f, 4, 16, "Intel Xeon 4C/16T"},
        {Topology::none, 1, 8, "Intel Xeon 4C/8T"},       // no leaf: the bit is all there is
        {Topology::leaf_0b, 2, 1, "Intel Xeon 1C/1T"},    // a process held to one processor
    };
    for (const Case& c : cases)
        EXPECT_EQ(processor_label(fake_cpuid("Intel(R) Xeon(R) Processor", true, c.topology,
                                             c.threads_per_core, static_cast<uint32_t>(c.logical)),
                                  c.logical),
                  c.label)
            << static_cast<int>(c.topology) << " " << c.threads_per_core;
}

// The label of this machine counts the cores the kernel sees: the logical
// processors divided by the threads that share the first processor's core.
TEST(ProcessorLabel, OfThisMachineIsBuiltOnce) {
    const std::string label = cpu_label();
    const int logical = omp_get_num_procs();
    EXPECT_TRUE(std::regex_match(label, std::regex(R"(\S(.*\S)? \d+C/)" + std::to_string(logical) +
                                                   "T")))
        << label;
    EXPECT_EQ(cpu_label(), label);
    EXPECT_EQ(processor_label(native_cpuid, logical), label);

    std::ifstream siblings("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
    std::string list;
    if (!std::getline(siblings, list)) GTEST_SKIP() << "no processor topology in /sys";
    // A list such as "0", "0,4" or "0-1": ranges joined by commas.
    int threads = 0;
    std::stringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        const size_t dash = part.find('-');
        threads += dash == std::string::npos
                       ? 1
                       : std::stoi(part.substr(dash + 1)) - std::stoi(part.substr(0, dash)) + 1;
    }
    ASSERT_GT(threads, 0) << list;
    EXPECT_TRUE(label.ends_with(" " + std::to_string(std::max(1, logical / threads)) + "C/" +
                                std::to_string(logical) + "T"))
        << label << " with " << threads << " threads per core (" << list << ")";
}

}  // namespace
