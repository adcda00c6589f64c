#pragma once
// Whether the programs under test were built with the tests' fault and
// hold points (the build option NBX_TEST_HOOKS, which the test command
// turns on; a product build has none). A test that kills or holds a
// process at such a point skips without them: the point would do nothing.
#include <gtest/gtest.h>

namespace nbx::test {

#ifdef NBX_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

inline constexpr const char* kNoTestHooks =
    "built without the tests' fault and hold points (configure with -DNBX_TEST_HOOKS=ON, as scripts/test does)";

}  // namespace nbx::test

// At the start of a test that needs a fault or hold point.
#define NBX_SKIP_WITHOUT_TEST_HOOKS() \
    if (!::nbx::test::kTestHooks) GTEST_SKIP() << ::nbx::test::kNoTestHooks
