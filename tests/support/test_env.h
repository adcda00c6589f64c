#pragma once
// Test support: every test process runs with HOME pointing at a fresh
// temporary folder, removed when the process ends.
#include <string>

namespace nbx::test {

// The temporary folder HOME points at for this process.
const std::string& temp_home();

// A fresh, empty folder under temp_home().
std::string make_temp_dir(const std::string& stem = "t");

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

}  // namespace nbx::test
