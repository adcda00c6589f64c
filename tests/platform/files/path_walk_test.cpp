// The rule for links in shared folders, as the walk of a path written
// through applies it: once the path has passed a folder that users other
// than its owner may write, a link further on that belongs neither to the
// running user, nor to root, nor to that folder's owner is not followed,
// wherever on the path it is; every other link is followed as the system
// follows it, and nothing is made through a link that is not.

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

// Where the walk starts: "/" or, for a path relative to the working
// folder, the folder the test runs in.
enum class From { root, working_folder };

// The folder "shared" (of `mode`, owned by `owner`) in `root` holds the
// link "link", owned by `link_owner`, to the folder `target`, either
// itself or in "inner", a folder of the other user's own (0755) made in
// it; the path that goes through the link, from `where` on.
std::string plant(const std::string& root, Where where, bool in_inner, mode_t mode, uid_t owner, uid_t link_owner,
                  const std::string& target) {
    const std::string folder = root + "/shared";
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    const std::string holder = in_inner ? folder + "/inner" : folder;
    if (in_inner) {
        fs::create_directories(holder);
        EXPECT_EQ(::chown(holder.c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_EQ(::chmod(holder.c_str(), 0755), 0);
    }
    const std::string link = holder + "/link";
    fs::create_symlink(where == Where::last_name ? target + "/file.json" : target, link);
    EXPECT_EQ(::lchown(link.c_str(), link_owner, link_owner), 0);
    switch (where) {
        case Where::last_name: return link;
        case Where::folder_on_the_way: return link + "/file.json";
        case Where::end_of_a_chain: break;
    }
    // The running user's own link, in a folder of theirs, ends at the other.
    fs::create_symlink(std::string(in_inner ? "../shared/inner" : "../shared") + "/link/file.json",
                       root + "/mine/first.json");
    return root + "/mine/first.json";
}

// Once a path has passed a folder that others may write, a link further on
// is followed only where it is the running user's, root's or that first
// folder owner's: in that folder itself, and in a folder another user made
// in it (whose links are theirs to plant). A shared folder above the one
// the test makes (/tmp) is the first; with none above, the test's own
// folder is, when others may write it, and a link of its owner (a lead's in
// the project folder open to the team) is followed.
// One walk of the table.
struct Row {
    const char* under;   // where the test's folder is: "/" or "/tmp"
    bool in_inner;
    From from;
    mode_t mode;
    uid_t folder_owner, link_owner;
    Where where;
    LastName last;
};

void check(const Row& row) {
    SCOPED_TRACE(std::string("under ") + row.under + (row.in_inner ? ", in the other's folder" : "") +
                 (row.from == From::root ? "" : ", relative") + ", folder mode " + std::to_string(row.mode) +
                 ", folder owner " + std::to_string(row.folder_owner) + ", link owner " +
                 std::to_string(row.link_owner) + ", link at " + std::to_string(int(row.where)) +
                 (row.last == LastName::follow ? ", last name followed" : ", last name kept"));
    const nbx::test::SharedTempDir base("walk", row.under);
    ASSERT_FALSE(base.path().empty());
    const std::string root = base.path();
    const std::string target = root + "/target";
    fs::create_directories(target);
    fs::create_directories(root + "/mine");
    const std::string path =
        plant(root, row.where, row.in_inner, row.mode, row.folder_owner, row.link_owner, target);

    // The first folder others may write on the path, and its owner.
    const bool shared_above = std::string(row.under) == "/tmp";
    const bool shared = shared_above || (row.mode & 022) != 0;
    const uid_t first_owner = shared_above ? 0 : row.folder_owner;
    const bool trusted = row.link_owner == ::geteuid() || row.link_owner == 0 || row.link_owner == first_owner;
    // A link at the last name that is kept is never followed.
    const bool through = row.last == LastName::follow || row.where == Where::folder_on_the_way;
    const bool refused = through && shared && !trusted;
    const std::string holder = root + (row.in_inner ? "/shared/inner" : "/shared");

    nbx::files::Reached at;
    nbx::files::RefusedLink link;
    std::string walked = path;
    const std::string cwd = fs::current_path().string();
    if (row.from == From::working_folder) {
        ASSERT_EQ(::chdir(root.c_str()), 0);
        walked = path.substr(root.size() + 1);
    }
    errno = 0;
    const bool reached = nbx::files::reach(walked, row.last, false, &at, &link);
    const int err = errno;
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(reached, !refused);
    if (refused) {
        EXPECT_EQ(err, EACCES);
        EXPECT_EQ(link.path, (row.from == From::root ? holder : holder.substr(root.size() + 1)) + "/link");
        EXPECT_EQ(link.owner, row.link_owner);
        EXPECT_EQ(link.trusted, first_owner);
        EXPECT_EQ(at.dir, -1);
        return;
    }
    ASSERT_TRUE(reached);
    if (through) {
        // The folder that holds the file the links end at.
        EXPECT_EQ(inode_of(at.dir, "."), inode_of(target));
        EXPECT_EQ(at.name, "file.json");
    } else {
        const bool chain = row.where == Where::end_of_a_chain;
        EXPECT_EQ(inode_of(at.dir, "."), inode_of(chain ? root + "/mine" : holder));
        EXPECT_EQ(at.name, chain ? "first.json" : "link");
    }
    ::close(at.dir);
}

// Once a path has passed a folder that others may write, a link further on
// is followed only where it is the running user's, root's or that first
// folder owner's: in that folder itself, and in a folder another user made
// in it (whose links are theirs to plant). A shared folder above the one
// the test makes (/tmp) is the first; with none above, the test's own
// folder is, when others may write it, and a link of its owner (a lead's in
// the project folder open to the team) is followed.
TEST(PathWalk, PastAFolderOthersMayWriteOnlyTheRunningUsersRootsAndThatFolderOwnersLinksAreFollowed) {
    if (!nbx::test::can_act_as_other_user()) GTEST_SKIP() << "only root can make links of other users";
    const mode_t modes[] = {0755, 0775, 0757, 0777, 01777, 01755};
    const Who link_owners[] = {Who::running_user, Who::folder_owner, Who::other_user};
    const Where wheres[] = {Where::last_name, Where::folder_on_the_way, Where::end_of_a_chain};
    for (const char* under : {"/", "/tmp"})
        for (const bool in_inner : {false, true})
            for (const From from : {From::root, From::working_folder})
                for (const mode_t mode : modes)
                    for (const uid_t folder_owner : {::geteuid(), kFolderOwner})
                        for (const Who link_who : link_owners)
                            for (const Where where : wheres)
                                for (const LastName last : {LastName::follow, LastName::keep}) {
                                    // Below /tmp the mode of the test's folder is not what
                                    // decides; from the working folder, a folder on the way
                                    // shows that the walk knows what lies above it.
                                    const bool below_tmp = std::string(under) == "/tmp";
                                    if (below_tmp && mode != 0755 && mode != 01777) continue;
                                    if (from == From::working_folder && where != Where::folder_on_the_way) continue;
                                    check(Row{under, in_inner, from, mode, folder_owner,
                                              uid_of(link_who, folder_owner), where, last});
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
        const std::string link = plant(root, Where::folder_on_the_way, false, 01777, ::geteuid(), link_owner, target);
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
                          " past /tmp, which other users may write: past it only this user's links, root's and "
                          "that folder owner's (user root (0)) are followed, so this one is not");
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(inode_of(fd, "."), inode_of(target + "/caches/Cache 001"));
            ::close(fd);
        }
    }
}

}  // namespace
