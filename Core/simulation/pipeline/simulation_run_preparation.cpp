// Getting a run ready on the thread that starts it, before the simulation
// thread exists: the cache directory the frames go to, the run's settings,
// the workspace against physical memory, a restored state when the run
// continues or starts from a state file, the time where simulation begins
// and the progress estimate. Also the status queries the simulation dialog
// asks of a running manager.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Core/io/cache_file.h"
#include "Core/io/cache_hive.h"
#include "Core/io/folder/folder_lock.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/sequence_cache.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/math/grid/loop_team.h"
#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/pipeline/run_record.h"
#include "Core/simulation/pipeline/run_settings_check.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/pipeline/workspace_estimate.h"
#include "Core/simulation/upres/upres_domain.h"
#include "Core/simulation/upres/upres_estimate.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"
#include "Core/util/system/replace_file.h"
#include "Core/util/system/system_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/common/text_util.h"
#include "nbxfiles/frame_file_name.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

// "12, the end of the time range" for a frame at the range's last frame,
// "48, after the end of the time range (frame 40)" for one beyond it: what
// a run that has nothing left to simulate says of the frame it would go on
// from.
std::string frame_at_range_end_text(int64_t frame, int64_t end) {
    return std::to_string(frame) + (frame == end ? ", the end of the time range"
                                                 : ", after the end of the time range (frame " +
                                                       std::to_string(end) + ")");
}

// Restored states are read as raw, pitched frames; the file's own records
// say how each channel is coded.
constexpr int kStateReadCodec = 3;

const char* const kLastStateFile = files::kRestartStateFileName;

// "5 frames (0 to 4)", "1 frame (7)": the folder's own frames, as the line
// of a run that cleared its folder names them.
std::string frames_text(const std::set<int32_t>& frames) {
    return std::to_string(frames.size()) + (frames.size() == 1 ? " frame (" : " frames (") + frame_runs_text(frames) +
           ")";
}

// Why the folder's frame `frame` and the restart state of its number are
// not what one run wrote at that frame: a channel of the frame that the
// state lacks, or holds over other cells or with other values (compared as
// numbers: +0 and -0, which an earlier writer joined into one run, are
// alike). Empty when every channel the frame holds is the state's as it
// is: the frames up to it are then the run the state goes on with.
std::string frame_differs_from_state(SimulationCacheFrame& frame, SimulationCacheFrame& state) {
    for (const auto& [name, channel] : frame.channels()) {
        const auto it = state.channels().find(name);
        const std::string named = "its \"" + name + "\"";
        if (it == state.channels().end()) return "the state holds no \"" + name + "\"";
        if (it->second.origin != channel.origin || it->second.size != channel.size)
            return named + " covers other cells";
        MField a = frame.get_field(name), b = state.get_field(name);
        if (a.valid() != b.valid() || (a.valid() && a.dims() != b.dims())) return named + " covers other cells";
        if (!a.valid()) continue;
        const FieldT<float>& x = a.cpu();
        const FieldT<float>& y = b.cpu();
        for (int k = 0; k < x.nz(); ++k)
            for (int j = 0; j < x.ny(); ++j)
                for (int i = 0; i < x.nx(); ++i)
                    if (!(x(i, j, k) == y(i, j, k))) return named + " holds other values";
    }
    return std::string();
}

// "3 frames of another cache (20 to 22)": frame files of other prefixes
// (copied in from other cache folders, `caches` of them), which may share
// numbers, so the count is of files and the numbers span them.
std::string copied_frames_text(size_t count, const std::set<int32_t>& frames, size_t caches) {
    const std::string first = std::to_string(*frames.begin()), last = std::to_string(*frames.rbegin());
    return std::to_string(count) + (count == 1 ? " frame" : " frames") +
           (caches == 1 ? " of another cache (" : " of other caches (") + first +
           (frames.size() == 1 ? "" : " to " + last) + ")";
}

// "2 other entries under frame files' names (a link, a named pipe)": what
// else the clearing removed under frame files' names, `modes` as stat(2)
// gives their types (0 for one it could not look at); "other" where frames
// are named before them.
std::string other_entries_text(const std::vector<unsigned int>& modes, bool after_frames) {
    std::map<std::string, size_t> kinds;
    for (const unsigned int mode : modes)
        ++kinds[mode == 0 ? std::string("an entry of unknown kind") : not_a_file(mode)];
    std::string list;
    for (const auto& [kind, count] : kinds) {
        if (!list.empty()) list += ", ";
        // "a link", "2 links"
        list += count == 1 ? kind : std::to_string(count) + kind.substr(kind.find(' ')) + "s";
    }
    const bool one = modes.size() == 1;
    return std::to_string(modes.size()) + (after_frames ? " other" : "") +
           (one ? " entry under a frame file's name (" : " entries under frame files' names (") + list + ")";
}

void refuse(const std::string& log_text, const std::string& message) {
    log_message(log_text, 3);
    show_message("ERROR", message);
}

// A refusal whose box says `head` and, on a line of its own, `detail` (the
// folder and why). The log's line, which the console shows, is one line:
// there the two read as one sentence, and a line break in a folder's name
// stays escaped as the only one.
void refuse_with_detail(const std::string& head, const std::string& detail) {
    refuse(head + ": " + detail, head + ":\n" + detail);
}

