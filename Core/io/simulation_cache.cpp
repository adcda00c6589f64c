#include "Core/io/simulation_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "Core/io/cache_file.h"
#include "Core/io/folder/folder_lock.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/io/stored_file_hooks.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/system/replace_file.h"
#include "nbxfiles/frame_file_name.h"
#include "nbxfiles/locked_folder.h"
#include "nbxfiles/replacement.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

const char* const kLockFileName = "CacheLock.lck";
const char* const kWriteTestName = "write_test.tmp";

}  // namespace

std::string cache_file_prefix(const fs::path& dir) { return files::folder_path_prefix(dir.string()); }

std::string frame_file_name(const std::string& prefix, int32_t frame) {
    return files::frame_file_name(prefix, frame);
}

SimulationCache::SimulationCache() : SimulationCache(Timings{}) {}

SimulationCache::SimulationCache(const Timings& timings)
    : sequence_cache_([this](int32_t frame) { return make_element(frame); }, timings.sequence),
      disk_size_interval_(timings.disk_size_interval) {
    disk_size_timer_.start();
}

SimulationCache::~SimulationCache() {
    set_server(nullptr);
    hold_folder(nullptr);
    file_prefix_.clear();
    cache_dir_.clear();
}

std::shared_ptr<seqcache::Element> SimulationCache::make_element(int32_t frame) {
    return std::make_shared<CacheFrameGuard>(frame, frame_path(frame), codec(), server(),
                                             held_folder());
}

void SimulationCache::set_server(std::shared_ptr<CacheFileServer> server) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_.swap(server);
}

std::shared_ptr<CacheFileServer> SimulationCache::server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

void SimulationCache::hold_folder(std::shared_ptr<const HeldFolder> folder) {
    const bool held = folder != nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.swap(folder);
    }
    if (held) sequence_cache_.forget_all();
}

std::shared_ptr<const HeldFolder> SimulationCache::held_folder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::shared_ptr<const HeldFolder> SimulationCache::reached_folder(std::string* refused) const {
    if (std::shared_ptr<const HeldFolder> held = held_folder()) return held;
    return HeldFolder::open(cache_dir_, refused);
}

