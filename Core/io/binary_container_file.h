#pragma once
// The cache container file: a 12-byte header ("korvex bcf", 0x00, version)
// and one record per channel up to the end of the file. Version 7 is
// written; versions 6 (names from a fixed table) and 7 are read.
//
// Record, version 7 (L + S + 229 bytes): u32 payload size S, u32 name length
// L, the name, u8 codec, two frame times (4 x i64 each), origin and size
// (3 x i32 each), a 4 x 4 f64 matrix, the S payload bytes, S again.
// Version 6 has a u8 index into legacy_grid_names in place of the name.
//
// Reading builds an index of record headers and decodes payloads on demand.
// Files are outside input: every size is checked before it is trusted.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Core/io/cache_file.h"
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/rational.h"

namespace nbx {

namespace codec {
constexpr int raw = 0;                 // nx*ny*nz floats
constexpr int rle = 1;                 // run-length words of nx*ny*nz floats
constexpr int predictive = 2;          // predictive stream
constexpr int raw_pitched = 3;         // pitch*ny*nz floats, padding included
constexpr int rle_pitched = 4;         // run-length words of pitch*ny*nz floats
constexpr int predictive_pitched = 5;  // the same stream as predictive
}  // namespace codec

// Most values (pitch*ny*nz) a grid may hold, read or written: 8 GiB of
// floats. A header asking for more is damage, and nothing larger is
// allocated on a header's word.
#ifndef NBX_MAX_GRID_VALUES
#define NBX_MAX_GRID_VALUES (int64_t{1} << 31)
#endif
constexpr int64_t kMaxGridValues = NBX_MAX_GRID_VALUES;

extern const char* const legacy_grid_names[36];

struct GridHeader {
    uint32_t payload_size = 0;
    std::string name;
    uint8_t codec = 0;
    FrameTime time;
    FrameTime frame_time;
    Int3 origin{0, 0, 0};
    Int3 size{0, 0, 0};
    GridMatrix matrix{};
};

class BCF : public CacheFile {
public:
    BCF();
    ~BCF() override;

    // What stopped the reading of a file before its end, for the reader to
    // tell its user: the file could not be opened or read (the system's
    // reason), is of another format (no container, or a version not read),
    // ends inside a record (cut short), holds a record that cannot be
    // (damaged), a record's frame time that no frame can have, or bytes
    // after its last record that are no record.
    enum class InputFault { none, unreadable, another_format, cut_short, damaged, invalid_time, trailing_bytes };

    // False when the file cannot be opened (logged at level 0) or is not a
    // version-6 or version-7 container (not logged); input_fault says which.
    // With a folder, the file is reached through it (CacheFile::open_read).
    bool openInput(const boost::filesystem::path& path,
                   std::shared_ptr<const HeldFolder> folder = nullptr);
    bool readHeader();
    // Creates or replaces the file and writes the version-7 header; false
    // when it cannot be created, with the reason in open_failure (not
    // logged: the caller says what the file was for).
    bool openOutput(const boost::filesystem::path& path,
                    std::shared_ptr<const HeldFolder> folder = nullptr);
    // Why the last openOutput failed (a FileOperationException with the
    // system's reason and the file, most often); null after one that did
    // not.
    const std::exception_ptr& open_failure() const { return open_failure_; }
    void close() noexcept;

    // Reads the next record header and leaves the position at its payload.
    // False at the end of the file (the last record ended exactly there),
    // and for a record whose header is cut short or damaged (later records
    // are then not listed): input_fault and input_failure say why.
    bool readFloatGrid(GridHeader& header);
    // Why the last openInput, readHeader or readFloatGrid stopped short of
    // the end of the file; none, with a null failure, after one that did
    // not. The failure is the exception met (its what() keeps the source
    // place, for the log); readFloatGrid on a file that is not open throws
    // instead.
    InputFault input_fault() const { return input_fault_; }
    // The kind of fault an exception of the reader is, by its type alone:
    // the end of the file met inside a record, a frame time refused, a
    // failed file operation, else `otherwise`. The three types are
    // siblings, so no one is taken for another whatever the order.
    static InputFault fault_of(const std::exception_ptr& failure, InputFault otherwise) noexcept;
    const std::exception_ptr& input_failure() const { return input_failure_; }
    // After the listing: it ended exactly at the end of the file, so every
    // byte belongs to a listed record (a file cut short ends inside one).
    // The payloads themselves are not checked.
    bool listed_to_end() const;
    void readGridDataAt(int64_t payload_offset, const GridHeader& header, FieldT<float>& field);
    // Decodes the payload at the current position into the field, resized to
    // the record's size; cell (x, y, z) ends at x + pitch*(y + ny*z). Throws
    // only IOException and EndOfFileException; damage is found before the
    // field is allocated wherever the payload is far too short for its cells.
    void readGridData(const GridHeader& header, FieldT<float>& field);

    // Codecs 3, 4 and 5, the row padding of codecs 3 and 4 as +0 (see
    // Core/io/compression.h). A predictive stream that would be longer than
    // the raw values is written as codec 3 instead.
    void writeGrid(const std::string& name, int codec, const FrameTime& time,
                   const FrameTime& frame_time, const Int3& origin, const GridMatrix& matrix,
                   const FieldT<float>& field);
    void addFloatGrid(const std::string& name, int codec, const FrameTime& time,
                      const FrameTime& frame_time, const Int3& origin, const Int3& size,
                      const GridMatrix& matrix, const void* payload, uint64_t payload_bytes);

    uint64_t grid_count() const { return grid_count_; }
    uint8_t version() const { return version_; }

private:
    void grow_scratch(uint64_t bytes);
    void forget_records() noexcept;
    // Keeps the exception being handled as the input failure, of the kind
    // its type says (a damaged record unless told otherwise).
    void keep_input_failure(InputFault unless_known) noexcept;
    // Reads a record header; false, having read no further than its name's
    // length, when a version-7 record names no channel (no writer writes
    // such a record; version 6 names one by its index, 0 included).
    bool readGridHeader(GridHeader& header, uint8_t version);
    void decode_payload(const GridHeader& header, FieldT<float>& field);
    // Checks the record and writes its header, up to the payload; the
    // payload and its size again follow.
    void begin_record(const std::string& name, int codec, const FrameTime& time,
                      const FrameTime& frame_time, const Int3& origin, const Int3& size,
                      const GridMatrix& matrix, uint64_t payload_bytes);

    uint64_t grid_count_ = 0;
    // Offset of the next record header the listing reads; 0 when no file
    // is open. Kept as an offset, not as bytes to skip from the position,
    // so decoding a payload in between cannot move the listing.
    uint64_t next_record_ = 0;
    uint8_t version_ = 0;
    std::exception_ptr open_failure_;
    InputFault input_fault_ = InputFault::none;
    std::exception_ptr input_failure_;
    std::unique_ptr<uint8_t[]> scratch_;
    uint64_t scratch_size_ = 0;
};

}  // namespace nbx