// Makes an empty file of the held folder under the name, whatever stood
// there or none, and waits until that is on the disk; false when that fails
// or no folder is held. A new empty file takes the name's place, so
// whatever was there (a link to a file elsewhere, a named pipe) is
// replaced, never opened.
bool empty_and_sync(const HeldFolder* folder, const fs::path& file) {
    if (!folder) {
        errno = EBADF;
        return false;
    }
    const FileAt at = file_at(*folder, file);
    return write_replacement_at(at.dir, at.name, std::string());
}

// A file the user named, to be read as they name it: `path` becomes the file
// their links end at. Why it cannot be read, when it names no regular file
// (nothing is opened, so a named pipe holds nothing up); empty otherwise.
std::string users_file(fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "there is none";
        return "it cannot be opened (" + last_error_text() + ")";
    }
    if (!S_ISREG(st.st_mode)) return "it is " + not_a_file(st.st_mode) + ", not a file";
    boost::system::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (!ec) path = real;
    return std::string();
}

// Why the restart state of the container's cache folder cannot go on in a
// run with settings `p`: a state made on another grid would be copied into
// fields of this one. Empty when it can, or when there is no state to read
// (the restore tells the user about a missing or damaged one). The state is
// held against the scene as it was where its domain was last fitted (its
// frame, or the last that simulated before frames of time scale 0): an
// animated container has there the size and centre it was made with. The
// run's copy of the scene is left there: the run sets it to its start
// afterwards.
std::string restart_state_problem(SimulationPipelineManager& run, const SimulationParameters& p) {
    std::shared_ptr<SimulationCache> cache;
    run.fluidContainer().simulationCache(cache, false);
    if (!cache) return std::string();
    SimulationCacheFrame state(cache->cache_dir() / kLastStateFile, kStateReadCodec);
    if (!state.read()) return std::string();
    const IntBox box = state.bbox();
    if (box.empty()) return std::string();
    const std::string mismatch = state_grid_mismatch(state.voxel_size(), box, run.stateGridAt(p, state.frame_time()));
    if (mismatch.empty()) return std::string();
    return "Cannot continue: the restart state " + mismatch +
           ". Simulate from the start, or set the scene back as it was when the state was made.";
}

// Makes the folder an upres writes into (with the folders above it); why
// it cannot, in the user's words, or empty.
std::string make_upres_folder(const fs::path& dir) {
    std::string link;
    if (HeldFolder::make(dir, &link)) return std::string();
    const std::string system = last_error_text();
    const std::string head = "Cannot make the folder " + quoted_path(dir) + " for the refined frames: ";
    if (!link.empty()) return head + link;
    boost::system::error_code status_ec;
    const fs::file_status st = fs::symlink_status(dir, status_ec);
    if (!status_ec && fs::exists(st) && !fs::is_directory(st)) return head + "a file of that name is in the way";
    return head + system;
}

}  // namespace

namespace {

// The heading of a cache folder's refusal: one that is gone (renamed or
// removed since the run was asked for) is not said to be unwritable. Only a
// name missing from its folder is gone: a plain file on the path (which
// Boost also calls "not found") leaves no folder there to write into.
std::string unusable_folder_heading(const fs::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return "Cache directory is gone (renamed or removed)";
    return "Cache directory is not writable";
}

}  // namespace

bool SimulationPipelineManager::openRunCache() {
    FluidContainer& container = fluidContainer();
    // The user is told which folder failed and why, not only the log.
    std::string problem;
    std::shared_ptr<SimulationCache> cache = container.runCache(problem);
    if (!cache) {
        if (problem.empty())
            refuse("Failed to create cache directory.",
                   "Failed to create cache directory for simulation output.\nPlease check the cache path parameter.");
        else
            refuse("Failed to create cache directory: " + problem,
                   "Failed to create cache directory for simulation output:\n" + problem +
                       "\nPlease check the cache path parameter.");
        return false;
    }
    std::string why;
    if (!cache->have_valid_cache_dir(&why)) {
        refuse_with_detail(unusable_folder_heading(cache->cache_dir()),
                           quoted_path(cache->cache_dir()) + (why.empty() ? "" : ": " + why));
        return false;
    }
    if (params.upres) {
        // The frames being refined stay where they are; the finer ones go to
        // a sibling directory, so the source is never overwritten.
        params.upres_source_cache = cache;
        if (!claimUpresSource()) return false;
        const fs::path source = cache->cache_dir();
        const fs::path parent = source.parent_path();
        const fs::path name = source.filename().string() + "_upres";
        const std::string problem = make_upres_folder(parent / name);
        if (!problem.empty()) {
            refuse(problem, problem);
            return false;
        }
        params.cache = CacheHive::instance()->get_cache(parent / name);
        if (params.cache) {
            params.cache->set_codec(params.cache_codec);
            container.updateCacheList(parent, name);
        }
    } else {
        params.cache = cache;
    }
    return !params.cache || claimRunFolder();
}

