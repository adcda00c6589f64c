#pragma once
// Message boxes for the user, reached from code that knows no user
// interface. The user interface (or a host stand-in, or a test) installs the
// sink that shows them; until one is installed a message is only logged.
#include <functional>
#include <string>

namespace nbx {

// Shows a modal message with an OK button and returns when it is closed.
// Callable from any thread; the sink decides where the box appears.
void show_message(const std::string& title, const std::string& text);

using MessageSink = std::function<void(const std::string& title, const std::string& text)>;
// Replaces the sink; an empty one restores the default, which logs
// "No UI: " + title + ": " + text at level 1. The sink must not call
// show_message itself.
void set_message_sink(MessageSink sink);

}  // namespace nbx
