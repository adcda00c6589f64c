// The simulation window: its progress texts, the device list on the
// machine's devices, the stop notice, the end of a run on the main thread,
// and the window's place and size from one opening to the next.
#include <chrono>
#include <thread>

#include <cuda_emulation.h>

#include "C4D/c4d_simulation_thread.h"
#include "C4D/simulation_dialog.h"
#include "C4D/simulation_start.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/signal_queue.h"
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

    BaseDocument* small_scene(int frames) {
        const std::string base = make_temp_dir("caches");
        return load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25, "min": {"frame": 0},
            "max": {"frame": )" + std::to_string(frames) + R"(}, "preview": [{"frame": 0}, {"frame": )" +
                    std::to_string(frames) + R"(}]},
            "objects": [{"name": "C", "type": 1023131, "params": {"1033": [40.0, 40.0, 40.0], "1219": 4.0,
              "1250": 1252, "1161": {"data": 1024587, "level": 1,
              "hf": [["str", ")" + base + R"("], ["str", "Cache 001"], ["str", ""]]}}}]})");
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
};

TEST_F(SimulationDialogTest, ProgressTextsOfRunsAndInteractiveRuns) {
    BaseDocument* doc = small_scene(48);
    SimulationDialog* dialog = get_simulation_dialog();
    ASSERT_TRUE(open_simulation_window(dialog));
    auto* container = data_of(object(doc, "/C"));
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
        dialog->updateStatus(m);
        // The cell count is a 64-bit product: more than 2^31 cells.
        EXPECT_EQ(text(SIMDLG_GRID), "Grid: 1300x1300x1300=2.20GV");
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
        // After a first stop request every report shows the stop notice.
        dialog->thread->requestStop();
        dialog->updateStatus(m);
        EXPECT_EQ(text(SIMDLG_FRAME), "Frame stopping after 13F");
        dialog->thread.reset();
    }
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