namespace {

// A file of the run's folder that could not be removed or replaced, as a
// refusal names it: with its owner and what to do where it is another
// user's (which keeps every run out of a folder others may write). Where
// the folder's lock file went, which refuses every change there, that is
// what is said.
std::string refused_file_text(const SimulationCache& cache, const fs::path& file) {
    const std::shared_ptr<const HeldFolder> folder = cache.held_folder();
    if (!folder) return quoted_path(file);
    const std::string lost = lost_lock_text(*folder, folder->lock_file());
    if (!lost.empty()) return lost;
    const std::string theirs = others_file_text(*folder, file);
    return theirs.empty() ? quoted_path(file) : theirs;
}

// Claims the cache's folder for a run: false, with the user told, while
// another run holds the folder or when it cannot be held.
bool claim_folder(CacheFolderClaim& claim, const std::shared_ptr<SimulationCache>& cache) {
    const fs::path& dir = cache->cache_dir();
    // Between the folder's test and its claim another program may rename
    // or remove it.
    fault_point("claim-cache-folder");
    std::string why;
    switch (claim.claim(cache, &why)) {
        case FolderLock::Result::locked:
            return true;
        case FolderLock::Result::busy: {
            refuse_with_detail("Another simulation is writing into the cache directory", quoted_path(dir));
            return false;
        }
        case FolderLock::Result::refused: {
            refuse_with_detail(unusable_folder_heading(dir), quoted_path(dir) + ": " + why);
            return false;
        }
        case FolderLock::Result::unavailable:
            break;
    }
    // A folder that cannot be locked (a file system without locks, an NFS
    // mount whose lock service does not answer) is still held and written;
    // only the guard against a second run is missing, which the user is
    // told where they look, not only in the log.
    const std::string text = "Cannot lock the cache directory " + quoted_path(dir) + " (" + why +
                             "): the run goes on without the guard that keeps a second run out of it";
    log_message(text, 2);
    console_notice(text);
    return true;
}

}  // namespace

bool SimulationPipelineManager::claimRunFolder() { return claim_folder(runFolder, params.cache); }

bool SimulationPipelineManager::claimUpresSource() {
    return claim_folder(upresSourceFolder, params.upres_source_cache);
}

bool SimulationPipelineManager::emittersCanEmit() {
    // An interactive run takes the scene as it changes, emitters added
    // meanwhile included; any other run has the scene it started with.
    if (interactive == 0 && !objectGroups->sceneHasEmitters()) {
        const std::string text =
            "Nothing in the scene emits into the container: no object has an emitter tag, so there is nothing "
            "to simulate. Give the object that should give off smoke or fire an emitter tag.";
        refuse(text, text);
        return false;
    }
    // The groups as the first frame will see them: updated at the start
    // time, thickness and boxes in cells. A sub-step's groups give off their
    // share of the frame, none before the run knows its frame step: updated
    // as a sub-step as long as its frame, a group that emits at the start
    // takes its cells, as it does in the first frame that emits.
    struct KeepFrameStep {
        double& step;
        const double kept;
        ~KeepFrameStep() { step = kept; }
    } keep{params.frame_step, params.frame_step};
    params.frame_step = params.time_step;
    objectGroups->rebuild();
    objectGroups->prepare();
    objectGroups->finishUpdate();
    std::string problem;
    for (const auto& group : objectGroups->groups) {
        // The meshes' own points: a group's box also carries the motion
        // of particles, which is not known before the first frame.
        FloatBox meshes;
        for (const auto& mesh : group->triangleObjects) meshes.extend(mesh->boundsCurrent);
        problem = emitter_problem(group->name, group->thickness, meshes);
        if (!problem.empty()) break;
    }
    if (problem.empty()) {
        startEmitterCells = objectGroups->cells();
        return true;
    }
    refuse(problem, problem);
    return false;
}

bool SimulationPipelineManager::clearRunFolder() {
    if (!params.cache) return true;
    const fs::path& dir = params.cache->cache_dir();
    // The restart state goes first, and reaches the disk before any frame
    // goes: a run killed in between leaves an empty state (which a continue
    // refuses) over the earlier frames, never the earlier state over some of
    // its frames. The empty state is made whatever the folder held (a folder
    // made by hand, emptied with rm): it is the mark of a run that started
    // at its first frame and has not kept a state yet, which a continue
    // after a kill goes on by. Upres runs never write a restart state into
    // their folder.
    const fs::path state = dir / kLastStateFile;
    if (!params.upres && !empty_and_sync(params.cache->held_folder().get(), state)) {
        // Emptied rather than removed: the folder keeps its layout, and an
        // empty state reads as none.
        refuse_with_detail("Failed to empty the simulation state of an earlier run",
                           refused_file_text(*params.cache, state));
        return false;
    }
    restartStateEmptied = !params.upres;
    fault_point("clear-run-folder");
    std::vector<std::pair<std::string, int32_t>> removed;
    std::vector<unsigned int> others;
    std::vector<fs::path> kept;
    try {
        kept = params.cache->remove_frame_files(&removed, &others);
    } catch (const std::exception& e) {
        log_message(std::string("Failed to list the cache directory: ") + e.what(), 3);
        kept.push_back(dir);
    }
    if (!kept.empty()) {
        refuse_with_detail("Failed to remove the frames of an earlier run",
                           refused_file_text(*params.cache, kept.front()));
        return false;
    }
    // With the question before a run into a used folder turned off (as the
    // example scenes have it) nothing else tells that an earlier shot's
    // frames are gone. Frames copied in from another cache folder (of
    // another prefix) go too, and links and named pipes under frame files'
    // names: the line counts each apart, so that it accounts for every
    // entry the clearing removed.
    std::set<int32_t> earlier, copied;
    std::set<std::string> copied_from;
    size_t copied_files = 0;
    for (const auto& [prefix, frame] : removed) {
        if (prefix == params.cache->file_prefix()) {
            earlier.insert(frame);
        } else {
            copied.insert(frame);
            copied_from.insert(prefix);
            ++copied_files;
        }
    }
    std::vector<std::string> parts;
    if (!earlier.empty()) parts.push_back(frames_text(earlier) + " of an earlier run");
    if (!copied.empty()) parts.push_back(copied_frames_text(copied_files, copied, copied_from.size()));
    if (!others.empty()) parts.push_back(other_entries_text(others, !parts.empty()));
    if (!parts.empty()) {
        std::string text = "Removed ";
        for (size_t i = 0; i < parts.size(); ++i)
            text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
        text += " from the cache folder " + quoted_path(dir);
        log_message(text, 1);
        console_notice(text);
    }
    return true;
}

