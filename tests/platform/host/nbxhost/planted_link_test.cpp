// A link another user planted in a folder every user may write (/tmp, a
// shared drop folder), or in a folder of their own made there, is not
// followed into the running user's files: the host's writes to a user's
// path (`save`, `--keep-log`, `--save-prefs`, `render` pictures, the
// particle lines, the pictures of a parameter's GUI and of a dialog)
// refuse it, naming the link and its owner, and the file it names keeps
// its bytes; so does the picture nbx_render_frame writes where the user
// says. The user's own link there is followed, and so is the link of
// the shared folder's owner (a lead's, in the project folder open to the
// team) where no folder others may write lies above that folder.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/other_user_programs.h"

namespace nbx::test {
namespace {

constexpr uid_t kPlanter = 65534;  // "nobody": neither the test's user nor the one running the host
constexpr uid_t kLead = 4321;      // who made the shared folder outside /tmp

TEST(PlantedLink, AUsersPathThroughAnotherUsersLinkInASharedFolderIsNotWrittenAndTheirOwnLinkIs) {
    if (std::string why; !other_user_can_run_programs(&why)) GTEST_SKIP() << why;
    const std::string scene = R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "Box", "type": 5100, "params": {"1044": 6}}]})";
    struct Write {
        const char* what;
        // The host's arguments that write `path`, the scene being `in`.
        std::string (*args)(const std::string& in, const std::string& path);
        bool plume = false;  // `in` is a scene with a container and a particle emitter
        const char* tool = nullptr;  // the program run with `args`, when not the host with the plug-in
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
        {"particles",
         [](const std::string& in, const std::string& path) {
             return "open " + in + " particles /Particles 0 1 " + path;
         },
         true},
        {"gui-png",
         [](const std::string& in, const std::string& path) { return "open " + in + " gui /Fire 1161 gui-png " + path; },
         true},
        {"dialog-png",
         [](const std::string& in, const std::string& path) {
             return "open " + in + " command preview dialog-png 1025020 " + path;
         },
         true},
#ifdef NBX_RENDER_FRAME
        {"nbx_render_frame",
         [](const std::string&, const std::string& path) { return "--sphere 4 --size 8x6 --light none " + path; },
         false, NBX_RENDER_FRAME},
#endif
    };
    // Where the link is: the name written, or a folder on the way to it.
    struct Place {
        const char* what;
        const char* link;   // in the shared folder
        const char* named;  // the path written, in the shared folder
        bool to_folder;     // the link names the user's folder, else their file
        bool in_theirs = false;  // the link is in "theirs", a folder the planter made in the shared one (0755)
    };
    const Place places[] = {
        {"at the name", "report.json", "report.json", false},
        {"a folder on the way", "out", "out/precious.json", true},
        {"at the name, in the planter's folder", "theirs/report.json", "theirs/report.json", false, true},
    };
    // The shared folder: root's in /tmp, or a lead's where no folder others
    // may write lies above it.
    struct Shared {
        mode_t mode;
        const char* under;
        uid_t owner;
    };
    const Shared shareds[] = {{01777, "/tmp", 0}, {0777, "/tmp", 0}, {0777, "/", kLead}};
    const std::string plume = read_file(std::string(NBX_SOURCE_DIR) + "/tests/data/host/particle_plume.json");
    for (const Shared& where : shareds) {
        for (const uid_t link_owner : {kPlanter, kOtherUser, kLead}) {
            for (const Place& place : places) {
                for (const Write& write : writes) {
                    // Every write walks the same way: a lead's link and the
                    // planter's folder are seen through `save` alone.
                    const bool walk_only = where.owner == kLead || link_owner == kLead || place.in_theirs;
                    if (walk_only && std::string(write.what) != "save") continue;
                    SCOPED_TRACE(std::string(write.what) + ", link " + place.what + " owned by " +
                                 std::to_string(link_owner) + ", folder mode " + std::to_string(where.mode) +
                                 " of " + std::to_string(where.owner) + " under " + where.under);
                    const std::string shared = make_shared_dir("planted", where.mode, where.under);
                    ASSERT_FALSE(shared.empty());
                    ASSERT_EQ(::chown(shared.c_str(), where.owner, where.owner), 0);
                    std::ofstream(shared + "/in.json") << (write.plume ? plume : scene);
                    const std::string theirs = shared + "/theirs";
                    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
                    ASSERT_EQ(::chown(theirs.c_str(), kPlanter, kPlanter), 0);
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

                    const std::string args = write.args(shared + "/in.json", shared + "/" + place.named);
                    const HostRun r =
                        write.tool ? run_program(write.tool, args, as_other_user(home))
                                   : run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + args,
                                              as_other_user(home));
                    // Past the shared folder, only the running user's, root's
                    // and that folder owner's links are followed.
                    const bool planted = link_owner != kOtherUser && link_owner != where.owner;
                    if (planted) {
                        EXPECT_NE(r.exit_code, 0) << r.text();
                        EXPECT_TRUE(r.has("\"" + link + "\" is a link of user " +
                                          (link_owner == kPlanter ? "nobody (65534)" : std::to_string(kLead)) +
                                          " past " + (where.owner == 0 ? std::string("/tmp") : shared) +
                                          ", which other users may write: past it only this user's links, root's "
                                          "and that folder owner's (user " +
                                          (where.owner == 0 ? "root (0)" : std::to_string(kLead)) +
                                          ") are followed, so this one is not"))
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

// The picture the picture viewer command writes into the folder
// --picture-viewer names, and the cache frame nbx_render_frame --cache
// reads, are refused past another user's link in a folder others may
// write, and the refusal says so as every other does: the link, its owner
// and the folder that made it untrusted.
TEST(PlantedLink, ThePictureViewerAndTheToolsCacheFrameNameTheLinkTheyRefuse) {
    if (!can_act_as_other_user()) GTEST_SKIP() << "only root can give a link to another user";
    struct Refusal {
        const char* what;
        const char* tool;  // null: the host with the plug-in
        // The arguments, `link` a link to `mine`, a folder of the test's own.
        std::string (*args)(const std::string& link, const std::string& mine);
    };
    const Refusal refusals[] = {
        {"the picture viewer", nullptr,
         [](const std::string& link, const std::string& mine) {
             return "--picture-viewer " + link + " open " + mine + "/in.json command 12099";
         }},
#ifdef NBX_RENDER_FRAME
        {"nbx_render_frame --cache", NBX_RENDER_FRAME,
         [](const std::string& link, const std::string& mine) {
             return "--cache " + link + "/frame.bcf --size 8x6 --light none " + mine + "/picture.png";
         }},
#endif
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        const std::string shared = make_shared_dir("planted_refusal", 01777);
        ASSERT_FALSE(shared.empty());
        const std::string mine = make_temp_dir("planted_refusal_mine");
        std::ofstream(mine + "/in.json") << R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
            "objects": [{"name": "Box", "type": 5100, "params": {"1044": 6}}]})";
        std::ofstream(mine + "/frame.bcf") << "a frame";
        const std::string link = shared + "/out";
        boost::filesystem::create_symlink(mine, link);
        ASSERT_EQ(::lchown(link.c_str(), kPlanter, kPlanter), 0);
        const std::string args = c.args(link, mine);
        const HostRun r = c.tool ? run_program(c.tool, args)
                                 : run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + args);
        EXPECT_NE(r.exit_code, 0) << r.text();
        EXPECT_TRUE(r.has("\"" + link + "\" is a link of user nobody (65534) past /tmp, which other users may write: "
                          "past it only this user's links, root's and that folder owner's (user root (0)) are "
                          "followed, so this one is not"))
            << r.text();
        EXPECT_FALSE(boost::filesystem::exists(mine + "/in_0000.png"));
        boost::filesystem::remove_all(shared);
    }
}

// The plug-in's log and the host's copies of it go to ~/korvex, which a
// farm's service user may have in a folder all may write (HOME=/tmp):
// another user's link there is not followed, and a folder of another
// user's there is never written into, even where all may write it (its
// owner would read the log, empty it, or have a file of theirs or a hard
// link to a file of the user's written through): the log goes nowhere,
// and the host says why. The user's own link is followed.
TEST(PlantedLink, TheLogUnderAHomeOthersMayWriteGoesThroughNoOtherUsersLinkOrFile) {
    if (std::string why; !other_user_can_run_programs(&why)) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        uid_t link_owner;   // "korvex" is that user's link to the user's folder "mine"; 0: a folder
        bool planted_file;  // "korvex" is the planter's folder (0777) holding their "nimbrel.log" (0666)
        const char* log;    // where the log goes, in HOME; empty: nowhere
        mode_t planted_folder = 0;  // else "korvex" is the planter's empty folder of this mode
        // "korvex" is the planter's folder (0777) holding "nimbrel.log", their hard link to a file of the
        // user's open to all ("mine/notes.txt", 0666), which the log would empty
        bool planted_hard_link = false;
    };
    const Case cases[] = {
        {"korvex another user's link to the user's folder", kPlanter, false, ""},
        {"nimbrel.log another user's file open to all", 0, true, ""},
        {"korvex the user's own link to their folder", kOtherUser, false, "korvex/nimbrel.log"},
        {"korvex another user's folder the user may not write", 0, false, "", 0755},
        {"korvex another user's folder all may write", 0, false, "", 0777},
        {"nimbrel.log another user's hard link to the user's file", 0, false, "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = make_shared_dir("loghome", 01777);
        ASSERT_FALSE(shared.empty());
        const std::string mine = shared + "/mine";
        ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
        ASSERT_EQ(::chown(mine.c_str(), kOtherUser, kOtherGroup), 0);
        const std::string korvex = shared + "/korvex";
        const std::string planted = korvex + "/nimbrel.log";
        const std::string notes = mine + "/notes.txt";
        if (c.planted_hard_link) {
            std::ofstream(notes) << "the user's notes";
            ASSERT_EQ(::chown(notes.c_str(), kOtherUser, kOtherGroup), 0);
            ASSERT_EQ(::chmod(notes.c_str(), 0666), 0);
            ASSERT_EQ(::mkdir(korvex.c_str(), 0777), 0);
            ASSERT_EQ(::chmod(korvex.c_str(), 0777), 0);
            ASSERT_EQ(::chown(korvex.c_str(), kPlanter, kPlanter), 0);
            ASSERT_EQ(::link(notes.c_str(), planted.c_str()), 0);
        } else if (c.planted_file) {
            ASSERT_EQ(::mkdir(korvex.c_str(), 0777), 0);
            ASSERT_EQ(::chmod(korvex.c_str(), 0777), 0);
            ASSERT_EQ(::chown(korvex.c_str(), kPlanter, kPlanter), 0);
            std::ofstream(planted) << "the planter's";
            ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
            ASSERT_EQ(::chown(planted.c_str(), kPlanter, kPlanter), 0);
        } else if (c.planted_folder) {
            ASSERT_EQ(::mkdir(korvex.c_str(), c.planted_folder), 0);
            ASSERT_EQ(::chmod(korvex.c_str(), c.planted_folder), 0);
            ASSERT_EQ(::chown(korvex.c_str(), kPlanter, kPlanter), 0);
        } else {
            boost::filesystem::create_symlink(mine, korvex);
            ASSERT_EQ(::lchown(korvex.c_str(), c.link_owner, c.link_owner), 0);
        }

        const HostRun r = run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " echo hello",
                                   as_other_user(shared));
        EXPECT_EQ(r.exit_code, 0) << r.text();
        const std::vector<std::string> log = r.of("log");
        ASSERT_EQ(log.size(), 1u) << r.text();
        if (*c.log) {
            EXPECT_EQ(log[0], shared + "/" + c.log) << r.text();
            struct stat st;
            ASSERT_EQ(::stat((shared + "/" + c.log).c_str(), &st), 0) << r.text();
            EXPECT_EQ(st.st_uid, kOtherUser);
            EXPECT_FALSE(read_file(shared + "/" + c.log).empty());
        } else if (c.planted_folder == 0755) {
            // What keeps the log out, not a guess at other processes.
            EXPECT_EQ(log[0], "none (\"" + korvex + "\" is a folder of user nobody (65534), which this user may not "
                              "write)")
                << r.text();
        } else if (c.link_owner != kPlanter) {
            EXPECT_EQ(log[0], "none (\"" + korvex + "\" is a folder of user nobody (65534): this user's files are not "
                              "written into another user's folder)")
                << r.text();
            std::vector<std::string> left;
            for (const auto& e : boost::filesystem::directory_iterator(korvex)) left.push_back(e.path().string());
            EXPECT_EQ(left, c.planted_file || c.planted_hard_link ? std::vector<std::string>{planted}
                                                                  : std::vector<std::string>{})
                << "the log or its copy went into another user's folder";
        } else {
            EXPECT_EQ(log[0].rfind("none (cannot make the folder " + korvex + ": \"" + korvex +
                                       "\" is a link of user nobody (65534)",
                                   0),
                      0u)
                << r.text();
        }
        if (c.planted_file) {
            EXPECT_EQ(read_file(planted), "the planter's");
        }
        if (c.planted_hard_link) {
            EXPECT_EQ(read_file(notes), "the user's notes") << "the log was written through another user's hard link";
        }
        // Nothing reached the user's folder through another user's link.
        if (c.link_owner == kPlanter) {
            EXPECT_TRUE(boost::filesystem::is_empty(mine)) << r.text();
        }
        boost::filesystem::remove_all(shared);
    }
}

}  // namespace
}  // namespace nbx::test
