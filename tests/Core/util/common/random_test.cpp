/*
 * Checks that the random generator keeps separate state per thread, each starting from the same
 * seed.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Core/util/common/random.h"

using namespace nbx;

TEST(Random, EachThreadDrawsTheSeededSequence) {
    // MT19937 seeded 5489 starts 3499211612, 581869302, 3890346734.
    std::vector<uint32_t> here, there;
    std::thread t([&] {
        for (int i = 0; i < 3; ++i) there.push_back(random_uint32());
    });
    // Joined before this thread draws: a shared generator would hand it the fourth value onwards.
    t.join();
    for (int i = 0; i < 3; ++i) here.push_back(random_uint32());
    EXPECT_EQ(there, (std::vector<uint32_t>{3499211612u, 581869302u, 3890346734u}));
    EXPECT_EQ(here, there);
}