bool SimulationPipelineManager::removeFramesAfterState() {
    if (!params.cache) return true;
    const fs::path& dir = params.cache->cache_dir();
    const int64_t state = params.resume_time.frame;
    std::set<int32_t> removed;
    std::vector<fs::path> kept;
    try {
        kept = params.cache->remove_frames_after(static_cast<int32_t>(state), &removed);
    } catch (const std::exception& e) {
        log_message(std::string("Failed to list the cache directory: ") + e.what(), 3);
        kept.push_back(dir);
    }
    if (!kept.empty()) {
        refuse_with_detail("Failed to remove the frames after the restart state",
                           refused_file_text(*params.cache, kept.front()));
        return false;
    }
    if (removed.empty()) return true;
    // The continue writes them again, as the uninterrupted run would have;
    // the user learns why they went and where the run goes on.
    // Whatever ended that run (a kill, a second stop, a failure, or only
    // its restart state's write), it kept no state of its own after them.
    const std::string text = "Removed " + frames_text(removed) +
                             " that a run going on from the restart state of frame " + std::to_string(state) +
                             " wrote after it without keeping a restart state of its own, from the cache folder " +
                             quoted_path(dir) + "; the run goes on from that state";
    log_message(text, 1);
    console_notice(text);
    return true;
}

bool SimulationPipelineManager::settingsCanRun() {
    // Checked before the cache folder is opened: a run refused here writes
    // nothing and leaves the folder's frames and restart state as they
    // were. The settings are those the run takes, read at its start time:
    // a track that switches off every cached channel, or holds the voxel
    // size at 0, is refused as the same static values are. They were read
    // without the upres source, which is known only once the folder is open
    // and cannot turn settings with nothing to simulate into a run.
    const SimulationParameters& probe = params;
    std::string problem = run_settings_problem(probe, interactive == 0);
    if (problem.empty()) problem = container_transform_problem(fluidContainer().gridTransform());
    // An interactive run stores nothing: the view shows what it simulates.
    if (problem.empty() && interactive == 0) problem = stored_channels_problem(probe);
    if (problem.empty() && probe.continue_run && interactive == 0) {
        problem = restart_state_problem(*this, probe);
        // The state is held against the scene where it was made: the scene
        // goes back to the start, where the emitters are seen next.
        setTime(params.current_time, params.current_time);
    }
    if (problem.empty()) return true;
    refuse(problem, problem);
    return false;
}

void SimulationPipelineManager::readRunSettingsHere(SimulationParameters& p) {
    FluidContainer& container = fluidContainer();
    container.getChannelSets(p.simulated_channels, p.cached_channels, p.upres);
    container.prepareUpres(p);
    container.getSimulationSettings(p, p);
}

void SimulationPipelineManager::readRunSettings(SimulationParameters& p) {
    // The start time is itself a setting: read where the scene stands, then
    // again once the scene is at the start (the reading sets the run's time
    // to the start; an interactive run keeps the scene's).
    readRunSettingsHere(p);
    setTime(p.current_time, p.start_time);
    const FrameTime now = p.current_time;
    readRunSettingsHere(p);
    p.current_time = now;
}

SimulationParameters SimulationPipelineManager::settingsAt(const SimulationParameters& p, const FrameTime& t) {
    SimulationParameters at = p;
    setTime(at.current_time, t);
    fluidContainer().getSimulationSettings(at, at);
    return at;
}

SimulationParameters SimulationPipelineManager::stateGridAt(const SimulationParameters& p, const FrameTime& t) {
    SimulationParameters at = settingsAt(p, t);
    // A frame runs at the time scale its start has; one of 0 leaves the
    // domain where the frame before it did.
    FrameTime end = t;
    while (end.frame > p.start_time.frame) {
        FrameTime start = end;
        --start.frame;
        SimulationParameters before = settingsAt(p, start);
        if (before.time_scale != 0.0) break;
        at = std::move(before);
        end = start;
    }
    return at;
}

