#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "C4D/ui/prefs_dialog.h"
#include "Core/io/folder/cache_folder_claim.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/message_sink.h"
#include "tests/C4D/plugin_host.h"
#include "tests/support/log_capture.h"

namespace fs = boost::filesystem;

namespace nbx::test {
namespace {

class ContainerMessagesTest : public PluginHost {};

TEST_F(ContainerMessagesTest, EditingTheRangeLeavesTheFollowedRangeOnlyWhenItDiffers) {
    BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131, "params": {"1250": 1251,
        "1117": {"frame": 0}, "1217": {"frame": 90}}})"));
    BaseObject* op = object(doc, "/C");
    BaseContainer* bc = op->GetDataInstance();
    bc->SetTime(OVOLUME_START_TIME, BaseTime(0.0, 25.0));  // same time, other form
    changed(op, OVOLUME_START_TIME);
    EXPECT_EQ(bc->GetInt32(OVOLUME_TIME_RANGE), TIME_RANGE_PREVIEW);
    bc->SetTime(OVOLUME_START_TIME, BaseTime(3.0, 25.0));
    changed(op, OVOLUME_START_TIME);
    EXPECT_EQ(bc->GetInt32(OVOLUME_TIME_RANGE), TIME_RANGE_CUSTOM);
    // Custom ranges are edited freely.
    bc->SetTime(OVOLUME_END_TIME, BaseTime(7.0, 25.0));
    changed(op, OVOLUME_END_TIME);
    EXPECT_EQ(bc->GetInt32(OVOLUME_TIME_RANGE), TIME_RANGE_CUSTOM);
}

TEST_F(ContainerMessagesTest, DissipationAndHalfLifeEditsUpdateEachOther) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    BaseContainer* bc = op->GetDataInstance();
    bc->SetFloat(OVOLUME_DENSITY_DISSIPATION, 0.5);
    changed(op, OVOLUME_DENSITY_DISSIPATION);
    EXPECT_DOUBLE_EQ(bc->GetTime(OVOLUME_DENSITY_HALF_LIFE).Get(), 0.04);
    bc->SetTime(OVOLUME_BURN_HALF_LIFE, BaseTime(0.0, 1.0));
    changed(op, OVOLUME_BURN_HALF_LIFE);
    EXPECT_EQ(bc->GetFloat(OVOLUME_BURN_DISSIPATION), 1.0);
}

TEST_F(ContainerMessagesTest, ChoosingAChannelRetitlesItsCurve) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    BaseContainer* bc = op->GetDataInstance();
    bc->SetInt32(OVOLUME_SMOKE_CHANNEL, 1097);
    changed(op, OVOLUME_SMOKE_CHANNEL);
    const BiasedSplineData* curve = get_biased_spline(*bc, OVOLUME_SMOKE_CURVE);
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->channel, "density");
    EXPECT_EQ(curve->label, GeLoadString(10073).Utf8());
    EXPECT_FALSE(curve->label.empty());
    EXPECT_EQ(curve->link.GetLink(doc), op);
    EXPECT_EQ(curve->curve.knot_count(), 2);
}

TEST_F(ContainerMessagesTest, LoadingADocumentRefreshesHalfLivesCurvesAndStatus) {
    BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131, "params": {
        "1015": 0.5, "1304": {"t": [7, 1]}, "1162": 1100, "1033": [100.0, 100.0, 100.0], "1218": "stale"}})",
                                   25));
    const BaseContainer* bc = object(doc, "/C")->GetDataInstance();
    EXPECT_DOUBLE_EQ(bc->GetTime(OVOLUME_DENSITY_HALF_LIFE).Get(), 0.04);
    EXPECT_EQ(get_biased_spline(*bc, OVOLUME_FIRE_CURVE)->channel, "burn");
    EXPECT_EQ(bc->GetString(OVOLUME_STATUS).Utf8().rfind("53x53x53, 0.1MV - CPU ", 0), 0u);
    // Saving keeps the current stamp.
    save(doc);
    EXPECT_EQ(bc->GetInt32(OVOLUME_VERSION), 38);
}

