// The upres side of the domain: the run's parameters fitted to the cache it
// refines, the source frame of the current frame, and the fine domain box
// made from the source frame's box.
#include "Core/simulation/upres/upres_domain.h"

#include <unistd.h>

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"

namespace nbx {

namespace {

std::ostringstream classic_stream() {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    return s;
}

}  // namespace

std::unique_ptr<SimulationCacheFrame> read_frame_headers(const SimulationCache& cache,
                                                         const boost::filesystem::path& path) {
    auto frame = std::make_unique<SimulationCacheFrame>(path, 3, cache.held_folder());
    if (!frame->read()) return nullptr;
    return frame;
}

bool SimulationParameters::prepareUpres() {
    if (!upres) return true;
    if (!upres_source_cache) return false;
    int32_t lowest = 0, highest = 0;
    boost::filesystem::path lowest_path, highest_path;
    upres_source_cache->find_frame_range(lowest, lowest_path, highest, highest_path);
    if (lowest_path.empty()) return true;

    const std::unique_ptr<SimulationCacheFrame> first = read_frame_headers(*upres_source_cache, lowest_path);
    if (!first) return false;
    resume_time = first->frame_time();
    const double source_voxel = first->voxel_size();
    voxel_size = source_voxel / upres_factor;
    std::ostringstream line = classic_stream();
    line << "upres from " << source_voxel << " to " << voxel_size;
    log_message(line.str(), 0);

    const std::unique_ptr<SimulationCacheFrame> last = read_frame_headers(*upres_source_cache, highest_path);
    if (!last) return false;
    if (last->frame_time().frame < end_time.frame) end_time = last->frame_time();
    return true;
}

seqcache::Handle SimulationParameters::upresSourceFrame() const {
    if (!upres_source_cache) return seqcache::Handle();
    return upres_source_cache->sequence_cache().get(static_cast<int32_t>(current_time.frame + 1));
}

IntBox upres_box(const IntBox& source, int32_t factor) {
    IntBox u;
    const int64_t f = factor;
    const auto lo = [f](int32_t m) { return static_cast<int32_t>(f * (int64_t(m) + 1) - 1); };
    const auto hi = [f](int32_t m) { return static_cast<int32_t>(f * int64_t(m)); };
    u.min = Int3{lo(source.min.x), lo(source.min.y), lo(source.min.z)};
    u.max = Int3{hi(source.max.x), hi(source.max.y), hi(source.max.z)};
    return u;
}

IntBox upres_first_domain(const SimulationCache& source, const std::set<int32_t>& frames, int64_t first,
                          int32_t factor) {
    // The upres of frame n refines source frame n + 1.
    const int64_t frame = first + 1;
    if (frame > INT32_MAX || !frames.count(static_cast<int32_t>(frame))) return IntBox::empty_box();
    const std::unique_ptr<SimulationCacheFrame> headers =
        read_frame_headers(source, source.frame_path(static_cast<int32_t>(frame)));
    if (!headers || headers->bbox().empty()) return IntBox::empty_box();
    return upres_box(headers->bbox(), factor);
}

bool upres_domain_request(const SimulationParameters& params, IntBox& request) {
    seqcache::Handle handle = params.upresSourceFrame();
    const std::shared_ptr<CacheFrameGuard> frame = handle.get<CacheFrameGuard>();
    if (!frame || !frame->is_loaded()) return false;
    const IntBox source = frame->bbox();
    handle.reset();
    // A source frame with nothing in its container refines to nothing.
    if (source.empty()) {
        request = IntBox::empty_box();
        return true;
    }
    request = upres_box(source, params.upres_factor);
    std::ostringstream line = classic_stream();
    line << "upres [" << source.min.x << "," << source.min.y << "," << source.min.z << "]->["
         << source.max.x << "," << source.max.y << "," << source.max.z << "] => [" << request.min.x
         << "," << request.min.y << "," << request.min.z << "]->[" << request.max.x << ","
         << request.max.y << "," << request.max.z << "]";
    log_message(line.str(), 0);
    return true;
}

void SimulationPipelineManager::listUpresSource() {
    upresSourceFrames.clear();
    if (params.upres_source_cache) upresSourceFrames = params.upres_source_cache->frame_numbers();
}

void SimulationPipelineManager::requireUpresSourceFolder() {
    if (!params.upres_source_cache) return;
    const std::string gone = cache_folder_gone(*params.upres_source_cache, "upres read from it");
    if (gone.empty()) return;
    throw Exception(gone + ": frame " + std::to_string(params.current_time.frame + 1) +
                        " and the frames after it cannot be refined",
                    __FILE__, __LINE__, "Exception");
}

void SimulationPipelineManager::requireUpresSourceFrame(int32_t frame) {
    if (!params.upres_source_cache || !upresSourceFrames.count(frame)) return;
    // A frame lost with its whole folder is said as the folder's loss.
    requireUpresSourceFolder();
    // A file that is there and opens but cannot be read whole (cut short,
    // damaged, of another format) is a source frame the run goes on without:
    // the velocity step says which and why, the run's end how many.
    const boost::filesystem::path path = params.upres_source_cache->frame_path(frame);
    {
        const seqcache::Handle handle = params.upres_source_cache->sequence_cache().get(frame);
        const std::shared_ptr<CacheFrameGuard> guard = handle.get<CacheFrameGuard>();
        const std::shared_ptr<SimulationCacheFrame> file = guard ? guard->frame() : nullptr;
        if (file && file->file_unreadable()) {
            if (file->read_fault() != SimulationCacheFrame::ReadFault::unreadable) return;
            // The system refused the file (its mode, an I/O error): the
            // failure says why, as the log does.
            file->log_read_failure("The upres source frame " + std::to_string(frame) + " cannot be read", false);
            throw Exception("The upres source frame " + std::to_string(frame) +
                                " cannot be read: " + file->read_failure(),
                            __FILE__, __LINE__, "Exception");
        }
    }
    const std::shared_ptr<const HeldFolder> folder = params.upres_source_cache->reached_folder();
    const bool there = folder && ::faccessat(folder->fd(), file_at(*folder, path).name.c_str(), F_OK, 0) == 0;
    const std::string what = there ? " cannot be read: " : " is gone: ";
    throw Exception("The upres source frame " + std::to_string(frame) + what + quoted_path(path) +
                        " was in the source folder when the upres began",
                    __FILE__, __LINE__, "Exception");
}

}  // namespace nbx
