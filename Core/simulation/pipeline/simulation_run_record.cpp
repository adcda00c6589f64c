// What a run's record decides as the run starts: a new run writes it; a
// continue holds the scene it is given against the one its restart state
// was made with, and, where its restart state cannot be used, reads in the
// record whether the folder's frames are the unfinished start, or the whole
// range, of a run of this very scene, or a shot that only the user may
// replace.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "Core/io/cache_file.h"
#include "Core/io/folder/folder_lock.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/pipeline/run_record.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"
#include "nbxfiles/frame_file_name.h"

namespace nbx {

namespace {

// Restart states are read as raw, pitched frames.
constexpr int kStateReadCodec = 3;

void refuse(const std::string& text) {
    log_message(text, 3);
    show_message("ERROR", text);
}

std::string frames_held_text(const std::set<int32_t>& frames) {
    return std::to_string(frames.size()) + (frames.size() == 1 ? " frame (" : " frames (") +
           frame_runs_text(frames) + ")";
}

std::string rate_text(const Rational& rate) {
    return std::to_string(rate.num) + (rate.den == 1 ? std::string() : "/" + std::to_string(rate.den));
}

// "the record of the run (LastSimRun.txt) is gone": what the folder's
// record is, where it is no record of this version's that reads whole.
std::string record_fault(const std::optional<RunRecord>& record, bool present) {
    const std::string file = " (" + std::string(kRunRecordFileName) + ")";
    if (record && record->earlier)
        return "the run's record" + file + " is an earlier version's, which holds only the container's settings";
    return present ? "the run's record" + file + " does not read" : "the run's record" + file + " is gone";
}

}  // namespace

void SimulationPipelineManager::readSceneRecord() {
    sceneRecord = RunRecord{};
    sceneRecord.first = params.start_time.frame;
    sceneRecord.last = params.end_time.frame;
    sceneRecord.items = fluidContainer().runRecordItems(objectGroups.get());
    // In one order whatever order the scene lists them in.
    for (RecordItem& item : sceneRecord.items)
        std::stable_sort(item.entries.begin(), item.entries.end(), [](const SettingText& a, const SettingText& b) {
            return a.id != b.id ? a.id < b.id : a.name < b.name;
        });
    // The document's frame rate: the times every value is read at, and
    // the length of a frame.
    sceneRecord.items.push_back(
        RecordItem{"document", "", "", {SettingText{0, "frame rate", rate_text(params.start_time.rate)}}});
}

bool SimulationPipelineManager::writeRunRecord() {
    if (!params.cache) return true;
    const std::shared_ptr<const HeldFolder> folder = params.cache->held_folder();
    fault_point("run-record");
    if (folder && write_run_record(*folder, sceneRecord, fluidContainer().sceneAccess())) return true;
    const bool no_room = FileOperationException::no_room_error(errno);
    const std::string reason = folder ? refused_change_text(*folder) : last_error_text();
    const std::string theirs = folder ? others_file_text(*folder, kRunRecordFileName) : std::string();
    refuse("Failed to write the record of the run into the cache folder " + quoted_path(params.cache->cache_dir()) +
           ": " + (theirs.empty() ? reason : theirs) +
           ". Without it a continue could not tell the run's frames from another's" +
           (no_room ? onceThereIsRoom() : std::string(".")));
    return false;
}

SimulationPipelineManager::StatelessFrames SimulationPipelineManager::framesMayBeMadeAgain() {
    const auto starting_over = [this] {
        return confirmStartingOver() ? StatelessFrames::Restart : StatelessFrames::Refused;
    };
    if (!params.cache) return starting_over();
    const boost::filesystem::path& dir = params.cache->cache_dir();
    const std::string state = quoted_path(dir / files::kRestartStateFileName);
    std::set<int32_t> frames;
    try {
        frames = params.cache->frame_numbers();
    } catch (const std::exception& e) {
        log_message(std::string("Failed to list the cache folder for the continue: ") + e.what(), 3);
        refuse("The cache folder " + quoted_path(dir) + " cannot be listed.\nThe run is not continued; the cache "
               "folder keeps its frames.");
        return StatelessFrames::Refused;
    }
    // Nothing of a run to keep: it starts over, after the question a new
    // run asks.
    if (frames.empty()) {
        show_message("Simulation State", "The simulation state " + state + " cannot be used: " + stateUnusable +
                                             ".\nThe run starts at its first frame.");
        return starting_over();
    }
    const std::shared_ptr<const HeldFolder> folder = params.cache->held_folder();
    bool present = false;
    const std::optional<RunRecord> record = folder ? read_run_record(*folder, &present) : std::nullopt;
    const int64_t first = params.start_time.frame, last = params.end_time.frame;
    std::string why;
    const auto from_first_to = [&](int64_t end) {
        return *frames.begin() == first && *frames.rbegin() == end && frames.size() == static_cast<size_t>(end - first + 1);
    };
    const bool whole = from_first_to(last);
    if (!stateEmpty) {
        // A run empties its restart state as it starts and replaces it
        // whole: one gone or damaged is no run's doing, and its frames may
        // be a finished shot.
        why = "no run leaves its restart state gone or damaged (a run's is empty until it keeps one)";
        if (whole) why += ", and every frame of the range is there: the shot is finished";
    } else if (!record) {
        why = present ? "the record of the run that made them (" + std::string(kRunRecordFileName) + ") does not read"
                      : "no record of the run that made them (" + std::string(kRunRecordFileName) + ") is there";
    } else if (record->earlier) {
        why = "the record of the run that made them (" + std::string(kRunRecordFileName) +
              ") is an earlier version's, which holds only the container's settings: nothing proves them made "
              "from this scene";
    } else if (!record->changed.empty()) {
        why = "a continue went on with other settings than the run's (" + record->changed + ")";
    } else if (record->first != first) {
        // The last frame may have been raised since: frames from the same
        // first frame of the same scene are the same frames.
        why = "their run started at frame " + std::to_string(record->first) + ", the scene's range now at " +
              std::to_string(first);
    } else if (const std::string changes = record_changes(*record, sceneRecord); !changes.empty()) {
        why = "the scene's settings changed since their run started: " + changes;
    } else if (*frames.begin() < first || *frames.rbegin() > last) {
        why = "frames lie outside the range " + std::to_string(first) + " to " + std::to_string(last);
    } else if (whole) {
        // The run was killed after its last frame, before its restart
        // state took its place: its frames are the shot, whole.
        const std::string text = "The cache folder " + quoted_path(dir) + " holds every frame of the range (" +
                                 std::to_string(first) + " to " + std::to_string(last) +
                                 ") of a run of this scene that ended before it kept its restart state: the shot "
                                 "is finished, and nothing is left to simulate (a continue past frame " +
                                 std::to_string(last) + " would need its restart state)";
        log_message(text, 1);
        console_notice(text);
        return StatelessFrames::Finished;
    } else if (record->last < last && from_first_to(record->last)) {
        why = "every frame of their run's range (" + std::to_string(first) + " to " + std::to_string(record->last) +
              ") is there, the shot that run finished, and going on past frame " + std::to_string(record->last) +
              " needs its restart state";
    }
    if (why.empty()) {
        const std::string text = "The cache folder " + quoted_path(dir) + " holds " + frames_held_text(frames) +
                                 " of a run of these settings that ended before it kept a restart state; the "
                                 "run makes them again from its first frame";
        log_message(text, 1);
        console_notice(text);
        return StatelessFrames::Restart;
    }
    refuse("Cannot continue: the cache folder " + quoted_path(dir) + " holds " + frames_held_text(frames) +
           " but no restart state to go on from (the simulation state " + state + " cannot be used: " + stateUnusable +
           "), and " +
           why + ".\nThe run is not continued, and the cache folder keeps every frame: put the run's restart state "
           "back to continue it, or simulate again, which replaces the frames.");
    return StatelessFrames::Refused;
}

bool SimulationPipelineManager::sceneMatchesTheState() {
    if (!params.cache) return true;
    const std::shared_ptr<const HeldFolder> folder = params.cache->held_folder();
    const boost::filesystem::path& dir = params.cache->cache_dir();
    const int64_t from = params.resume_time.frame + 1;
    const std::string now = sceneRecord.digest();
    // The digest of the record the state was made with (its index only:
    // the restore read it whole); none in a state of an earlier version.
    std::optional<std::string> stateRecordDigest;
    {
        SimulationCacheFrame state(dir / files::kRestartStateFileName, kStateReadCodec, folder);
        if (state.read()) {
            const auto it = state.channels().find(kStateRecordDigest);
            if (it != state.channels().end()) stateRecordDigest = matrix_digest(it->second.matrix);
        }
    }
    bool present = false;
    std::optional<RunRecord> record = folder ? read_run_record(*folder, &present) : std::nullopt;
    const bool ours = record && !record->earlier;
    // The record the run goes on with: the scene now, and what the folder's
    // frames are of, where they are not of it alone.
    const auto write_record = [&](const std::string& note, const std::string& accepted) {
        RunRecord made = sceneRecord;
        made.changed = record ? record->changed : std::string();
        if (!note.empty()) made.changed += (made.changed.empty() ? "" : "; ") + note;
        made.accepted = accepted;
        return folder && write_run_record(*folder, made, fluidContainer().sceneAccess());
    };
    std::string changes, unproven;
    if (stateRecordDigest && *stateRecordDigest == now) {
        // The state was made from this very scene. A record gone, damaged,
        // an earlier version's or another's is written again, saying that
        // the frames before the state are not proven one scene's.
        if (ours && record->digest() == now) return true;
        const std::string note = ours ? std::string()
                                      : "the frames before frame " + std::to_string(from) +
                                            " were made before the record was written again (" +
                                            record_fault(record, present) + ")";
        if (!write_record(note, std::string()))
            log_message("Cannot write the record of the run into " + quoted_path(dir) + ": " +
                            (folder ? refused_change_text(*folder) : last_error_text()),
                        2);
        return true;
    }
    if (stateRecordDigest) {
        // A person chose to go on from this very state with the scene the
        // record holds (a continue killed before it kept a state of its
        // own): the same continue goes on again; edited since, the changes
        // since are named.
        if (ours && record->accepted == *stateRecordDigest && record->digest() == now) return true;
        if (ours && (record->digest() == *stateRecordDigest || record->accepted == *stateRecordDigest))
            changes = record_changes(*record, sceneRecord);
        else
            unproven = "the scene is not the one its restart state was made with, and what changed cannot be "
                       "named: " +
                       (ours ? "the run's record (" + std::string(kRunRecordFileName) +
                                   ") is not the one of the run the restart state is of"
                             : record_fault(record, present));
    } else if (ours) {
        // A restart state of an earlier version carries no digest: the
        // record a continue of this version wrote stands for it.
        if (record->digest() == now) return true;
        changes = record_changes(*record, sceneRecord);
    } else {
        unproven = "its restart state was written by an earlier version, which kept no record of the scene in it, "
                   "and " +
                   record_fault(record, present);
    }
    const std::string text =
        unproven.empty()
            ? "The scene's simulation settings differ from those the run in the cache folder " + quoted_path(dir) +
                  " was made with: " + changes + ". Continued, the frames from frame " + std::to_string(from) +
                  " on are made with the scene as it is now, and the shot holds frames of both."
            : "The scene is not proven to be the one the run in the cache folder " + quoted_path(dir) +
                  " was made with: " + unproven + ". Continued, the frames from frame " + std::to_string(from) +
                  " on are made with the scene as it is now, and the shot may hold frames of two scenes.";
    log_message(text, 2);
    if (!confirmChangedSettings(text)) {
        const std::string kept = "The run is not continued, and the cache folder keeps every frame: " +
                                 std::string(unproven.empty() ? "set the scene back to continue it"
                                                              : "continue it by hand, answering the question, "
                                                                "where the scene is the one of its run") +
                                 ", or simulate again";
        log_message(kept, 1);
        console_notice(kept);
        return false;
    }
    if (write_record("from frame " + std::to_string(from) + ": " + (unproven.empty() ? changes : unproven),
                     stateRecordDigest ? *stateRecordDigest : std::string()))
        return true;
    const bool no_room = FileOperationException::no_room_error(errno);
    const std::string reason = folder ? refused_change_text(*folder) : last_error_text();
    const std::string theirs = folder ? others_file_text(*folder, kRunRecordFileName) : std::string();
    refuse("Failed to write the record of the run into the cache folder " + quoted_path(dir) + ": " +
           (theirs.empty() ? reason : theirs) + ".\nThe run is not continued; the cache folder keeps its frames" +
           (no_room ? onceThereIsRoom() : std::string(".")));
    return false;
}

}  // namespace nbx
