#include "Core/io/sequence_cache.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "Core/io/cache_file.h"
#include "Core/io/write_failure_log.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

using seqcache::Entry;
using seqcache::Handle;

namespace {

// How often a writer waiting for room asks whether its run was stopped.
constexpr std::chrono::milliseconds kStopCheckPeriod{100};
// Failed saves after which a writer waiting for room gives up. A pass whose
// save fails evicts nothing, so while they fail no room can come; one pass
// fails at most once and a waiting writer wakes one every check period, so
// this is about two seconds of a directory that takes no frames.
constexpr uint64_t kFailedSavesBeforeGivingUp = 20;

bool is_file_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FileOperationException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Frame numbers as a user reads them: "Frame 4", "Frames 4 and 5",
// "Frames 27 to 30", "Frames 3, 5 and 9".
std::string frames_text(const std::set<int32_t>& frames) {
    if (frames.size() == 1) return "Frame " + std::to_string(*frames.begin());
    const int64_t first = *frames.begin(), last = *frames.rbegin();
    if (frames.size() > 2 && last - first + 1 == static_cast<int64_t>(frames.size()))
        return "Frames " + std::to_string(first) + " to " + std::to_string(last);
    std::string text = "Frames ";
    size_t i = 0;
    for (const int32_t n : frames) {
        if (i > 0) text += i + 1 == frames.size() ? " and " : ", ";
        text += std::to_string(n);
        ++i;
    }
    return text;
}

}  // namespace

SequenceCache::SequenceCache(Loader loader) : SequenceCache(std::move(loader), Limits{}) {}

SequenceCache::SequenceCache(Loader loader, const Limits& limits)
    : loader_(std::move(loader)), limits_(limits) {
    thread_ = std::thread([this] { timeout_loop(); });
}

SequenceCache::~SequenceCache() {
    running_ = false;
    wake_eviction();
    try {
        thread_.join();
    } catch (...) {
        log_message("Ëxception during ~SequenceCache", 3);  // the line's text, spelled so
        if (thread_.joinable()) thread_.detach();
    }
}

void SequenceCache::wake_eviction() {
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_pending_ = true;
    }
    wake_.notify_one();
}

Handle SequenceCache::get(int32_t frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = frames_.find(frame);
    if (it != frames_.end()) {
        std::shared_ptr<Entry> e = it->second;
        // May wait for a writer or a loading thread; neither needs the cache
        // mutex to finish.
        e->lock.lock_read();
        return Handle(std::move(e));
    }
    auto e = std::make_shared<Entry>(loader_(frame));
    e->lock.lock_write();  // a new lock: never waits
    frames_.emplace(frame, e);
    lock.unlock();
    {
        Handle loading(e);
        e->element->load();
    }
    // Another thread may take the entry in between, or an eviction pass
    // drop it from the map; neither affects this handle.
    e->lock.lock_read();
    return Handle(std::move(e));
}

Handle SequenceCache::get_for_write(int32_t frame, const StopTest& stop) {
    const uint64_t failed_before = failed_saves_.load();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto it = frames_.find(frame);
        if (it != frames_.end()) {
            std::shared_ptr<Entry> e = it->second;
            // Wait for the frame's readers without the cache mutex, so that
            // a reader holding this frame can still ask for another one.
            lock.unlock();
            e->lock.lock_write();
            if (e->in_cache) return Handle(std::move(e));
            // Evicted before this thread got the lock: look again.
            e->lock.unlock();
            lock.lock();
            continue;
        }
        // A new frame: the eviction thread makes room early.
        wake_eviction();
        if (frames_.size() < limits_.capacity) {
            auto e = std::make_shared<Entry>(loader_(frame));
            e->lock.lock_write();  // a new lock: never waits
            frames_.emplace(frame, e);
            return Handle(std::move(e));
        }
        if (stop && stop())
            throw AbortException("Stopped while waiting for room in the frame cache for frame " +
                                     std::to_string(frame) + ": " + std::to_string(frames_.size()) +
                                     " cached frames are in use or could not be saved",
                                 __FILE__, __LINE__);
        if (failed_saves_.load() - failed_before >= kFailedSavesBeforeGivingUp)
            throw Exception(no_room_text(frame), __FILE__, __LINE__, "Exception");
        // The frame may be cached by someone else meanwhile: the loop looks
        // it up again after every wait.
        room_.wait_for(lock, kStopCheckPeriod);
    }
}