// Loading converts an older scene, so saving stamps it current; a newer
// scene keeps its stamp.
TEST_F(ContainerMessagesTest, SavingStampsTheCurrentVersionButNeverDowngrades) {
    BaseDocument* doc = load(scene(R"({"name": "Old", "type": 1023131, "params": {"1151": 12}},
                                      {"name": "New", "type": 1023131, "params": {"1151": 40}})"));
    object(doc, "/Old")->GetDataInstance()->SetInt32(OVOLUME_VERSION, 12);
    save(doc);
    EXPECT_EQ(object(doc, "/Old")->GetDataInstance()->GetInt32(OVOLUME_VERSION), 38);
    EXPECT_EQ(object(doc, "/New")->GetDataInstance()->GetInt32(OVOLUME_VERSION), 40);
}

TEST_F(ContainerMessagesTest, BadSceneValuesGiveSafeDefaults) {
    const std::string home = temp_home();
    const std::string file = make_temp_dir("caches") + "/not-a-folder";
    { std::ofstream(file) << "x"; }
    LogCapture log;
    BaseDocument* doc = load(scene(
        R"({"name": "Negative", "type": 1023131, "params": {"1033": [-400.0, 400.0, 400.0]}},
           {"name": "NaN", "type": 1023131, "params": {"1219": {"f": "nan"}, "1262": {"f": "nan"}}},
           {"name": "File", "type": 1023131, "params": {"1161": {"data": 1024587, "level": 1,
               "hf": [["str", ")" + file + R"("], ["str", "Cache 001"], ["str", ""]]}}},
           {"name": "Escape", "type": 1023131, "params": {"1161": {"data": 1024587, "level": 1,
               "hf": [["str", ")" + home + R"("], ["str", "../outside"], ["str", ""]]}}})"));
    for (const char* name : {"/Negative", "/NaN"}) {
        BaseObject* op = object(doc, name);
        EXPECT_EQ(op->GetDataInstance()->GetString(OVOLUME_STATUS).Utf8().rfind("2x2x2, 0.0MV - CPU ", 0), 0u)
            << name;
        SimulationParameters p;
        p.voxel_size = data_of(op)->voxelSize();
        data_of(op)->getSimulationSettings(p, p);
        EXPECT_TRUE(p.container_box.empty()) << name;
        EXPECT_EQ(p.damping, 0.0) << name;
    }
    // A cache path that is a file: the folder cannot be made, the cache
    // stays unusable, and the file is left as it was.
    std::shared_ptr<SimulationCache> cache;
    EXPECT_NO_THROW(data_of(object(doc, "/File"))->simulationCache(cache, true));
    if (cache) {
        EXPECT_FALSE(cache->have_valid_cache_dir());
    }
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(read_file(file), "x");
    cache.reset();
    // A cache folder that leads out of its base is refused.
    EXPECT_NO_THROW(data_of(object(doc, "/Escape"))->simulationCache(cache, true));
    EXPECT_EQ(cache, nullptr);
    EXPECT_FALSE(fs::exists(fs::path(home).parent_path() / "outside"));
    bool refused = false, failed = false;
    for (const std::string& e : log.errors()) {
        refused |= e.rfind("Refused cache folder", 0) == 0;
        failed |= e.rfind("Exception during CacheList::getCacheDir ", 0) == 0;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(failed);
}

TEST_F(ContainerMessagesTest, LockingTheCacheCreatesTheLockFileAndWarnsBeforeARun) {
    std::vector<std::string> shown;
    set_message_sink([&](const std::string& title, const std::string& text) { shown.push_back(title + "|" + text); });
    const std::string base = make_temp_dir("base");
    BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131, "params": {"1161": {"data": 1024587,
        "level": 1, "hf": [["str", ")" + base + R"("], ["str", "Cache 001"], ["str", ""]]}}})"));
    BaseObject* op = object(doc, "/C");
    C4DFluidContainer* c = data_of(op);
    EXPECT_FALSE(c->warnIfCacheLocked());
    EXPECT_FALSE(last_sim_state_exists());
    op->GetDataInstance()->SetBool(OVOLUME_CACHE_LOCKED, true);
    changed(op, OVOLUME_CACHE_LOCKED);
    EXPECT_TRUE(fs::exists(fs::path(base) / "Cache 001" / "CacheLock.lck"));
    // A new cache folder holds an empty restart state: nothing to continue.
    EXPECT_TRUE(fs::exists(fs::path(base) / "Cache 001" / "LastSimState.bcf"));
    EXPECT_FALSE(last_sim_state_exists());
    EXPECT_TRUE(c->warnIfCacheLocked());
    EXPECT_EQ(shown, std::vector<std::string>{GeLoadString(10093).Utf8() + "|" + GeLoadString(10094).Utf8()});
    c->refreshCacheInfo();
    EXPECT_TRUE(op->GetDataInstance()->GetBool(OVOLUME_CACHE_LOCKED));
    EXPECT_EQ(op->GetDataInstance()->GetString(OVOLUME_CACHE_PATH).Utf8(), base + "/Cache 001");
    set_message_sink(nullptr);
}

// The autosave goes into the folder a run holds, through that folder as the
// run's frames go: into the folder the run took even when another is made
// under its path meanwhile, and into none when the run's folder is gone,
// which it never makes again. Switched off, it writes nothing. The file is
// marked as the run's on the run's container, and only the file.
TEST_F(ContainerMessagesTest, AutosaveWritesTheSceneIntoTheFolderTheRunHoldsUnlessSwitchedOff) {
    const std::string base = make_temp_dir("base");
    const fs::path folder = fs::path(base) / "Cache 001";
    BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131, "params": {"1161": {"data": 1024587,
        "level": 1, "hf": [["str", ")" + base + R"("], ["str", ""], ["str", ""]]}}})"));
    C4DFluidContainer* c = data_of(object(doc, "/C"));
    std::string problem;
    const std::shared_ptr<SimulationCache> cache = c->runCache(problem);
    ASSERT_TRUE(cache) << problem;
    ASSERT_EQ(cache->cache_dir(), folder);
    // No run holds the folder: nothing is written by its path.
    c->autosaveProject(*cache);
    EXPECT_FALSE(fs::exists(folder / "Autosave.c4d"));

    CacheFolderClaim claim;
    ASSERT_EQ(claim.claim(cache), FolderLock::Result::locked);
    BaseContainer prefs;
    prefs.SetBool(kPrefsAutosave, false);
    GetWorldContainerInstance()->SetContainer(kPrefsId, prefs);
    c->autosaveProject(*cache);
    EXPECT_FALSE(fs::exists(folder / "Autosave.c4d"));
    GetWorldContainerInstance()->RemoveData(kPrefsId);
    c->autosaveProject(*cache);
    EXPECT_TRUE(fs::is_regular_file(folder / "Autosave.c4d"));
    // The file carries the mark of the container's run; the container
    // itself does not keep it, so no other save of the document carries it.
    EXPECT_NE(read_file((folder / "Autosave.c4d").string()).find(R"("1431": true)"), std::string::npos);
    EXPECT_EQ(object(doc, "/C")->GetDataInstance()->GetDataPointer(OVOLUME_AUTOSAVE_MARK), nullptr);

    // Another folder made under the path: the run's own takes the autosave.
    const fs::path moved = fs::path(base) / "moved";
    fs::rename(folder, moved);
    fs::remove(moved / "Autosave.c4d");
    fs::create_directories(folder);
    std::ofstream((folder / "Autosave.c4d").string()) << "another program's";
    c->autosaveProject(*cache);
    EXPECT_TRUE(fs::is_regular_file(moved / "Autosave.c4d"));
    EXPECT_EQ(read_file((folder / "Autosave.c4d").string()), "another program's");

    // The run's folder removed: nothing is made again.
    fs::remove_all(moved);
    fs::remove_all(folder);
    c->autosaveProject(*cache);
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_FALSE(fs::exists(folder));
    claim.release();
}

