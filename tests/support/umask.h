#pragma once
// Sets the process's umask for a scope: the mode of a new file depends on
// it, in this process and in the programs it starts.
#include <sys/stat.h>

namespace nbx::test {

class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

}  // namespace nbx::test
