#pragma once
// A list of callbacks that anyone may append to and that are called in the
// order they were added, on the thread that notifies. Shared handles let an
// owner keep its entry and remove it again by identity.
#include <functional>
#include <list>
#include <memory>

namespace nbx {

using Listener = std::function<void()>;
using ListenerList = std::list<std::shared_ptr<Listener>>;

inline void notify_listeners(const ListenerList& listeners) {
    for (const std::shared_ptr<Listener>& l : listeners)
        if (l && *l) (*l)();
}

}  // namespace nbx
