#pragma once
// The tests' trusted folder: where a test makes a shared folder whose
// owner's links are to be followed, which needs a place with no folder
// above it that other users may write (/tmp is one: past it only root's
// links and the running user's are followed).
#include <string>

namespace nbx::test {

// A folder of the running user's (0755) with no folder others may write
// on the way to it, which every user may enter where the tests can act as
// another user: the build's own folder when it is such a place, else one
// made at a known safe place (the user's home, or /run for root), said
// once in the test's output. Empty when there is none.
std::string trusted_test_root();

}  // namespace nbx::test
