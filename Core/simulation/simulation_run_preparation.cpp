// Getting a run ready on the thread that starts it, before the simulation
// thread exists: the cache directory the frames go to, the run's settings,
// the workspace against physical memory, a restored state when the run
// continues or starts from a state file, the time where simulation begins
// and the progress estimate. Also the status queries the simulation dialog
// asks of a running manager.
#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "Core/io/cache_file.h"
#include "Core/io/cache_hive.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/fluid_container.h"
#include "Core/simulation/run_settings_check.h"
#include "Core/simulation/simulation_object_group.h"
#include "Core/simulation/simulation_pipeline_manager.h"
#include "Core/simulation/workspace_estimate.h"
#include "Core/util/console_notice.h"
#include "Core/util/field_pool.h"
#include "Core/util/log.h"
#include "Core/util/message_sink.h"
#include "Core/util/system_util.h"
#include "Core/util/text_util.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

// Restored states are read as raw, pitched frames; the file's own records
// say how each channel is coded.
constexpr int kStateReadCodec = 3;

void refuse(const std::string& log_text, const std::string& message) {
    log_message(log_text, 3);
    show_message("ERROR", message);
}

}  // namespace

bool SimulationPipelineManager::openRunCache() {
    FluidContainer& container = fluidContainer();
    std::shared_ptr<SimulationCache> cache;
    container.simulationCache(cache, true);
    if (!cache) {
        refuse("Failed to create cache directory.",
               "Failed to create cache directory for simulation output.\nPlease check the cache path parameter.");
        return false;
    }
    if (!cache->have_valid_cache_dir()) {
        const std::string text = "Cache directory is not writable:\n" + quoted_path(cache->cache_dir());
        refuse(text, text);
        return false;
    }
    if (params.upres) {
        // The frames being refined stay where they are; the finer ones go to
        // a sibling directory, so the source is never overwritten.
        params.upres_source_cache = cache;
        const fs::path source = cache->cache_dir();
        const fs::path parent = source.parent_path();
        const fs::path name = source.filename().string() + "_upres";
        fs::create_directories(parent / name);
        params.cache = CacheHive::instance()->get_cache(parent / name);
        if (params.cache) {
            params.cache->set_codec(params.cache_codec);
            container.updateCacheList(parent, name);
        }
    } else {
        params.cache = cache;
    }
    container.autosaveProject();
    return true;
}

bool SimulationPipelineManager::settingsCanRun() {
    // Read on a copy, before the cache folder is opened: a run refused here
    // writes nothing and leaves the folder's frames and restart state as
    // they were. The upres source is known only once the folder is open, and
    // cannot turn settings with nothing to simulate into a run.
    FluidContainer& container = fluidContainer();
    SimulationParameters probe = params;
    probe.upres = false;
    container.getChannelSets(probe.simulated_channels, probe.cached_channels, false);
    container.prepareUpres(probe);
    container.getSimulationSettings(probe, probe);
    const std::string problem = run_settings_problem(probe, interactive == 0);
    if (problem.empty()) return true;
    refuse(problem, problem);
    return false;
}

bool SimulationPipelineManager::prepare() {
    stopAfterFrame.store(false, std::memory_order_relaxed);
    abortNow.store(false, std::memory_order_relaxed);
    if (!settingsCanRun()) return false;
    if (interactive == 0 && !openRunCache()) return false;
    clear_field_pools();

    FluidContainer& container = fluidContainer();
    container.getChannelSets(params.simulated_channels, params.cached_channels, params.upres);
    container.prepareUpres(params);
    container.getSimulationSettings(params, params);
    setTime(params.current_time, params.start_time);

    if (objectGroups) objectGroups->rebuild();
    const bool any_solid = objectGroups && objectGroups->anyActive();

    const Int3 grid = params.container_box.extent();
    uint64_t frame_bytes = 0;
    const uint64_t workspace =
        estimate_workspace_bytes(grid, params.simulated_channels, params.cached_channels, params.no_trace_buffers,
                                 false, any_solid, params.upres, frame_bytes);
    if (!ensure_working_set(workspace)) {
        log_message("Maximum simulation workspace " + format_si(workspace, "B", 2) + " too big for physical memory",
                    3);
        if (!confirmWarning()) return false;
    }

    progress.start(static_cast<int>(params.start_time.frame), static_cast<int>(params.end_time.frame));
    firstFrame = true;

    if (interactive == 0 && (params.continue_run || !params.empty_start)) restoreSavedState();

    if (runMode != 2) {
        while (params.resume_time.frame > params.current_time.frame) advanceTime(params.current_time, Rational(1, 1));
    }
    const Rational& rate = params.current_time.rate;
    params.frame_start_time = params.current_time.seconds() * params.time_scale;
    params.frame_step = Rational(rate.den, rate.num).to_double() * params.time_scale;
    frameCounter = static_cast<int32_t>(params.current_time.frame);
    if (params.continue_run && runMode != 2 && !firstFrame && params.current_time.frame >= params.end_time.frame) {
        // The run ends at once; without a word the user cannot tell it from
        // one that did nothing for another reason.
        const std::string text = "Continue: the cache already holds the frames up to " +
                                 std::to_string(params.current_time.frame) +
                                 ", the end of the time range; nothing is left to simulate";
        log_message(text, 1);
        console_notice(text);
    }
    progress.update(frameCounter, 0, 1, 0, 1);
    running = true;
    return true;
}

void SimulationPipelineManager::restoreSavedState() {
    fs::path path;
    if (params.continue_run) {
        if (!params.cache) return;
        path = params.cache->cache_dir() / "LastSimState.bcf";
    } else {
        path = fs::path(to_wide(params.initial_state_file));
    }
    auto frame = std::make_shared<SimulationCacheFrame>(path, kStateReadCodec);
    if (!frame->read()) {
        log_message("Failed to load simulation state from '" + quoted_path(path) + "'", 3);
        return;
    }
    loadStateFromFrame(frame);
    // A state refused for its grid leaves the run reset: it starts from its
    // first frame as if there were none.
    if (!initialised) return;
    if (params.continue_run || params.resume_at_state) {
        firstFrame = false;
        params.resume_time = frame->frame_time();
    }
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
