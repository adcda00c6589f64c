#pragma once
// One cache directory: its frame files "<prefix>nbx_sim_cache_<number>.bcf"
// (named by the one rule of nbxfiles/frame_file_name.h), the directory's sequence cache and its loader, and the questions asked
// about the files on disk (valid directory, lock file, frame range, velocity
// frames, total size). One object per directory, made by the cache registry.
//
// The directory also holds "LastSimState.bcf" (the state for continuing a
// run), "CacheLock.lck" (present while the directory is locked) and, for a
// moment while the directory is tested, a file of a name no other file has
// ("write_test.tmp.tmp-<pid>-<hex>").
//
// The directory is outside input (anyone who can write into it, or who
// handed over an archive of it, chose its names): a link or a named pipe
// under a name the cache uses is never followed or waited on. Frames read
// such a name as no frame; writes and removals replace or remove the name
// itself.
//
// set_cache_dir runs once before the object is shared; the directory and the
// prefix are read-only afterwards, so frame_path and the loader may run on
// any thread. The disk size, the lock file and the listing queries belong to
// the host's main thread.
//
// While a run holds the directory (the run's own, or an upres run's source)
// the cache holds it open too (hold_folder): frames made meanwhile read and
// write their files through it, and the listing, the frame files' removal
// and the disk size go through it, so that none of them reaches another
// folder made under the same path while the run goes on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/sequence_cache.h"
#include "Core/util/common/timer.h"

namespace nbx {

class SimulationCache {
public:
    struct Timings {
        SequenceCache::Limits sequence;
        double disk_size_interval = 3.0;  // seconds between recounts of the disk size
    };

    SimulationCache();
    explicit SimulationCache(const Timings& timings);
    ~SimulationCache();
    SimulationCache(const SimulationCache&) = delete;
    SimulationCache& operator=(const SimulationCache&) = delete;

    // Stores the directory, derives the file prefix (the prefix of a frame
    // file already there, found by reading the directory, else the MD5 of
    // the directory) and tests the directory; true when a run may write it.
    // An unusable directory stays stored; one that can be read reads its
    // frames all the same.
    bool set_cache_dir(const boost::filesystem::path& dir);
    // The directory exists and a file can be created and removed in it;
    // when not, `why` (when given) receives the system's reason.
    bool have_valid_cache_dir(std::string* why = nullptr);
    boost::filesystem::path frame_path(int32_t frame) const;
    // Lowest and highest frame numbers on disk with their paths; with no
    // frame file, 2147483647 and -2147483648 with empty paths. Always true.
    bool find_frame_range(int32_t& lowest, boost::filesystem::path& lowest_path, int32_t& highest,
                          boost::filesystem::path& highest_path);
    // Some frame file holds "velocity.u", "velocity.v" and "velocity.w".
    // The folder is read as a run reaches it (the held folder, else as
    // HeldFolder::open reaches it); where that refuses a link, false, with
    // `refused` (when given) naming the link. A folder that cannot be
    // listed throws.
    bool has_velocity_cache(std::string* refused = nullptr);
    // Something named "CacheLock.lck" is in the folder, reached as
    // has_velocity_cache reaches it; false where it cannot be reached.
    // `owner`, when given, is whose it is.
    bool is_locked(unsigned int* owner = nullptr);
    // Creates or removes "CacheLock.lck" in the held folder, or else in the
    // folder reached as HeldFolder::open reaches it (never through a link
    // that rule refuses); failures are logged, never thrown.
    void set_lock(bool on);
    // Recounts the bytes of the frame files when the last count is older
    // than the interval.
    void update_cache_disk_size();
    int64_t cache_disk_size();

