#pragma once
// One cache file open for reading or for writing.
//
// Writing goes through a 16 MiB buffer aligned to 16 MiB, straight to the
// disk (O_DIRECT where the file system allows it) in whole 256 KiB blocks;
// closing writes the bytes after the last whole block through the system
// cache, so that no byte is ever written past the file's true length (a
// file that fits a file size limit or what is left of a disk is written).
// The bytes go to a temporary file beside the target ("<name>.tmp-<pid>-<hex>",
// which no frame-file pattern matches), made, locked for its writer and
// renamed by the one rule of files replaced whole (nbxfiles/replacement.h,
// through Core/util/system/replace_file.h), renamed
// over the target only once it is complete, and the folder is synced after
// the rename: a failed or discarded write leaves the previous file, if any,
// untouched, and readers never see a half-written file. Opening a target for
// writing removes temporaries that killed writers left for it.
//
// Completing: close() completes the file, also after a call that threw (the
// records written before it stay). Without an explicit close, destruction
// and opening the next file complete it only when no call adding to it threw
// and no exception is unwinding past the object; otherwise the file is
// discarded, so an abandoned write never replaces the target. A file whose
// completion was prepared waits for an explicit complete() or close():
// dropped without one, it is discarded.
//
// Sharing: a file is never rewritten in place, only replaced by a rename,
// so a reader that opened the old file reads it whole while the new one
// takes its name, and a writer is never held up by readers. Neither takes
// a lock on the file: no other process (another user's included, who may
// read the folder) can keep a run from storing its work.
//
// Reading is unbuffered: every typed field is one system read.
//
// Folder: a file opened with a held folder (Core/io/folder/held_folder.h) is read,
// written, replaced and discarded through that open folder; its path then
// only names it in messages. Without one, the path is used.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Core/io/folder/held_folder.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/rational.h"
#include "Core/util/common/exception.h"

namespace nbx {

using GridMatrix = std::array<double, 16>;  // 4 x 4, first row first

// The path between double quotation marks, each double quotation mark or
// ampersand inside preceded by an ampersand (the form log lines use).
std::string quoted_path(const boost::filesystem::path& p);

// What a name is when it is no file to read or replace, in a user's words
// ("a named pipe", "a link"); empty for a regular file. `mode` as stat(2)
// gives it.
std::string not_a_file(unsigned int mode);

// A stored frame time that no frame can have: the bytes were read, and they
// are wrong. A sibling of FileOperationException (the bytes could not be
// read), never one of its kind: a handler of failed system calls does not
// take bad data for one.
class InvalidFrameTimeException : public IOException {
public:
    InvalidFrameTimeException(const std::string& path, const char* file, int line)
        : IOException("invalid frame time. Filename: " + path, file, line) {}
};

class CacheFile {
public:
    static constexpr uint64_t kBufferSize = 16u << 20;
    static constexpr uint64_t kBufferAlignment = 16u << 20;
    static constexpr uint32_t kBlockSize = 0x40000;

    CacheFile();
    virtual ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    // Both close any open file first and throw FileOperationException
    // (the system's reason and the file) on failure. With a folder,
    // `path` names a file directly inside it; without one, the file's
    // folder is reached by the rule for links (HeldFolder::of_file), the
    // link refused then named. Neither follows a link of
    // that name or waits on a named pipe: reading refuses any name that is
    // not a regular file, and logs why, naming the file; writing replaces
    // such a name with the new file (a folder of the name fails).
    void open_read(const boost::filesystem::path& path,
                   std::shared_ptr<const HeldFolder> folder = nullptr);
    void open_write(const boost::filesystem::path& path,
                    std::shared_ptr<const HeldFolder> folder = nullptr);

    bool is_open() const { return handle_ >= 0; }
    boost::filesystem::path file_name() const { return file_name_; }

    // Exactly `bytes` bytes; EndOfFileException "Filename: <name>" when the
    // file ends first.
    void read(void* destination, uint64_t bytes);
    void write(const void* source, uint64_t bytes);
    void seek(uint64_t position);
    // Read position, or the logical size written so far; -1 when unknown.
    int64_t tell() const;
    // Size of the open file on disk; -1 when unknown.
    int64_t size() const;

    // Completes a written file (its last bytes, a sync, the rename into
    // place); never throws: a file that cannot be completed is discarded and
    // logged.
    void close() noexcept;
    // close() for a file open for writing, telling whether the file was
    // completed and put in place; false (nothing replaced) when it was not,
    // or when no file was open for writing.
    bool finish() noexcept;
    // finish() for callers that report the reason themselves: a file that
    // cannot be completed is discarded and the IOException thrown.
    void complete();
    // The slow part of complete(), for a caller that settles the moment the
    // file takes its place with others and must not keep them waiting on
    // the disk: the whole file goes to the disk under its temporary name,
    // the target untouched. Nothing may be added after it; complete() then
    // only renames the file over the target. A file that cannot be put on
    // the disk is discarded and the IOException thrown.
    void prepare_completion();
    // The error path of writing: drops the file being written, leaving the
    // target as it was; for a file open for reading it only closes.
    void discard() noexcept;

    std::string read_string();
    Int3 read_int3();
    void read_matrix(GridMatrix& m);
    // Four int64: time numerator and denominator in seconds, then the frame
    // duration's. Throws InvalidFrameTimeException for values no frame time
    // can have (zero denominators or durations, lowest terms that do not
    // fit in 64 bits).
    FrameTime read_frame_time();
    template <class T>
    T read_value() {
        T v;
        read(&v, sizeof v);
        return v;
    }

    void write_string(const std::string& s);
    void write_int3(const Int3& v);
    void write_matrix(const GridMatrix& m);
    void write_frame_time(const FrameTime& t);
    template <class T>
    void write_value(const T& v) {
        write(&v, sizeof v);
    }

protected:
    bool open_for_writing() const { return is_open() && !temp_name_.empty(); }

    // Held for the length of a call that adds to the file being written: an
    // exception leaving the call marks the write as failed, so that only an
    // explicit close can still complete the file.
    class WriteCall {
    public:
        explicit WriteCall(CacheFile& file);
        ~WriteCall();
        WriteCall(const WriteCall&) = delete;
        WriteCall& operator=(const WriteCall&) = delete;

    private:
        CacheFile& file_;
        int exceptions_;
    };

private:
    void end_open_file() noexcept;
    [[noreturn]] void throw_system_error(int line) const;
    void write_to_disk(const uint8_t* data, uint64_t bytes);
    // The buffered bytes, the file's last: nothing may be written after them.
    void write_buffered();
    void complete_write();
    void write_whole_file();

    boost::filesystem::path file_name_;
    int handle_ = -1;
    void* write_buffer_raw_ = nullptr;
    uint8_t* write_buffer_ = nullptr;
    uint64_t buffered_ = 0;
    uint32_t block_size_ = kBlockSize;

    // The open file's folder, held or reached by the rule; null when no
    // file is open.
    std::shared_ptr<const HeldFolder> folder_;
    // Set while writing; as the *at calls reach it (file_at of the folder).
    boost::filesystem::path temp_name_;
    bool direct_ = false;                // the temporary file bypasses the cache
    bool write_failed_ = false;          // a call adding to the file threw
    bool prepared_ = false;              // on the disk whole, waiting for its rename
    int exceptions_at_open_ = 0;         // std::uncaught_exceptions() at open_write
};

}  // namespace nbx