std::vector<std::string> SimulationCache::entry_names(bool files_only) const {
    // Listed as a run reaches the folder: by its path, a link planted on
    // the way would show another user's folder as this one.
    std::string link;
    const std::shared_ptr<const HeldFolder> folder = reached_folder(&link);
    if (!folder && !link.empty()) {
        const int err = errno;
        throw fs::filesystem_error("Cannot list the cache directory: " + link, cache_dir_,
                                   boost::system::error_code(err, boost::system::system_category()));
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int fd = folder ? ::openat(folder->fd(), ".", kFlags) : -1;
    std::vector<std::string> names;
    bool listed = false;
    if (files_only) {
        listed = fd >= 0 && files::regular_file_names(fd, names);
        const int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
    } else if (DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        ::closedir(dir);
        listed = true;
    } else if (fd >= 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    if (!listed)
        throw fs::filesystem_error("Cannot list the cache directory", cache_dir_,
                                   boost::system::error_code(errno, boost::system::system_category()));
    return names;
}

bool SimulationCache::set_cache_dir(const fs::path& dir) {
    cache_dir_ = dir;
    if (file_prefix_.empty()) file_prefix_ = cache_file_prefix(dir);
    // Frame files written while the folder had another path keep their
    // prefix, so they are still found after the folder moved. Finding them
    // needs only its names: a copy the user may only read (a read-only
    // mount, another user's folder) renders as a writable one does. Only a
    // frame file's name lends its prefix: any other file, whatever it is
    // called, leaves the frames where they are found; a frame copied in
    // from another folder leaves them too.
    bool listed = false;
    try {
        if (std::optional<std::string> prefix = files::folder_frame_prefix(entry_names(true), dir.string()))
            file_prefix_ = std::move(*prefix);
        listed = true;
    } catch (const fs::filesystem_error& e) {
        // No folder yet (a run makes it), or one that may not be read: its
        // frames are looked for under the prefix of its path.
        log_message("Cannot list the cache directory " + quoted_path(dir) + ": " + e.code().message(), 1);
    }
    if (have_valid_cache_dir() || server()) {
        log_message("Using cache directory " + quoted_path(dir) + " prefix '" + file_prefix_ + "'", 1);
        return true;
    }
    log_message(std::string(listed ? "Read-only" : "Invalid") + " cache directory " + quoted_path(dir) + " prefix '" +
                    file_prefix_ + "'",
                1);
    return false;
}

bool SimulationCache::have_valid_cache_dir(std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    try {
        // The test makes a file of its own, under a name nobody can have
        // put there before: whatever the folder holds under a name of its
        // choice (a link to a file elsewhere) is never opened, let alone
        // emptied.
        std::shared_ptr<const HeldFolder> folder = held_folder();
        std::string link;
        if (!folder) folder = HeldFolder::open(cache_dir_, &link);
        if (!folder) return refuse(link.empty() ? std::strerror(errno) : link);
        fs::path test;
        const int fd = open_replacement_at(folder->fd(), kWriteTestName, 0, test);
        if (fd < 0) return refuse(refused_change_text(*folder));
        files::discard_temporary(folder->fd(), fd, test.string());
        return true;
    } catch (const std::exception& e) {
        log_current_exception({"SimulationCache::have_valid_cache_dir", "The cache folder could not be checked"});
        return refuse(e.what());
    } catch (...) {
        log_current_exception({"SimulationCache::have_valid_cache_dir", "The cache folder could not be checked"});
    }
    return refuse("");
}

fs::path SimulationCache::frame_path(int32_t frame) const {
    return cache_dir_ / files::frame_file_name(file_prefix_, frame);
}

std::vector<std::pair<fs::path, int32_t>> SimulationCache::list_frame_files(bool any_prefix) const {
    std::vector<std::pair<fs::path, int32_t>> found;
    for (const std::string& name : entry_names(true)) {
        const std::optional<files::FrameFileName> frame = files::parse_frame_file_name(name);
        if (frame && (any_prefix || frame->prefix == file_prefix_)) found.emplace_back(cache_dir_ / name, frame->frame);
    }
    return found;
}

std::set<int32_t> SimulationCache::frame_numbers() const {
    std::set<int32_t> out;
    for (const auto& [path, frame] : list_frame_files()) out.insert(frame);
    return out;
}

// Only the folder a run holds is cleared: by path, a clearing would reach
// whatever the name has come to name since the run took it. The frames
// the sequence cache kept go with the files.
std::shared_ptr<const HeldFolder> SimulationCache::folder_to_clear() {
    std::shared_ptr<const HeldFolder> held = held_folder();
    if (!held)
        throw fs::filesystem_error("No run holds the cache directory", cache_dir_,
                                   boost::system::error_code(EBADF, boost::system::system_category()));
    sequence_cache_.forget_all();
    return held;
}

std::vector<fs::path> SimulationCache::remove_frame_files(std::vector<std::pair<std::string, int32_t>>* removed,
                                                          std::vector<unsigned int>* others) {
    const std::shared_ptr<const HeldFolder> held = folder_to_clear();
    // From here on nothing an earlier run stored in the folder is expected
    // in it: the run clears it (its restart state emptied before), also of
    // a frame file another process removed before it was listed.
    tell_file_removed(held->path().string(), std::string());
    std::vector<fs::path> kept;
    for (const std::string& name : entry_names(false)) {
        std::optional<files::FrameFileName> frame = files::parse_frame_file_name(name);
        if (!frame) continue;
        const FileAt at = file_at(*held, cache_dir_ / name);
        // Only the name itself goes, never what a link names; a folder of
        // that name is nothing a run wrote, and the run's write of that
        // frame fails as it would have. Only a file was a frame.
        struct stat st;
        const bool looked = ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (looked && S_ISDIR(st.st_mode)) continue;
        if (!files::remove_name(at.dir, at.name)) {
            if (errno != ENOENT) kept.push_back(cache_dir_ / name);
            // A folder whose lock file went takes no removal more: it may be
            // another run's by now, and its frames that run's.
            if (errno == ENOLCK) return kept;
        } else if (looked && S_ISREG(st.st_mode)) {
            if (removed) removed->emplace_back(std::move(frame->prefix), frame->frame);
        } else if (others) {
            others->push_back(looked ? static_cast<unsigned int>(st.st_mode & S_IFMT) : 0u);
        }
    }
    // A run killed while it wrote a frame leaves that frame's temporary,
    // which only a later write of the same name removes. Under another
    // prefix (the folder was moved, and its frames are gone now) or of a
    // frame the next runs do not reach, no write ever comes, so the clearing
    // removes those of processes that are gone, as the frame writer does.
    std::set<std::string> written;
    for (const std::string& name : entry_names(false)) {
        const std::string target = replaced_name(name);
        if (files::parse_frame_file_name(target)) written.insert(target);
    }
    for (const std::string& frame : written) {
        const FileAt at = file_at(*held, cache_dir_ / frame);
        remove_stale_replacements_at(at.dir, at.name);
    }
    return kept;
}

std::vector<fs::path> SimulationCache::remove_frames_after(int32_t frame, std::set<int32_t>* removed) {
    const std::shared_ptr<const HeldFolder> held = folder_to_clear();
    std::vector<fs::path> kept;
    for (const auto& [path, number] : list_frame_files()) {
        if (number <= frame) continue;
        const FileAt at = file_at(*held, path);
        const int err = files::remove_name(at.dir, at.name) ? 0 : errno;
        if (err != 0 && err != ENOENT) {
            kept.push_back(path);
            // Nor any after it where the folder's lock file went.
            if (err == ENOLCK) return kept;
            continue;
        }
        // Gone either way: by this run's hand, or before it came to it.
        tell_file_removed(held->path().string(), at.name);
        if (err == 0 && removed) removed->insert(number);
    }
    return kept;
}

bool SimulationCache::find_frame_range(int32_t& lowest, fs::path& lowest_path, int32_t& highest,
                                       fs::path& highest_path) {
    lowest = 2147483647;
    highest = -2147483647 - 1;
    lowest_path.clear();
    highest_path.clear();
    for (const auto& [path, n] : list_frame_files()) {
        if (n < lowest) {
            lowest = n;
            lowest_path = path;
        }
        if (n > highest) {
            highest = n;
            highest_path = path;
        }
    }
    return true;
}

bool SimulationCache::has_velocity_cache(std::string* refused) {
    // The frames are read in the folder as a run reaches it, never through
    // a link planted on the way: that is refused, and says so.
    std::string link;
    const std::shared_ptr<const HeldFolder> folder = reached_folder(&link);
    if (!folder && !link.empty()) {
        if (refused) *refused = link;
        return false;
    }
    for (const auto& [path, number] : list_frame_files()) {
        SimulationCacheFrame frame(path, codec(), folder);
        frame.read();
        if (frame.has_field("velocity.u") && frame.has_field("velocity.v") &&
            frame.has_field("velocity.w"))
            return true;
    }
    return false;
}

bool SimulationCache::is_locked(unsigned int* owner) {
    try {
        // Looked for in the folder as a run reaches it: a lock seen through
        // a link the run would refuse is another folder's, and the run says
        // why it does not go there. Anything of the name locks, a link as
        // itself.
        const std::shared_ptr<const HeldFolder> folder = reached_folder();
        struct stat st;
        if (!folder || ::fstatat(folder->fd(), kLockFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (owner) *owner = st.st_uid;
        return true;
    } catch (...) {
        return false;
    }
}

void SimulationCache::set_lock(bool on) {
    const fs::path lock = cache_dir_ / kLockFileName;
    const std::string failed = std::string("Failed to ") + (on ? "create" : "remove") + " cache lock " + quoted_path(lock);
    try {
        // Made and removed in the folder itself, reached as a run reaches
        // it: through a link planted on the way, the switch would lock or
        // unlock another user's folder.
        std::string link;
        const std::shared_ptr<const HeldFolder> folder = reached_folder(&link);
        if (!folder) {
            log_message(link.empty() ? failed : failed + ": " + link, 3);
            return;
        }
        if (on) {
            // Anything of the name locks the folder already; it is left as it
            // is, never opened through a link.
            const int fd =
                ::openat(folder->fd(), kLockFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0)
                ::close(fd);
            else if (errno != EEXIST)
                log_message(failed, 3);
            return;
        }
        // Whatever has the name goes (an empty folder too), a link as itself.
        if (::unlinkat(folder->fd(), kLockFileName, 0) != 0 && errno != ENOENT &&
            (errno != EISDIR || ::unlinkat(folder->fd(), kLockFileName, AT_REMOVEDIR) != 0))
            log_message(failed, 3);
    } catch (...) {
        log_message(failed, 3);
    }
}

void SimulationCache::update_cache_disk_size() {
    if (disk_size_timer_.elapsed() < disk_size_interval_) return;
    disk_size_ = 0;
    try {
        // Measured in the folder the listing reached: a run's, or the one
        // the rule for links reaches at the path.
        const std::shared_ptr<const HeldFolder> folder = reached_folder();
        if (folder) {
            for (const auto& [path, number] : list_frame_files()) {
                const FileAt at = file_at(*folder, path);
                struct stat st;
                // A file removed since the listing counts nothing, nor does
                // a link (its target is no frame of the folder's).
                if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                    disk_size_ += static_cast<int64_t>(st.st_size);
            }
        }
    } catch (const std::exception&) {
        log_current_exception(
            {"SimulationCache::update_cache_disk_size", "The size of the cache folder could not be measured"});
    }
    disk_size_timer_.restart();
}

int64_t SimulationCache::cache_disk_size() {
    update_cache_disk_size();
    return disk_size_;
}

}  // namespace nbx
