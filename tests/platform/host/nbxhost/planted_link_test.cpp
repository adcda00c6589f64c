// A link another user planted in a folder every user may write (/tmp, a
// shared drop folder) is not followed into the running user's files: the
// host's writes to a user's path (`save`, `--keep-log`, `--save-prefs`,
// `render` pictures) refuse it, naming the link and its owner, and the
// file it names keeps its bytes. The user's own link there is followed.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"

namespace nbx::test {
namespace {

constexpr uid_t kPlanter = 65534;  // "nobody": neither the test's user nor the one running the host

TEST(PlantedLink, AUsersPathThroughAnotherUsersLinkInASharedFolderIsNotWrittenAndTheirOwnLinkIs) {
    if (!can_act_as_other_user()) GTEST_SKIP() << "only root can run the host as another user";
    const std::string scene = R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Box", "type": 5100, "params": {"1044": 6}}]})";
    struct Write {
        const char* what;
        // The host's arguments that write `path`, the scene being `in`.
        std::string (*args)(const std::string& in, const std::string& path);
    };
    const Write writes[] = {
        {"save", [](const std::string& in, const std::string& path) { return "open " + in + " save " + path; }},
        {"--keep-log",
         [](const std::string& in, const std::string& path) { return "--keep-log " + path + " open " + in; }},
        {"--save-prefs",
         [](const std::string& in, const std::string& path) {
             return "--prefs " + path + " --save-prefs open " + in;
         }},
        {"render",
         [](const std::string& in, const std::string& path) { return "open " + in + " render 0 " + path + " 8 8"; }},
    };
    // Where the link is: the name written, or a folder on the way to it.
    struct Place {
        const char* what;
        const char* link;   // in the shared folder
        const char* named;  // the path written, in the shared folder
        bool to_folder;     // the link names the user's folder, else their file
    };
    const Place places[] = {
        {"at the name", "report.json", "report.json", false},
        {"a folder on the way", "out", "out/precious.json", true},
    };
    for (const mode_t folder_mode : {mode_t(01777), mode_t(0777)}) {
        for (const uid_t link_owner : {kPlanter, kOtherUser}) {
            for (const Place& place : places) {
                for (const Write& write : writes) {
                    SCOPED_TRACE(std::string(write.what) + ", link " + place.what + " owned by " +
                                 std::to_string(link_owner) + ", folder mode " + std::to_string(folder_mode));
                    const std::string shared = make_shared_dir("planted", folder_mode);
                    ASSERT_FALSE(shared.empty());
                    std::ofstream(shared + "/in.json") << scene;
                    // The running user's own folder and file, which the link names.
                    const std::string home = shared + "/home";
                    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
                    ASSERT_EQ(::chown(home.c_str(), kOtherUser, kOtherGroup), 0);
                    const std::string precious = home + "/precious.json";
                    std::ofstream(precious) << "{}";
                    ASSERT_EQ(::chown(precious.c_str(), kOtherUser, kOtherGroup), 0);
                    const std::string link = shared + "/" + place.link;
                    boost::filesystem::create_symlink(place.to_folder ? home : precious, link);
                    ASSERT_EQ(::lchown(link.c_str(), link_owner, link_owner), 0);

                    const HostRun r = run_host(NBX_HOST_EXE,
                                               "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " +
                                                   write.args(shared + "/in.json", shared + "/" + place.named),
                                               as_other_user(home));
                    if (link_owner == kPlanter) {
                        EXPECT_NE(r.exit_code, 0) << r.text();
                        EXPECT_TRUE(r.has("\"" + link + "\" is a link of user nobody (65534) in a folder other users "
                                          "may write, neither this user's nor the folder owner's: it is not followed"))
                            << r.text();
                        EXPECT_EQ(read_file(precious), "{}");
                    } else {
                        EXPECT_EQ(r.exit_code, 0) << r.text();
                        EXPECT_NE(read_file(precious), "{}");
                    }
                    EXPECT_TRUE(boost::filesystem::is_symlink(link));
                    boost::filesystem::remove_all(shared);
                }
            }
        }
    }
}

}  // namespace
}  // namespace nbx::test
