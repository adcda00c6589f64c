#pragma once
// Mode W: the plug-ins' own window toolkit (wxWidgets) runs inside the
// host. The host drains the toolkit's event context at every loop turn, so
// events the plug-ins queue from other threads reach them on the main
// thread, and answers their modal boxes from the script.

#include <functional>
#include <memory>
#include <string>

#include "nbxsdk/types.h"

namespace nbx::host {

class Toolkit {
public:
    using Answer = std::function<Int32(const std::string& caption, const std::string& text, Int32 buttons)>;

    explicit Toolkit(Answer answer);
    ~Toolkit();

    // After the plug-ins have started: when one of them runs the toolkit,
    // its modal boxes are answered from now on.
    void attach();
    // Before the plug-ins end (they shut the toolkit down).
    void detach();
    // Dispatches every pending event of the toolkit; true when there were any.
    bool drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nbx::host
