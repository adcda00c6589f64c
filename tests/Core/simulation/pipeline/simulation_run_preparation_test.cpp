// Run preparation: the workspace estimate, the cache directory checks with
// what the user is told, the workspace warning, and the saved state of a
// continued run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "Core/io/cache_file.h"
#include "Core/util/common/text_util.h"
#include "Core/io/simulation_cache.h"
#include "Core/simulation/pipeline/run_settings_check.h"
#include "Core/simulation/pipeline/workspace_estimate.h"
#include "Core/util/system/system_util.h"
#include "tests/Core/simulation/upres/upres_source_frames.h"
#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/named_pipes.h"
#include "tests/support/test_env.h"
#include "nbxtext/escape.h"

using namespace nbx;
using namespace nbx::driver;
using namespace nbx::test;

namespace {

using fs_path = boost::filesystem::path;

const ChannelNameSet kFour{"temperature", "density", "fuel", "burn"};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(WorkspaceEstimate, FieldsAndMarginsFollowTheRunKind) {
    uint64_t frame = 1;
    // An empty box: 3 x 2 x 2 padding cells per field. Four channels on the
    // CPU: Q 2 + 6 back-trace buffers, M 14.
    EXPECT_EQ(estimate_workspace_bytes(Int3{0, 0, 0}, kFour, {}, false, false, true, false, frame), 25u * 48u);
    EXPECT_EQ(frame, 0u);

    // The first of the two thinnest axes gets the third margin cell.
    const uint64_t B = 4ull * 102 * 53 * 52;
    EXPECT_EQ(estimate_workspace_bytes(Int3{100, 50, 50}, kFour, {}, false, false, true, false, frame), 25 * B);

    struct Case {
        ChannelNameSet cached;
        bool low_memory, gpu, solid, upres;
        uint64_t working, stored;
    } cases[] = {
        // Q 2, M 8, G 8: 4 + 7 + 8; the stored frame only counted for the
        // frame size with low memory.
        {{"density", "fuel", "temperature", "burn", "velocity.u", "solid"}, true, false, true, false, 19, 8},
        {{"density", "velocity.u"}, false, false, true, false, 25, 4},
        // GPU with solids: O 3, G 9.
        {{}, false, true, true, false, 16, 0},
        // Upres: M 5 + 3, U 6, T 3, solids ignored but the solid channel
        // still counts when cached.
        {{"solid"}, false, false, true, true, 4 + 3 + 8 + 3, 1},
        {{}, false, false, false, false, 4 + 3 + 14, 0},
    };
    for (const Case& c : cases) {
        const uint64_t bytes =
            estimate_workspace_bytes(Int3{100, 50, 50}, kFour, c.cached, c.low_memory, c.gpu, c.solid, c.upres, frame);
        EXPECT_EQ(frame, c.stored * B);
        EXPECT_EQ(bytes, (c.low_memory ? c.working : c.working + c.stored) * B);
    }
    // "texture.u" simulated and cached: T 2 and two stored fields; one
    // channel needs one set of back-trace buffers (Q 5).
    ChannelNameSet texture{"texture.u"};
    EXPECT_EQ(estimate_workspace_bytes(Int3{100, 50, 50}, texture, texture, false, false, false, false, frame),
              (1 + 3 + 11 + 2 + 3) * B);
}

TEST(WorkspaceEstimate, CountsBeyondThirtyTwoBitsAreCountedNotWrapped) {
    uint64_t frame = 0;
    // 1.4e9 x 3e9 x 1.4e9 cells (a container at a voxel size of 1e-9 m):
    // far more bytes than 64 bits hold, so the estimate is the largest.
    const CellCounts huge{1400000000, 3000000000, 1400000000};
    EXPECT_EQ(estimate_workspace_bytes(huge, kFour, kFour, false, false, false, false, frame), UINT64_MAX);
    EXPECT_EQ(frame, UINT64_MAX);
    // One axis past 2^32 and the others small still fits: counted exactly.
    const uint64_t B = 4ull * (4294967298ull + 2) * 5 * 5;  // z, the thinnest, gets 3 margin cells
    EXPECT_EQ(estimate_workspace_bytes(CellCounts{4294967298, 3, 2}, {"density"}, {}, true, true, false, false, frame),
              (1 + 3 + 5) * B);
}

TEST(RunSettingsCheck, ABoxBeyondTheAddressableCellsHasTooManyCells) {
    SimulationParameters p = DriverContainer::default_settings();
    // Bounds clamped at the limit, and a span wider than the int32 range.
    for (const IntBox& box : {IntBox{{-kCellBoundLimit, 0, 0}, {kCellBoundLimit, 10, 10}},
                              IntBox{{-700000000, -1500000000, 0}, {700000000, 1500000000, 10}}}) {
        p.container_box = box;
        const std::string problem = run_settings_problem(p, true);
        EXPECT_NE(problem.find("too many cells at this voxel size: make the voxel size larger"), std::string::npos)
            << problem;
    }
}

TEST(RunSettingsCheck, ARunMustCountFromItsStartToAnEndAfterIt) {
    struct Case {
        int64_t start, end;
        bool has_end;
        const char* says;  // empty: the range can be simulated
    };
    const Case cases[] = {
        {0, 1, true, ""},
        {-5, 10, true, ""},
        {INT32_MIN, kLastCountableFrame, true, ""},
        {3, 3, true, "ends at frame 3, the frame where it starts, so there is nothing to simulate"},
        {10, 2, true, "ends at frame 2, before it starts at frame 10"},
        // The counter's frame after the last stored one must fit as well.
        {0, INT32_MAX, true, "lies beyond frame 2147483646, the last a run can count to"},
        {0, int64_t(1) << 40, true, "lies beyond frame 2147483646"},
        {int64_t(INT32_MIN) - 1, 0, true, "start time lies before frame -2147483648"},
        // An interactive run has no end to reach, but counts from its start.
        {3, 3, false, ""},
        {0, int64_t(1) << 40, false, ""},
        {-(int64_t(1) << 40), 0, false, "start time lies before frame -2147483648"},
        {int64_t(1) << 40, int64_t(1) << 40, false, "start time lies beyond frame 2147483646"},
    };
    for (const Case& c : cases) {
        SimulationParameters p = DriverContainer::default_settings();
        p.start_time.frame = c.start;
        p.end_time.frame = c.end;
        const std::string problem = run_settings_problem(p, c.has_end);
        if (*c.says == 0) EXPECT_EQ(problem, "") << c.start << " to " << c.end;
        else EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
}

TEST(RunSettingsCheck, ARunThatStoresFramesMustStoreSomething) {
    SimulationParameters p = DriverContainer::default_settings();
    EXPECT_EQ(stored_channels_problem(p), "");
    p.cached_channels = {"density"};
    EXPECT_EQ(stored_channels_problem(p), "");
    p.cached_channels = {"solid"};
    EXPECT_NE(stored_channels_problem(p).find("None of the simulated channels (burn, density, fuel, temperature)"),
              std::string::npos)
        << stored_channels_problem(p);
    p.cached_channels.insert("velocity.u");
    EXPECT_EQ(stored_channels_problem(p), "");
    p.cached_channels = {"density", "temperature"};
    p.simulated_channels.clear();
    EXPECT_NE(stored_channels_problem(p).find("No channel is simulated"), std::string::npos);
}

TEST(RunSettingsCheck, AStoredStateFitsOnlyTheGridItWasMadeOn) {
    SimulationParameters p = DriverContainer::default_settings();  // 32^3 cells of 0.1 m
    const IntBox inside{{2, 3, 4}, {20, 21, 22}};
    struct Case {
        double voxel_size;
        IntBox box;
        bool adaptive;
        const char* says;
    };
    const Case cases[] = {
        {0.1, inside, true, ""},
        // The stored cell size carries the rounding of a float.
        {double(float(0.1)), inside, true, ""},
        {0.1, p.container_box, false, ""},
        {0.15, inside, true, "was made at voxel size 15; the scene has 10"},
        {0.1, IntBox{{-1, 3, 4}, {20, 21, 22}}, true, "holds cells outside the scene's container (32 x 32 x 32"},
        {0.1, inside, false, "covers 19 x 19 x 19 cells; the scene's container, whose domain does not adapt, has 32 x "
                             "32 x 32"},
    };
    for (const Case& c : cases) {
        p.adaptive_domain = c.adaptive;
        const std::string mismatch = state_grid_mismatch(c.voxel_size, c.box, p);
        if (*c.says == 0) EXPECT_EQ(mismatch, "");
        else EXPECT_NE(mismatch.find(c.says), std::string::npos) << mismatch;
    }
}

TEST(RunSettingsCheck, AContainerFlattenedByItsTransformHasNoRoom) {
    Transform3d grid{{{100, 0, 0}, {0, 100, 0}, {0, 0, -100}}, {0, 0, 0}};
    EXPECT_EQ(container_transform_problem(grid), "");
    grid.m.a1 = Vec3d{0, 1e-30, 0};
    EXPECT_NE(container_transform_problem(grid).find("flattened by its object scale: along its y axis"),
              std::string::npos);
    // Three axes of full length in one plane.
    grid.m.a1 = Vec3d{0, 0, 100};
    EXPECT_NE(container_transform_problem(grid).find("its axes lie in one plane"), std::string::npos);
    grid.m.a1 = Vec3d{0, INFINITY, 0};
    EXPECT_NE(container_transform_problem(grid).find("not a finite number"), std::string::npos);
}

TEST(RunPreparation, ACacheDirectoryThatCannotBeUsedStopsTheRunAndTellsTheUser) {
    const boost::filesystem::path blocked = boost::filesystem::path(make_temp_dir("prep")) / "file";
    { std::ofstream(blocked.string()) << "not a directory"; }
    LogCapture log;
    // The folder a plain file, or a plain file on its path; the frames kept
    // in memory or stored in the folder.
    for (const fs_path& dir : {blocked, blocked / "cache"}) {
        for (const bool in_memory : {true, false}) {
            SCOPED_TRACE(dir.string() + (in_memory ? ", in memory" : ", stored"));
            DriverOptions o;
            o.storeInMemory = in_memory;
            SimulationDriver d(o);
            d.container->cacheDirectory = dir;
            const size_t logged = log.errors().size();
            EXPECT_FALSE(d.prepare());
            EXPECT_FALSE(d.running);
            EXPECT_EQ(d.end, SimulationDriver::End::Stopped);
            // The folder and the system's reason, for the user on a line of
            // its own and in the log (whose line the console shows) after a
            // colon.
            const std::string text = "Cache directory is not writable:\n" + quoted_path(dir) + ": Not a directory";
            EXPECT_TRUE(contains(log.errors(), "Cache directory is not writable: " + quoted_path(dir) + ": Not a directory"));
            EXPECT_EQ(log.errors().size(), logged + 1) << ::testing::PrintToString(log.errors());
            ASSERT_EQ(d.messages->messages().size(), 1u);
            EXPECT_EQ(d.messages->messages()[0], std::make_pair(std::string("ERROR"), text));
        }
    }

    SimulationDriver none;
    none.container->provideCache = false;
    EXPECT_FALSE(none.prepare());
    EXPECT_TRUE(contains(log.errors(), "Failed to create cache directory."));
    ASSERT_EQ(none.messages->messages().size(), 1u);
    EXPECT_EQ(none.messages->messages()[0].second,
              "Failed to create cache directory for simulation output.\nPlease check the cache path parameter.");

    // A folder the container could not make, with the system's reason, or a
    // link on the way that is not followed.
    for (const std::string problem :
         {"\"/base/sub\": Not a directory", "\"/base/sub\" is a link of user 1 (1): it is not followed"}) {
        SimulationDriver unmade;
        unmade.container->provideCache = false;
        unmade.container->cacheProblem = problem;
        EXPECT_FALSE(unmade.prepare());
        EXPECT_TRUE(contains(log.errors(), "Failed to create cache directory: " + problem)) << problem;
        ASSERT_EQ(unmade.messages->messages().size(), 1u);
        EXPECT_EQ(unmade.messages->messages()[0].second,
                  "Failed to create cache directory for simulation output:\n" + problem +
                      "\nPlease check the cache path parameter.");
    }

    // An interactive run never looks at the cache directory.
    DriverOptions o;
    o.interactive = true;
    SimulationDriver live(o);
    live.container->cacheDirectory = blocked;
    EXPECT_TRUE(live.prepare());
    EXPECT_EQ(live.container->autosaves, 0);
    EXPECT_FALSE(live.params.cache);
}

// A machine of the given memory while it lives, in place of this one.
struct MachineStandIn {
    explicit MachineStandIn(const MachineMemory& m) { set_machine_memory_for_tests(m); }
    ~MachineStandIn() { set_machine_memory_for_tests(MachineMemory{}); }
};

namespace {

// Where a run of the memory table starts.
enum class Start { Fixed, Adaptive, OnClosedFloor, Upres };

// The driver's 32^3 container (voxel size 0.1) with a box emitter of 4
// cells a side high in it, as a fixed or an adaptive container, the latter
// also with a closed floor (its domain then reaches down to it); or an
// upres at factor 4 of a source whose frames hold cells 4 to 9 of a 16^3
// container, into the 64^3 fine cells of that container.
void set_up(SimulationDriver& d, Start start, const fs_path& dir) {
    d.container->cacheDirectory = dir / "Cache";
    d.container->setFrameRange(0, 1);
    if (start == Start::Upres) {
        boost::filesystem::create_directories(dir / "Source");
        auto source = coarse_cache((dir / "Source").string());
        for (int f = 0; f < 3; ++f)
            write_velocity_frame(*source, f, IntBox{{4, 4, 4}, {9, 9, 9}}, 0.1,
                                 [](int c, int, int, int) { return c == 1 ? 0.5f : 0.0f; });
        d.container->upresSource = source;
        d.container->settings.upres_factor = 4;
        d.container->settings.container_box = IntBox{{0, 0, 0}, {63, 63, 63}};
        return;
    }
    d.container->settings.adaptive_domain = start != Start::Fixed;
    if (start == Start::OnClosedFloor) d.container->settings.open_y_min = 0;
    SceneEmitter smoke;
    smoke.channelValues["density"] = {1.0, false};
    smoke.meshes.push_back(box_mesh({1.2f, 2.0f, 1.2f}, {1.6f, 2.4f, 1.6f}));
    d.scene.makeGroups = scene_groups({smoke});
}

// The fields a run's settings give over a box, as the run estimates them.
uint64_t fields_over(const SimulationParameters& p, const IntBox& box) {
    uint64_t frame = 0;
    return estimate_workspace_bytes(CellCounts::of(box), p.simulated_channels, p.cached_channels,
                                    p.no_trace_buffers, false, false, p.upres, frame);
}

std::string cells_text(const IntBox& box) {
    const Int3 n = box.extent();
    return std::to_string(n.x) + " x " + std::to_string(n.y) + " x " + std::to_string(n.z) + " cells";
}

}  // namespace

// The memory check asks about a run wherever it can start: one whose
// fields over the whole container need more than the physical memory may
// still be wanted (the swap holds the rest, and an adaptive domain or an
// upres starts small and grows only as far as the smoke reaches). Only a
// run whose first frame the memory and the swap together cannot hold is
// refused without a question: a fixed container's whole box, an adaptive
// one's emitters and their margin (down to a closed floor), an upres's
// first source frame refined. Both texts give the figures and the voxel
// size in centimetres (typed in metres, it makes a million times the
// cells); a refused run writes nothing.
TEST(RunPreparation, ARunIsRefusedForMemoryOnlyWhereItsFirstFrameCannotFit) {
    // What a start's fields take over its container (Wc) and over the
    // domain its first frame really has (Wf), from a run of it.
    struct Needs {
        IntBox container, first;
        uint64_t Wc = 0, Wf = 0;
    };
    std::map<Start, Needs> needs;
    const auto probe = [&](Start start) {
        SimulationDriver run(DriverOptions{.upres = start == Start::Upres});
        set_up(run, start, make_temp_dir("probe"));
        ASSERT_TRUE(run.simulate());
        ASSERT_FALSE(run.storedFrames.empty());
        Needs& n = needs[start];
        n.container = run.params.container_box;
        // The initial state holds no emission yet: the first simulated
        // frame's domain is where the run starts.
        n.first = run.storedFrames.back().domain;
        n.Wc = fields_over(run.params, n.container);
        n.Wf = fields_over(run.params, n.first);
        ASSERT_FALSE(n.first.empty());
        ASSERT_GE(n.Wc, n.Wf);
    };
    enum Outcome { Runs, Asked, Refused };
    const struct {
        const char* what;
        Start start;
        // The machine's memory and swap, in the run's Wc and Wf.
        double physical_c, physical_f, swap_c, swap_f;
        Outcome outcome;
    } cases[] = {
        {"a fixed container in twice the memory it needs", Start::Fixed, 2, 0, 0, 0, Runs},
        {"a fixed container in half the memory it needs, the rest in swap", Start::Fixed, 0.5, 0, 1, 0, Asked},
        {"a fixed container in half the memory it needs and no swap", Start::Fixed, 0.5, 0, 0, 0, Refused},
        {"a fixed container in a tenth of it, memory and swap together", Start::Fixed, 0.05, 0, 0.05, 0, Refused},
        {"an adaptive container in twice the memory it needs", Start::Adaptive, 2, 0, 0, 0, Runs},
        {"an adaptive container in half the memory it needs and no swap", Start::Adaptive, 0.5, 0, 0, 0, Asked},
        {"an adaptive container whose first frame fits memory and swap together", Start::Adaptive, 0, 0.6, 0, 0.6,
         Asked},
        {"an adaptive container whose first frame fits neither", Start::Adaptive, 0, 0.5, 0, 0.25, Refused},
        {"an adaptive container on a closed floor, in twice its first frame", Start::OnClosedFloor, 0, 2, 0, 0, Asked},
        {"an adaptive container on a closed floor, in less than its first frame down to the floor",
         Start::OnClosedFloor, 0, 0.8, 0, 0, Refused},
        {"an upres in half the memory its fine container needs and no swap", Start::Upres, 0.5, 0, 0, 0, Asked},
        {"an upres whose first refined frame fits neither memory nor swap", Start::Upres, 0, 0.5, 0, 0.25, Refused},
    };
    // The process's working set only grows: the starts go from the smallest
    // container to the largest, each probed before its cases.
    for (const Start start : {Start::Fixed, Start::Adaptive, Start::OnClosedFloor, Start::Upres}) {
        SCOPED_TRACE(int(start));
        probe(start);
        if (HasFatalFailure()) return;
        // The closed floor's first frame reaches far below the emitter.
        if (start == Start::OnClosedFloor) {
            ASSERT_GT(needs[start].Wf, 2 * needs[Start::Adaptive].Wf);
        }
        for (const auto& c : cases) {
            if (c.start != start) continue;
            const Needs& n = needs[c.start];
            const uint64_t physical = uint64_t(c.physical_c * double(n.Wc) + c.physical_f * double(n.Wf));
            const uint64_t swap = uint64_t(c.swap_c * double(n.Wc) + c.swap_f * double(n.Wf));
            for (const bool yes : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + (yes ? ", answered yes" : ", answered no"));
                MachineStandIn machine({physical, swap});
                DriverOptions o;
                o.upres = c.start == Start::Upres;
                o.confirmAnswer = yes;
                SimulationDriver d(o);
                set_up(d, c.start, make_temp_dir("big"));
                LogCapture log;
                EXPECT_EQ(d.prepare(), c.outcome == Runs || (c.outcome == Asked && yes));
                EXPECT_EQ(d.warningsAsked, c.outcome == Asked ? 1 : 0);
                EXPECT_EQ(d.container->autosaves, d.running ? 1 : 0);
                const std::string voxel = c.start == Start::Upres
                                              ? " at the upres's voxel size of 2.5 cm (the source's 10 cm refined 4 "
                                                "times finer)"
                                              : " at the voxel size of 10 cm";
                if (c.outcome == Asked) {
                    ASSERT_FALSE(log.errors().empty());
                    EXPECT_TRUE(contains(log.errors(), "Maximum simulation workspace " + format_si(n.Wc, "B", 2) +
                                                           " too big for physical memory"));
                    const std::string& q = d.lastWarning;
                    EXPECT_EQ(q.rfind("The simulation may need up to " + format_si(n.Wc, "B", 2) +
                                          " of memory for the container's " + cells_text(n.container) + voxel +
                                          ", more than this machine's memory (" + format_si(physical, "B", 2) + ")",
                                      0),
                              0u)
                        << q;
                    const std::string first = cells_text(n.first) + " (up to " + format_si(n.Wf, "B", 2) + ")";
                    const std::string starts = c.start == Start::Fixed ? std::string()
                                               : c.start == Start::Upres
                                                   ? "its first refined frame takes " + first
                                                   : "its domain starts with the " + first + " around the emitters";
                    EXPECT_NE(q.find(starts), std::string::npos) << q;
                    EXPECT_EQ(q.find("The voxel size is in centimetres") != std::string::npos,
                              c.start != Start::Upres)
                        << q;
                }
                if (c.outcome != Refused) {
                    EXPECT_TRUE(d.messages->messages().empty());
                    continue;
                }
                ASSERT_EQ(d.messages->messages().size(), 1u);
                const std::string text = d.messages->messages()[0].second;
                const std::string cells =
                    c.start == Start::Fixed   ? "the container's " + cells_text(n.first)
                    : c.start == Start::Upres ? "the " + cells_text(n.first) + " of its first refined frame"
                                              : "the " + cells_text(n.first) +
                                                    " its first frame takes around the emitters";
                EXPECT_EQ(text.rfind("The simulation needs up to " + format_si(n.Wf, "B", 2) + " of memory for " +
                                         cells + voxel + ", more than this machine's memory and swap together (" +
                                         format_si(physical + swap, "B", 2) + "), so it cannot run here. ",
                                     0),
                          0u)
                    << text;
                EXPECT_NE(text.find(c.start == Start::Upres
                                        ? "Make the upres factor smaller"
                                        : "The voxel size is in centimetres, the scene's unit: make it larger"),
                          std::string::npos)
                    << text;
                EXPECT_TRUE(contains(log.errors(), text::escape_control_characters(text)));
            }
        }
    }
}

// Emitters that give off nothing at the start (switched on later) start
// an adaptive domain empty: there is no first frame to refuse the run for,
// and the question says so rather than naming cells.
TEST(RunPreparation, ARunWhoseEmittersGiveOffNothingYetIsAskedAbout) {
    MachineStandIn machine({64 * 1024, 0});
    DriverOptions o;
    o.confirmAnswer = false;
    SimulationDriver d(o);
    set_up(d, Start::Adaptive, make_temp_dir("idle"));
    SceneEmitter idle;
    idle.channelValues["density"] = {0.0, false};
    idle.meshes.push_back(box_mesh({1.2f, 2.0f, 1.2f}, {1.6f, 2.4f, 1.6f}));
    d.scene.makeGroups = scene_groups({idle});
    EXPECT_FALSE(d.prepare());
    EXPECT_EQ(d.warningsAsked, 1);
    EXPECT_TRUE(d.messages->messages().empty());
    EXPECT_NE(d.lastWarning.find("; its domain starts empty and grows only as far as the smoke and fire reach."),
              std::string::npos)
        << d.lastWarning;
}

// This machine, whatever its memory, holds no fixed container of 10^15
// cells; an adaptive one starts at its emitters, and is asked about.
TEST(RunPreparation, AHugeContainerIsRefusedOnlyWhenFixed) {
    for (const bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        DriverOptions o;
        o.confirmAnswer = false;
        SimulationDriver d(o);
        set_up(d, adaptive ? Start::Adaptive : Start::Fixed, make_temp_dir("huge"));
        d.container->settings.container_box = IntBox{{0, 0, 0}, {99999, 99999, 99999}};
        EXPECT_FALSE(d.prepare());
        EXPECT_EQ(d.warningsAsked, adaptive ? 1 : 0);
        const auto messages = d.messages->messages();
        ASSERT_EQ(messages.size(), adaptive ? 0u : 1u);
        const std::string& text = adaptive ? d.lastWarning : messages[0].second;
        EXPECT_NE(text.find("the container's 100000 x 100000 x 100000 cells at the voxel size of 10 cm"),
                  std::string::npos)
            << text;
    }
}

// An upres's fields are named by the voxel size it refines to and its
// factor: a smaller factor is what makes them fit.
TEST(RunPreparation, AnUpresBeyondTheMachineIsRefusedNamingItsFactor) {
    WorkspaceReckoning w;
    w.container = CellCounts{2880, 4800, 2880};
    w.container_bytes = uint64_t(5e12);
    w.first_domain = FirstDomain::RefinedFrame;
    w.first = CellCounts{1200, 2000, 1200};
    w.voxel_size = 0.000625;
    w.upres_factor = 20;
    w.first_bytes = 4000;
    EXPECT_EQ(workspace_beyond_machine(w, 4000), "");
    w.first_bytes = 4001;
    EXPECT_EQ(workspace_beyond_machine(w, 0), "");
    w.first_bytes = uint64_t(8e11);
    EXPECT_EQ(workspace_beyond_machine(w, uint64_t(24e9)),
              "The simulation needs up to 800.00GB of memory for the 1200 x 2000 x 1200 cells of its first refined "
              "frame at the upres's voxel size of 0.0625 cm (the source's 1.25 cm refined 20 times finer), more "
              "than this machine's memory and swap together (24.00GB), so it cannot run here. Make the upres factor "
              "smaller (half the factor needs an eighth of the memory).");
}

TEST(RunPreparation, ContinuingWithoutARestartStateStartsFromTheFirstFrame) {
    DriverOptions o;
    o.continueRun = true;
    SimulationDriver d(o);
    d.container->cacheDirectory = make_temp_dir("cont");
    d.container->setFrameRange(2, 6);
    LogCapture log;
    ASSERT_TRUE(d.prepare());
    const boost::filesystem::path state = d.params.cache->cache_dir() / "LastSimState.bcf";
    EXPECT_TRUE(contains(log.errors(), "Failed to load simulation state from '" + quoted_path(state) + "'"));
    EXPECT_TRUE(d.firstFrame);
    EXPECT_EQ(d.params.current_time.frame, 2);
    EXPECT_EQ(d.frameCounter, 2);
}

TEST(RunPreparation, AnUpresRunWritesToTheSiblingDirectoryAndReadsTheSource) {
    DriverOptions o;
    o.upres = true;
    SimulationDriver d(o);
    const fs_path base = make_temp_dir("upres");
    d.container->cacheDirectory = base / "Cache";
    ASSERT_TRUE(d.prepare());
    ASSERT_TRUE(d.params.upres_source_cache && d.params.cache);
    EXPECT_EQ(d.params.upres_source_cache->cache_dir(), base / "Cache");
    EXPECT_EQ(d.params.cache->cache_dir(), base / "Cache_upres");
    EXPECT_TRUE(boost::filesystem::is_directory(base / "Cache_upres"));
    EXPECT_EQ(d.params.cache->codec(), d.params.cache_codec);
    EXPECT_EQ(d.container->cacheLists, std::vector<fs_path>{base / "Cache_upres"});
}

// A run holds its cache directory while it lives: a second run into it is
// refused and told why, a run into another directory is not.
TEST(RunPreparation, OnlyOneRunAtATimePreparesIntoADirectory) {
    const fs_path dir = make_temp_dir("held");
    auto first = std::make_unique<SimulationDriver>();
    first->container->cacheDirectory = dir;
    ASSERT_TRUE(first->prepare());

    {
        SimulationDriver second;
        second.container->cacheDirectory = dir;
        EXPECT_FALSE(second.prepare());
        const std::string text = "Another simulation is writing into the cache directory:\n" + quoted_path(dir);
        ASSERT_EQ(second.messages->messages().size(), 1u);
        EXPECT_EQ(second.messages->messages()[0], std::make_pair(std::string("ERROR"), text));
        EXPECT_EQ(second.container->autosaves, 0);
    }
    SimulationDriver elsewhere;
    elsewhere.container->cacheDirectory = make_temp_dir("other");
    EXPECT_TRUE(elsewhere.prepare());

    first.reset();
    SimulationDriver third;
    third.container->cacheDirectory = dir;
    EXPECT_TRUE(third.prepare());
}

// A new run empties its directory only once it may start. A continue that
// cannot go on from the restart state (here one that does not read), over
// frames no record proves its own run's unfinished start, never does. A
// refused start leaves the frames, the restart state and the autosave as
// they were.
TEST(RunPreparation, ANewRunEmptiesItsDirectoryOnlyOnceItMayStart) {
    const fs_path dir = make_temp_dir("earlier");
    auto frame = [&](int n) { return dir / frame_file_name(cache_file_prefix(dir), n); };
    auto earlier_run = [&] {
        for (int n : {0, 1, 7}) std::ofstream(frame(n).string()) << "frame";
        std::ofstream((dir / "LastSimState.bcf").string()) << "state";
        std::ofstream((dir / "Autosave.c4d").string()) << "scene";
    };
    auto unchanged = [&] {
        return boost::filesystem::exists(frame(0)) && boost::filesystem::exists(frame(7)) &&
               read_file((dir / "LastSimState.bcf").string()) == "state" &&
               read_file((dir / "Autosave.c4d").string()) == "scene";
    };
    auto emptied = [&] {
        for (int n : {0, 1, 7})
            if (boost::filesystem::exists(frame(n))) return false;
        return read_file((dir / "LastSimState.bcf").string()).empty() &&
               boost::filesystem::exists(dir / "Autosave.c4d");
    };
    earlier_run();

    DriverOptions refusing;
    refusing.confirmAnswer = false;
    SimulationDriver refused(refusing);
    refused.container->cacheDirectory = dir;
    refused.container->settings.container_box = IntBox{{0, 0, 0}, {99999, 99999, 99999}};
    EXPECT_FALSE(refused.prepare());
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(refused.container->autosaves, 0);

    const struct {
        const char* what;
        bool continues, answer;
        bool starts, asked;
    } cases[] = {
        // No record of the run proves the frames its own unfinished start:
        // a continue over a state that does not read asks nothing and keeps
        // them, whatever the user would answer.
        {"a continue the user would stop", true, false, false, false},
        {"a continue the user would start again", true, true, false, false},
        {"a new run", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        earlier_run();
        DriverOptions o;
        o.continueRun = c.continues;
        o.startOverAnswer = c.answer;
        SimulationDriver d(o);
        d.container->cacheDirectory = dir;
        EXPECT_EQ(d.prepare(), c.starts);
        EXPECT_EQ(d.startOversAsked, c.asked ? 1 : 0);
        EXPECT_EQ(d.container->autosaves, c.starts ? 1 : 0);
        if (c.starts) {
            EXPECT_TRUE(emptied());
            EXPECT_TRUE(d.firstFrame);
        } else {
            EXPECT_TRUE(unchanged());
        }
    }
}

// A new run empties the restart state by putting an empty file in its
// place: a link of that name to a file elsewhere is replaced, not followed
// (the file keeps its bytes), and a named pipe of that name is replaced
// without waiting on it.
TEST(RunPreparation, ANewRunReplacesARestartStateThatIsNoFileWithoutTouchingWhatItNames) {
    for (const std::string kind : {"link", "pipe"}) {
        SCOPED_TRACE(kind);
        const fs_path dir = make_temp_dir("planted");
        const fs_path outside = fs_path(make_temp_dir("elsewhere")) / "scene.json";
        std::ofstream(outside.string()) << "the user's own bytes";
        const fs_path state = dir / "LastSimState.bcf";
        if (kind == "link") boost::filesystem::create_symlink(outside, state);
        else ASSERT_TRUE(make_pipe(state.string()));

        SimulationDriver fresh;
        fresh.container->cacheDirectory = dir;
        bool prepared = false;
        EXPECT_TRUE(ends_without_waiting(dir.string(), [&] { prepared = fresh.prepare(); }));
        EXPECT_TRUE(prepared);
        EXPECT_EQ(read_file(outside.string()), "the user's own bytes");
        EXPECT_EQ(boost::filesystem::symlink_status(state).type(), boost::filesystem::regular_file);
        EXPECT_EQ(boost::filesystem::file_size(state), 0u);
    }
}
