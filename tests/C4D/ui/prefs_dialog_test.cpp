// The preferences page's values in the world preferences.

#include <gtest/gtest.h>

#include "C4D/ui/prefs_dialog.h"
#include "Core/util/common/text_util.h"
#include "tests/support/log_capture.h"

namespace nbx {
namespace {

// Drives the preferences page directly, without a window, and checks what it reads from and writes
// to the kPrefsId entry of the world container. Init fills in missing defaults, after which
// GetDParameter and SetDParameter answer for that entry. The first test needs a process in which
// nothing has made the entry yet, while the second leaves its values behind, so their order
// matters.
TEST(PrefsPage, OpeningMakesTheSubContainerWithDefaultsAndKeepsSetValues) {
    ASSERT_EQ(GetWorldContainerInstance()->GetContainerInstance(kPrefsId), nullptr);
    NB4PrefsDialog page;
    GeData value;
    Int32 flags = 0;
    // Before the page made its container, the base behaviour answers.
    page.GetDParameter(nullptr, DescID(DescLevel(kPrefsAutosave)), value, flags);
    // Flags left at 0 mean the page did not claim the parameter.
    EXPECT_EQ(flags, 0);

    // Stored before Init runs, to show that Init adds only what is missing.
    get_prefs_container()->SetBool(kPrefsAskBeforeReuse, false);
    ASSERT_TRUE(page.Init(nullptr));
    const BaseContainer* prefs = GetWorldContainerInstance()->GetContainerInstance(kPrefsId);
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->GetFilename(kPrefsCacheRoot).GetString().Utf8(), to_utf8(home_dir()));
    EXPECT_TRUE(prefs->GetBool(kPrefsAutosave));
    EXPECT_TRUE(prefs->GetBool(kPrefs1002));
    EXPECT_EQ(prefs->GetInt32(kPrefs1003), 1004);
    // The fallback is true, so false can only be the stored value.
    EXPECT_FALSE(prefs->GetBool(kPrefsAskBeforeReuse, true));   // kept

    ASSERT_TRUE(page.GetDParameter(nullptr, DescID(DescLevel(kPrefs1003)), value, flags));
    EXPECT_EQ(value.GetInt32(), 1004);
    EXPECT_EQ(flags, DESCFLAGS_GET_PARAM_GET);
}

TEST(PrefsPage, SettingTheBaseFolderLogsItAndTheRegistrationNeverFails) {
    test::LogCapture log;
    NB4PrefsDialog page;
    page.Init(nullptr);
    Int32 flags = 0;
    ASSERT_TRUE(page.SetDParameter(nullptr, DescID(DescLevel(kPrefsCacheRoot)), GeData(Filename("/data/caches")), flags));
    EXPECT_EQ(flags, DESCFLAGS_SET_PARAM_SET);
    EXPECT_EQ(get_prefs_container()->GetFilename(kPrefsCacheRoot).GetString().Utf8(), "/data/caches");
    // The capture began before Init, so comparing the whole list also shows that Init logged
    // nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"set: /data/caches"});
    page.SetDParameter(nullptr, DescID(DescLevel(kPrefsAutosave)), GeData(false), flags);
    EXPECT_FALSE(get_prefs_container()->GetBool(kPrefsAutosave, true));

    EXPECT_TRUE(register_prefs_dialog());
    EXPECT_TRUE(register_prefs_dialog());   // the id is taken now; still true
}

}  // namespace
}  // namespace nbx
