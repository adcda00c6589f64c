#include "Core/io/cache_frame_guard.h"

#include <exception>

#include "Core/io/cache_file.h"
#include "Core/io/write_failure_log.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "nbxfiles/locked_folder.h"

namespace nbx {

CacheFrameGuard::CacheFrameGuard(int32_t number, const boost::filesystem::path& path, int codec,
                                 std::shared_ptr<CacheFileServer> server,
                                 std::shared_ptr<const HeldFolder> folder)
    : Element(number),
      frame_(std::make_shared<SimulationCacheFrame>(path, codec, std::move(folder))),
      server_(std::move(server)) {}

CacheFrameGuard::CacheFrameGuard(int32_t number, std::shared_ptr<SimulationCacheFrame> frame)
    : Element(number), frame_(std::move(frame)) {}

void CacheFrameGuard::load() {
    if (server_) {
        // The local file first, quietly: only a missing or unusable one goes
        // to the server.
        try {
            if (frame_->read() && frame_->listed_whole()) return;
        } catch (...) {
        }
        boost::filesystem::path local;
        if (!server_->fetch(frame_->path(), local)) {
            log_message("CacheFrameGuard::load(): render server request failed for " +
                            quoted_path(frame_->path()),
                        3);
            return;
        }
        frame_ = std::make_shared<SimulationCacheFrame>(local, frame_->codec());
    }
    try {
        // A file that cannot be listed whole (cut short, damaged, of another
        // format) is no frame: its first records would draw part of one, or
        // another run's. It stays unloaded, as a frame without a file, and
        // its frame tells why (read_failure) to whoever says it.
        if (frame_->read() && !frame_->listed_whole()) frame_->clear();
    } catch (const std::exception& e) {
        log_error(std::string("Exception in CacheFrameGuard::load(): ") + e.what(), frame_failure_text(kFrameNotRead));
    } catch (...) {
        log_error("Unknown exception in CacheFrameGuard::load()", frame_failure_text(kFrameNotRead));
    }
}

void CacheFrameGuard::save() {
    // The run that made the frame has ended and let its folder go, having
    // named the frames it could not write (a disk without room): this one
    // can never reach that folder now, so its data goes rather than be
    // tried again and again.
    if (frame_->folder() && files::folder_let_go(frame_->folder()->fd())) {
        log_message("Frame " + std::to_string(number()) + " is not written to " +
                        quoted_path(frame_->folder()->path()) + ": the run that made it has ended",
                    1);
        frame_->clear();
        return;
    }
    if (frame_->write() != 0) return;
    // The system's reason, where the file could not be made, goes to the
    // frame cache, which tells the user why its frames cannot be written
    // (a copy: the cache's handlers run after the frame is let go).
    if (frame_->open_failure()) rethrow_as_own(frame_->open_failure());
    throw Exception("Failed to write " + frame_->path().string(), __FILE__, __LINE__, "Exception");
}

bool CacheFrameGuard::evictable() { return frame_->clean(); }

int64_t CacheFrameGuard::memory_bytes() { return is_loaded() ? frame_->memory_bytes() : 0; }

bool CacheFrameGuard::is_loaded() const { return frame_->loaded(); }

bool CacheFrameGuard::has_field(const std::string& name) const {
    return is_loaded() && frame_->has_field(name);
}

void CacheFrameGuard::value_range(float& minimum, float& maximum, const std::string& name) {
    // The frame's values are shared with other readers.
    mfield_value_range(get_field(name), minimum, maximum);
}

MField CacheFrameGuard::get_field(const std::string& name) {
    return is_loaded() ? frame_->get_field(name) : MField();
}

double CacheFrameGuard::voxel_size() { return is_loaded() ? frame_->voxel_size() : 0.0; }

IntBox CacheFrameGuard::bbox() { return is_loaded() ? frame_->bbox() : IntBox::empty_box(); }

double CacheFrameGuard::time_seconds() { return is_loaded() ? frame_->time_seconds() : 0.0; }

double CacheFrameGuard::frame_duration() { return is_loaded() ? frame_->frame_duration() : 0.0; }

FrameTime CacheFrameGuard::frame_time() {
    if (is_loaded()) return frame_->frame_time();
    FrameTime t;
    t.rate = Rational(1, 1);
    return t;
}

}  // namespace nbx
