#include "Core/util/system/message_sink.h"

#include <mutex>

#include "Core/util/system/log.h"

namespace nbx {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

MessageSink& installed_sink() {
    static MessageSink s;
    return s;
}

}  // namespace

void show_message(const std::string& title, const std::string& text) {
    MessageSink sink;
    {
        std::lock_guard<std::mutex> lock(sink_mutex());
        sink = installed_sink();
    }
    // Called outside the lock: a box stays open for as long as the user
    // looks at it, and other threads may have messages too.
    if (sink) {
        sink(title, text);
    } else {
        log_message("No UI: " + title + ": " + text, 1);
    }
}

void set_message_sink(MessageSink sink) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    installed_sink() = std::move(sink);
}

}  // namespace nbx
