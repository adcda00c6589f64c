// The cache list's GUI as the attribute manager shows it on a container:
// rows with sizes, rename and delete with the cache registry, and the
// refusals that keep every change inside the base folder.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "C4D/ui/cache_list_gui.h"
#include "Core/io/cache_hive.h"
#include "nbxhost_ext.h"
#include "nbxsdk/ui/attribute_manager.h"
#include "tests/C4D/plugin_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

void write_bytes(const fs::path& file, size_t n) { std::ofstream(file.string(), std::ios::binary) << std::string(n, 'x'); }

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (fs::directory_iterator it(dir), end; it != end; ++it) out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// While it lives, the calling thread checks folder modes as any user's
// thread does: root's overriding of them (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH) is off in this thread's effective set, so a folder
// of mode 0 cannot be searched even by root; the other threads keep it.
class FolderModesHold {
public:
    FolderModesHold() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~FolderModesHold() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }
    FolderModesHold(const FolderModesHold&) = delete;
    FolderModesHold& operator=(const FolderModesHold&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool lowered_ = false;
};

class CacheListGuiTest : public PluginHost {
protected:
    void SetUp() override {
        PluginHost::SetUp();
        root = fs::path(make_temp_dir("cachelist"));
        base = root / "caches";
        fs::create_directories(base / "Cache 001");
        fs::create_directories(base / "Cache 002");
        fs::create_directories(root / "victim");
        write_bytes(base / "Cache 001" / "a.bcf", 999);
        write_bytes(base / "Cache 002" / "a.bcf", 600);
        write_bytes(base / "Cache 002" / "b.bcf", 400);
        write_bytes(base / "loose.txt", 5);   // not a folder: no row
        write_bytes(root / "victim" / "keep.bcf", 7);
        host::set_answer_source([this](const std::string& caption, const std::string& text, Int32) {
            asked.push_back(caption + ": " + text);
            return answer;
        });
    }
    void TearDown() override {
        manager.reset();
        host::set_answer_source(nullptr);
        host::set_rename_source(nullptr);
        PluginHost::TearDown();
    }

    // A container whose cache list names `folder` in the base, shown in the
    // attribute manager with its GUI open.
    CacheListGui* open(const std::string& folder) {
        doc = load(scene(""));
        op = add_container(doc);
        CacheList list;
        list.basePath = base;
        list.cacheFolder = folder;
        op->GetDataInstance()->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, list));
        manager = std::make_unique<host::AttributeManager>();
        std::string why;
        EXPECT_TRUE(manager->select(op, 0, &why)) << why;
        auto* gui = static_cast<CacheListGui*>(manager->gui(OVOLUME_CACHE_LIST, &why));
        EXPECT_NE(gui, nullptr) << why;
        return gui;
    }
    // The container's parameter as the host holds it.
    CacheList stored() {
        auto* l = static_cast<CacheList*>(
            op->GetDataInstance()->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST));
        return l ? *l : CacheList();
    }
    static std::vector<std::pair<std::string, std::string>> rows(CacheListGui* gui) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : gui->GetGadgets().at(CACHELIST_LIST).rows)
            out.emplace_back(r.second.GetString(0).Utf8(), r.second.GetString(1).Utf8());
        return out;
    }
    static void press(CacheListGui* gui, Int32 id) {
        BaseContainer msg(BFM_ACTION);
        msg.SetInt32(BFM_ACTION_ID, id);
        ASSERT_TRUE(gui->UserCommand(id, msg));
    }

    fs::path root, base;
    BaseDocument* doc = nullptr;
    BaseObject* op = nullptr;
    std::unique_ptr<host::AttributeManager> manager;
    std::vector<std::string> asked;
    Int32 answer = NBXHOST_ANSWER_YES;
};

TEST_F(CacheListGuiTest, RowsShowTheFoldersWithTheirSizesAndTheCacheFolderSelected) {
    // A link in a folder counts nothing: what it names is no file of the folder.
    fs::create_symlink(root / "victim" / "keep.bcf", base / "Cache 001" / "b.bcf");
    CacheListGui* gui = open("Cache 002");
    ASSERT_TRUE(gui);
    EXPECT_EQ(rows(gui), (std::vector<std::pair<std::string, std::string>>{{"Cache 001", "999B"},
                                                                          {"Cache 002", "1.00KB"}}));
    EXPECT_EQ(gui->GetGadgets().at(CACHELIST_LIST).selection, std::vector<Int32>{1});
    EXPECT_TRUE(gui->IsEnabled(CACHELIST_RENAME));
    String shown;
    gui->GetString(CACHELIST_BASE, shown);
    EXPECT_EQ(shown.Utf8(), base.string());

    // Picking the other row reports it to the host, which stores it.
    gui->GetGadgets().at(CACHELIST_LIST).selection = {0};
    press(gui, CACHELIST_LIST);
    EXPECT_EQ(stored().cacheFolder, fs::path("Cache 001"));
}

