// The embedded wx application where no display exists: the plug-in then
// asks the host for its boxes' answers and has its closures run from the
// host's main loop.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "C4D/ui/wx_app.h"
#include "Core/util/system/message_sink.h"
#include "Core/util/threads/signal_queue.h"
#include "Core/util/system/system_util.h"
#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"
#include "tests/support/log_capture.h"

namespace nbx {
namespace {

// With both display variables removed before each test, init_wx returns false and the box
// functions have to manage without windows. Their answers then come from the source a test hands
// to the host, and a box counts as closed while no source is set. TearDown shuts wx down and drops
// the source, which refers to local variables of the test that set it.
class NoDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        shutdown_wx();
        host::set_answer_source(nullptr);
    }
};

TEST_F(NoDisplay, BoxesAreAnsweredByTheHostOrCountAsClosed) {
    test::LogCapture log;
    post_main_thread_event();   // before wx: nothing happens
    EXPECT_FALSE(init_wx());
    EXPECT_FALSE(init_wx());
    // Without an answer source the question ends up in the log. The single expected line also
    // proves that the early event and both init_wx calls logged nothing.
    EXPECT_EQ(ask_user("Delete", "Delete the folder?", 4 | 8), kAnswerOther);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"No UI: Delete: Delete the folder?"});

    Int32 next = 0;
    std::vector<Int32> buttons;
    host::set_answer_source([&](const std::string&, const std::string&, Int32 b) {
        buttons.push_back(b);
        return next;
    });
    const std::pair<Int32, int> cases[] = {{NBXHOST_ANSWER_YES, kAnswerYes},
                                           {NBXHOST_ANSWER_NO, kAnswerNo},
                                           {NBXHOST_ANSWER_OK, kAnswerOk},
                                           {NBXHOST_ANSWER_CLOSE, kAnswerOther}};
    for (const auto& [answer, code] : cases) {
        next = answer;
        // The four flags passed here have to reach the host as OK, Cancel and Yes/No alone, which
        // is checked on the last recorded value after the loop.
        EXPECT_EQ(ask_user("Delete", "Delete the folder?", 1 | 2 | 4 | 16), code);
    }
    EXPECT_EQ(buttons.back(), NBXHOST_BUTTON_OK | NBXHOST_BUTTON_CANCEL | NBXHOST_BUTTON_YES_NO);
    show_message("Note", "Done");   // through the message sink init_wx installed
    EXPECT_EQ(buttons.back(), NBXHOST_BUTTON_OK);
    boost::filesystem::path folder("/kept");
    EXPECT_FALSE(choose_directory(folder, "Choose"));
    EXPECT_EQ(folder, "/kept");
}

TEST_F(NoDisplay, OnAHeadlessHostClosuresRunFromTheHostsMainLoop) {
    host::set_headless(true);
    EXPECT_FALSE(init_wx());
    EXPECT_TRUE(is_main_thread());
    bool ran_on_main = false;
    // Joining first means the closure is already queued when the main loop turns, so one turn is
    // enough. The flag stays false if the closure never runs or runs on the pushing thread.
    std::thread([&] { SignalQueue::instance()->push([&] { ran_on_main = is_main_thread(); }); }).join();
    host::main_loop_turn();
    EXPECT_TRUE(ran_on_main);
}

}  // namespace
}  // namespace nbx