std::string SequenceCache::no_room_text(int32_t frame) {
    std::exception_ptr why;
    std::set<int32_t> failed;
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        why = last_failure_;
        failed = failed_frames_;
    }
    // The frames held that are not on disk, by the numbers of their files:
    // those whose save failed (one may be tried again right now) and those
    // still waiting with unsaved data. Frames saved and kept for their
    // readers, and the frame waiting for room, are not among them.
    std::set<int32_t> unsaved;
    for (auto& [number, e] : frames_) {
        if (failed.count(number)) {
            unsaved.insert(number);
            continue;
        }
        if (!e->lock.try_lock_write()) continue;  // in use: filled or read right now
        if (e->element && !e->element->evictable()) unsaved.insert(number);
        e->lock.unlock();
    }
    return failure_text(
        unsaved.empty() ? "The frames before frame " + std::to_string(frame) : frames_text(unsaved), why);
}

std::string SequenceCache::unwritten_text(bool* no_room) {
    std::exception_ptr why;
    std::set<int32_t> failed;
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        why = last_failure_;
        failed = failed_frames_;
    }
    if (no_room) *no_room = !failed.empty() && for_want_of_room(why);
    return failed.empty() ? std::string() : failure_text(frames_text(failed), why);
}

std::string SequenceCache::failure_text(std::string frames, const std::exception_ptr& why) {
    frames += " could not be written";
    if (!why) return frames;
    try {
        std::rethrow_exception(why);
    } catch (const FileOperationException& e) {
        return frames + " to the cache folder " + quoted_path(boost::filesystem::path(e.path()).parent_path()) + ": " +
               e.reason();
    } catch (...) {
        const std::string reason = current_exception_user_text();
        return reason.empty() ? frames : frames + ": " + reason;
    }
}

int SequenceCache::save_unsaved() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& kv : frames_) entries.push_back(kv.second);
    }
    int failed = 0;
    for (std::shared_ptr<Entry>& e : entries) {
        // Only writers change whether a frame holds unsaved data, so a shared
        // hold tells: a saved frame that a renderer keeps open for long is
        // not waited for. Outside the cache mutex: the frame's readers may
        // need it to finish.
        e->lock.lock_read();
        const bool saved = !e->element || e->element->evictable();
        e->lock.unlock();
        if (saved) continue;
        e->lock.lock_write();
        Handle h(std::move(e));
        if (h.element()->evictable()) continue;  // saved meanwhile by the eviction thread
        const int32_t number = h.element()->number();
        std::exception_ptr lost;
        try {
            h.element()->save();
            forget_write_failure();
            std::lock_guard<std::mutex> lock(failure_mutex_);
            failed_frames_.erase(number);
            continue;
        } catch (const std::exception& x) {
            // A frame that cannot be saved is tried every pass: its reason
            // is logged once.
            log_write_failure(std::string("Exception in SequenceCache::save_unsaved(): ") + x.what());
            lost = std::current_exception();
        } catch (...) {
            log_write_failure("Unknown exception in SequenceCache::save_unsaved()");
            lost = std::current_exception();
        }
        ++failed;
        // Kept as an eviction pass keeps it: the run names the frames it
        // lost, and why.
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (!last_failure_ || !is_file_failure(last_failure_)) last_failure_ = lost;
        failed_frames_.insert(number);
    }
    return failed;
}