// The container whose run wrote the autosave a document was opened from
// keeps to the autosave's folder through the user's saves: a save that
// fails leaves the document where it was, and the list names the folder
// from there as before; the next save names it from the folder saved into.
TEST_F(ContainerMessagesTest, ARecoveredAutosavesFolderOutlastsASaveThatFails) {
    const fs::path root = fs::weakly_canonical(make_temp_dir("recovered"));
    const fs::path folder = root / "X" / "Cache 001";
    fs::create_directories(folder);
    std::ofstream((folder / "Autosave.c4d").string())
        << scene(R"({"name": "C", "type": 1023131, "params": {"1161": {"data": 1024587, "level": 1,
            "hf": [["str", "caches"], ["str", "Cache 001"], ["str", ""]]}, "1431": true}})",
                 25, R"(, "path": "../..")");
    BaseDocument* doc = load_file((folder / "Autosave.c4d").string());
    ASSERT_TRUE(doc);
    C4DFluidContainer* c = data_of(object(doc, "/C"));
    ASSERT_EQ(c->storedCacheDir(), folder);

    const fs::path failed = root / "missing" / "recovered.json";
    EXPECT_FALSE(SaveDocument(doc, Filename(String(failed.string())), 0, FORMAT_NATIVE_SCENE));
    EXPECT_EQ(c->storedCacheDir(), folder);
    const fs::path saved = root / "X" / "recovered.json";
    ASSERT_TRUE(SaveDocument(doc, Filename(String(saved.string())), 0, FORMAT_NATIVE_SCENE));
    EXPECT_EQ(c->storedCacheDir(), folder);
    EXPECT_NE(read_file(saved.string()).find(R"(["str","."])"), std::string::npos)
        << read_file(saved.string());
}

}  // namespace
}  // namespace nbx::test
