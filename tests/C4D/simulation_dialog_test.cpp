// The simulation window: its progress texts (the cache text from the frame
// files on disk), the device list on the machine's devices, the stop notice,
// the end of a run on the main thread, and the window's place and size from
// one opening to the next.
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

#include <cuda_emulation.h>

#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/simulation_dialog.h"
#include "C4D/run/simulation_start.h"
#include "Core/io/cache_hive.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/threads/signal_queue.h"
#include "tests/C4D/plugin_host.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

class SimulationDialogTest : public PluginHost {
protected:
    void TearDown() override {
        SimulationDialog* dialog = get_simulation_dialog();
        dialog->thread.reset();
        SignalQueue::instance()->process();
        dialog->Close();
        cudaemu::reset();
        PluginHost::TearDown();
    }

    // The container's cache folder is registered first with a recount on
    // every query, so each progress report shows the folder as it is then
    // rather than a count up to three seconds old. An emitter tag without
    // anything to emit from lets a run start and stay quick.
    BaseDocument* small_scene(int frames) {
        const std::string base = make_temp_dir("caches");
        SimulationCache::Timings every_query;
        every_query.disk_size_interval = 0.0;
        cache = CacheHive::instance()->get_cache((boost::filesystem::path(base) / "Cache 001").lexically_normal(),
                                                 every_query);
        return load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25, "min": {"frame": 0},
            "max": {"frame": )" + std::to_string(frames) + R"(}, "preview": [{"frame": 0}, {"frame": )" +
                    std::to_string(frames) + R"(}]},
            "objects": [{"name": "C", "type": 1023131, "params": {"1033": [40.0, 40.0, 40.0], "1219": 4.0,
              "1250": 1252, "1161": {"data": 1024587, "level": 1,
              "hf": [["str", ")" + base + R"("], ["str", "Cache 001"], ["str", ""]]}}},
              {"name": "Source", "type": "null", "tags": [{"type": 1023165}]}]})");
    }
    // A frame file of `bytes` bytes in the container's cache folder.
    void frame_file(int32_t frame, size_t bytes) {
        std::ofstream out(cache->frame_path(frame).string(), std::ios::binary);
        out << std::string(bytes, 'x');
        ASSERT_TRUE(out.good()) << cache->frame_path(frame);
    }
    // A report as the pipeline sends it, shown when the main thread runs
    // its queue.
    static void report(const std::shared_ptr<SimProgressMonitor>& m) {
        (*get_simulation_dialog()->progressCallback)(get_simulation_dialog()->runNumber, m);
        SignalQueue::instance()->process();
    }
    static std::string text(Int32 id) {
        String s;
        EXPECT_TRUE(get_simulation_dialog()->GetString(id, s)) << id;
        return s.Utf8();
    }
    static std::vector<std::string> devices() {
        std::vector<std::string> out;
        for (const auto& c : get_simulation_dialog()->GetGadgets().at(SIMDLG_DEVICE).children)
            out.push_back(c.second.Utf8());
        return out;
    }
    static void machine(int devices) {
        cudaemu::Config c;
        c.devices.resize(size_t(devices));
        for (int i = 0; i < devices; ++i) c.devices[size_t(i)].name = "Emulated " + std::to_string(i);
        cudaemu::configure(c);
    }

    std::shared_ptr<SimulationCache> cache;
};

TEST_F(SimulationDialogTest, ProgressTextsOfRunsAndInteractiveRuns) {
    BaseDocument* doc = small_scene(48);
    SimulationDialog* dialog = get_simulation_dialog();
    ASSERT_TRUE(open_simulation_window(dialog));
    auto* container = data_of(object(doc, "/C"));
    std::shared_ptr<SimulationCache> held;
    container->simulationCache(held, true);  // makes the folder, as a start does
    ASSERT_EQ(held, cache);
    // Powers of 1000: 1536 bytes are 1.536KB, shown with two decimals;
    // only frame files count, not the last state beside them.
    std::ofstream(cache->cache_dir().string() + "/LastSimState.bcf", std::ios::binary) << std::string(700, 's');
    ASSERT_EQ(boost::filesystem::file_size(cache->cache_dir() / "LastSimState.bcf"), 700u);
    frame_file(0, 1024);
    frame_file(1, 512);
    const std::string cache_text = GeLoadString(10036).Utf8() + " ";
    auto m = std::make_shared<SimProgressMonitor>();
    m->first_frame = 0;
    m->last_frame = 48;
    m->done_frame = 12;
    m->current_frame = 12;
    m->frame_steps = 3;
    m->frame_seconds = 0.512;
    m->seconds_per_frame = 2.0;
    m->progress = Rational(1, 4);
    m->grid_size = Int3{1300, 1300, 1300};

    for (const Int32 interactive : {0, 1}) {
        dialog->thread = std::make_shared<C4DSimulationThread>(container, interactive ? 2 : 0, interactive ? 2 : 0,
                                                               interactive, false, false);
        report(m);
        // The cell count is a 64-bit product: more than 2^31 cells.
        EXPECT_EQ(text(SIMDLG_GRID), "Grid: 1300x1300x1300=2.20GV");
        EXPECT_EQ(text(SIMDLG_CACHE), cache_text + "1.54KB");
        EXPECT_EQ(text(SIMDLG_MEMORY).rfind(GeLoadString(10034).Utf8() + " ", 0), 0u);
        if (interactive) {
            EXPECT_EQ(text(SIMDLG_FRAME), "Frame 13 (3sub 0.512s)");
            EXPECT_EQ(text(SIMDLG_STATUS), "");
            EXPECT_EQ(dialog->GetGadgets().at(SIMDLG_PROGRESS).progress, 0.0);
        } else {
            EXPECT_EQ(text(SIMDLG_FRAME), "Frame 13/49 (3sub 0.512s)");
            EXPECT_EQ(text(SIMDLG_STATUS).rfind(GeLoadString(10026).Utf8() + " ", 0), 0u);
            EXPECT_NEAR(dialog->GetGadgets().at(SIMDLG_PROGRESS).progress, 0.25, 1e-6);
        }
        // An interactive run goes on past the range's last frame, and its
        // count with it; a run with an end stops counting there.
        auto beyond = std::make_shared<SimProgressMonitor>(*m);
        beyond->done_frame = beyond->current_frame = 180;
        report(beyond);
        EXPECT_EQ(text(SIMDLG_FRAME), interactive ? "Frame 181 (3sub 0.512s)" : "Frame 49/49 (3sub 0.512s)");
        // After a first stop request every report shows the stop notice,
        // naming the last frame the run keeps as the run passes it on (the
        // frame under way, which the run finishes).
        dialog->thread->passOnFrameToKeep(13);
        dialog->thread->requestStop();
        report(m);
        EXPECT_EQ(text(SIMDLG_FRAME), "Frame stopping after 13F");
        dialog->thread.reset();
    }

    // A later report recounts the folder: a frame written meanwhile counts.
    dialog->thread = std::make_shared<C4DSimulationThread>(container, 0, 0, false, false, false);
    frame_file(2, 1000);
    report(m);
    EXPECT_EQ(text(SIMDLG_CACHE), cache_text + "2.54KB");
}

