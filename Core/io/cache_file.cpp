#include "Core/io/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>

#include "Core/io/folder/folder_lock.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/stored_file_hooks.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/system/log.h"
#include "Core/util/system/replace_file.h"

static_assert(std::endian::native == std::endian::little,
              "cache files are little-endian and are read and written by copying");

namespace nbx {

namespace fs = boost::filesystem;

std::string quoted_path(const fs::path& p) {
    std::ostringstream s;
    s << p;  // Boost writes a path quoted, with '&' as the escape character
    return s.str();
}

std::string not_a_file(unsigned int mode) {
    if (S_ISREG(mode)) return std::string();
    if (S_ISLNK(mode)) return "a link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

namespace {

using Operation = FileOperationException::Operation;

// `error`: the error number `system_text` says (0: none).
[[noreturn]] void throw_error_text(Operation operation, const std::string& system_text, const std::string& name,
                                   int line, int error = 0) {
    throw FileOperationException(operation, system_text, name, __FILE__, line, error);
}

// The failure of the system call just made, as errno says it.
[[noreturn]] void throw_errno(Operation operation, const std::string& name, int line) {
    const int error = errno;
    throw_error_text(operation, last_error_text(), name, line, error);
}

// A cache folder is outside input: a name in it that is not a regular file
// (a link to a file elsewhere, a named pipe that would block the reader for
// good) is refused, never followed or waited on. The refusal is logged in
// a user's words, once while the same name keeps being refused in a row.
[[noreturn]] void refuse_not_a_file(const fs::path& path, const std::string& what, int line) {
    static std::mutex mutex;
    static std::string last;
    const std::string text = quoted_path(path) + " is " + what + ", not a file: it is not read";
    bool repeated = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        repeated = text == last;
        last = text;
    }
    if (!repeated) log_message(text, 3);
    throw FileOperationException(Operation::read, what + ", not a file.", path.string(), __FILE__, line);
}

// A run's folder whose lock file went may be another run's by now: the
// files library makes, renames and removes no file of the run's there
// (nbxfiles/locked_folder.h), and the run says why in the lock's words,
// not as the system's ENOLCK. errno is kept otherwise.
void throw_if_lock_lost(const HeldFolder& folder, int line) {
    const int err = errno;
    const std::string lost = lost_lock_text(folder, folder.lock_file());
    if (!lost.empty()) throw Exception(lost, __FILE__, line, "Exception");
    errno = err;
}

}  // namespace

CacheFile::CacheFile() = default;

CacheFile::~CacheFile() {
    end_open_file();
    std::free(write_buffer_raw_);
}

// Only a write that went through replaces its target without an explicit
// close: one that failed, or that is dropped while an exception unwinds
// past it, would put part of a file in place of a whole one. A prepared
// file belongs to a caller that decides whether it takes its place.
void CacheFile::end_open_file() noexcept {
    if (!temp_name_.empty() &&
        (prepared_ || write_failed_ || std::uncaught_exceptions() > exceptions_at_open_))
        discard();
    else
        close();
}

CacheFile::WriteCall::WriteCall(CacheFile& file)
    : file_(file), exceptions_(std::uncaught_exceptions()) {}

CacheFile::WriteCall::~WriteCall() {
    if (std::uncaught_exceptions() > exceptions_) file_.write_failed_ = true;
}

void CacheFile::throw_system_error(int line) const {
    const int error = errno;  // before anything else touches it
    const std::string text = last_error_text();
    // A file being written has a temporary name until it is complete.
    throw_error_text(temp_name_.empty() ? Operation::read : Operation::write, text, file_name_.string(), line,
                     error);
}

namespace {

// The folder of a file no run holds the folder of, reached by the rule for
// links; throws naming the link refused, or the system's reason.
std::shared_ptr<const HeldFolder> reach_folder(const fs::path& path, Operation operation, int line) {
    std::string refused;
    std::shared_ptr<const HeldFolder> folder = HeldFolder::of_file(path, &refused);
    if (folder) return folder;
    if (refused.empty()) throw_errno(operation, path.string(), line);
    throw_error_text(operation, refused, path.string(), line);
}

}  // namespace

void CacheFile::open_read(const fs::path& path, std::shared_ptr<const HeldFolder> folder) {
    end_open_file();
    if (!folder) folder = reach_folder(path, Operation::read, __LINE__);
    const FileAt at = file_at(*folder, path);
    // Refused before anything is opened (opening a device may do something
    // of itself); a name made something else meanwhile is refused by the
    // open (a link) or by what the descriptor is (a named pipe, which
    // without O_NONBLOCK would wait for a writer).
    struct stat st;
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        refuse_not_a_file(path, not_a_file(st.st_mode), __LINE__);
    const int fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        const std::string text = last_error_text();
        if (err == ELOOP && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            refuse_not_a_file(path, not_a_file(st.st_mode), __LINE__);
        throw_error_text(Operation::read, text, path.string(), __LINE__, err);
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        const std::string text = last_error_text();
        ::close(fd);
        throw_error_text(Operation::read, text, path.string(), __LINE__, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse_not_a_file(path, not_a_file(st.st_mode), __LINE__);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    handle_ = fd;
    file_name_ = path;
    folder_ = std::move(folder);
}

void CacheFile::open_write(const fs::path& path, std::shared_ptr<const HeldFolder> folder) {
    end_open_file();
    const std::string name = path.string();
    if (!folder) folder = reach_folder(path, Operation::write, __LINE__);
    const FileAt at = file_at(*folder, path);

    // Nothing is held on the file being replaced: the new file takes its
    // name by a rename, so a reader keeps the old file whole, and no lock
    // someone else holds on it can keep the new one out. A link or a named
    // pipe under the name is neither followed nor waited on; the rename
    // replaces the name itself.
    struct stat st;
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw_errno(Operation::write, name, __LINE__);
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        throw_errno(Operation::write, name, __LINE__);
    }

    fs::path temp;
    bool direct = true;
    int fd = open_replacement_at(at.dir, at.name, O_DIRECT, temp);
    if (fd < 0 && errno == EINVAL) {
        direct = false;  // the file system refuses direct I/O
        fd = open_replacement_at(at.dir, at.name, 0, temp);
    }
    if (fd < 0) {
        const int error = errno;
        const std::string text = last_error_text();
        throw_if_lock_lost(*folder, __LINE__);
        throw_error_text(Operation::write, text, name, __LINE__, error);
    }

    if (!write_buffer_raw_) {
        void* raw = std::malloc(kBufferSize + kBufferAlignment);
        if (!raw) {
            ::close(fd);
            ::unlinkat(at.dir, temp.c_str(), 0);
            throw std::bad_alloc();
        }
        write_buffer_raw_ = raw;
        const uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + kBufferAlignment - 1) &
                            ~uintptr_t(kBufferAlignment - 1);
        write_buffer_ = reinterpret_cast<uint8_t*>(p);
    }
    handle_ = fd;
    direct_ = direct;
    temp_name_ = temp;
    file_name_ = path;
    folder_ = std::move(folder);
    buffered_ = 0;
    write_failed_ = false;
    prepared_ = false;
    exceptions_at_open_ = std::uncaught_exceptions();
}

void CacheFile::read(void* destination, uint64_t bytes) {
    auto* dst = static_cast<uint8_t*>(destination);
    while (bytes > 0) {
        const uint64_t ask = std::min<uint64_t>(bytes, 0xFFFFFFFFu);
        const ssize_t got = ::read(handle_, dst, ask);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_system_error(__LINE__);
        }
        if (got == 0) throw EndOfFileException("Filename: " + file_name_.string(), __FILE__, __LINE__);
        if (static_cast<uint64_t>(got) > ask)
            throw FileOperationException(
                Operation::read, "ReadFile failed. s " + std::to_string(ask) + " r " + std::to_string(got) + ".",
                file_name_.string(), __FILE__, __LINE__);
        dst += got;
        bytes -= static_cast<uint64_t>(got);
    }
}

