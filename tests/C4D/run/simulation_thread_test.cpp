// A simulation run for the host: its stop requests, its device binding,
// its time steps, and the start and stop routines with the dialog.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/filesystem.hpp>
#include <cuda_emulation.h>
#include <gtest/gtest.h>

#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/simulation_dialog.h"
#include "C4D/run/simulation_start.h"
#include "Core/io/cache_hive.h"
#include "Core/io/simulation_cache.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/system/message_sink.h"
#include "Core/util/threads/signal_queue.h"
#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"
#include "tests/C4D/plugin_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace fs = boost::filesystem;

namespace nbx::test {
namespace {

class SimulationThreadTest : public PluginHost {
protected:
    void TearDown() override {
        get_simulation_dialog()->thread.reset();
        SignalQueue::instance()->process();
        PluginHost::TearDown();
    }

    // A small container over frames 0 to `frames` with its cache in a
    // temporary folder, and an emitter tag (on an object with nothing to
    // emit from: the runs stay as quick as those of an empty container).
    BaseDocument* small_scene(int frames = 6) {
        base_ = make_temp_dir("caches");
        return load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25, "min": {"frame": 0},
            "max": {"frame": )" + std::to_string(frames) + R"(}, "preview": [{"frame": 0}, {"frame": )" +
                    std::to_string(frames) + R"(}]},
            "objects": [{"name": "C", "type": 1023131, "params": {"1033": [40.0, 40.0, 40.0], "1219": 4.0,
              "1250": 1252, "1161": {"data": 1024587, "level": 1,
              "hf": [["str", ")" + base_ + R"("], ["str", "Cache 001"], ["str", ""]]}}},
              {"name": "Source", "type": "null", "tags": [{"type": 1023165}]}]})");
    }
    C4DFluidContainer* container(BaseDocument* doc) { return data_of(object(doc, "/C")); }

    // Runs the queued main-thread work until `done` holds (or 20 s pass).
    template <typename Done>
    static bool pump_until(Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            SignalQueue::instance()->process();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        SignalQueue::instance()->process();
        return true;
    }

