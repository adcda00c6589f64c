// A run never writes into the folder that a link another user planted on
// the way to its cache folder names: in a project folder every user may
// write, such a link at the cache folder (an upres run's too) or at a
// folder above it refuses the run, naming the link and its owner, and the
// folder it names keeps what it held; so does such a link in a folder the
// planter made in the project folder. Switching the cache lock through it
// is refused the same way, and neither makes nor removes a lock there; a
// lock or frames in the folder it names do not stand in for the refusal
// before a simulation, a continue or an upres either. The running user's
// own link, and the project folder owner's, are followed as before.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

constexpr uid_t kVictim = 65534;  // whose folder the link names

// The names a folder holds, sorted.
std::string names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + ";";
    return out;
}

TEST(PlantedCacheLink, ARunDoesNotWriteThroughALinkAnotherUserPlantedOnTheWayToItsCacheFolder) {
    if (!can_act_as_other_user()) GTEST_SKIP() << "only root can make the links of other users";
    enum class Owner { planter, running_user, project_owner };
    struct Case {
        const char* what;
        const char* link;           // beside the scene
        const char* victim_holds;   // made in the folder the link names before the run
        Owner owner;
        bool upres = false;         // the run refines the frames of a simulation before it
        const char* into = "";      // the folder in the victim's that the link names, made by nobody
        bool planters_caches = false;  // "caches" is a folder of the planter's own (0755)
        const char* lock = nullptr;    // instead of a run, the cache lock switched to this ("true", "false")
        const char* console = nullptr; // the console's refusal, before the link, where checked
        std::vector<const char*> victim_files = {};  // files made in the victim's folder (in victim_holds), not empty
        const char* steps = nullptr;        // the host's steps instead of a simulation
    };
    // A frame file's name under a prefix of the victim's.
    const char* const kVictimFrame = "0123456789abcdef0123456789abcdef" "nbx_sim_cache_0000000000.bcf";
    const Case cases[] = {
        {"the cache folder", "caches/Cache 001", "", Owner::planter},
        {"the folder above it", "caches", "", Owner::planter, false, "", false, nullptr,
         "Failed to create cache directory"},
        {"the folder above it, the cache folder there", "caches", "Cache 001", Owner::planter},
        {"the cache folder, the running user's link", "caches/Cache 001", "", Owner::running_user},
        {"the folder above it, the project owner's link", "caches", "", Owner::project_owner},
        {"the upres folder", "caches/Cache 001_upres", "", Owner::planter, true},
        {"the upres folder, to a folder not there", "caches/Cache 001_upres", "", Owner::planter, true, "refined"},
        {"the cache folder, in a folder the planter made", "caches/Cache 001", "", Owner::planter, false, "", true},
        {"the cache folder, the running user's link in a folder the planter made", "caches/Cache 001", "",
         Owner::running_user, false, "", true},
        {"the folder above it, the cache lock switched on", "caches", "Cache 001", Owner::planter, false, "", false,
         "true"},
        {"the folder above it, the cache lock switched off", "caches", "Cache 001", Owner::planter, false, "", false,
         "false"},
        // The checks before a run look into the folder as the run reaches
        // it: what the victim's folder holds (a lock, frames) says nothing.
        {"the folder above it, a lock in the cache folder there", "caches", "Cache 001", Owner::planter, false, "",
         false, nullptr, nullptr, {"CacheLock.lck"}},
        {"the folder above it, a lock and a restart state in the cache folder there, a continue", "caches",
         "Cache 001", Owner::planter, false, "", false, nullptr, nullptr, {"CacheLock.lck", "LastSimState.bcf"},
         " command continue wait"},
        {"the folder above it, an upres of the frames in the cache folder there", "caches", "Cache 001",
         Owner::planter, true, "", false, nullptr, nullptr, {kVictimFrame}, " command upres wait"},
    };
    constexpr uid_t kProjectOwner = 4321;
    constexpr int kLast = 2;
    for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        for (const mode_t project_mode : {mode_t(0777), mode_t(01777)}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + plugin + ", project folder mode " +
                             std::to_string(project_mode));
                // Under "/": with /tmp above it, the project owner's links
                // would not be followed either.
                const SharedTempDir shared("planted-cache", "/");
                ASSERT_FALSE(shared.path().empty());
                // The project folder all may write (of another owner, so
                // that the running user's link is not the owner's), with
                // "caches" in it for the links planted there.
                const fs::path project = fs::path(shared.path()) / "project";
                fs::create_directories(project / "caches");
                for (const fs::path& d : {project, project / "caches"}) {
                    ASSERT_EQ(::chown(d.c_str(), kProjectOwner, kProjectOwner), 0);
                    ASSERT_EQ(::chmod(d.c_str(), project_mode), 0);
                }
                if (c.planters_caches) {
                    const fs::path caches = project / "caches";
                    ASSERT_EQ(::chown(caches.c_str(), kOtherUser, kOtherGroup), 0);
                    ASSERT_EQ(::chmod(caches.c_str(), 0755), 0);
                }
                const fs::path scene = project / "plume.json";
                // The velocity is cached for the upres.
                fs::copy_file(reduced_plume("planted-cache", kLast, {{R"("1219": 4.0)", R"("1219": 4.0, "1106": true)"}}),
                              scene);
                // Another user's folder, which the link names.
                const fs::path victim = fs::path(shared.path()) / "victim";
                fs::create_directories(victim);
                if (*c.victim_holds) fs::create_directories(victim / c.victim_holds);
                // The victim's own lock, which switching the lock off would remove.
                if (c.lock && std::string(c.lock) == "false") std::ofstream((victim / c.victim_holds / "CacheLock.lck").string());
                for (const char* file : c.victim_files) std::ofstream((victim / c.victim_holds / file).string()) << "x";
                const std::string held_before = *c.victim_holds ? names_in(victim / c.victim_holds) : "";
                ASSERT_EQ(::chown(victim.c_str(), kVictim, kVictim), 0);
                const std::string before = names_in(victim);
                const fs::path link = project / c.link;
                if (fs::is_directory(fs::symlink_status(link))) fs::remove(link);
                fs::create_symlink(victim / c.into, link);
                const uid_t owner = c.owner == Owner::planter        ? kOtherUser
                                    : c.owner == Owner::running_user ? ::geteuid()
                                                                     : kProjectOwner;
                ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);

                const std::string steps = c.steps  ? std::string(c.steps)
                                          : c.lock ? std::string(" set /Plume 1376 ") + c.lock
                                                   : std::string(" command simulate wait") +
                                                         (c.upres ? " command upres wait" : "");
                const HostRun r = nbxhost("--ui none --plugin " + std::string(plugin) + " open " +
                                          shell_quoted(scene.string()) + steps);
                if (c.owner == Owner::planter) {
                    EXPECT_EQ(r.exit_code, c.lock ? 0 : 1) << r.text();
                    EXPECT_TRUE(r.has("\"" + link.string() + "\" is a link of user " + std::to_string(kOtherUser) +
                                      " past " + project.string() +
                                      ", which other users may write: past it only this user's links, root's and "
                                      "that folder owner's (user " + std::to_string(kProjectOwner) +
                                      ") are followed, so this one is not"))
                        << r.text();
                    if (c.console) {
                        EXPECT_TRUE(r.has("[console] NBL ERROR: " + std::string(c.console) + ": \"" + link.string() +
                                          "\" is a link of user " + std::to_string(kOtherUser)))
                            << r.text();
                    }
                    EXPECT_EQ(names_in(victim), before);
                    if (*c.victim_holds) {
                        EXPECT_EQ(names_in(victim / c.victim_holds), held_before);
                    }
                } else {
                    EXPECT_EQ(r.exit_code, 0) << r.text();
                    EXPECT_EQ(cache_frame_files(project / "caches" / "Cache 001").size(), size_t(kLast) + 1) << r.text();
                }
                EXPECT_TRUE(fs::is_symlink(link));
            }
        }
    }
}

}  // namespace
}  // namespace nbx::test
