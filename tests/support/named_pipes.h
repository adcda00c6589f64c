#pragma once
// Named pipes in a folder under test: a call that opens one as if it were a
// file waits for the other end for good. Tests run such calls with a
// deadline and fail instead of hanging.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace nbx::test {

// Makes a named pipe; false when it cannot.
inline bool make_pipe(const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }

// Runs `act` (its exceptions reach the caller); false when it was still
// waiting after `seconds`: then every named pipe of `dir` is opened from both
// ends, which lets a call waiting in an open go on, and `act` is awaited.
template <class Act>
bool ends_without_waiting(const std::string& dir, Act act, double seconds = 10.0) {
    std::future<void> done = std::async(std::launch::async, act);
    if (done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) {
        done.get();
        return true;
    }
    for (;;) {
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string p = dir + "/" + e->d_name;
                struct stat st;
                if (::lstat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
                for (int end : {O_RDONLY, O_WRONLY}) {
                    const int fd = ::open(p.c_str(), end | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
            }
            ::closedir(d);
        }
        if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    }
    done.get();
    return false;
}

}  // namespace nbx::test
