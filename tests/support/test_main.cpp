/*
 * Gives the test process a home of its own: main() makes a folder under /tmp and points HOME at it
 * before the tests run, then removes it.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace nbx::test {

namespace {
std::string g_home;
int g_counter = 0;
}  // namespace

const std::string& temp_home() { return g_home; }

std::string make_temp_dir(const std::string& stem) {
    // The counter is shared by all stems, so "a" then "b" give a-1 and b-2.
    const auto p = boost::filesystem::path(g_home) /
                   (stem + "-" + std::to_string(++g_counter));
    boost::filesystem::create_directories(p);
    return p.string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace nbx::test

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/nbx-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 2;
    nbx::test::g_home = dir;
    setenv("HOME", dir, 1);
    // If set, it would take precedence over HOME/.config.
    unsetenv("XDG_CONFIG_HOME");
    ::testing::InitGoogleMock(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // With an error code, a failed removal does not throw and the tests' result stands.
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
    return rc;
}