bool SimulationPipelineManager::prepare() {
    stopAfterFrame.store(false, std::memory_order_relaxed);
    abortNow.store(false, std::memory_order_relaxed);
    frameBegins(true);
    frameDoneThisRun = false;
    restartStateEmptied = false;
    stateUnusable.clear();
    stateEmpty = false;
    shotFinished = false;
    startEmitterCells = IntBox::empty_box();
    // A run that does not start leaves its folder to the next one.
    struct ReleaseUnlessStarted {
        CacheFolderClaim& run;
        CacheFolderClaim& source;
        bool started = false;
        ~ReleaseUnlessStarted() {
            if (started) return;
            run.release();
            source.release();
        }
    } release{runFolder, upresSourceFolder};
    FluidContainer& container = fluidContainer();
    // The settings are read once per start, at the start time: the checks,
    // the emitters and the run take them alike. An upres's source is read
    // once its folder is open.
    {
        const bool upres = params.upres;
        params.upres = false;
        readRunSettings(params);
        params.upres = upres;
    }
    if (!settingsCanRun()) return false;
    // The emitters are seen at the start time, before the cache folder is
    // opened: a refused run leaves even the folder's autosave as it was.
    // Upres runs take the velocity from the cache and emit nothing.
    if (objectGroups && !params.upres && !emittersCanEmit()) return false;
    // At the start time, where the settings were read, through the walk
    // that built the groups the run emits from.
    if (interactive == 0 && !params.upres) readSceneRecord();
    if (interactive == 0 && !openRunCache()) return false;
    clear_field_pools();

    if (params.upres) readRunSettingsHere(params);
    if (objectGroups) objectGroups->rebuild();
    if (params.upres) listUpresSource();
    const bool any_solid = objectGroups && objectGroups->anyActive();

    const auto workspace_bytes = [&](const CellCounts& cells) {
        uint64_t frame_bytes = 0;
        return estimate_workspace_bytes(cells, params.simulated_channels, params.cached_channels,
                                        params.no_trace_buffers, false, any_solid, params.upres, frame_bytes);
    };
    WorkspaceReckoning reckoning;
    reckoning.container = CellCounts::of(params.container_box);
    reckoning.container_bytes = workspace_bytes(reckoning.container);
    reckoning.voxel_size = params.voxel_size;
    reckoning.upres_factor = params.upres ? params.upres_factor : 0;
    if (params.upres) {
        reckoning.first_domain = FirstDomain::RefinedFrame;
        if (params.upres_source_cache)
            reckoning.first = CellCounts::of(upres_first_domain(*params.upres_source_cache, upresSourceFrames,
                                                                upresFirstFrame(), params.upres_factor));
    } else {
        reckoning.first_domain = params.adaptive_domain ? FirstDomain::Emitters : FirstDomain::Container;
        reckoning.first = CellCounts::of(first_emission_domain(startEmitterCells, params));
    }
    reckoning.first_bytes = workspace_bytes(reckoning.first);
    // A run whose first frame the machine cannot hold even with its swap is
    // no run to ask about (a voxel size typed in metres makes a million times
    // the cells). One that starts within it may be wanted however large its
    // container: an adaptive domain grows only as far as the smoke reaches.
    const MachineMemory machine = machine_memory();
    const std::string beyond =
        workspace_beyond_machine(reckoning, machine.physical > 0 ? machine.physical + machine.swap : 0);
    if (!beyond.empty()) {
        refuse(beyond, beyond);
        return false;
    }
    if (params.upres && interactive == 0) tellUpresOutput(any_solid);
    if (!ensure_working_set(reckoning.container_bytes)) {
        log_message("Maximum simulation workspace " + format_si(reckoning.container_bytes, "B", 2) +
                        " too big for physical memory",
                    3);
        const std::string question = workspace_question(reckoning, machine.physical);
        log_message(question, 1);
        if (!confirmWarning(question)) return false;
    }

    progress.start(static_cast<int>(params.start_time.frame), static_cast<int>(params.end_time.frame));
    firstFrame = true;

    if (interactive == 0 && (params.continue_run || !params.empty_start)) {
        // Restoring a state sets up the modules, whose first loops run on
        // this thread: its team is started first, so that threads the
        // system does not give refuse the run with the reason, where the
        // OpenMP runtime would end the whole process.
        try {
            start_loop_team();
        } catch (const std::system_error& e) {
            const std::string text = std::string("The simulation cannot start: ") + e.what();
            refuse(text, text);
            return false;
        }
        if (!restoreSavedState()) return false;
    }
    // A run that goes on from a state (a restart state or an initial state)
    // at or after the range's end has nothing to simulate.
    const bool at_range_end =
        interactive == 0 && runMode != 2 && !firstFrame && params.resume_time.frame >= params.end_time.frame;
    // From an initial state it says so before anything is cleared, as a
    // continue at the end does, and it ends at once storing nothing, as an
    // interactive run: the folder keeps the frames, the restart state and
    // the autosave of the run that made them.
    const bool nothing_left = at_range_end && !params.continue_run;
    if (nothing_left) {
        const std::string text =
            "The initial state " + quoted_path(fs::path(to_wide(params.initial_state_file))) + " holds frame " +
            frame_at_range_end_text(params.resume_time.frame, params.end_time.frame) +
            "; nothing is left to simulate, and the cache folder keeps its frames";
        log_message(text, 1);
        console_notice(text);
        params.cache.reset();
    }
    // Last of the checks, so that a refused run leaves the folder as it was.
    // A continue that cannot go on from the restart state starts at the
    // first frame as a new run does, after the question a new run asks
    // before it starts: the folder then holds that run's frames only.
    if (interactive == 0 && (!params.continue_run || firstFrame)) {
        const StatelessFrames frames =
            params.continue_run ? framesMayBeMadeAgain() : StatelessFrames::Restart;
        if (frames == StatelessFrames::Refused) return false;
        if (frames == StatelessFrames::Finished) {
            // Every frame of the range is this scene's: the folder, its
            // record and its autosave stay as they are, and the run ends at
            // once, done.
            shotFinished = true;
            firstFrame = false;
            params.resume_time = params.end_time;
            params.current_time = params.end_time;
            frameCounter = static_cast<int32_t>(params.current_time.frame);
            progress.update(frameCounter, 0, 1, 0, 1);
            passOnFrameToKeep(frameCounter);
            running = true;
            release.started = true;
            return true;
        }
        if (!clearRunFolder()) return false;
        if (!params.upres && !writeRunRecord()) return false;
    } else if (interactive == 0 && (!sceneMatchesTheState() || !removeFramesAfterState())) {
        return false;
    }
    // After the question: a refused run leaves the autosave of the run
    // whose frames the folder holds.
    // A continue with nothing left keeps it too, as it keeps the frames.
    if (interactive == 0 && params.cache && !at_range_end) {
        fault_point("autosave");
        fluidContainer().autosaveProject(*params.cache);
    }
    // A folder whose lock file went while the run made ready may be
    // another run's by now: each change the run tried there was refused
    // (the autosave's is only logged), and it starts nothing in it.
    if (interactive == 0 && params.cache) {
        const std::string lost = lostClaimText();
        if (!lost.empty()) {
            refuse(lost, lost);
            return false;
        }
    }

    // The settings were read at the start time: the clock of a run's first
    // frame there.
    const Rational start_clock = params.start_time.to_rational() * Rational::from_double(params.time_scale);
    bool moved = false;
    if (nothing_left) {
        // No frame is simulated: the scene need not pass through the frames
        // up to the state's, however many there are.
        params.current_time = params.resume_time;
    } else if (runMode != 2) {
        while (params.resume_time.frame > params.current_time.frame) {
            advanceTime(params.current_time, Rational(1, 1));
            moved = true;
        }
    }
    // A run that goes on at a later frame (from its restart state, or from
    // an initial state's time) reads its settings there, as a run that got
    // there frame by frame has them: animated ones have other values than
    // at the start.
    if (moved) container.getSimulationSettings(params, params);
    const Rational& rate = params.current_time.rate;
    // A continue goes on from the clock its restart state holds (restored
    // with it), the simulated time its run had reached: with an animated
    // time scale that is not the scene time times the time scale now. Only
    // a restart state an earlier version stored at time scale 0 holds the
    // scene's time instead; its continue counts the clock as a run starting
    // there does, as that version did.
    const bool clock_restored = interactive == 0 && params.continue_run && !firstFrame &&
                                (stateHoldsClock || exact_frame_step(params).num != 0);
    if (!clock_restored)
        params.frame_start = params.current_time.to_rational() * Rational::from_double(params.time_scale);
    params.frame_start_time = params.frame_start.to_double();
    params.run_start = params.continue_run && !firstFrame ? start_clock : params.frame_start;
    params.frame_step = Rational(rate.den, rate.num).to_double() * params.time_scale;
    frameCounter = static_cast<int32_t>(params.current_time.frame);
    if (params.continue_run && runMode != 2 && !firstFrame && params.current_time.frame >= params.end_time.frame) {
        // The run ends at once; without a word the user cannot tell it from
        // one that did nothing for another reason.
        const std::string text = "Continue: the cache already holds the frames up to " +
                                 frame_at_range_end_text(params.current_time.frame, params.end_time.frame) +
                                 "; nothing is left to simulate";
        log_message(text, 1);
        console_notice(text);
    }
    progress.update(frameCounter, 0, 1, 0, 1);
    passOnFrameToKeep(frameCounter);
    running = true;
    release.started = true;
    return true;
}

