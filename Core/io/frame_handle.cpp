/*
 * Releases holds on cache entries: reset() stamps the time, unlocks, then drops the handle's share
 * of the entry. The destructor and move assignment both go through it and log a standard exception
 * instead of passing it on.
 */
#include "Core/io/frame_handle.h"

#include <exception>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Core/util/system/log.h"

namespace nbx::seqcache {

int64_t utc_microseconds() {
    using namespace boost::posix_time;
    static const ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (microsec_clock::universal_time() - epoch).total_microseconds();
}

Entry::Entry(std::shared_ptr<Element> e) : element(std::move(e)), last_use(utc_microseconds()) {}

Handle::~Handle() {
    try {
        reset();
    } catch (const std::exception& e) {
        log_message(std::string("Exception releasing a frame handle: ") + e.what(), 3);
    }
}

Handle& Handle::operator=(Handle&& other) noexcept {
    // Without this test, moving a handle onto itself would release its hold.
    if (this != &other) {
        try {
            reset();
        } catch (const std::exception& e) {
            log_message(std::string("Exception releasing a frame handle: ") + e.what(), 3);
        }
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void Handle::reset() {
    if (!entry_) return;
    // Stamped before the unlock, so that an eviction pass that gets the lock next sees this use.
    entry_->last_use.store(utc_microseconds(), std::memory_order_relaxed);
    // A failed unlock (an exclusive hold released on another thread) keeps
    // the entry so the owning thread can still release it.
    entry_->lock.unlock();
    entry_.reset();
}

const std::shared_ptr<Element>& Handle::element() const {
    // Static, so the reference returned for an empty handle stays valid.
    static const std::shared_ptr<Element> none;
    return entry_ ? entry_->element : none;
}

}  // namespace nbx::seqcache