    std::string base_;
};

struct Ends {
    std::atomic<int> finished{0}, stopped{0};
    void attach(C4DSimulationThread& t) {
        t.finishedListeners.push_back([this] { ++finished; });
        t.stoppedListeners.push_back([this] { ++stopped; });
    }
};

TEST_F(SimulationThreadTest, AFirstStopFinishesTheFrameAndASecondAbandonsIt) {
    BaseDocument* doc = small_scene();
    for (const bool abort : {false, true}) {
        C4DSimulationThread run(container(doc), 0, 0, 0, false, false);
        Ends ends;
        ends.attach(run);
        // Asked at the first report of the second simulated frame (the
        // listener runs on the simulation thread).
        run.progressListeners.push_back([&run, abort](std::shared_ptr<SimProgressMonitor>) {
            if (run.frameTimings.size() != 1) return;
            if (abort) run.requestAbort();
            else run.requestStop();
        });
        ASSERT_TRUE(run.start());
        run.End(true);
        EXPECT_EQ(ends.finished, 0) << abort;
        EXPECT_EQ(ends.stopped, 1) << abort;
        EXPECT_EQ(run.frameTimings.size(), abort ? 1u : 2u);
    }
    // Left alone, the same run reaches its end frame and says it finished.
    C4DSimulationThread run(container(doc), 0, 0, 0, false, false);
    Ends ends;
    ends.attach(run);
    ASSERT_TRUE(run.start());
    run.End(true);
    EXPECT_EQ(ends.finished, 1);
    EXPECT_EQ(ends.stopped, 0);
    EXPECT_EQ(run.frameTimings.size(), 6u);
}

TEST_F(SimulationThreadTest, UpresRunsComputeOnTheCpuWhateverTheDeviceChoice) {
    cudaemu::configure_devices(1);
    BaseDocument* doc = small_scene(2);
    for (const bool upres : {false, true}) {
        get_simulation_dialog()->setDevice(0, true);
        C4DSimulationThread run(container(doc), 0, 0, 0, false, upres);
        std::atomic<int> device{-2};
        run.progressListeners.push_back([&](std::shared_ptr<SimProgressMonitor>) { device = current_cuda_device(); });
        run.start();
        run.End(true);
        EXPECT_EQ(device, upres ? -1 : 0) << upres;
        // The starting thread keeps its own binding.
        EXPECT_EQ(current_cuda_device(), -1);
    }
    cudaemu::configure_devices(0);
}

TEST_F(SimulationThreadTest, AContainerThatCannotBeClonedNeverStarts) {
    BaseDocument* doc = small_scene();
    BaseObject* op = object(doc, "/C");
    op->Remove();  // no document: nothing to clone
    LogCapture log;
    {
        C4DSimulationThread run(data_of(op), 0, 0, 0, false, false);
        Ends ends;
        ends.attach(run);
        EXPECT_FALSE(run.start());
        EXPECT_EQ(ends.finished + ends.stopped, 0);
    }
    BaseObject::Free(op);
    ASSERT_EQ(log.errors().size(), 2u);
    EXPECT_EQ(log.errors()[0], "Failed to clone document!");
    EXPECT_EQ(log.errors()[1], "Failed to clone container");
}

TEST_F(SimulationThreadTest, TimeStepsCarryWholeFramesOutOfTheFraction) {
    BaseDocument* doc = small_scene();
    C4DSimulationThread run(container(doc), 0, 0, 0, false, false);
    FrameTime t;
    t.rate = Rational(25, 1);
    t.frame = 3;
    t.fraction = Rational(2, 3);
    run.advanceTime(t, Rational(0, 1));
    EXPECT_EQ(t.frame, 3);
    EXPECT_EQ(t.fraction.num * 3, t.fraction.den * 2);
    run.advanceTime(t, Rational(5, 6));  // 2/3 + 5/6 = 1 + 1/2
    EXPECT_EQ(t.frame, 4);
    EXPECT_EQ(t.fraction.num * 2, t.fraction.den);
}

TEST_F(SimulationThreadTest, TheDialogStopsGentlyThenAtOnceAndShowsTheStoppedRun) {
    BaseDocument* doc = small_scene(100000);
    SimulationDialog* dialog = get_simulation_dialog();
    ASSERT_TRUE(start_simulation(dialog, doc, false, RUN_MODE_SIMULATE));
    std::shared_ptr<C4DSimulationThread> run = dialog->thread;
    {
        // Held, the emission lock keeps the run inside its next sub-step.
        std::lock_guard<std::mutex> hold(run->emissionMutex);
        ASSERT_TRUE(dialog->hasActiveThread());
        stop_simulation(dialog, false);
        EXPECT_TRUE(run->stopAfterFrame.load());
        EXPECT_FALSE(run->abortNow.load());
        stop_simulation(dialog, false);
        EXPECT_TRUE(run->abortNow.load());
    }
    run.reset();
    // The end arrives on the main thread, which drops the handle.
    ASSERT_TRUE(pump_until([&] { return dialog->thread == nullptr; }));
    String status;
    ASSERT_TRUE(dialog->GetString(SIMDLG_STATUS, status));
    EXPECT_EQ(status, GeLoadString(10031));
    // Nothing runs: a stop request only resets the display.
    stop_simulation(dialog, false);
    EXPECT_EQ(dialog->thread, nullptr);
}

// "A simulation is running. Stop it?" answered Yes: the running run ends
// before the new one is made, its object goes with the dialog's last handle
// on it (and with it the run's copy of the scene), and what the old run
// queued for the window (its progress, its end) changes nothing there: the
// window and the handle are the new run's.
TEST_F(SimulationThreadTest, ARunStartedOverARunningOneReplacesItAndItsLateNewsChangeNothing) {
    BaseDocument* doc = small_scene(100000);
    SimulationDialog* dialog = get_simulation_dialog();
    ASSERT_TRUE(start_simulation(dialog, doc, false, RUN_MODE_SIMULATE));
    std::weak_ptr<C4DSimulationThread> first = dialog->thread;
    // Two frames in its folder: the run is well under way, and what it said
    // of them waits in the queue, which nothing here runs. (The run's own
    // records are its thread's while it runs.)
    const std::shared_ptr<SimulationCache> folder = CacheHive::instance()->get_cache(fs::path(base_) / "Cache 001");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (folder->frame_numbers().size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(folder->frame_numbers().size(), 2u);

    host::set_answer_source([](const std::string&, const std::string&, Int32) { return NBXHOST_ANSWER_YES; });
    const bool started = start_simulation(dialog, doc, false, RUN_MODE_SIMULATE);
    host::set_answer_source(nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(first.expired());
    std::shared_ptr<C4DSimulationThread> second = dialog->thread;
    ASSERT_TRUE(second);
    SignalQueue::instance()->process();
    EXPECT_EQ(dialog->thread, second);
    EXPECT_TRUE(second->isActive());
    String start, status;
    ASSERT_TRUE(dialog->GetString(SIMDLG_START, start));
    EXPECT_EQ(start, GeLoadString(10021));
    ASSERT_TRUE(dialog->GetString(SIMDLG_STATUS, status));
    EXPECT_NE(status, GeLoadString(10031));
}

TEST_F(SimulationThreadTest, DeletingTheContainerEndsItsRun) {
    BaseDocument* doc = small_scene(100000);
    SimulationDialog* dialog = get_simulation_dialog();
    ASSERT_TRUE(start_simulation(dialog, doc, false, RUN_MODE_SIMULATE));
    std::shared_ptr<C4DSimulationThread> run = dialog->thread;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(run->isActive());
    BaseObject* op = object(doc, "/C");
    op->Remove();
    BaseObject::Free(op);
    EXPECT_FALSE(run->IsRunning());
}

TEST_F(SimulationThreadTest, InteractiveRunsAdvanceOneSubStepPerHandOverAndEndWhenDestroyed) {
    BaseDocument* doc = small_scene();
    auto run = std::make_unique<C4DSimulationThread>(container(doc), 2, 2, 1, false, false);
    Ends ends;
    ends.attach(*run);
    std::atomic<int> done{0};
    run->progressListeners.push_back([&done](std::shared_ptr<SimProgressMonitor> m) { done = m->done_frame; });
    ASSERT_TRUE(run->start());
    // Without drawings the run waits; each drawing hands over once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int waiting = done;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done, waiting);
    auto draw_until = [&](int frames) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (done < waiting + frames && std::chrono::steady_clock::now() < end) {
            run->updateSimObjects();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done >= waiting + frames;
    };
    ASSERT_TRUE(draw_until(2));
    {
        // Drawings while the pipeline holds its emission lock keep their
        // credit for a later drawing.
        std::lock_guard<std::mutex> busy(run->emissionMutex);
        for (int i = 0; i < 20; ++i) run->updateSimObjects();
    }
    ASSERT_TRUE(draw_until(4));
    // Destroyed while it waits for the next drawing: it ends, stopped.
    run.reset();
    EXPECT_EQ(ends.stopped, 1);
    EXPECT_EQ(ends.finished, 0);
}

TEST_F(SimulationThreadTest, StartRefusesASceneWithoutContainerAndALockedCache) {
    std::vector<std::string> shown;
    set_message_sink([&](const std::string& title, const std::string&) { shown.push_back(title); });
    BaseDocument* empty = load(scene(""));
    SimulationDialog* dialog = get_simulation_dialog();
    EXPECT_FALSE(start_simulation(dialog, empty, false, RUN_MODE_SIMULATE));
    BaseDocument* doc = small_scene();
    BaseObject* op = object(doc, "/C");
    op->GetDataInstance()->SetBool(OVOLUME_CACHE_LOCKED, true);
    changed(op, OVOLUME_CACHE_LOCKED);
    EXPECT_FALSE(start_simulation(dialog, doc, false, RUN_MODE_SIMULATE));
    EXPECT_EQ(shown, (std::vector<std::string>{GeLoadString(10043).Utf8(), GeLoadString(10093).Utf8()}));
    EXPECT_EQ(dialog->thread, nullptr);
    set_message_sink(nullptr);
}

}  // namespace
}  // namespace nbx::test