void CacheFile::write_to_disk(const uint8_t* data, uint64_t bytes) {
    while (bytes > 0) {
        const ssize_t put = ::write(handle_, data, bytes);
        if (put > 0) {
            // A short write goes on with the rest: a disk that cannot take
            // it says why in the next call (no space left, file too large).
            data += put;
            bytes -= static_cast<uint64_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EINVAL && direct_) {
            // Direct I/O refused after all: the same whole blocks go through
            // the system cache instead.
            const int flags = ::fcntl(handle_, F_GETFL);
            if (flags != -1 && ::fcntl(handle_, F_SETFL, flags & ~O_DIRECT) == 0) {
                direct_ = false;
                continue;
            }
            errno = EINVAL;
        }
        const int error = put < 0 ? errno : 0;
        const std::string text = put < 0 ? last_error_text() : std::string();
        const std::string name = file_name_.string();
        discard();
        if (put < 0) throw_error_text(Operation::write, text, name, __LINE__, error);
        throw FileOperationException(Operation::write, "WriteFile failed.", name, __FILE__, __LINE__);
    }
}

void CacheFile::write(const void* source, uint64_t bytes) {
    if (!open_for_writing() || prepared_) {
        errno = EBADF;
        throw_system_error(__LINE__);
    }
    const auto* src = static_cast<const uint8_t*>(source);
    while (bytes > 0) {
        const uint64_t n = std::min(bytes, kBufferSize - buffered_);
        std::memcpy(write_buffer_ + buffered_, src, n);
        buffered_ += n;
        src += n;
        bytes -= n;
        if (buffered_ == kBufferSize) {
            write_to_disk(write_buffer_, kBufferSize);
            buffered_ = 0;
        }
    }
}

