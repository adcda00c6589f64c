// The run's record: its text read back, a damaged one refused, an earlier
// version's read as such, the digest a restart state carries, the changes a
// continue names, and frames named as they are.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Core/simulation/pipeline/run_record.h"

namespace nbx {
namespace {

const std::vector<SettingText> kSettings = {{1005, "1005 OVOLUME_TEMPERATURE_BUOYANCY", "40"},
                                            {1219, "1219 OVOLUME_VOXEL_SIZE", "1.25"},
                                            {1247, "1247 OVOLUME_WIND_DIRECTION", "(0, 1, 0)"}};

// The container's settings, an emitter tag on an object whose name holds
// what ends a field and a line, and that object's geometry.
RunRecord a_record() {
    RunRecord record;
    record.first = -5;
    record.last = 48;
    record.items = {
        {"settings", "", "", kSettings},
        {"emitter 1", "the emitter tag on So\turce\n", "So\turce\n", {{1001, "density", "0.3"}}},
        {"emitter 1 object 1", "the object So\turce\n", "So\turce\n",
         {{0, "geometry", "0123456789abcdef0123456789abcdef", true}, {0, "transform", "(0, -10, 0)"}}},
    };
    return record;
}

TEST(RunRecord, ReadsBackWholeAndRefusesAnyChangeToWhatItHolds) {
    const RunRecord record = a_record();
    const std::string text = record.text();
    const std::optional<RunRecord> back = RunRecord::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->first, -5);
    EXPECT_EQ(back->last, 48);
    EXPECT_EQ(back->digest(), record.digest());
    EXPECT_EQ(record_changes(*back, record), "");
    EXPECT_TRUE(back->changed.empty());
    EXPECT_FALSE(back->earlier);
    ASSERT_EQ(back->items.size(), 3u);
    EXPECT_EQ(back->items[1].label, record.items[1].label);
    EXPECT_TRUE(back->items[2].entries[0].digest);

    // What the digest covers is what the run reads: the first frame and
    // the entries, not the last frame (raised to go on) nor the names.
    RunRecord renamed = record, longer = record, later = record, other = record;
    renamed.items[1].label = "the emitter tag on Emitter";
    renamed.items[1].subject = "Emitter";
    longer.last = 60;
    later.first = -4;
    other.items[2].entries[1].value = "(0, -9, 0)";
    EXPECT_EQ(renamed.digest(), record.digest());
    EXPECT_EQ(longer.digest(), record.digest());
    EXPECT_NE(later.digest(), record.digest());
    EXPECT_NE(other.digest(), record.digest());

