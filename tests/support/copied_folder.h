#pragma once
// The copies of a folder that a user may only read, as users come by them:
// a copy of their own (which they may write, for comparison), another
// user's copy, and a copy whose folders were made read-only. A test makes
// each in a shared folder and reads it as the other user where the tests
// can act as one (as root, who may write anywhere, only another user shows
// what a read-only folder refuses).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/other_user.h"

namespace nbx::test {

struct FolderCopy {
    const char* what;
    bool other_user;  // read as another user (when the tests run as root)
    bool read_only;   // every folder of the copy made read-only
};

inline constexpr FolderCopy kFolderCopies[] = {
    {"a writable copy", false, false},
    {"another user's copy", true, false},
    {"a read-only copy", true, true},
};

// A copy of the folder `from` made at `to` as `kind` says, its folders given
// back their mode 0755 when it goes (so the test can remove it).
class CopiedFolder {
public:
    CopiedFolder(const std::string& from, const std::string& to, const FolderCopy& kind)
        : path_(to), kind_(kind) {
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        folders_.push_back(to);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(to))
            if (entry.is_directory()) folders_.push_back(entry.path().string());
        if (kind_.read_only)
            for (const std::string& folder : folders_) made_ = ::chmod(folder.c_str(), 0555) == 0 && made_;
    }
    ~CopiedFolder() {
        for (const std::string& folder : folders_) ::chmod(folder.c_str(), 0755);
    }
    CopiedFolder(const CopiedFolder&) = delete;
    CopiedFolder& operator=(const CopiedFolder&) = delete;

    // Whether the copy is what its kind says.
    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    // Whether a test of this kind shows anything here: without another
    // user, another user's writable copy is the user's own.
    static bool shown_here(const FolderCopy& kind) {
        return !kind.other_user || kind.read_only || can_act_as_other_user();
    }
    // What goes before a program (run_host's `prefix`, or a command line)
    // to read the copy as its reader: the other user with HOME at `home`
    // (a folder that user may write), or nothing for the user's own.
    std::string reader(const std::string& home) const {
        return kind_.other_user && can_act_as_other_user() ? as_other_user(home) : std::string();
    }

private:
    std::string path_;
    FolderCopy kind_;
    std::vector<std::string> folders_;
    bool made_ = true;
};

}  // namespace nbx::test