void SequenceCache::forget_all() {
    std::map<int32_t, std::shared_ptr<Entry>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(frames_);
    }
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failed_frames_.clear();
    }
    // Writers waiting for room have it now.
    room_.notify_all();
    // The entries go here, outside the cache mutex: an element holding
    // unsaved data writes itself as it goes.
}

void SequenceCache::trim() { evict(); }

size_t SequenceCache::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

bool SequenceCache::contains(int32_t frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.count(frame) != 0;
}

void SequenceCache::timeout_loop() {
    const std::chrono::milliseconds period(limits_.period_ms);
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait_for(lock, period, [this] { return wake_pending_; });
            wake_pending_ = false;
        }
        if (!running_) return;
        try {
            flush_dirty();
            evict();
        } catch (const std::exception& e) {
            log_write_failure(std::string("Exception in SequenceCache::timeout_loop(): ") + e.what());
        } catch (...) {
            log_write_failure("Unknown exception in SequenceCache::timeout_loop()");
        }
    }
}

Handle SequenceCache::find_dirty() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [number, e] : frames_) {
        if (!e->lock.try_lock_write()) continue;  // in use
        if (!e->element->evictable()) return Handle(e);
        e->lock.unlock();  // last_use stays as it was
    }
    return Handle();
}

void SequenceCache::flush_dirty() {
    // Each save runs outside the cache mutex, and its handle is released
    // (stamped, so a saved frame counts as used now) before the next walk
    // takes the cache mutex.
    for (;;) {
        Handle h = find_dirty();
        if (!h) return;
        const int32_t number = h.element()->number();
        std::exception_ptr lost;
        try {
            h.element()->save();
        } catch (...) {
            // The reason first: a writer that sees the count reads it. A
            // failed file operation, which gives the system's reason, is
            // kept over later failures that only say the frame was not
            // written.
            {
                std::lock_guard<std::mutex> lock(failure_mutex_);
                if (!last_failure_ || !is_file_failure(last_failure_)) last_failure_ = std::current_exception();
                failed_frames_.insert(number);
            }
            failed_saves_.fetch_add(1);
            throw;
        }
        forget_write_failure();
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failed_frames_.erase(number);
        // The reason stays while a frame it was given for is still unwritten:
        // another frame saved meanwhile does not make that one's reason moot.
        if (failed_frames_.empty()) last_failure_ = nullptr;
    }
}

void SequenceCache::evict() {
    std::vector<std::shared_ptr<Entry>> candidates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [number, e] : frames_) {
            if (!e->lock.try_lock_write()) continue;
            if (e->element && e->element->evictable())
                candidates.push_back(e);
            else
                e->lock.unlock();
        }
        const size_t held = frames_.size() - candidates.size();
        auto first_kept = candidates.begin();
        if (held < limits_.keep) {
            size_t allowance = limits_.keep - held;
            const int64_t cutoff = seqcache::utc_microseconds() - limits_.timeout_ms * 1000;
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const auto& a, const auto& b) {
                                 return a->last_use.load(std::memory_order_relaxed) >
                                        b->last_use.load(std::memory_order_relaxed);
                             });
            // The most recently used idle frames stay while they are recent.
            for (auto it = candidates.begin(); it != candidates.end() && allowance > 0; ++it) {
                if ((*it)->last_use.load(std::memory_order_relaxed) < cutoff) continue;
                (*it)->lock.unlock();
                it->reset();
                --allowance;
            }
        }
        for (auto it = first_kept; it != candidates.end(); ++it) {
            if (!*it) continue;
            Entry& e = **it;
            const auto found = frames_.find(e.element->number());
            if (found != frames_.end() && found->second == *it) frames_.erase(found);
            e.in_cache = false;
            e.lock.unlock();
        }
        room_.notify_all();
    }
    // Frames nobody else holds are destroyed here, outside the cache mutex.
    candidates.clear();
}

}  // namespace nbx