int64_t SimulationPipelineManager::upresFirstFrame() const {
    return std::max(params.start_time.frame, params.resume_time.frame);
}

void SimulationPipelineManager::tellUpresOutput(bool any_solid) {
    if (!params.upres_source_cache || !params.cache) return;
    const int64_t first = upresFirstFrame();
    const UpresOutput out =
        estimate_upres_output(*params.upres_source_cache, upresSourceFrames, first, params.end_time.frame,
                              params.upres_factor);
    // The refined frames wait in the run's frame cache until their files
    // are written; the source frames stay in the source's until the run is
    // done with them (the frame loop trims it after every frame).
    const uint64_t memory = upres_memory_bound(
        *params.upres_source_cache, upresSourceFrames, first, params.end_time.frame,
        params.upres_factor, params.container_box,
        workspace_fields(params.simulated_channels, params.cached_channels, params.no_trace_buffers, false, any_solid,
                         true),
        params.cache->sequence_cache().limits().capacity,
        params.upres_source_cache->sequence_cache().limits().keep + 1);
    struct statvfs disk;
    const int64_t free_bytes = ::statvfs(params.cache->cache_dir().c_str(), &disk) == 0
                                   ? int64_t(disk.f_bavail) * int64_t(disk.f_frsize)
                                   : -1;
    const std::string text = upres_output_text(out, params.upres_factor, quoted_path(params.cache->cache_dir()),
                                               memory, free_bytes);
    log_message(text, 1);
    console_notice(text);
    const std::string late = upres_late_start_text(params.start_time.frame, params.resume_time.frame);
    if (!late.empty()) {
        log_message(late, 1);
        console_notice(late);
    }
}

