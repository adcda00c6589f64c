// What a run's record decides as the run starts: a new run writes it; a
// continue holds the settings it is given against it, and, where its
// restart state cannot be used, reads in it whether the folder's frames
// are the unfinished start of a run of these settings, which may be made
// again, or a shot that only the user may replace.
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "Core/io/cache_file.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"
#include "Core/simulation/pipeline/run_record.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"
#include "nbxfiles/frame_file_name.h"

namespace nbx {

namespace {

void refuse(const std::string& text) {
    log_message(text, 3);
    show_message("ERROR", text);
}

std::string frames_held_text(const std::set<int32_t>& frames) {
    return std::to_string(frames.size()) + (frames.size() == 1 ? " frame (" : " frames (") +
           frame_runs_text(frames) + ")";
}

}  // namespace

bool SimulationPipelineManager::writeRunRecord() {
    if (!params.cache) return true;
    const std::shared_ptr<const HeldFolder> folder = params.cache->held_folder();
    RunRecord record;
    record.first = params.start_time.frame;
    record.last = params.end_time.frame;
    record.settings = runSettings;
    if (folder && write_run_record(*folder, record)) return true;
    const std::string reason = last_error_text();
    const std::string theirs = folder ? others_file_text(*folder, kRunRecordFileName) : std::string();
    refuse("Failed to write the record of the run into the cache folder " + quoted_path(params.cache->cache_dir()) +
           ": " + (theirs.empty() ? reason : theirs) +
           ". Without it a continue could not tell the run's frames from another's.");
    return false;
}

bool SimulationPipelineManager::framesMayBeMadeAgain() {
    if (!params.cache) return confirmStartingOver();
    const boost::filesystem::path& dir = params.cache->cache_dir();
    const std::string state = quoted_path(dir / files::kRestartStateFileName);
    std::set<int32_t> frames;
    try {
        frames = params.cache->frame_numbers();
    } catch (const std::exception& e) {
        log_message(std::string("Failed to list the cache folder for the continue: ") + e.what(), 3);
        refuse("The cache folder " + quoted_path(dir) + " cannot be listed.\nThe run is not continued; the cache "
               "folder keeps its frames.");
        return false;
    }
    // Nothing of a run to keep: it starts over, after the question a new
    // run asks.
    if (frames.empty()) {
        show_message("Simulation State", "The simulation state " + state + " cannot be used: " + stateUnusable +
                                             ".\nThe run starts at its first frame.");
        return confirmStartingOver();
    }
    const std::shared_ptr<const HeldFolder> folder = params.cache->held_folder();
    bool present = false;
    const std::optional<RunRecord> record = folder ? read_run_record(*folder, &present) : std::nullopt;
    const int64_t first = params.start_time.frame, last = params.end_time.frame;
    std::string why;
    const bool whole = *frames.begin() >= first && *frames.rbegin() <= last &&
                       frames.size() == static_cast<size_t>(last - first + 1);
    if (!stateEmpty) {
        // A run empties its restart state as it starts and replaces it
        // whole: one gone or damaged is no run's doing, and its frames may
        // be a finished shot.
        why = "no run leaves its restart state gone or damaged (a run's is empty until it keeps one)";
        if (whole) why += ", and every frame of the range is there: the shot is finished";
    } else if (!record) {
        why = present ? "the record of the run that made them (" + std::string(kRunRecordFileName) + ") does not read"
                      : "no record of the run that made them (" + std::string(kRunRecordFileName) + ") is there";
    } else if (!record->changed.empty()) {
        why = "a continue went on with other settings than the run's (" + record->changed + ")";
    } else if (record->first != first) {
        // The last frame may have been raised since: frames from the same
        // first frame and settings are the same frames.
        why = "their run started at frame " + std::to_string(record->first) + ", the scene's range now at " +
              std::to_string(first);
    } else if (const std::string changes = settings_changes(record->settings, runSettings); !changes.empty()) {
        why = "the scene's settings changed since their run started: " + changes;
    } else if (*frames.begin() < first || *frames.rbegin() > last) {
        why = "frames lie outside the range " + std::to_string(first) + " to " + std::to_string(last);
    } else if (whole) {
        why = "every frame of the range is there: the shot is finished";
    }
    if (why.empty()) {
        const std::string text = "The cache folder " + quoted_path(dir) + " holds " + frames_held_text(frames) +
                                 " of a run of these settings that ended before it kept a restart state; the "
                                 "run makes them again from its first frame";
        log_message(text, 1);
        console_notice(text);
        return true;
    }
    refuse("Cannot continue: the cache folder " + quoted_path(dir) + " holds " + frames_held_text(frames) +
           " but no restart state to go on from (the simulation state " + state + " cannot be used: " + stateUnusable +
           "), and " +
           why + ".\nThe run is not continued, and the cache folder keeps every frame: put the run's restart state "
           "back to continue it, or simulate again, which replaces the frames.");
    return false;
}

bool SimulationPipelineManager::settingsMatchTheRecord() {
    if (!params.cache || runSettings.empty()) return true;
    const std::shared_ptr<const HeldFolder> folder = params.cache->held_folder();
    if (!folder) return true;
    bool present = false;
    std::optional<RunRecord> record = read_run_record(*folder, &present);
    const int64_t from = params.resume_time.frame + 1;
    // A folder whose run began before runs kept a record: the continue
    // records the settings it goes on with, so that later ones are held
    // against them, and that its frames are of settings no one knows.
    if (!record && !present) {
        RunRecord made;
        made.first = params.start_time.frame;
        made.last = params.end_time.frame;
        made.settings = runSettings;
        made.changed = "the frames before frame " + std::to_string(from) + " were made before the run kept a record";
        if (!write_run_record(*folder, made))
            log_message("Cannot write the record of the run into " + quoted_path(params.cache->cache_dir()) + ": " +
                            last_error_text(),
                        2);
        return true;
    }
    if (!record) return true;
    std::string changes = settings_changes(record->settings, runSettings);
    // The first frame is kept apart from the settings, as a number.
    if (record->first != params.start_time.frame)
        changes = "the range's first frame " + std::to_string(record->first) + " \u2192 " +
                  std::to_string(params.start_time.frame) + (changes.empty() ? "" : "; " + changes);
    if (changes.empty()) return true;
    const std::string text = "The scene's simulation settings differ from those the run in the cache folder " +
                             quoted_path(params.cache->cache_dir()) + " was made with: " + changes +
                             ". Continued, the frames from frame " + std::to_string(from) +
                             " on are made with the settings as they are now, and the shot holds frames of both.";
    log_message(text, 2);
    if (!confirmChangedSettings(text)) {
        const std::string kept = "The run is not continued, and the cache folder keeps every frame: set the scene "
                                 "back to continue it, or simulate again";
        log_message(kept, 1);
        console_notice(kept);
        return false;
    }
    record->settings = runSettings;
    record->first = params.start_time.frame;
    record->changed = (record->changed.empty() ? std::string() : record->changed + "; ") + "from frame " +
                      std::to_string(from) + ": " + changes;
    if (write_run_record(*folder, *record)) return true;
    refuse("Failed to write the record of the run into the cache folder " + quoted_path(params.cache->cache_dir()) +
           ": " + last_error_text() + ".\nThe run is not continued; the cache folder keeps its frames.");
    return false;
}

}  // namespace nbx
