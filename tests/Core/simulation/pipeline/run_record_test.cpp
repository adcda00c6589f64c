// The run's record: its text read back, a damaged one refused, the
// settings a continue names as changed, and frames named as they are.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Core/simulation/pipeline/run_record.h"

namespace nbx {
namespace {

const std::vector<SettingText> kSettings = {{1005, "OVOLUME_TEMPERATURE_BUOYANCY", "40"},
                                            {1219, "OVOLUME_VOXEL_SIZE", "1.25"},
                                            {1247, "OVOLUME_WIND_DIRECTION", "(0, 1, 0)"}};

TEST(RunRecord, ReadsBackWholeAndRefusesAnyChangeToItsSettingsLines) {
    RunRecord record;
    record.first = -5;
    record.last = 48;
    record.settings = kSettings;
    const std::string text = record.text();
    const std::optional<RunRecord> back = RunRecord::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->first, -5);
    EXPECT_EQ(back->last, 48);
    EXPECT_EQ(back->digest(), record.digest());
    EXPECT_EQ(settings_changes(back->settings, kSettings), "");
    EXPECT_TRUE(back->changed.empty());

    // A value edited by hand, a line cut off, an unknown line, another
    // heading: none is the record a run wrote.
    const struct {
        const char* what;
        std::string from, to;
    } damaged[] = {
        {"a value edited", "OVOLUME_TEMPERATURE_BUOYANCY 40", "OVOLUME_TEMPERATURE_BUOYANCY 41"},
        {"a setting removed", "setting 1219 OVOLUME_VOXEL_SIZE 1.25\n", ""},
        {"an unknown line", "range -5 48\n", "range -5 48\nwhatever\n"},
        {"another heading", "nimbrel run record 1", "nimbrel run record 2"},
        {"a range that is no number", "range -5 48", "range -5 x"},
    };
    for (const auto& d : damaged) {
        std::string bad = text;
        ASSERT_NE(bad.find(d.from), std::string::npos) << d.what;
        bad.replace(bad.find(d.from), d.from.size(), d.to);
        EXPECT_FALSE(RunRecord::parse(bad).has_value()) << d.what;
    }
}

TEST(RunRecord, NamesEachChangedSettingWithItsOldAndNewValue) {
    std::vector<SettingText> now = kSettings;
    now[0].value = "55";
    now.push_back({1003, "OVOLUME_VORTICITY", "4"});
    now.erase(now.begin() + 1);
    EXPECT_EQ(settings_changes(kSettings, now),
              "1003 OVOLUME_VORTICITY none \u2192 4; 1005 OVOLUME_TEMPERATURE_BUOYANCY 40 \u2192 55; "
              "1219 OVOLUME_VOXEL_SIZE 1.25 \u2192 none");
}

TEST(RunRecord, FramesAreNamedAsRunsOfConsecutiveOnes) {
    const struct {
        std::set<int32_t> frames;
        const char* says;
    } cases[] = {
        {{7}, "7"},
        {{6, 8}, "6, 8"},
        {{6, 7}, "6 to 7"},
        {{0, 1, 2, 3, 7, 9, 10, 11}, "0 to 3, 7, 9 to 11"},
        {{-3, -2, -1, 0, 1}, "-3 to 1"},
        {{INT32_MIN, INT32_MAX}, "-2147483648, 2147483647"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_runs_text(c.frames), c.says);
}

}  // namespace
}  // namespace nbx