bool SimulationPipelineManager::restoreSavedState() {
    fs::path path;
    // A continued run's state is the one in the folder it holds.
    std::shared_ptr<const HeldFolder> folder;
    if (params.continue_run) {
        if (!params.cache) return true;
        path = params.cache->cache_dir() / kLastStateFile;
        folder = params.cache->held_folder();
    } else {
        path = fs::path(to_wide(params.initial_state_file));
    }
    // An initial state is a file the user names: read where their links
    // lead, and refused at once when it is no regular file.
    fs::path read_path = path;
    std::string why = params.continue_run ? std::string() : users_file(read_path);
    auto frame = std::make_shared<SimulationCacheFrame>(read_path, kStateReadCodec, folder);
    SimulationParameters grid = params;
    // A restart state that is there but cannot be read for a reason of the
    // system (its mode, an I/O error, no descriptors left, a writer
    // replacing it right now) may be whole: starting over would clear the
    // frames it continues. Whichever step meets it (the listing of the
    // state, the decoding of its channels, the listing of the folder's
    // frames), the continue is refused and the folder left as it is, for
    // the user to mend the cause; only a state that reads and is unusable
    // starts over.
    const auto system_refused = [&] {
        return params.continue_run && frame->read_fault() == SimulationCacheFrame::ReadFault::unreadable;
    };
    // The empty state a run leaves as it starts, met by a continue.
    const auto runsMark = [&] {
        return params.continue_run && frame->read_fault() == SimulationCacheFrame::ReadFault::empty;
    };
    const auto refuse_continue = [&](const std::string& what) {
        show_message("ERROR", what + ".\nThe run is not continued; the cache folder keeps its frames.");
        return false;
    };
    // A continue goes on from a state of the user's own: another user's
    // file under its name (put there in a folder others may write) decides
    // nothing the run makes, whatever it holds.
    if (params.continue_run && folder) {
        const std::string whose = others_entry_text(*folder, path);
        if (!whose.empty())
            return refuse_continue("The simulation state " + quoted_path(path) + " is " + whose +
                                   ", not this user's: a run goes on from no state another user put in its folder "
                                   "(ask them to remove it, or use a cache folder of your own)");
    }
    // The state read whole: refused, it is one that cannot be used, not
    // one that failed to load.
    bool read_whole = false;
    if (!why.empty()) {
        // Said below, in one line.
    } else if (!frame->read() || !frame->listed_whole()) {
        // Said once, by the box; the log keeps where it failed. A state cut
        // short would restore some channels and reset the others: the run
        // would go on from a state no run ever had. An empty state in a
        // continue's folder is no failure to read: a run leaves it as it
        // starts, and what the folder's frames then mean is said below.
        if (!runsMark()) frame->log_read_failure("Failed to load simulation state", false);
        // "... cannot be read: <the system's reason>", said of the state.
        if (system_refused()) return refuse_continue(frame->read_failure_of("The simulation state " + quoted_path(path)));
        why = frame->read_failure_of("it");
    } else {
        read_whole = true;
        fault_point("restart-state-listed");
        // A continue's state is held against, and goes back onto, the grid
        // its run fitted its domain into (stateGridAt), as before the folder
        // was touched; the scene then goes back to where the run stands.
        if (params.continue_run) {
            grid = stateGridAt(params, frame->frame_time());
            setTime(params.current_time, params.current_time);
        }
        try {
            why = unusableStateReason(*frame, grid);
        } catch (const fs::filesystem_error& e) {
            log_error(std::string("Failed to list the cache folder for the continue: ") + e.what(), std::string());
            return refuse_continue("The cache folder " + quoted_path(e.path1()) +
                                   " cannot be listed: " + e.code().message());
        } catch (const SystemRefusal& e) {
            log_error("Failed to read the frame of the restart state for the continue: " + e.what, std::string());
            return refuse_continue(e.what);
        }
        if (system_refused()) {
            frame->log_read_failure("Failed to load simulation state", false);
            return refuse_continue(frame->read_failure_of("The simulation state " + quoted_path(path)));
        }
    }
    // A continue that starts again replaces the folder's frames (see
    // prepare): the user reads that before the question about them. The
    // log says what happened: a state that did not load, or one that
    // loaded and cannot be used.
    const auto refused = [&](const std::string& why) {
        if (runsMark())
            log_message("The simulation state " + quoted_path(path) + " is empty, as a run leaves it until it keeps one",
                        1);
        else
            log_message(read_whole ? "The simulation state " + quoted_path(path) + " cannot be used: " + why
                                   : "Failed to load simulation state from '" + quoted_path(path) + "'",
                        3);
        // A continue's is said with what the folder holds, once that is
        // known: its frames decide whether the run may start over them.
        if (params.continue_run) {
            stateUnusable = why;
            stateEmpty = frame->read_fault() == SimulationCacheFrame::ReadFault::empty;
            return;
        }
        show_message("Simulation State",
                     "The simulation state " + quoted_path(path) + " cannot be used: " + why +
                         ".\nThe run starts at its first frame.");
    };
    if (!why.empty()) {
        refused(why);
        return true;
    }
    loadStateFromFrame(frame, params.continue_run ? &grid : nullptr);
    // A state refused for its grid leaves the run reset: it starts from its
    // first frame as if there were none.
    if (!initialised) {
        refused("its grid has fewer than " + std::to_string(kFewestDomainCells) + " cells on an axis");
        return true;
    }
    if (params.continue_run || params.resume_at_state) {
        firstFrame = false;
        params.resume_time = frame->frame_time();
    }
    return true;
}

