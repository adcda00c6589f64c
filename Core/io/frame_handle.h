#pragma once
// What a sequence cache holds and what its readers and writers hold.
//
// An Element is anything a sequence cache keeps per frame number (the frame
// cache keeps CacheFrameGuard objects). An Entry wraps one element with its
// reader/writer lock and the time of its last use. A Handle is one hold of
// an entry's lock together with shared ownership of the entry: releasing it
// stamps the entry's last use, then unlocks. Entries and elements live as
// long as any handle, after they left the cache and after the cache is gone.
#include <atomic>
#include <cstdint>
#include <memory>

#include "Core/util/threads/rw_lock.h"

namespace nbx::seqcache {

class Element {
public:
    explicit Element(int32_t number) : number_(number) {}
    virtual ~Element() = default;

    // Reads the element's data; reports nothing and may leave it unloaded.
    virtual void load() = 0;
    // Writes unsaved data; throws Exception on failure.
    virtual void save() = 0;
    // True when the element holds no unsaved data.
    virtual bool evictable() = 0;
    virtual int64_t memory_bytes() = 0;

    // The frame number the element was made for.
    int32_t number() const { return number_; }

private:
    int32_t number_;
};

// Microseconds since 1970-01-01 UTC, the clock of last_use.
int64_t utc_microseconds();

struct Entry {
    explicit Entry(std::shared_ptr<Element> e);

    RWLock lock;
    std::shared_ptr<Element> element;
    // Written by every handle release, shared holders included, so it is
    // atomic; read by the eviction pass under the exclusive hold.
    std::atomic<int64_t> last_use;
    // Cleared by the eviction pass, under the exclusive hold, when it takes
    // the entry out of the cache: a thread that waited for the lock outside
    // the cache mutex learns from it that its entry is gone.
    bool in_cache = true;
};

class Handle {
public:
    Handle() = default;
    // Takes over one hold of the entry's lock that the caller has taken.
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle();
    Handle(Handle&& other) noexcept = default;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Stamps the entry's last use, releases the hold and drops the entry; an
    // empty handle does nothing. An exclusive hold must be released on the
    // thread that took it.
    void reset();

    explicit operator bool() const { return entry_ != nullptr; }
    const std::shared_ptr<Element>& element() const;
    // The element as T, or null when it is not a T or the handle is empty.
    template <class T>
    std::shared_ptr<T> get() const {
        return entry_ ? std::dynamic_pointer_cast<T>(entry_->element) : nullptr;
    }
    const std::shared_ptr<Entry>& entry() const { return entry_; }

private:
    std::shared_ptr<Entry> entry_;
};

}  // namespace nbx::seqcache
