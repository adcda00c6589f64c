#pragma once
// The record a run writes into its cache folder as it starts at its first
// frame: the range it was asked for and everything its frames are made
// from, item by item in the order the run reads them (the container's
// simulation settings and their tracks, the container's transform, the
// document's frame rate, and for every emitter tag of the scene walk the
// tag, the objects and particle sources it covers, their geometry and
// transforms, textures and what animates them), with a digest of it all.
// The restart state carries the digest of the record its run was made
// with. A continue holds the scene against them to tell whether it is the
// one the folder's frames were made from, and what changed; where the
// restart state is gone, the record tells frames that are this same
// scene's unfinished start, which may be made again, from a shot that may
// not be replaced (a finished one, one a person continued with another
// scene, one of another scene).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache_frame.h"
#include "nbxfiles/copy_access.h"

namespace nbx {

class HeldFolder;

// One value a run reads, as text (numbers as they read back exactly): a
// parameter, a track's keys, a transform. `id` orders the entries of an
// item (a parameter's number, 0 for what is no parameter); `name` is how a
// change names it ("1005 OVOLUME_TEMPERATURE_BUOYANCY", "density",
// "transform keys"). With `digest`, `value` is the digest of data too large
// to name (a mesh, a particle set), and a change says only that it changed.
struct SettingText {
    int32_t id = 0;
    std::string name;
    std::string value;
    bool digest = false;
};

// Everything of one thing the simulation reads.
struct RecordItem {
    // Its place in the run's reading ("settings", "emitter 2 object 1"): how
    // a later record finds the same thing, whatever it is named.
    std::string key;
    // How a change names it ("the emitter tag on Source"); empty where the
    // entries' names say enough (the container's settings, the frame rate).
    std::string label;
    // What a digest entry is of ("geometry of Source changed").
    std::string subject;
    std::vector<SettingText> entries;
};

struct RunRecord {
    int64_t first = 0;
    int64_t last = 0;
    std::vector<RecordItem> items;
    // What a continue that went on with another scene changed, and from
    // which frame: the folder's frames are then no longer one run of one
    // scene, and never replaced as such. Empty for a run of one scene.
    std::string changed;
    // The digest of the scene the restart state a person continued from
    // with this record's scene was made with: until that continue keeps a
    // state of its own, the state it went on from is this record's too, and
    // the same continue goes on from it without asking again. Empty where
    // no one did.
    std::string accepted;
    // Read from a record an earlier version wrote, which kept only the
    // container's settings: it proves nothing of the rest of the scene.
    bool earlier = false;

    // The digest of what the run reads: the range's first frame and every
    // item's key and entries (not the range's last frame, which may be
    // raised to go on, nor the names the changes are told in).
    std::string digest() const;
    std::string text() const;
    // The record the text holds; none when it is not a whole record (its
    // digest does not match what it holds).
    static std::optional<RunRecord> parse(const std::string& text);
};

inline constexpr const char* kRunRecordFileName = "LastSimRun.txt";

// The record in the folder: none where there is none, or something other
// than a regular file of the running user's own stands under its name, or
// it does not read whole. `present` is set where anything stands there.
std::optional<RunRecord> read_run_record(const HeldFolder& folder, bool* present = nullptr);
// Replaces the folder's record whole, no more open than `scene` (the
// access of the scene it records: it holds its object names and every
// setting); false with errno set when it cannot.
bool write_run_record(const HeldFolder& folder, const RunRecord& record, const files::SourceAccess& scene);

// The entries whose values differ between the two lists, each as
// "1005 OVOLUME_TEMPERATURE_BUOYANCY 40 → 55" ("none" for an entry one
// side lacks; "<name> of <subject> changed" for a digest), each after
// "`label`: " where a label is given, joined by "; "; empty when none
// differ.
std::string settings_changes(const std::vector<SettingText>& was, const std::vector<SettingText>& now,
                             const std::string& label = std::string(), const std::string& subject = std::string());
// Everything that differs between two records, item by item: the range's
// first frame, the entries of items both hold, items one of them lacks
// ("the emitter tag on Fire: added"). Empty when they read the same.
std::string record_changes(const RunRecord& was, const RunRecord& now);

// The restart state's record of the digest of the run record its run was
// made with: a channel without cells whose matrix holds the digest's 16
// bytes, one in each entry (a channel that carries a value).
inline constexpr const char* kStateRecordDigest = kRecordDigestChannel;
GridMatrix digest_matrix(const std::string& digest);
// The digest such a matrix holds; none when it holds no digest.
std::optional<std::string> matrix_digest(const GridMatrix& matrix);

// "6, 8", "0 to 3, 7 to 9": frame numbers as runs of consecutive frames.
std::string frame_runs_text(const std::set<int32_t>& frames);

}  // namespace nbx
