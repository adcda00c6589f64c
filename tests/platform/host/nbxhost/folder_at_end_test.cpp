// What the host reads in a run's folder at the end: each file the run
// stored, known by what the plug-in said it stored (its device, inode, size
// and time), compared with what the folder holds under its name; what the
// run itself or a later run of the steps wrote again or removed is no
// change.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nbxfiles/frame_file_name.h"
#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"
#include "platform/host/nbxhost/folder_at_end.h"
#include "tests/support/test_env.h"

namespace nbx::host {
namespace {

namespace fs = std::filesystem;

// The prefix and the restart state's name are fixed, so a case, the stored reports and the final
// check all build the same names.
const std::string kPrefix(32, 'a');
const std::string kState = files::kRestartStateFileName;

std::string frame_name(int frame) { return files::frame_file_name(kPrefix, frame); }

// Tells the host that the latest run stored `name` in `dir` as it is now.
void report_stored(const std::string& dir, const std::string& name) {
    // stat needs the file complete on disk, so this is called after each write. The ASSERT leaves
    // only this helper: on a failure the file stays unreported and the test goes on.
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    nbxhost_report_stored_file(dir.c_str(), name.c_str(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                               st.st_mtim.tv_nsec);
}

// Truncating keeps an existing file's inode, so cases that need a different file write under
// another name and rename it, or remove the old one first. The temporary stream closes at the end
// of the statement, before anything reads the size or time.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each case gets the same stored run, changes the folder, and is then judged by folder_at_end on
// that first run, even where the case has reported a later one.
TEST(FolderAtEnd, EachFileARunStoredIsComparedWithWhatItStored) {
    const struct Case {
        const char* what;
        // What happens to the folder (`dir`) after the run stored frames 0
        // to 2 and its restart state there.
        std::function<void(const std::string& dir)> then;
        FileFate fate;
        std::optional<int64_t> frame;  // of the file named; none for the restart state
        const char* folder_form = "";  // appended to the path the run reported
    } cases[] = {
        {"every file as stored", [](const std::string&) {}, FileFate::kept, std::nullopt},
        {"a frame removed", [](const std::string& dir) { fs::remove(dir + "/" + frame_name(1)); }, FileFate::gone, 1},
        {"a frame replaced by a 12-byte file",
         [](const std::string& dir) {
             write_file(dir + "/twelve", "twelve bytes");
             fs::rename(dir + "/twelve", dir + "/" + frame_name(2));
         },
         FileFate::replaced, 2},
        {"a link in a frame's place",
         [](const std::string& dir) {
             // The link leads to the very file the run stored, with its inode and size, so the
             // expected fate depends on looking at the link itself and not through it.
             fs::rename(dir + "/" + frame_name(0), dir + "/moved");
             fs::create_symlink(dir + "/moved", dir + "/" + frame_name(0));
         },
         FileFate::replaced, 0},
        {"a frame cut", [](const std::string& dir) { fs::resize_file(dir + "/" + frame_name(1), 3); }, FileFate::cut, 1},
        {"a frame written into",
         [](const std::string& dir) { std::ofstream(dir + "/" + frame_name(2), std::ios::app) << "more"; },
         FileFate::written_into, 2},
        {"the restart state replaced by a 1-byte file",
         [](const std::string& dir) {
             write_file(dir + "/one", "1");
             fs::rename(dir + "/one", dir + "/" + kState);
         },
         FileFate::replaced, std::nullopt},
        {"two frames replaced: the first the run stored is named",
         [](const std::string& dir) {
             // Frame 2 goes first, yet frame 0 is expected: the order of storing decides, not the
             // order of removal.
             fs::remove(dir + "/" + frame_name(2));
             fs::remove(dir + "/" + frame_name(0));
         },
         FileFate::gone, 0},
        {"the folder gone", [](const std::string& dir) { fs::remove_all(dir); }, FileFate::gone, 0},
        {"a frame replaced, the run's folder named with a trailing slash",
         [](const std::string& dir) {
             // "another" has 7 bytes, as "frame 1" has, so the size alone cannot tell this
             // replacement.
             write_file(dir + "/another", "another");
             fs::rename(dir + "/another", dir + "/" + frame_name(1));
         },
         FileFate::replaced, 1, "/"},
        // What the runs of the steps did themselves.
        {"a frame the run wrote again",
         [](const std::string& dir) {
             fs::remove(dir + "/" + frame_name(1));
             write_file(dir + "/" + frame_name(1), "written again");
             report_stored(dir, frame_name(1));
         },
         FileFate::kept, std::nullopt},
        {"frames and the restart state a later run wrote again",
         [](const std::string& dir) {
             // Reported first, so that the stored files below count for the later run and not for
             // the one under test.
             nbxhost_report_run(0, 5, dir.c_str());
             for (const std::string& name : {frame_name(2), kState}) {
                 fs::remove(dir + "/" + name);
                 write_file(dir + "/" + name, "the later run's");
                 report_stored(dir, name);
             }
         },
         FileFate::kept, std::nullopt},
        {"a frame a later run removed after its restart state",
         [](const std::string& dir) {
             nbxhost_report_run(0, 5, dir.c_str());
             fs::remove(dir + "/" + frame_name(2));
             nbxhost_report_removed_file(dir.c_str(), frame_name(2).c_str());
         },
         FileFate::kept, std::nullopt},
        {"the folder a later run cleared, a frame gone before it came to it",
         [](const std::string& dir) {
             // Frame 0 goes before the later run is reported, frames 1 and 2 after the clearing
             // is; all three must count as the run's own doing.
             fs::remove(dir + "/" + frame_name(0));
             nbxhost_report_run(0, 1, dir.c_str());
             nbxhost_report_removed_file(dir.c_str(), "");
             for (int n = 1; n <= 2; ++n) fs::remove(dir + "/" + frame_name(n));
         },
         FileFate::kept, std::nullopt},
        {"the restart state a later run emptied as it started",
         [](const std::string& dir) {
             // The trailing slash makes the later run spell the folder differently from the first;
             // both must be taken as one folder.
             nbxhost_report_run(0, 5, (dir + "/").c_str());
             // This call takes no folder, so it has to follow the report of the run it concerns.
             nbxhost_report_restart_state_emptied();
             fs::remove(dir + "/" + kState);
             write_file(dir + "/" + kState, "");
         },
         FileFate::kept, std::nullopt},
        {"the folder removed from the cache list",
         [](const std::string& dir) {
             // The disk ends up as in "the folder gone"; only the report that follows turns the
             // expected fate from gone to kept.
             fs::remove_all(dir);
             nbxhost_report_removed_file(dir.c_str(), "");
         },
         FileFate::kept, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test::make_temp_dir("at_end");
        nbxhost_report_run(0, 5, dir.c_str());
        RunOutcome run;
        run.kind = "simulate";
        run.first = run.own_first = 0;
        run.last = 5;
        run.last_stored = 2;
        // The run goes to frame 5 but stored only up to 2, so the absence of frames 3 to 5 is no
        // change.
        run.restart_state = true;
        run.folder = dir + c.folder_form;
        // Taken before the case acts: several cases report another run, whose serial would be read
        // here afterwards.
        run.serial = last_reported_run().serial;
        for (int n = 0; n <= 2; ++n) {
            // Each frame holds 7 bytes ("frame 0"), so the cut to 3 shortens it and appending
            // "more" makes it 11.
            write_file(dir + "/" + frame_name(n), "frame " + std::to_string(n));
            report_stored(dir, frame_name(n));
        }
        // Stored after the frames, so a folder that is gone altogether is named by frame 0 and not
        // by this file.
        write_file(dir + "/" + kState, "the state");
        report_stored(dir, kState);
        c.then(dir);
        const std::optional<FolderAtEnd> at = folder_at_end(run);
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(at->changed, c.fate);
        // With nothing changed there is no file to name, and the empty frame would be mistaken
        // below for the restart state.
        if (c.fate == FileFate::kept) continue;
        EXPECT_EQ(at->changed_frame, c.frame);
        EXPECT_EQ(at->changed_name, c.frame ? frame_name(int(*c.frame)) : kState);
    }
}

}  // namespace
}  // namespace nbx::host