void CacheFile::write_buffered() {
    if (buffered_ == 0) return;
    // Whole blocks go straight to the disk; the rest, the file's last bytes,
    // through the system cache, exactly as many as there are (direct I/O
    // takes only whole blocks). No byte is ever written past the file's
    // size, not even for a moment: a file that fits a limit on file size or
    // what is left of the disk is written whole.
    const uint64_t whole = buffered_ / block_size_ * block_size_;
    if (whole > 0) write_to_disk(write_buffer_, whole);
    const uint64_t rest = buffered_ - whole;
    if (rest > 0) {
        if (direct_) {
            const int flags = ::fcntl(handle_, F_GETFL);
            if (flags == -1 || ::fcntl(handle_, F_SETFL, flags & ~O_DIRECT) != 0) throw_system_error(__LINE__);
            direct_ = false;
        }
        write_to_disk(write_buffer_ + whole, rest);
    }
    buffered_ = 0;
}

void CacheFile::seek(uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX) ||
        ::lseek(handle_, static_cast<off_t>(position), SEEK_SET) < 0) {
        if (position > static_cast<uint64_t>(INT64_MAX)) errno = EINVAL;
        throw_system_error(__LINE__);
    }
}

int64_t CacheFile::tell() const {
    const off_t pos = ::lseek(handle_, 0, SEEK_CUR);
    if (pos < 0) return -1;
    return static_cast<int64_t>(pos) + static_cast<int64_t>(buffered_);
}