TEST_F(CacheListGuiTest, RenameMovesTheFolderDropsItFromTheRegistryAndStoresTheNewName) {
    CacheListGui* gui = open("Cache 001");
    ASSERT_TRUE(gui);
    const fs::path old_dir = (base / "Cache 001").lexically_normal();
    const auto registered = CacheHive::instance()->get_cache(old_dir);
    host::set_rename_source([](const std::string& name, std::string* renamed) {
        *renamed = name + " smoke";
        return true;
    });
    press(gui, CACHELIST_RENAME);
    EXPECT_EQ(entries(base), (std::vector<std::string>{"Cache 001 smoke", "Cache 002", "loose.txt"}));
    EXPECT_EQ(stored().cacheFolder, fs::path("Cache 001 smoke"));
    EXPECT_EQ(rows(gui)[0].first, "Cache 001 smoke");
    EXPECT_NE(CacheHive::instance()->get_cache(old_dir), registered);
    EXPECT_TRUE(asked.empty()) << asked[0];
}

TEST_F(CacheListGuiTest, ANameLeavingTheBaseIsRefusedWithTheFailureTextAndTouchesNothing) {
    for (const std::string& name :
         std::vector<std::string>{"..", "../victim", "sub/dir", (root / "victim").string(), "Cache 002"}) {
        CacheListGui* gui = open("Cache 001");
        ASSERT_TRUE(gui);
        const CacheList before = stored();
        asked.clear();
        host::set_rename_source([name](const std::string&, std::string* renamed) {
            *renamed = name;
            return true;
        });
        press(gui, CACHELIST_RENAME);
        EXPECT_EQ(entries(base), (std::vector<std::string>{"Cache 001", "Cache 002", "loose.txt"})) << name;
        EXPECT_EQ(entries(root / "victim"), std::vector<std::string>{"keep.bcf"}) << name;
        EXPECT_EQ(entries(root), (std::vector<std::string>{"caches", "victim"})) << name;
        EXPECT_EQ(CacheList::compare(stored(), before), 0) << name;
        const fs::path dir = (base / "Cache 001").lexically_normal();
        ASSERT_EQ(asked.size(), 1u) << name;
        EXPECT_EQ(asked[0], "Failed to rename cache folder: Failed to rename \"" + dir.string() + "\" to \"" +
                                dir.parent_path().string() + "\"/" + name);
    }
}

TEST_F(CacheListGuiTest, DeleteShowsThePathRemovesTheFolderAndMovesToTheNextRow) {
    CacheListGui* gui = open("Cache 001");
    ASSERT_TRUE(gui);
    const fs::path dir = (base / "Cache 001").lexically_normal();
    const auto registered = CacheHive::instance()->get_cache(dir);

    answer = NBXHOST_ANSWER_NO;
    press(gui, CACHELIST_DELETE);
    EXPECT_TRUE(fs::exists(dir));

    answer = NBXHOST_ANSWER_YES;
    asked.clear();
    press(gui, CACHELIST_DELETE);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("\"" + dir.string() + "\""), std::string::npos) << asked[0];
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_NE(CacheHive::instance()->get_cache(dir), registered);
    EXPECT_EQ(stored().cacheFolder, fs::path("Cache 002"));

    // The last row: the list and the folder end empty.
    press(gui, CACHELIST_DELETE);
    EXPECT_TRUE(rows(gui).empty());
    EXPECT_TRUE(stored().cacheFolder.empty());
    EXPECT_EQ(entries(root / "victim"), std::vector<std::string>{"keep.bcf"});
}

TEST_F(CacheListGuiTest, NewMakesTheNextFolderOrSaysWhichFolderItCannotMakeAndWhy) {
    CacheListGui* gui = open("Cache 001");
    ASSERT_TRUE(gui);
    press(gui, CACHELIST_NEW);
    EXPECT_TRUE(asked.empty()) << asked[0];
    EXPECT_EQ(stored().cacheFolder, fs::path("Cache 003"));
    EXPECT_TRUE(fs::is_directory(base / "Cache 003"));

    // A base under a file: no folder, and the user is told which and why.
    base = base / "loose.txt" / "sub";
    gui = open("");
    ASSERT_TRUE(gui);
    press(gui, CACHELIST_NEW);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "Failed to create cache folder: Failed to create cache folder \"" + base.string() +
                            "\": Not a directory");
    EXPECT_TRUE(stored().cacheFolder.empty());
}

