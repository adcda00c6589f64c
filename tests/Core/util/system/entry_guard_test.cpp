/*
 * Checks that guard_entry runs a body and turns whatever it throws into one logged error. The form
 * with a failure value returns it in place of the body's answer; the form for void bodies simply
 * returns.
 */
#include "Core/util/system/entry_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/util/common/exception.h"
#include "tests/support/log_capture.h"

using namespace nbx;

// Whatever the body throws stays inside the entry: one line in the log and
// the entry's failure answer; a body that returns answers for itself.
TEST(EntryGuard, AnyExceptionIsLoggedOnceAndAnswersTheFailure) {
    const struct {
        std::function<int()> body;
        int answer;
        std::vector<std::string> errors;
    } cases[] = {
        {[] { return 7; }, 7, {}},
        {[]() -> int { throw Exception("damaged", "Core/f.cpp", 3, "Exception"); }, -1,
         {"Exception during entry(): Exception in Core/f.cpp:3: damaged"}},
        {[]() -> int { throw std::bad_alloc(); }, -1, {"Exception during entry(): std::bad_alloc"}},
        {[]() -> int { throw 42; }, -1, {"Unknown exception during entry()"}},
    };
    for (const auto& c : cases) {
        // A new capture for each case, made before the call, so the errors compared are that
        // case's alone.
        test::LogCapture log;
        EXPECT_EQ(guard_entry("entry()", -1, c.body), c.answer);
        EXPECT_EQ(log.errors(), c.errors);
    }
    test::LogCapture log;
    // A void entry has no answer to compare, so this flag shows that the body ran before it threw.
    bool ran = false;
    guard_entry("void entry()", [&] {
        ran = true;
        throw std::runtime_error("late");
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Exception during void entry(): late"});
}
