// The rule for links in shared folders, as the walk of a path written
// through applies it: in a folder that users other than its owner may
// write, a link that belongs neither to the running user nor to the
// folder's owner is not followed, wherever on the path it is; every other
// link is followed as the system follows it, and nothing is made through a
// link that is not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "nbxfiles/path_walk.h"
#include "tests/support/other_user.h"
#include "tests/support/test_env.h"

namespace {

using nbx::files::LastName;
using nbx::test::kOtherUser;
namespace fs = std::filesystem;

constexpr uid_t kFolderOwner = 4321;  // neither the running user nor the one who plants the link

// Whose a link or a folder is.
enum class Who { running_user, folder_owner, other_user };

uid_t uid_of(Who who, uid_t folder_owner) {
    switch (who) {
        case Who::running_user: return ::geteuid();
        case Who::folder_owner: return folder_owner;
        case Who::other_user: break;
    }
    return kOtherUser;
}

// Where on the path the link is.
enum class Where { last_name, folder_on_the_way, end_of_a_chain };

ino_t inode_of(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) { return inode_of(AT_FDCWD, path); }

// The folder `folder` (of `mode`, owned by `owner`) holds the link "link",
// owned by `link_owner`, to the folder `target`; the path that goes
// through it, from `where` on.
std::string plant(const std::string& root, Where where, mode_t mode, uid_t owner, uid_t link_owner,
                  const std::string& target) {
    const std::string folder = root + "/shared";
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    const std::string link = folder + "/link";
    fs::create_symlink(where == Where::last_name ? target + "/file.json" : target, link);
    EXPECT_EQ(::lchown(link.c_str(), link_owner, link_owner), 0);
    switch (where) {
        case Where::last_name: return link;
        case Where::folder_on_the_way: return link + "/file.json";
        case Where::end_of_a_chain: break;
    }
    // The running user's own link, in a folder of theirs, ends at the other.
    fs::create_symlink("../shared/link/file.json", root + "/mine/first.json");
    return root + "/mine/first.json";
}

TEST(PathWalk, ALinkInAFolderOthersMayWriteIsFollowedOnlyWhenItIsTheRunningUsersOrTheFolderOwners) {
    if (!nbx::test::can_act_as_other_user()) GTEST_SKIP() << "only root can make links of other users";
    const mode_t modes[] = {0755, 0775, 0757, 0777, 01777, 01755};
    const Who folder_owners[] = {Who::running_user, Who::other_user};
    const Who link_owners[] = {Who::running_user, Who::folder_owner, Who::other_user};
    const Where wheres[] = {Where::last_name, Where::folder_on_the_way, Where::end_of_a_chain};
    for (const mode_t mode : modes) {
        for (const Who folder_who : folder_owners) {
            const uid_t folder_owner = folder_who == Who::running_user ? ::geteuid() : kFolderOwner;
            for (const Who link_who : link_owners) {
                const uid_t link_owner = uid_of(link_who, folder_owner);
                for (const Where where : wheres) {
                    for (const LastName last : {LastName::follow, LastName::keep}) {
                        SCOPED_TRACE("folder mode " + std::to_string(mode) + ", folder owner " +
                                     std::to_string(folder_owner) + ", link owner " + std::to_string(link_owner) +
                                     ", link at " + std::to_string(int(where)) +
                                     (last == LastName::follow ? ", last name followed" : ", last name kept"));
                        const std::string root = nbx::test::make_temp_dir("walk");
                        const std::string target = root + "/target";
                        fs::create_directories(target);
                        fs::create_directories(root + "/mine");
                        const std::string path = plant(root, where, mode, folder_owner, link_owner, target);

                        const bool others_write = (mode & 022) != 0;
                        const bool trusted = link_owner == ::geteuid() || link_owner == folder_owner;
                        // A link at the last name that is kept is never followed.
                        const bool through = last == LastName::follow || where == Where::folder_on_the_way;
                        const bool refused = through && others_write && !trusted;
                        nbx::files::Reached at;
                        nbx::files::RefusedLink link;
                        errno = 0;
                        const bool reached = nbx::files::reach(path, last, false, &at, &link);
                        EXPECT_EQ(reached, !refused);
                        if (refused) {
                            EXPECT_EQ(errno, EACCES);
                            EXPECT_EQ(link.path, root + "/shared/link");
                            EXPECT_EQ(link.owner, link_owner);
                            EXPECT_EQ(at.dir, -1);
                            continue;
                        }
                        ASSERT_TRUE(reached);
                        if (through) {
                            // The folder that holds the file the links end at.
                            EXPECT_EQ(inode_of(at.dir, "."), inode_of(target));
                            EXPECT_EQ(at.name, "file.json");
                        } else {
                            const bool chain = where == Where::end_of_a_chain;
                            EXPECT_EQ(inode_of(at.dir, "."), inode_of(root + (chain ? "/mine" : "/shared")));
                            EXPECT_EQ(at.name, chain ? "first.json" : "link");
                        }
                        ::close(at.dir);
                    }
                }
            }
        }
    }
}

// A folder made for writing into, through a link that is not followed:
// nothing is made where the link points, and the link is named. Through
// a link that is followed, the missing folders are made where it points.
TEST(PathWalk, NoFolderIsMadeThroughALinkThatIsNotFollowed) {
    if (!nbx::test::can_act_as_other_user()) GTEST_SKIP() << "only root can make links of other users";
    for (const uid_t link_owner : {uid_t(kOtherUser), ::geteuid()}) {
        SCOPED_TRACE("link owner " + std::to_string(link_owner));
        const std::string root = nbx::test::make_temp_dir("made");
        const std::string target = root + "/target";
        fs::create_directories(target);
        const std::string link = plant(root, Where::folder_on_the_way, 01777, ::geteuid(), link_owner, target);
        const std::string folder = fs::path(link).parent_path().string() + "/caches/Cache 001";
        nbx::files::RefusedLink refused;
        const int fd = nbx::files::open_folder(folder, true, &refused);
        if (link_owner == kOtherUser) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(refused.path, root + "/shared/link");
            EXPECT_TRUE(fs::is_empty(target));
            EXPECT_EQ(nbx::files::refused_link_text(refused),
                      "\"" + root + "/shared/link\" is a link of user " + std::to_string(kOtherUser) +
                          " in a folder other users may write, neither this user's nor the folder owner's: it is "
                          "not followed");
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(inode_of(fd, "."), inode_of(target + "/caches/Cache 001"));
            ::close(fd);
        }
    }
}

}  // namespace