TEST_F(CacheListGuiTest, AStoredFolderOutsideTheBaseIsNeverRemoved) {
    CacheListGui* gui = open("../victim");
    ASSERT_TRUE(gui);
    // A row selected and the button enabled by hand while the value still
    // names the outside folder (the host gives the value back after each
    // press, which disables the buttons again).
    host::set_rename_source([](const std::string&, std::string* renamed) {
        *renamed = "moved";
        return true;
    });
    for (Int32 button : {CACHELIST_DELETE, CACHELIST_RENAME}) {
        gui->GetGadgets().at(CACHELIST_LIST).selection = {0};
        gui->Enable(button, true);
        press(gui, button);
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(entries(root / "victim"), std::vector<std::string>{"keep.bcf"});
    EXPECT_EQ(entries(base), (std::vector<std::string>{"Cache 001", "Cache 002", "loose.txt"}));
}

// Anyone who may write a shared cache base may put in it a name that
// cannot be followed: a link loop, or a link into a folder this user may
// not search. The list leaves it out and says so, and the other folders
// are listed, to be selected, renamed or deleted.
TEST_F(CacheListGuiTest, ANameThatCannotBeFollowedIsLeftOutAndSaidAndTheOtherFoldersAreListed) {
    struct Case {
        const char* what;
        const char* name;    // the link in the base
        fs::path target;     // what it names
        int error;
    };
    const fs::path locked = root / "locked";
    fs::create_directories(locked / "inner");
    const Case cases[] = {
        {"a link loop", "loop", "loop", ELOOP},
        {"a link into a folder this user may not search", "locked", locked / "inner", EACCES},
    };
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path link = base / c.name;
        fs::create_symlink(c.target, link);
        LogCapture log;
        CacheListGui* gui = open("Cache 002");
        ASSERT_TRUE(gui);
        {
            const FolderModesHold modes;
            gui->updateCacheList();
        }
        EXPECT_EQ(rows(gui), (std::vector<std::pair<std::string, std::string>>{{"Cache 001", "999B"},
                                                                              {"Cache 002", "1.00KB"}}));
        EXPECT_EQ(gui->GetGadgets().at(CACHELIST_LIST).selection, std::vector<Int32>{1});
        const std::string said = "The cache list leaves out \"" + link.string() +
                                 "\", which cannot be followed: " + std::strerror(c.error);
        const std::vector<std::string> notices = log.notices();
        EXPECT_NE(std::find(notices.begin(), notices.end(), said), notices.end())
            << said << "\n" << (notices.empty() ? "no notice" : notices.back());
        fs::remove(link);
    }
    ::chmod(locked.c_str(), 0755);
}

// The base is a link another user planted in a folder all may write,
// naming someone else's caches: the list shows no folder there, so none is
// renamed or deleted (not even by a button pressed by hand), and names the
// link it does not follow.
TEST_F(CacheListGuiTest, AFolderReachedThroughAnotherUsersLinkIsNeitherRenamedNorDeleted) {
    if (!can_act_as_other_user()) GTEST_SKIP() << "only root can make the links of other users";
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const fs::path link = shared / "caches";
    fs::create_symlink(base, link);
    ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherGroup), 0);
    const fs::path victims = base;
    base = link;
    host::set_rename_source([](const std::string&, std::string* renamed) {
        *renamed = "moved";
        return true;
    });
    for (Int32 button : {CACHELIST_RENAME, CACHELIST_DELETE}) {
        LogCapture log;
        CacheListGui* gui = open("Cache 001");
        ASSERT_TRUE(gui);
        EXPECT_TRUE(rows(gui).empty()) << button;
        EXPECT_FALSE(gui->IsEnabled(button)) << button;
        asked.clear();
        gui->GetGadgets().at(CACHELIST_LIST).selection = {0};
        gui->Enable(button, true);
        press(gui, button);
        EXPECT_EQ(entries(victims), (std::vector<std::string>{"Cache 001", "Cache 002", "loose.txt"})) << button;
        EXPECT_EQ(entries(victims / "Cache 001"), std::vector<std::string>{"a.bcf"}) << button;
        const std::string said = "\"" + link.string() + "\" is a link of user " + std::to_string(kOtherUser);
        const std::vector<std::string> notices = log.notices();
        EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                                [&](const std::string& n) { return n.find(said) != std::string::npos; }))
            << said << "\n" << (notices.empty() ? "no notice" : notices.back());
    }
}

}  // namespace
}  // namespace nbx::test
