#pragma once
// A list of callbacks that anyone may append to and that are called in the
// order they were added, on the thread that notifies. Shared handles let an
// owner keep its entry and remove it again by identity.
#include <functional>
#include <list>
#include <memory>

namespace nbx {

template <class... Args>
using ListenerListOf = std::list<std::shared_ptr<std::function<void(Args...)>>>;

using Listener = std::function<void()>;
using ListenerList = ListenerListOf<>;

template <class... Args, class... Values>
void notify_listeners(const ListenerListOf<Args...>& listeners, Values&&... values) {
    for (const std::shared_ptr<std::function<void(Args...)>>& l : listeners)
        if (l && *l) (*l)(values...);
}

}  // namespace nbx
