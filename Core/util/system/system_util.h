#pragma once
// Services over the operating system: a simulation run's progress and time
// estimate, the memory report, the working-set request, and the record of
// the main thread.
#include <array>
#include <cstddef>
#include <cstdint>

#include "Core/math/types/geometry.h"
#include "Core/math/types/rational.h"
#include "Core/util/common/timer.h"

namespace nbx {

// Progress and remaining-time record of one simulation run. Listeners get
// heap copies; a copy's timer keeps counting from the run's start.
struct SimProgressMonitor {
    struct Sample {
        int32_t frame;
        double seconds;  // since start
    };
    static constexpr size_t kSampleCapacity = 30;
    struct SampleRing {
        uint64_t head = 0;   // oldest sample
        uint64_t count = 0;  // 0 .. kSampleCapacity
        std::array<Sample, kSampleCapacity> items{};
    };

    Timer timer;
    int32_t done_frame = 0;  // frame of the last update, +1 once its work is complete
    int32_t current_frame = 0;
    int32_t first_frame = 0;
    int32_t last_frame = 0;
    int32_t frame_steps = 0;  // sub-steps of the frame that finished last
    Rational progress;        // fraction of the run done
    double seconds_per_frame = 0.0;
    double frame_seconds = 0.0;  // duration of the frame that finished last
    SampleRing samples;
    Int3 grid_size{0, 0, 0};  // written by the pipeline's progress report

    SimProgressMonitor() { timer.start(); }

    void start(int first, int last);
    // Position within the frame: sub-step `step` of `steps`, phase `phase`
    // of `phases`.
    void update(int frame, int step, int steps, int phase, int phases);
    // As above, at `seconds` since start instead of the timer's reading.
    void update(int frame, int step, int steps, int phase, int phases, double seconds);
    void set_substep(int steps, double seconds);

    // Elapsed time plus the frames still to do at the measured rate.
    double estimated_total_seconds(double elapsed) const;
};

// One level-0 log line with the CPU pool's field counts and the free and
// total memory of the calling thread's current CUDA device.
void log_memory_stats();

// The machine's memory in bytes, as the system reports it: its physical
// memory (0 when unknown) and its swap.
struct MachineMemory {
    uint64_t physical = 0;
    uint64_t swap = 0;
};
MachineMemory machine_memory();
// Makes machine_memory (and the working-set request, which reads it) answer
// `memory` instead, so that tests stand in a machine of that size; a
// physical memory of 0 brings back the system's figures, and the working
// set the process had when the stand-in began.
void set_machine_memory_for_tests(const MachineMemory& memory);

// Raises the process's minimum and maximum working-set sizes to at least
// `bytes`; never lowers them. False when the physical memory cannot hold
// `bytes`.
bool ensure_working_set(uint64_t bytes);
// The process's current working-set sizes; false when they cannot be read.
bool process_working_set_size(uint64_t& minimum, uint64_t& maximum);

// Records the calling thread as the main thread and lets the process run on
// every processor. Called once, on the main thread, before other threads of
// the plug-in exist.
void init_main_thread();
bool is_main_thread();
uint32_t current_thread_id();

}  // namespace nbx
