// The pipeline's state turned into a cache frame and back: the frame store
// of every simulated frame and of the live snapshots a render-time
// simulation hands to the renderer, the restart state a clean run leaves in
// its cache directory, and the restoring of such a state.
#include <algorithm>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Core/io/cache_file.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/folder/folder_lock.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/io/write_failure_log.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/modules/scalar_fluid_channel.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"
#include "Core/util/common/timer.h"
#include "nbxfiles/frame_file_name.h"

namespace nbx {

namespace {

// Frames written straight to disk keep the raw, pitched layout: no time is
// spent compressing while the simulation waits.
constexpr int kDirectWriteCodec = 3;

const char* const kLastStateFile = files::kRestartStateFileName;

// The run's clock (the exact frame start time) counted in frame steps, at
// the rate of one frame per step (at time scale 1, frame n at f frames per
// second is n / f seconds at rate f). At time scale 0 a frame has no length
// to count in: the clock is counted at the scene's rate, as a file's time
// must have a rate.
FrameTime clock_time(const SimulationParameters& P) {
    const Rational step = exact_frame_step(P);
    return FrameTime(P.frame_start, step.num == 0 ? P.current_time.rate : reciprocal(step));
}

// The file time of a stored frame: the run's clock; a frame of time scale
// 0, where no time passes, holds the scene's time of the frame instead.
FrameTime file_time(const SimulationParameters& P) {
    if (exact_frame_step(P).num == 0) return FrameTime(P.current_time.to_rational(), P.current_time.rate);
    return clock_time(P);
}

}  // namespace

void SimulationPipelineManager::storeFrame(SimulationParameters& P,
                                           std::shared_ptr<SimulationCacheFrame> frame,
                                           const std::atomic<bool>* abort) {
    const int32_t number = static_cast<int32_t>(P.current_time.frame);
    // A frame of the run's own, not one a caller hands in to be filled.
    const bool run_frame = !frame;
    seqcache::Handle entry;
    try {
        // A folder renamed or removed under the run takes no frame: said as
        // that, not as the full frame cache or the failed writes it leads to.
        if (!frame && P.cache) {
            frameNotTaken = true;
            requireCacheFolder(*P.cache, number);
            frameNotTaken = false;
        }
        const bool direct = P.no_trace_buffers;
        if (direct) {
            if (!frame && P.cache)
                frame = std::make_shared<SimulationCacheFrame>(P.cache->frame_path(number),
                                                               kDirectWriteCodec, P.cache->held_folder());
            if (frame) frame->set_copy_on_set(false);
        } else if (!frame && P.cache) {
            try {
                entry = P.cache->sequence_cache().get_for_write(
                    number, [this] { return abortNow.load(std::memory_order_relaxed); });
            } catch (const AbortException&) {
                // Aborted while the cached frames still wait for the disk:
                // the frame is abandoned like any frame an abort cuts short,
                // and the run ends as aborted, not failed.
                log_message("Frame " + std::to_string(number) +
                                " abandoned: the run was aborted while waiting for room in the frame cache",
                            2);
                return;
            } catch (const Exception&) {
                // No room because the cached frames cannot be saved: when
                // the folder went away meanwhile, that is the reason to give.
                frameNotTaken = true;
                requireCacheFolder(*P.cache, number);
                frameCacheGaveUp = true;
                throw;
            }
            if (auto guard = entry.get<CacheFrameGuard>()) frame = guard->frame();
            if (frame) framesHandedToCache.fetch_add(1, std::memory_order_relaxed);
        }
        if (run_frame) {
            // A simulated frame (not the state a run starts from) about to be
            // kept: the last point where an abort still abandons it. The
            // state a new run starts from has a point of its own.
            fault_point(firstFrame ? "first-frame" : "simulated-frame");
            // Kept now, the frame is stored whole whatever comes after;
            // abandoned, nothing of it reaches the cache (its entry, new and
            // empty, goes with the handle).
            if (!keepSimulatedFrame()) {
                log_message("Frame " + std::to_string(number) + " abandoned: the run was aborted", 2);
                return;
            }
            // Nor is a frame kept in a folder whose lock file went under the
            // run: another run may be writing into it by now, and the frame
            // would land among its frames.
            if (P.cache) requireOwnLock(number);
        }
        if (!frame) {
            log_message("Failed to store simulation frame " + std::to_string(number), 3);
            return;
        }

        for (const std::shared_ptr<PersistentModule>& module : persistents) {
            if (abort && abort->load(std::memory_order_relaxed)) return;
            module->save(*frame, P);
        }
        if (solid.valid() && P.cached_channels.count("solid"))
            frame->set_field(solid, "solid", P.domain_box.min, P.cellTransform());
        if (!frame->non_finite_channel().empty()) {
            // Nothing of the frame may reach a file: emptied, it is clean
            // and no writer takes it.
            const std::string channel = frame->non_finite_channel();
            frame->clear();
            throw_floating_point_error("channel \"" + channel + "\" of frame " + std::to_string(number) +
                                       " is not finite");
        }
        frame->set_time(file_time(P));
        frame->set_frame_time(P.current_time);
        // A frame with nothing in the container (nothing emitted yet, or
        // all of it gone) is stored like any other, its channels without
        // cells: a render draws it as the scene without smoke, and a
        // continue finds every frame up to its state. The run tells the
        // user at its end.
        if (run_frame && frame->bbox().empty()) emptyFrames.note(number);

        // A frame kept in memory (a render's, once its folder is gone) has no
        // file to write.
        bool written = !direct;
        if (direct && !frame->path().empty()) {
            Timer timer;
            timer.start();
            const int64_t bytes = frame->write(abort);
            written = bytes > 0;
            // A stopped write is no failure; anything else that wrote nothing
            // is, and the run reports it at its end. The reason is said once
            // for every frame it fails.
            if (bytes == 0) {
                if (!(abort && abort->load(std::memory_order_relaxed))) {
                    const std::string line = "IOW: Failed to write file " + quoted_path(frame->path());
                    try {
                        if (frame->open_failure()) std::rethrow_exception(frame->open_failure());
                        throw Exception("Failed to store simulation frame " + std::to_string(number), __FILE__,
                                        __LINE__, "Exception");
                    } catch (const std::exception& e) {
                        log_write_failure(line + ": " + e.what());
                    }
                    failedFrameWrites.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                log_message("wrote frame " + std::to_string(number) + "(" +
                                format_si(uint64_t(bytes), "B", 2) + ") in " +
                                std::to_string(timer.elapsed()),
                            1);
            }
        }
        // The frame cache writes what it holds, or the run fails at its end.
        if (run_frame && written) lastStoredFrame = number;
    } catch (const CUDAException&) {
        log_message("CUDA exception during store", 3);
        throw;
    }
}

std::string cache_folder_gone(const SimulationCache& cache, const char* use) {
    // A folder made under the path after the run took its own is not the
    // run's, however much it looks the same.
    const std::shared_ptr<const HeldFolder> held = cache.held_folder();
    boost::system::error_code ec;
    if (held ? held->at_path() : boost::filesystem::is_directory(cache.cache_dir(), ec)) return std::string();
    return folder_gone_text(cache.cache_dir(), use);
}

void SimulationPipelineManager::requireCacheFolder(SimulationCache& cache, int32_t frame) {
    const std::string gone = cache_folder_gone(cache);
    if (gone.empty()) return;
    throw Exception(gone + ": frame " + std::to_string(frame) + " and the frames not yet written cannot be saved",
                    __FILE__, __LINE__, "Exception");
}

std::string SimulationPipelineManager::lostClaimText() const {
    std::string lost;
    for (const CacheFolderClaim* claim : {&runFolder, &upresSourceFolder})
        if (lost.empty()) lost = claim->lost_text();
    return lost;
}

void SimulationPipelineManager::requireOwnLock(int32_t frame) const {
    const std::string lost = lostClaimText();
    if (!lost.empty())
        throw Exception(lost + ": frame " + std::to_string(frame) + " and the frames after it are not saved",
                        __FILE__, __LINE__, "Exception");
}

void SimulationPipelineManager::storeFrame() { storeFrame(params, nullptr, nullptr); }

std::string SimulationPipelineManager::storeLastState(bool* no_room) {
    if (no_room) *no_room = false;
    if (remainingSubsteps > 0) {
        log_message("NOT storing simulation state - remaining steps > 0", 3);
        return std::string();
    }
    if (!params.cache) return std::string();
    // Everything a continued run needs, whatever the cache settings keep.
    SimulationParameters state = params;
    state.cached_channels = state.simulated_channels;
    for (const char* name : {"solid", "velocity.u", "velocity.v", "velocity.w", VelocityField::kWindRecord})
        state.cached_channels.insert(name);
    for (const std::string& name : params.simulated_channels)
        state.cached_channels.insert(ScalarFluidChannel::decayRecord(name));
    state.no_trace_buffers = false;

    const boost::filesystem::path path = params.cache->cache_dir() / kLastStateFile;
    auto frame = std::make_shared<SimulationCacheFrame>(path, params.cache->codec(), params.cache->held_folder());
    // The state is written from the fields the run holds, which nothing
    // changes any more: the frame keeps the modules' own fields, not copies
    // of them, and the write encodes one channel after the other into the
    // file, so the state's store adds no copy of the state to the run's
    // memory (its write is where a run's memory peaks).
    frame->set_copy_on_set(false);
    // The run is past its frames: nothing stops the store but a failure.
    try {
        storeFrame(state, frame, nullptr);
        // What the state was made from: a continue holds its scene against it.
        frame->set_empty_field(kStateRecordDigest, digest_matrix(sceneRecord.digest()));
        // The run's clock whatever the time scale, also where it is 0: the
        // continue goes on from the time the run had reached, not from
        // where the scene stands.
        frame->set_time(clock_time(state));
    } catch (const std::exception& e) {
        // A state that cannot be stored (values that are not numbers) keeps
        // the previous one, which is not the state of the run's last frame:
        // the run fails, naming the frame whose fields stopped being finite.
        log_message(std::string("NOT storing simulation state: ") + e.what(), 3);
        frame->clear();  // nothing of it may write itself as it goes
        return "The restart state of frame " + std::to_string(params.current_time.frame) + " was not stored: " +
               current_exception_user_text();
    }
    fault_point("restart-state");
    // A state cut short must not replace a complete one: the file is
    // written only when every module saved, and its replacement is atomic
    // (a failed write leaves the old file). The frame then holds nothing
    // that could write itself as it goes.
    std::string unwritten;
    int64_t bytes = 0;
    std::string reason, logged;
    try {
        if (frame->prepare_write(nullptr) > 0) {
            fault_point("restart-state-on-disk");
            bytes = frame->commit_write();
            if (bytes > 0) {
                restartStateFrame = params.current_time.frame;
                restartStateStored();
            }
        } else if (frame->open_failure()) {
            std::rethrow_exception(frame->open_failure());
        }
    } catch (const FileOperationException& e) {
        // The log keeps the error's class and place; the failure line,
        // which names the file already, the system's reason alone.
        logged = std::string(": ") + e.what();
        reason = ": " + e.reason();
        if (no_room) *no_room = e.no_room();
    } catch (const std::exception& e) {
        logged = std::string(": ") + e.what();
        reason = ": " + current_exception_user_text();
    }
    if (bytes == 0) {
        log_message("IOW: Failed to write file " + quoted_path(path) + logged, 3);
        unwritten = "The restart state " + quoted_path(path) + " could not be written" + reason;
    }
    fault_point("restart-state-stored");
    frame->clear();
    return unwritten;
}

namespace {

// Every channel of a stored state must cover exactly the state's grid: a
// channel of another size would be copied into fields of the domain's size.
void check_state_channels(const SimulationCacheFrame& frame, const IntBox& box) {
    const Int3 n = box.extent();
    for (const auto& [name, channel] : frame.channels()) {
        // No cells: the wind the velocity holds, the digest of the run's record.
        if (carries_a_value(name)) continue;
        Int3 expected = n;
        if (name == "velocity.u") ++expected.x;
        if (name == "velocity.v") ++expected.y;
        if (name == "velocity.w") ++expected.z;
        if (channel.size == expected && channel.origin == box.min) continue;
        auto text = [](Int3 v) {
            return std::to_string(v.x) + "x" + std::to_string(v.y) + "x" + std::to_string(v.z);
        };
        throw Exception("Failed to load state from sim frame: channel \"" + name + "\" has " + text(channel.size) +
                            " cells at " + text(channel.origin) + ", the stored grid needs " + text(expected) +
                            " at " + text(box.min),
                        __FILE__, __LINE__, "Exception");
    }
}

bool holds_no_cells(const SimulationCacheFrame& frame) {
    if (frame.channels().empty()) return false;
    for (const auto& [name, c] : frame.channels())
        if (c.size.x > 0 && c.size.y > 0 && c.size.z > 0) return false;
    return true;
}

}  // namespace

void SimulationPipelineManager::loadStateFromFrame(std::shared_ptr<SimulationCacheFrame> frame,
                                                   const SimulationSettings* at_state) {
    resetRunState();
    stateHoldsClock = false;
    if (!frame) return;
    CacheFrameGuard guard(static_cast<int32_t>(frame->time().frame), frame);
    IntBox box = guard.bbox();
    const Int3 n = box.extent();
    // The state of a run with nothing in the container yet holds its
    // channels without cells: the run goes on from an empty domain.
    const bool nothing_in_container = box.empty() && holds_no_cells(*frame);
    if (!nothing_in_container) {
        // Every domain a run simulates, the thinnest an adaptive domain
        // becomes included, is one its continue goes on from.
        if (box.empty() || std::min({n.x, n.y, n.z}) < kFewestDomainCells) {
            log_message("Failed to load state from sim frame: Invalid grid size", 3);
            return;
        }
        check_state_channels(*frame, box);
    }

    // A state that holds the wind is one that holds its run's clock at
    // every time scale: a restart state this version stored. An earlier
    // one stored at time scale 0 holds the scene's time.
    stateHoldsClock = frame->has_field(VelocityField::kWindRecord);
    const FrameTime& t = frame->time();
    params.frame_start = t.to_rational();
    params.frame_start_time = params.frame_start.to_double();
    params.frame_step = t.frame_duration();

    initializeSimulation();
    clearWorkFields();
    if (at_state) {
        params.container_box = at_state->container_box;
        params.adaptive_domain = at_state->adaptive_domain;
    }
    adaptContainer(box);
    // A domain that cannot be empty (not adaptive) keeps what the start
    // made of it: the empty state has no cells to fill it with.
    if (nothing_in_container && !params.domain_box.empty()) return;
    for (const std::shared_ptr<PersistentModule>& module : persistents) module->load(guard);
}

}  // namespace nbx