    SequenceCache& sequence_cache() { return sequence_cache_; }
    const boost::filesystem::path& cache_dir() const { return cache_dir_; }
    const std::string& file_prefix() const { return file_prefix_; }
    int codec() const { return codec_.load(); }
    // The codec of frames written from now on.
    void set_codec(int codec) { codec_.store(codec); }
    // Set when frames missing locally may be fetched from a render server;
    // every frame element made afterwards receives it.
    void set_server(std::shared_ptr<CacheFileServer> server);
    std::shared_ptr<CacheFileServer> server() const;
    // The folder a run holds, or null when the run ends. Frames already in
    // memory are forgotten when a folder is held: none read by path stays
    // to be written by path.
    void hold_folder(std::shared_ptr<const HeldFolder> folder);
    std::shared_ptr<const HeldFolder> held_folder() const;
    // The held folder, else the folder opened as HeldFolder::open reaches
    // it (null with `refused` naming a link that rule refuses).
    std::shared_ptr<const HeldFolder> reached_folder(std::string* refused = nullptr) const;

    // The folder's frames (the regular files named as frames of
    // file_prefix(); anything else under such a name is no frame) with their
    // frame numbers, in listing order; with `any_prefix`, every frame file
    // of the directory.
    std::vector<std::pair<boost::filesystem::path, int32_t>> list_frame_files(bool any_prefix = false) const;
    // The frame numbers of those files, in ascending order.
    std::set<int32_t> frame_numbers() const;
    // Forgets the frames held in memory, then removes every frame file of
    // the folder a run holds (any prefix) and whatever else but a folder
    // sits under a frame file's name (a link or a named pipe: the name goes,
    // never what it names; folders of such names stay), and the temporaries
    // of frame files (any prefix) that writers now gone left behind; returns
    // the names that could not be removed. `removed`, when given, receives
    // the frame files removed (prefix and frame); `others`, when given, the
    // type (st_mode, 0 where it could not be looked at) of each other entry
    // removed under a frame file's name. A new run that does not continue
    // starts from an empty folder. In a folder whose lock file went (which
    // the files library lets no run change, nbxfiles/locked_folder.h)
    // nothing goes: the clearing stops at the first name refused. Throws
    // boost::filesystem::filesystem_error when no folder is held.
    std::vector<boost::filesystem::path> remove_frame_files(
        std::vector<std::pair<std::string, int32_t>>* removed = nullptr, std::vector<unsigned int>* others = nullptr);
    // Removes the folder's own frames (regular files named as frames of
    // file_prefix()) numbered after `frame` from the folder a run holds,
    // forgetting the frames held in memory first; returns the names that
    // could not be removed. `removed`, when given, receives the numbers of
    // the frames removed. A continue goes on from its restart state only
    // once the frames a run wrote after it are gone. Where the folder's
    // lock file went, the removal stops at the first frame refused. Throws
    // boost::filesystem::filesystem_error when no folder is held or it
    // cannot be listed.
    std::vector<boost::filesystem::path> remove_frames_after(int32_t frame, std::set<int32_t>* removed = nullptr);

private:
    // The folder the run holds, for a clearing; throws when no run holds one.
    std::shared_ptr<const HeldFolder> folder_to_clear();
    std::shared_ptr<seqcache::Element> make_element(int32_t frame);
    // The names in the directory (reached as reached_folder reaches it),
    // with `files_only` those of its regular files only; throws
    // boost::filesystem::filesystem_error when it cannot be listed (a
    // refused link named in the message).
    std::vector<std::string> entry_names(bool files_only) const;

    // Made first, with the object's eviction thread, and destroyed last.
    SequenceCache sequence_cache_;
    boost::filesystem::path cache_dir_;
    std::string file_prefix_;
    std::atomic<int> codec_{4};
    int64_t disk_size_ = 0;
    Timer disk_size_timer_;
    double disk_size_interval_;
    mutable std::mutex mutex_;  // guards server_ and held_
    std::shared_ptr<CacheFileServer> server_;
    std::shared_ptr<const HeldFolder> held_;
};

// The prefix of frame files first written into a directory
// (files::folder_path_prefix of its path).
std::string cache_file_prefix(const boost::filesystem::path& dir);

// The name of frame `frame`'s file under `prefix`.
std::string frame_file_name(const std::string& prefix, int32_t frame);

}  // namespace nbx