int64_t CacheFile::size() const {
    struct stat st;
    if (handle_ < 0 || ::fstat(handle_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void CacheFile::write_whole_file() {
    write_buffered();
    // The data must be on disk before the name points at it. The temporary
    // stays open, and so locked as its writer's (nbxfiles/replacement.h),
    // until it has its new name.
    if (::fdatasync(handle_) != 0) throw_system_error(__LINE__);
    prepared_ = true;
}

void CacheFile::complete_write() {
    if (!prepared_) write_whole_file();
    const FileAt target = file_at(*folder_, file_name_);
    fault_point("cache-file-rename");
    // What the file is, read from its own descriptor: nothing is written
    // into it any more, and the rename gives the name this very file,
    // whatever another process puts under the name a moment later.
    struct stat st;
    const bool known = ::fstat(handle_, &st) == 0;
    const std::string folder = folder_->path().string();
    const int fd = handle_;
    handle_ = -1;
    if (!replace_with_at(target.dir, fd, temp_name_, target.name)) {
        // The temporary goes (the caller discards it).
        throw_if_lock_lost(*folder_, __LINE__);
        throw_system_error(__LINE__);
    }
    temp_name_.clear();
    file_name_.clear();
    folder_.reset();
    prepared_ = false;
    if (known) tell_file_stored(folder, target.name, file_identity(st));
}

void CacheFile::close() noexcept {
    if (temp_name_.empty()) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = -1;
        file_name_.clear();
        folder_.reset();
        return;
    }
    try {
        complete_write();
    } catch (const std::exception& e) {
        log_exception(e);
        discard();
    }
}

bool CacheFile::finish() noexcept {
    if (!open_for_writing()) {
        close();
        return false;
    }
    try {
        complete_write();
        return true;
    } catch (const std::exception& e) {
        log_exception(e);
        discard();
        return false;
    }
}

void CacheFile::complete() {
    try {
        complete_write();
    } catch (...) {
        discard();
        throw;
    }
}

void CacheFile::prepare_completion() {
    if (!open_for_writing()) {
        errno = EBADF;
        throw_system_error(__LINE__);
    }
    if (prepared_) return;
    try {
        write_whole_file();
    } catch (...) {
        discard();
        throw;
    }
}

void CacheFile::discard() noexcept {
    const bool writing = !temp_name_.empty();
    if (handle_ >= 0) {
        if (writing && ::ftruncate(handle_, 0) != 0) {
            // deleted below in any case
        }
        ::close(handle_);
        handle_ = -1;
    }
    const fs::path victim = temp_name_;
    // As the user knows it: beside the file it was to become.
    const fs::path shown = file_name_.parent_path() / victim.filename();
    const std::shared_ptr<const HeldFolder> folder = std::move(folder_);  // open until the removal
    file_name_.clear();
    temp_name_.clear();
    buffered_ = 0;
    prepared_ = false;
    if (writing && folder && ::unlinkat(folder->fd(), victim.c_str(), 0) != 0 && errno != ENOENT) {
        const std::string text = last_error_text();
        // Only for the log: the next write of the name removes it, and the
        // reason (a folder made read-only) is the write's, which its caller
        // tells the user.
        log_message("Failed to remove " + quoted_path(shown) + ": " + text, 2);
    }
}

// ---- typed values -------------------------------------------------------------

std::string CacheFile::read_string() {
    const uint32_t count = read_value<uint32_t>();
    // Grown as the bytes arrive, so a damaged count cannot ask for gigabytes
    // before the end of the file is found.
    constexpr uint64_t kChunk = 1u << 20;
    std::string s;
    uint64_t left = count;
    while (left > 0) {
        const uint64_t n = std::min(left, kChunk);
        const size_t at = s.size();
        s.resize(at + n);
        read(s.data() + at, n);
        left -= n;
    }
    return s;
}

Int3 CacheFile::read_int3() {
    Int3 v;
    v.x = read_value<int32_t>();
    v.y = read_value<int32_t>();
    v.z = read_value<int32_t>();
    return v;
}

void CacheFile::read_matrix(GridMatrix& m) {
    for (double& e : m) e = read_value<double>();
}

FrameTime CacheFile::read_frame_time() {
    const int64_t tn = read_value<int64_t>();
    const int64_t td = read_value<int64_t>();
    const int64_t dn = read_value<int64_t>();
    const int64_t dd = read_value<int64_t>();
    // Every time the writer stores reads back: a time scale such as 0.3 is
    // a dyadic fraction near 2^30, so the terms of a real frame time are
    // large, and only reducing them exactly tells them from damage. Refused
    // is what has no value (a zero denominator) or no 64-bit lowest terms.
    if (td != 0 && dn != 0 && dd != 0 && tn != INT64_MIN && td != INT64_MIN && dn != INT64_MIN &&
        dd != INT64_MIN) {
        try {
            return FrameTime(Rational(tn, td), Rational(dd, dn));  // the file holds the frame duration
        } catch (const RationalOverflowException&) {
        }
    }
    throw InvalidFrameTimeException(file_name_.string(), __FILE__, __LINE__);
}

void CacheFile::write_string(const std::string& s) {
    const WriteCall call(*this);
    if (s.size() > 0xFFFFFFFFu)
        throw FileOperationException(Operation::write, "string too long.", file_name_.string(), __FILE__,
                                     __LINE__);
    write_value(static_cast<uint32_t>(s.size()));
    write(s.data(), s.size());
}

void CacheFile::write_int3(const Int3& v) {
    write_value(v.x);
    write_value(v.y);
    write_value(v.z);
}

void CacheFile::write_matrix(const GridMatrix& m) {
    for (double e : m) write_value(e);
}

void CacheFile::write_frame_time(const FrameTime& t) {
    const Rational time = t.to_rational();
    const Rational duration(t.rate.den, t.rate.num);
    write_value(time.num);
    write_value(time.den);
    write_value(duration.num);
    write_value(duration.den);
}

}  // namespace nbx