TEST_F(SimulationDialogTest, TheDeviceListHoldsTheCpuAndEveryDeviceAndRestoresOnlyAnExistingChoice) {
    SimulationDialog* dialog = get_simulation_dialog();
    const std::string cpu = GeLoadString(10115).Utf8() + " " + cpu_label();
    {
        machine(0);
        LogCapture log;
        ASSERT_TRUE(open_simulation_window(dialog));
        EXPECT_EQ(devices(), std::vector<std::string>{cpu});
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "No CUDA Devices available"), lines.end());
        ASSERT_TRUE(dialog->Close());
    }
    machine(2);
    Int32 stored = 3;   // a device this machine does not have
    WritePluginInfo(PLUGININFO_DEVICE, &stored, sizeof stored);
    ASSERT_TRUE(open_simulation_window(dialog));
    EXPECT_EQ(devices(), (std::vector<std::string>{cpu, "CUDA 0: Emulated 0", "CUDA 1: Emulated 1"}));
    Int32 item = -1;
    dialog->GetInt32(SIMDLG_DEVICE, item);
    EXPECT_EQ(item, 0);
    EXPECT_EQ(dialog->getDevice(nullptr), -1);
    ASSERT_TRUE(dialog->Close());

    stored = 2;
    WritePluginInfo(PLUGININFO_DEVICE, &stored, sizeof stored);
    ASSERT_TRUE(open_simulation_window(dialog));
    dialog->GetInt32(SIMDLG_DEVICE, item);
    EXPECT_EQ(item, 2);
    bool pending = false;
    EXPECT_EQ(dialog->getDevice(&pending), 1);
    EXPECT_TRUE(pending);
}

TEST_F(SimulationDialogTest, TheEndOfARunArrivesOnTheMainThread) {
    BaseDocument* doc = small_scene(1);
    SimulationDialog* dialog = get_simulation_dialog();
    // Without a run a stop request shows that nothing runs.
    ASSERT_TRUE(open_simulation_window(dialog));
    stop_simulation(dialog, false);
    EXPECT_EQ(text(SIMDLG_STATUS), GeLoadString(10031).Utf8());

    ASSERT_TRUE(start_simulation(dialog, doc, false, RUN_MODE_SIMULATE));
    std::shared_ptr<C4DSimulationThread> run = dialog->thread;
    // Waits for the thread itself; the queue is not run meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run->IsRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(run->IsRunning());
    // The simulation thread left the dialog alone: its handle and display
    // change only when the main thread runs the queue.
    EXPECT_EQ(dialog->thread, run);
    EXPECT_EQ(text(SIMDLG_START), GeLoadString(10021).Utf8());
    run.reset();
    SignalQueue::instance()->process();
    EXPECT_EQ(dialog->thread, nullptr);
    EXPECT_EQ(text(SIMDLG_STATUS), GeLoadString(10030).Utf8());
    EXPECT_EQ(text(SIMDLG_START), GeLoadString(10020).Utf8());
}

TEST_F(SimulationDialogTest, TheWindowReopensWhereItWasClosedAtItsSize) {
    SimulationDialog* dialog = get_simulation_dialog();
    ASSERT_TRUE(open_simulation_window(dialog));
    EXPECT_EQ(dialog->GetWindowW(), 400);
    dialog->UserMoveWindow(321, 123);
    dialog->UserResizeWindow(520, 180);
    ASSERT_TRUE(dialog->Close());
    ASSERT_TRUE(open_simulation_window(dialog));
    EXPECT_EQ(dialog->GetWindowX(), 321);
    EXPECT_EQ(dialog->GetWindowY(), 123);
    EXPECT_EQ(dialog->GetWindowW(), 520);
    EXPECT_EQ(dialog->GetWindowH(), 180);
}

}  // namespace
}  // namespace nbx::test
