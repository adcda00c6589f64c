#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "nbxsdk/host.h"

namespace nbx::host {

namespace {

// A name beside `target` that nobody can have guessed beforehand.
std::string temporary_name(const std::string& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::ostringstream s;
    s << target << ".tmp-" << ::getpid() << '-' << std::hex << random();
    return s.str();
}

// All `n` bytes at `data` into `fd`; false with errno set.
bool write_bytes(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

std::string reason(const std::string& target, int err) { return target + ": cannot be written (" + std::strerror(err) + ")"; }

}  // namespace

bool write_file_whole(const std::string& target, const std::function<bool(int fd)>& fill, std::string* why) {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = temporary_name(target);
        // O_EXCL: a new file, never one through a link of that name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (why) *why = reason(target, errno);
        return false;
    }
    errno = 0;
    const bool filled = fill(fd);
    int err = errno ? errno : EIO;
    const bool synced = filled && ::fsync(fd) == 0;
    if (filled && !synced) err = errno;
    const bool closed = ::close(fd) == 0;
    if (synced && !closed) err = errno;
    // The rename replaces the name itself, whatever it was.
    if (!synced || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        if (synced && closed) err = errno;
        ::unlink(temp.c_str());
        if (why) *why = reason(target, err);
        return false;
    }
    // The new name survives a power cut once its folder is on disk too.
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool write_file_whole(const std::string& target, const std::string& bytes, std::string* why) {
    return write_file_whole(target, [&bytes](int fd) { return write_bytes(fd, bytes.data(), bytes.size()); }, why);
}

bool copy_file_bytes(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_bytes(to, buffer, static_cast<size_t>(n))) return false;
    }
}

}  // namespace nbx::host
