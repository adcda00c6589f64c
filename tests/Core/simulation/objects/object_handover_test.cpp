// The interactive hand-over between the simulation thread and the viewport:
// credits are never lost, an abort ends every wait, only the settings reach
// the run, and under random stops and aborts the two threads never hang.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::driver;
using namespace nbx::test;
using namespace std::chrono_literals;

namespace {

DriverOptions interactive_options() {
    DriverOptions o;
    o.interactive = true;
    return o;
}

}  // namespace

TEST(ObjectHandover, ACreditTakenWhileTheEmissionIsBusyIsGivenBack) {
    SimulationDriver m(interactive_options());
    m.handover.offer(m);
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(m.emissionMutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_FALSE(m.updateSimObjects());
    EXPECT_EQ(m.handover.substepsDone(), 1u);  // the next draw repeats it
    EXPECT_EQ(m.handover.objectsUpdated(), 0u);
    release.set_value();
    holder.join();

    m.threadRunning = true;
    EXPECT_TRUE(m.updateSimObjects());
    EXPECT_EQ(m.handover.substepsDone(), 0u);
    EXPECT_EQ(m.handover.objectsUpdated(), 1u);
    EXPECT_FALSE(m.updateSimObjects());  // no sub-step done: nothing to do
    m.threadRunning = false;
}

TEST(ObjectHandover, AStoppedRunIsSkippedButStillGetsItsCredit) {
    SimulationDriver m(interactive_options());
    m.threadRunning = true;
    m.requestStop();
    m.handover.offer(m);
    LogCapture log;
    EXPECT_FALSE(m.updateSimObjects());
    EXPECT_EQ(m.handover.objectsUpdated(), 1u);
    EXPECT_EQ(log.lines().back(), "skipping upd_sim_obj 0 1 1");
    m.threadRunning = false;
}

TEST(ObjectHandover, OnlyTheSettingsReachTheRunAndAnAbortEndsTheWait) {
    SimulationDriver m(interactive_options());
    m.threadRunning = true;
    m.container->settings.time_scale = 2.5;
    // A container that also writes run fields into the snapshot.
    m.container->onSettings = [](const SimulationParameters&, SimulationParameters& out) {
        out.time_step = 99.0;
        out.substep_index = 99;
    };
    m.params.time_step = 0.125;
    m.params.substep_index = 3;
    m.params.domain_box = IntBox{{1, 1, 1}, {4, 4, 4}};
    auto taking = std::async(std::launch::async, [&] { return m.handover.takeObjects(m); });
    // The viewport draws until the simulation thread has offered its sub-step.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!m.updateSimObjects() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(taking.get());
    EXPECT_EQ(m.params.time_scale, 2.5);
    EXPECT_EQ(m.params.time_step, 0.125);
    EXPECT_EQ(m.params.substep_index, 3);
    EXPECT_EQ(m.params.domain_box, (IntBox{{1, 1, 1}, {4, 4, 4}}));

    auto waiting = std::async(std::launch::async, [&] { return m.handover.takeObjects(m); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    m.requestAbort();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    m.threadRunning = false;
}

// A simulation thread in an interactive run and a viewport that draws at
// random moments; the run is stopped, aborted, or stopped and then aborted
// at a random moment. Every run ends, and the viewport keeps drawing until
// it has.
TEST(ObjectHandover, UnderRandomStopsAndAbortsNeitherThreadHangs) {
    std::mt19937 random(1234);
    for (int round = 0; round < 12; ++round) {
        DriverOptions o = interactive_options();
        o.storeInMemory = false;
        SimulationDriver m(o);
        m.storeHook = [](SimulationPipelineManager&) {};
        m.container->settings.container_box = IntBox{{0, 0, 0}, {7, 7, 7}};
        // Half the rounds with a particle emitter, whose groups the viewport
        // rebuilds while the simulation thread waits.
        if (round % 2 == 1) {
            SceneEmitter e;
            e.thickness = 1.5;
            e.channelValues["density"] = {1.0, false};
            e.particles.push_back({[](double t) {
                SceneParticle p;
                p.position = Vec3f{0.4f, 0.2f + 0.1f * float(t), 0.4f};
                p.velocity = Vec3f{0.0f, 0.1f, 0.0f};
                return std::vector<SceneParticle>{p};
            }});
            m.scene.makeGroups = scene_groups({e});
        }
        ASSERT_TRUE(m.start());

        const int draws = std::uniform_int_distribution<int>(0, 60)(random);
        const int how = round % 3;  // stop, abort, stop then abort
        int handed = 0;
        for (int i = 0; i < draws; ++i) {
            handed += m.updateSimObjects();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
        if (how == 1) {
            m.requestAbort();
        } else {
            m.requestStop();
        }
        // Generous: sanitizer builds run the frames many times slower.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool aborted = how == 1;
        while (m.threadRunning && std::chrono::steady_clock::now() < deadline) {
            m.updateSimObjects();
            if (how == 2 && !aborted && random() % 8 == 0) {
                m.requestAbort();
                aborted = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
        ASSERT_FALSE(m.threadRunning) << "round " << round << " hangs after " << handed << " hand-overs";
        m.wait();
        EXPECT_EQ(m.end, SimulationDriver::End::Stopped);
    }
}
