#pragma once
// Bounded hand-over of shared frames from one producer (a simulation that
// runs during the render) to one consumer (the renderer).
//
// A slot is taken by the producer before it makes a frame and given back
// only when the consumer drops that frame, so at most `capacity` frames exist
// at once and a producer that runs ahead waits. Frames move through the
// deleters of their handles: the producer's last handle going queues the
// frame, the consumer's last handle going destroys it and frees the slot.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Core/util/threads/semaphore.h"

namespace nbx {

template <class T>
class ProduceConsumerQueue : public std::enable_shared_from_this<ProduceConsumerQueue<T>> {
public:
    static std::shared_ptr<ProduceConsumerQueue> create(uint32_t capacity) {
        return std::shared_ptr<ProduceConsumerQueue>(new ProduceConsumerQueue(capacity));
    }

    // ---- producer -----------------------------------------------------------
    // Waits for a free slot; every frame made for the queue needs one.
    void acquire_slot() { free_.acquire(); }
    // The producer's handle on a frame made after acquire_slot: when its last
    // copy goes, the frame enters the queue.
    std::shared_ptr<T> producer_handle(std::unique_ptr<T> frame) {
        auto self = this->shared_from_this();
        return std::shared_ptr<T>(frame.release(), [self](T* f) { self->push(f); });
    }
    // Blocks until the consumer has dropped every frame it holds: takes a free
    // slot and gives it straight back. A producer whose frame shares its own
    // storage must not go on changing that storage before this returns.
    void wait_for_consumer() {
        free_.acquire();
        free_.release();
    }

    // ---- consumer -----------------------------------------------------------
    // Waits for a queued frame and takes it; dropping the returned handle
    // frees the frame's slot.
    std::shared_ptr<T> pop() {
        filled_.acquire();
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<T> front = std::move(queue_.front());
        queue_.pop_front();
        return front;
    }
    // The same, waiting at most `timeout`; empty when no frame came, so a
    // consumer can look again whether its producer still runs.
    template <class Rep, class Period>
    std::shared_ptr<T> pop_for(const std::chrono::duration<Rep, Period>& timeout) {
        if (!filled_.try_acquire_for(timeout)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<T> front = std::move(queue_.front());
        queue_.pop_front();
        return front;
    }
    // Frames queued and not yet popped. The owner's stop logic pops until this
    // is 0, so that a waiting producer can finish.
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    uint32_t capacity() const { return capacity_; }

private:
    explicit ProduceConsumerQueue(uint32_t capacity) : free_(capacity), capacity_(capacity) {}

    void push(T* frame) noexcept {
        try {
            auto self = this->shared_from_this();
            // Should the handle's own allocation fail, the deleter still runs
            // and gives the slot back, so no producer waits for a lost frame.
            std::shared_ptr<T> handle(frame, [self](T* f) { self->release_slot(f); });
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queue_.push_back(std::move(handle));
            }
            filled_.release();
        } catch (...) {
        }
    }
    void release_slot(T* frame) noexcept {
        delete frame;
        free_.release();
    }

    Semaphore filled_{0};
    Semaphore free_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<T>> queue_;
    uint32_t capacity_;
};

}  // namespace nbx