std::string SimulationPipelineManager::unusableStateReason(SimulationCacheFrame& state,
                                                           const SimulationParameters& grid) {
    // Every restart state holds the velocity; its components are written
    // last, so a file cut between two records lacks them. (An initial state
    // may be any stored frame: its missing channels start empty.)
    if (params.continue_run) {
        for (const char* name : {"velocity.u", "velocity.v", "velocity.w"})
            if (!state.has_field(name)) return std::string("it holds no \"") + name + "\"";
    }
    // A state of another grid (an initial state file made at another voxel
    // size, say) would be copied into fields of this one.
    const IntBox box = state.bbox();
    if (!box.empty()) {
        const std::string mismatch = state_grid_mismatch(state.voxel_size(), box, grid);
        if (!mismatch.empty()) return "it " + mismatch;
    }
    for (const auto& [name, channel] : state.channels()) {
        try {
            state.get_field(name);  // decoded once; the restore reuses it
        } catch (const std::exception&) {
            return "its channel \"" + name + "\" cannot be decoded";
        }
    }
    if (params.continue_run && params.cache) {
        // A folder that cannot be listed is the system's refusal, not the
        // state's fault: the caller refuses the continue.
        const std::set<int32_t> frames = params.cache->frame_numbers();
        const int64_t frame = state.frame_time().frame;
        // A state cannot go on over gaps: every frame from the run's first
        // to the state's must be there. A folder that lost frames (a run
        // killed while it cleared them, or files removed by hand) no longer
        // holds the run the state ends.
        int64_t expected = params.start_time.frame;
        for (auto it = frames.lower_bound(static_cast<int32_t>(std::max<int64_t>(expected, INT32_MIN)));
             it != frames.end() && *it == expected && expected <= frame; ++it)
            ++expected;
        if (expected <= frame)
            return "it holds frame " + std::to_string(frame) + ", and the cache directory has no frame " +
                   std::to_string(expected);
        // Frames after the state's were written by a run that did not end
        // cleanly: a continue of this folder's run, going on from this
        // state (a new run empties the state before anything else, so no
        // earlier run's state outlives it), which the continue replaces.
        // The state must then be the one of the run that wrote the folder's
        // frame of its number: that frame holds the same cells, as the two
        // are stored from one step. A state of another run (copied in,
        // or left by a version whose new runs kept it) would go on from
        // cells the folder's frames never had.
        if (!frames.empty() && *frames.rbegin() > frame) {
            const std::string own = "its frame " + std::to_string(frame);
            SimulationCacheFrame last(params.cache->frame_path(static_cast<int32_t>(frame)), kStateReadCodec,
                                      params.cache->held_folder());
            std::string differs;
            if (last.read() && last.listed_whole()) {
                try {
                    differs = frame_differs_from_state(last, state);
                } catch (const std::exception&) {
                    // Said below, as a file that does not read.
                }
            }
            if (last.read_fault() == SimulationCacheFrame::ReadFault::unreadable)
                throw SystemRefusal{last.read_failure_of("The frame " + quoted_path(last.path()))};
            if (last.file_unreadable())
                return "the cache directory's frames cannot be matched with it: " + last.read_failure_of(own);
            if (!differs.empty())
                return "it is not the state of the run that wrote the cache directory's frames (" + own +
                       " and the state differ: " + differs + ")";
        }
    }
    return "";
}

int64_t SimulationPipelineManager::cache_size_bytes() {
    if (!params.cache) return 0;
    params.cache->update_cache_disk_size();
    return params.cache->cache_disk_size();
}

int64_t SimulationPipelineManager::pooled_cpu_field_bytes() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    return cpu_field_pool()->bytes();
}

}  // namespace nbx
