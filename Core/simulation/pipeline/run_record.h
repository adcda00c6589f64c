#pragma once
// The record a run writes into its cache folder as it starts at its first
// frame: the range it was asked for and the simulation settings its frames
// are made with, each parameter by its number and name with its value as
// text, and a digest of them. A continue reads it to tell whether the
// scene it is given is the one the folder's frames were made with, and
// which of its settings changed; where the restart state is gone, it tells
// frames that are this same scene's unfinished start, which may be made
// again, from a shot that may not be replaced (a finished one, one a
// person continued with other settings, one of another scene).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nbx {

class HeldFolder;

// One parameter of the simulation settings, its value as text (numbers as
// they read back exactly).
struct SettingText {
    int32_t id = 0;
    std::string name;
    std::string value;
};

struct RunRecord {
    int64_t first = 0;
    int64_t last = 0;
    std::vector<SettingText> settings;
    // What a continue that went on with other settings changed, and from
    // which frame: the folder's frames are then no longer one run of one
    // scene, and never replaced as such. Empty for a run of one scene.
    std::string changed;

    // The digest of the settings (their numbers and values).
    std::string digest() const;
    std::string text() const;
    // The record the text holds; none when it is not a whole record (its
    // digest does not match its settings).
    static std::optional<RunRecord> parse(const std::string& text);
};

inline constexpr const char* kRunRecordFileName = "LastSimRun.txt";

// The record in the folder: none where there is none, or something other
// than a regular file of the running user's own stands under its name, or
// it does not read whole. `present` is set where anything stands there.
std::optional<RunRecord> read_run_record(const HeldFolder& folder, bool* present = nullptr);
// Replaces the folder's record whole; false with errno set when it cannot.
bool write_run_record(const HeldFolder& folder, const RunRecord& record);

// The parameters whose values differ between the two lists, each as
// "1005 OVOLUME_TEMPERATURE_BUOYANCY 40 -> 55" ("none" for a parameter
// one side lacks), joined by "; "; empty when none differ.
std::string settings_changes(const std::vector<SettingText>& was, const std::vector<SettingText>& now);

// "6, 8", "0 to 3, 7 to 9": frame numbers as runs of consecutive frames.
std::string frame_runs_text(const std::set<int32_t>& frames);

}  // namespace nbx
