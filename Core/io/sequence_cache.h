#pragma once
// Recently used frames of one cache directory in memory, keyed by frame
// number, handed out under a per-frame reader/writer lock.
//
// Readers get() a frame (loaded on a miss) and hold a shared handle; the
// simulation's frame store fills a frame through get_for_write() and an
// exclusive handle. One eviction thread per cache wakes every second: it
// saves frames holding unsaved data (the frame store never writes the file
// itself on this path) and drops idle frames, keeping at most `keep` idle
// frames used within the last `timeout_ms`.
//
// Lock order: the cache mutex, then an entry's lock. Nothing here asks for
// the cache mutex while holding an entry's lock, and a thread never waits
// for an entry's exclusive hold while it holds the cache mutex: a writer
// waiting for the readers of a frame must not keep a reader holding another
// handle from asking for the next frame.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/io/frame_handle.h"

namespace nbx {

class SequenceCache {
public:
    using Loader = std::function<std::shared_ptr<seqcache::Element>(int32_t)>;
    // True when the caller's run was asked to stop.
    using StopTest = std::function<bool()>;

    struct Limits {
        size_t capacity = 4;        // entries at which a writer of a new frame waits
        int64_t timeout_ms = 5000;  // how long an idle frame may stay
        size_t keep = 1;            // idle frames that may stay within the timeout
        int64_t period_ms = 1000;   // the eviction thread's wake-up period
    };

    explicit SequenceCache(Loader loader);
    SequenceCache(Loader loader, const Limits& limits);
    // Stops and joins the eviction thread, then drops every entry (elements
    // with unsaved data write themselves as they go). Handles still held stay
    // usable.
    ~SequenceCache();
    SequenceCache(const SequenceCache&) = delete;
    SequenceCache& operator=(const SequenceCache&) = delete;

    // A shared handle on the frame's entry, loading the frame on a miss;
    // never empty, but its element may be unloaded.
    seqcache::Handle get(int32_t frame);
    // An exclusive handle on the frame's entry; on a miss a new, unloaded
    // element. A new frame waits while `capacity` entries are cached; the
    // wait checks `stop` every fraction of a second and throws AbortException
    // when it answers true, so a cache that nothing can be evicted from (frames in
    // use, or unsaved on a full disk) cannot hang the caller's run. It also
    // throws when the frames' saves keep failing while it waits: a pass
    // whose save fails evicts nothing, so no room would ever come.
    seqcache::Handle get_for_write(int32_t frame, const StopTest& stop = {});

    // Saves every frame holding unsaved data now, on the calling thread,
    // waiting for the frames' current users; a frame that cannot be saved
    // is logged and keeps its data. Returns the number of such frames. A
    // run calls it at its end, so that it ends only with its frames on disk
    // or knows which it lost.
    int save_unsaved();
    // The frames held whose last save failed, and why, as a run that lost
    // them says it ("Frame 21 could not be written to the cache folder
    // "/p/Cache 001": Is a directory"); empty when there are none.
    // `no_room`, when given, tells whether that reason is a want of room
    // (for_want_of_room in Core/io/write_failure_log.h).
    std::string unwritten_text(bool* no_room = nullptr);
    // Drops every entry, as if the cache had just been made: the next get()
    // reads the frame from disk again. Handles still held stay usable. A run
    // that clears its folder calls it first, so that no frame of an earlier
    // run is served from memory once its file is gone.
    void forget_all();
    // Runs an eviction pass now, on the calling thread: the idle frames go
    // but the most recently used one. A reader going through the frames in
    // order (an upres refining its source) lets the frames it is done with
    // go at once, so what it holds does not grow with the frames it reads
    // between two timed passes.
    void trim();

    size_t size();
    bool contains(int32_t frame);
    const Limits& limits() const { return limits_; }

private:
    friend struct SequenceCacheProbe;  // tests and benchmarks run passes directly

    void timeout_loop();
    void flush_dirty();
    seqcache::Handle find_dirty();
    void evict();
    void wake_eviction();
    // Why a writer waiting for `frame` gets no room: the frames held could
    // not be written, for the last failed save's reason. Called with the
    // cache mutex held.
    std::string no_room_text(int32_t frame);
    // "<frames> could not be written", with the folder and the reason the
    // failure `why` gives.
    static std::string failure_text(std::string frames, const std::exception_ptr& why);

    std::mutex mutex_;  // guards frames_
    std::map<int32_t, std::shared_ptr<seqcache::Entry>> frames_;
    Loader loader_;
    const Limits limits_;
    std::atomic<bool> running_{true};
    // Saves of the eviction passes that failed; the last one's failure (a
    // failed file operation kept over later failures of other kinds) and
    // the frames whose last save failed.
    std::atomic<uint64_t> failed_saves_{0};
    std::mutex failure_mutex_;
    std::exception_ptr last_failure_;
    std::set<int32_t> failed_frames_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool wake_pending_ = false;     // a wake-up that came while no pass waited
    std::condition_variable room_;  // waited on with mutex_

    std::thread thread_;
};

}  // namespace nbx