    // A value edited by hand, a line cut off, an unknown line, another
    // heading: none is the record a run wrote.
    const struct {
        const char* what;
        std::string from, to;
    } damaged[] = {
        {"a value edited", "OVOLUME_TEMPERATURE_BUOYANCY\t40", "OVOLUME_TEMPERATURE_BUOYANCY\t41"},
        {"a setting removed", "setting 1219\t1219 OVOLUME_VOXEL_SIZE\t1.25\n", ""},
        {"an unknown line", "range -5 48\n", "range -5 48\nwhatever\n"},
        {"another heading", "nimbrel run record 2", "nimbrel run record 3"},
        {"a range that is no number", "range -5 48", "range -5 x"},
        {"a digest made a value", "sum 0\tgeometry", "setting 0\tgeometry"},
        {"an item's key edited", "item emitter 1\t", "item emitter 2\t"},
        {"an escape that is none", "So\\turce", "So\\xurce"},
        // Names and the note of changes are no input of the run, and no
        // less the record's.
        {"a name edited", "the object So", "the object Xo"},
        {"a note of changes added", "digest ", "changed from frame 3: all of it\ndigest "},
        {"a line after the last", "", ""},
    };
    for (const auto& d : damaged) {
        std::string bad = text;
        if (d.from.empty()) {
            bad += "range 0 1\n";
        } else {
            ASSERT_NE(bad.find(d.from), std::string::npos) << d.what;
            bad.replace(bad.find(d.from), d.from.size(), d.to);
        }
        EXPECT_FALSE(RunRecord::parse(bad).has_value()) << d.what;
    }
}

// A record an earlier version wrote holds only the container's settings:
// it reads, as such, and so proves nothing of the rest of the scene.
TEST(RunRecord, AnEarlierVersionsRecordReadsAsOneOfTheContainersSettingsOnly) {
    const std::string settings = "setting 1005 OVOLUME_TEMPERATURE_BUOYANCY 40\nsetting 1219 OVOLUME_VOXEL_SIZE 1.25\n";
    // The digest that version wrote: the MD5 of its settings' lines.
    const std::string text = "nimbrel run record 1\nrange 0 48\ndigest 6c3a724581ee1b6834eea6e421489488\n" + settings;
    const std::optional<RunRecord> back = RunRecord::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(back->earlier);
    ASSERT_EQ(back->items.size(), 1u);
    ASSERT_EQ(back->items[0].entries.size(), 2u);
    EXPECT_EQ(back->items[0].entries[0].name, "1005 OVOLUME_TEMPERATURE_BUOYANCY");
    std::string edited = text;
    edited.replace(edited.find(" 40\n"), 4, " 41\n");
    EXPECT_FALSE(RunRecord::parse(edited).has_value());
}

// The digest a restart state carries reads back as it was given, and a
// matrix of anything else holds none.
TEST(RunRecord, TheStatesDigestReadsBackFromItsMatrix) {
    const std::string digest = a_record().digest();
    EXPECT_EQ(matrix_digest(digest_matrix(digest)).value_or("none"), digest);
    GridMatrix other = digest_matrix(digest);
    other[3] = 0.5;
    EXPECT_FALSE(matrix_digest(other).has_value());
    other[3] = 256.0;
    EXPECT_FALSE(matrix_digest(other).has_value());
}

TEST(RunRecord, NamesEachChangedSettingWithItsOldAndNewValue) {
    std::vector<SettingText> now = kSettings;
    now[0].value = "55";
    now.push_back({1003, "1003 OVOLUME_VORTICITY", "4"});
    now.erase(now.begin() + 1);
    EXPECT_EQ(settings_changes(kSettings, now),
              "1003 OVOLUME_VORTICITY none \u2192 4; 1005 OVOLUME_TEMPERATURE_BUOYANCY 40 \u2192 55; "
              "1219 OVOLUME_VOXEL_SIZE 1.25 \u2192 none");
}

// Changes are named by the thing and its value ("the emitter tag on
// Source: density 0.3 → 0.6"), the container's settings and the frame rate
// by their own names, data too large to show only as changed, and what one
// record holds and the other not as added or gone.
TEST(RunRecord, NamesEachChangeByWhatChangedAndItsValues) {
    const struct {
        const char* what;
        std::function<void(RunRecord& was, RunRecord& now)> edit;
        std::string says;
    } cases[] = {
        {"a tag's value", [](RunRecord&, RunRecord& r) { r.items[1].entries[0].value = "0.6"; },
         "the emitter tag on So\turce\n: density 0.3 \u2192 0.6"},
        {"a setting of the container", [](RunRecord&, RunRecord& r) { r.items[0].entries[0].value = "55"; },
         "1005 OVOLUME_TEMPERATURE_BUOYANCY 40 \u2192 55"},
        {"a geometry", [](RunRecord&, RunRecord& r) { r.items[2].entries[0].value = "ffffffffffffffffffffffffffffffff"; },
         "geometry of So\turce\n changed"},
        {"a track added",
         [](RunRecord&, RunRecord& r) { r.items[1].entries.push_back({1001, "density keys", "linear 0 s 1"}); },
         "the emitter tag on So\turce\n: density keys none \u2192 linear 0 s 1"},
        {"an emitter added",
         [](RunRecord&, RunRecord& r) { r.items.push_back({"emitter 2", "the emitter tag on Fire", "Fire", {}}); },
         "the emitter tag on Fire: added"},
        {"an emitter gone", [](RunRecord&, RunRecord& r) { r.items.erase(r.items.begin() + 1); },
         "the emitter tag on So\turce\n: gone"},
        {"the first frame", [](RunRecord&, RunRecord& r) { r.first = 0; }, "the range's first frame -5 \u2192 0"},
        {"the frame rate",
         [](RunRecord& w, RunRecord& r) {
             w.items.push_back({"document", "", "", {{0, "frame rate", "24"}}});
             r.items.push_back({"document", "", "", {{0, "frame rate", "25"}}});
         },
         "frame rate 24 \u2192 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunRecord was = a_record(), now = a_record();
        c.edit(was, now);
        EXPECT_EQ(record_changes(was, now), c.says);
    }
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
