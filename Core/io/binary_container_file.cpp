#include "Core/io/binary_container_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "Core/io/compression.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

const char* const legacy_grid_names[36] = {
    "",
    "toc",
    "density",
    "temperature",
    "fuel",
    "velocity.u",
    "velocity.v",
    "velocity.w",
    "texture.u",
    "texture.v",
    "color.r",
    "color.g",
    "color.b",
    "color.a",
    "reaction_coord",
    "flame",
    "detonation_speed",
    "pressure",
    "velocity_p.u",
    "velocity_p.v",
    "velocity_n.u",
    "velocity_n.v",
    "velocity_up.u",
    "velocity_up.v",
    "burn",
    "solid",
    "detonation_speed_deriv",
    "texture.w",
    "divergence",
    "texture2.u",
    "texture2.v",
    "texture2.w",
    "texture.max_eigen_value",
    "nnbx_velu",
    "nnbx_velv",
    "nnbx_velw",
};

namespace {

constexpr uint8_t kMagic[11] = {'k', 'o', 'r', 'v', 'e', 'x', ' ', 'b', 'c', 'f', 0};
constexpr uint8_t kWrittenVersion = 7;
constexpr uint64_t kMaxPayload = 0xFFFFFFFFu;

struct GridShape {
    int64_t nx, ny, nz, pitch;
    int64_t values;  // pitch * ny * nz
    int64_t cells;   // nx * ny * nz
};

// The record's size as the reader may trust it: no negative axis, a pitch
// that fits the field's int, and no more values than kMaxGridValues.
GridShape grid_shape(const Int3& size) {
    const int64_t nx = size.x, ny = size.y, nz = size.z;
    if (nx < 0 || ny < 0 || nz < 0 || nx > INT_MAX - 63)
        throw IOException("BCF: invalid grid size", __FILE__, __LINE__);
    const int64_t pitch = FieldT<float>::pitch_for(static_cast<int>(nx));
    const __int128 values = static_cast<__int128>(pitch) * ny * nz;
    if (values > kMaxGridValues) throw IOException("BCF: invalid grid size", __FILE__, __LINE__);
    return {nx, ny, nz, pitch, static_cast<int64_t>(values), nx * ny * nz};
}

[[noreturn]] void throw_corrupt(int line) {
    throw IOException("Compressed voxel data is corrupt", __FILE__, line);
}

// The most field memory a damaged predictive stream of S bytes can make the
// reader touch: the larger of 64 MiB and 256 bytes per payload byte. Only
// streams of under an eighth of a bit per value (nearly empty grids) exceed
// it for fields above 64 MiB, and they pay for a second pass of the range
// decoder.
constexpr int64_t kPredictiveUncheckedBytes = int64_t{64} << 20;
constexpr int64_t kPredictiveUncheckedBytesPerByte = 256;

}  // namespace

BCF::BCF() = default;

BCF::~BCF() = default;  // scratch is freed; the CacheFile part completes the file

void BCF::grow_scratch(uint64_t bytes) {
    if (bytes <= scratch_size_) return;
    scratch_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    scratch_size_ = bytes;
}

bool BCF::openInput(const boost::filesystem::path& path, std::shared_ptr<const HeldFolder> folder) {
    // Opening ends the previous file (a failed write is dropped, not completed).
    forget_records();
    try {
        open_read(path, std::move(folder));
    } catch (const std::exception& e) {
        log_message(std::string("Exception in BCF::openInput: ") + e.what(), 0);
        keep_input_failure(InputFault::unreadable);
        return false;
    }
    return readHeader();
}

bool BCF::readHeader() {
    input_fault_ = InputFault::none;
    input_failure_ = nullptr;
    uint8_t h[12];
    try {
        read(h, sizeof h);
    } catch (...) {
        keep_input_failure(InputFault::damaged);
        return false;
    }
    try {
        // The messages are the reason a user reads after "another format: ".
        if (std::memcmp(h, kMagic, sizeof kMagic) != 0)
            throw IOException("not a frame file", __FILE__, __LINE__);
        if (h[11] & 0x80)
            throw IOException("a frame file of a kind this version does not read", __FILE__, __LINE__);
        version_ = h[11] & 0x7F;
        if (version_ != 6 && version_ != 7)
            throw IOException("a frame file of version " + std::to_string(version_) +
                                  ", which this version does not read",
                              __FILE__, __LINE__);
        next_record_ = sizeof h;
        return true;
    } catch (...) {
        input_fault_ = InputFault::another_format;
        input_failure_ = std::current_exception();
        return false;
    }
}

void BCF::keep_input_failure(InputFault unless_known) noexcept {
    input_failure_ = std::current_exception();
    input_fault_ = fault_of(input_failure_, unless_known);
}

BCF::InputFault BCF::fault_of(const std::exception_ptr& failure, InputFault otherwise) noexcept {
    if (!failure) return InputFault::none;
    try {
        std::rethrow_exception(failure);
    } catch (const FileOperationException&) {
        return InputFault::unreadable;
    } catch (const InvalidFrameTimeException&) {
        return InputFault::invalid_time;
    } catch (const EndOfFileException&) {
        return InputFault::cut_short;
    } catch (...) {
        return otherwise;
    }
}

bool BCF::openOutput(const boost::filesystem::path& path, std::shared_ptr<const HeldFolder> folder) {
    forget_records();
    open_failure_ = nullptr;
    try {
        open_write(path, std::move(folder));
    } catch (...) {
        // Said by the caller, which knows what the file is to the user.
        open_failure_ = std::current_exception();
        return false;
    }
    uint8_t h[12];
    std::memcpy(h, kMagic, sizeof kMagic);
    h[11] = kWrittenVersion;
    write(h, sizeof h);
    version_ = kWrittenVersion;
    return true;
}

void BCF::close() noexcept {
    CacheFile::close();
    forget_records();
}

void BCF::forget_records() noexcept {
    grid_count_ = 0;
    next_record_ = 0;
}

bool BCF::readFloatGrid(GridHeader& header) {
    if (!is_open())
        throw IOException("Failed to read float grid. No file opened for reading.", __FILE__,
                          __LINE__);
    input_fault_ = InputFault::none;
    input_failure_ = nullptr;
    try {
        // Decoding moves the position anywhere; the listing goes on from
        // where it stopped whatever was read in between.
        if (next_record_ > 0) {
            // The end: the last record ended exactly where the file does.
            // A file that ends anywhere else ends inside a record.
            const int64_t end = size();
            if (end >= 0 && next_record_ == static_cast<uint64_t>(end)) return false;
            seek(next_record_);
        }
        const int64_t at = tell();
        if (!readGridHeader(header, version_)) {
            // Where a record should begin, bytes that name no channel: after
            // a record, zeros a copy or a file system padded the file with
            // are the most likely; they are said as such, not as a record
            // cut short or holding a wrong time.
            if (grid_count_ == 0) throw IOException("a record without a channel name", __FILE__, __LINE__);
            const int64_t end = size();
            const std::string bytes = at >= 0 && end >= 0 ? std::to_string(end - at) + " bytes" : "the bytes";
            input_fault_ = InputFault::trailing_bytes;
            input_failure_ = std::make_exception_ptr(IOException(
                bytes + " after the last record are no record. Filename: " + file_name().string(), __FILE__, __LINE__));
            return false;
        }
        // Users allocate a channel at its listed size before they decode it.
        const GridShape g = grid_shape(header.size);
        // The pitched codecs never store more than the grid's words raw (the
        // writer falls back to them): a larger payload is a damaged size,
        // not a file that ends too soon.
        if (header.codec >= codec::raw_pitched && header.payload_size > 4 * static_cast<uint64_t>(g.values) + 4)
            throw IOException("BCF: invalid payload size " + std::to_string(header.payload_size) + " for a grid of " +
                                  std::to_string(g.values) + " values",
                              __FILE__, __LINE__);
        const int64_t payload = tell();
        if (payload < 0) throw IOException("BCF: the read position is unknown", __FILE__, __LINE__);
        ++grid_count_;
        next_record_ = static_cast<uint64_t>(payload) + header.payload_size + 4;
        return true;
    } catch (...) {
        keep_input_failure(InputFault::damaged);
        return false;
    }
}

bool BCF::listed_to_end() const {
    const int64_t end = size();
    return next_record_ > 0 && end >= 0 && next_record_ == static_cast<uint64_t>(end);
}

bool BCF::readGridHeader(GridHeader& header, uint8_t version) {
    header.payload_size = read_value<uint32_t>();
    if (version == 6) {
        const uint8_t index = read_value<uint8_t>();
        if (index >= std::size(legacy_grid_names))
            throw IOException("Invalid grid name index " + std::to_string(index), __FILE__,
                              __LINE__);
        header.name = legacy_grid_names[index];
    } else {
        // Channel names are a few bytes: a long name that runs on past the
        // end of the file is a damaged length, said as damage, not as the
        // file's end (a cut inside a short name is the end).
        constexpr uint32_t kLongName = 4096;
        const uint32_t length = read_value<uint32_t>();
        // No writer of this version names a record with nothing.
        if (length == 0) return false;
        const int64_t here = tell();
        const int64_t end = size();
        if (length > kLongName && here >= 0 && end >= 0 && static_cast<int64_t>(length) > end - here)
            throw IOException("invalid grid name length " + std::to_string(length), __FILE__, __LINE__);
        header.name.assign(length, '\0');
        read(header.name.data(), length);
    }
    header.codec = read_value<uint8_t>();
    header.time = read_frame_time();
    header.frame_time = read_frame_time();
    header.origin = read_int3();
    header.size = read_int3();
    read_matrix(header.matrix);
    return true;
}

void BCF::readGridDataAt(int64_t payload_offset, const GridHeader& header, FieldT<float>& field) {
    seek(static_cast<uint64_t>(payload_offset));
    readGridData(header, field);
}

void BCF::readGridData(const GridHeader& header, FieldT<float>& field) {
    // Callers handle the reader's own errors; memory that runs out for a
    // grid the header allows is one of them, not a reason to end the process.
    try {
        decode_payload(header, field);
    } catch (const std::bad_alloc&) {
        throw IOException("BCF: not enough memory to read a grid of " +
                              std::to_string(header.size.x) + " x " +
                              std::to_string(header.size.y) + " x " + std::to_string(header.size.z),
                          __FILE__, __LINE__);
    }
}

void BCF::decode_payload(const GridHeader& header, FieldT<float>& field) {
    // Every check comes before the field is resized: a damaged header must
    // not make the reader allocate or touch memory for cells that the
    // payload cannot fill.
    const GridShape g = grid_shape(header.size);
    const uint64_t bytes = header.payload_size;
    const int64_t here = tell();
    const int64_t end = size();
    if (here >= 0 && end >= 0 && static_cast<int64_t>(bytes) > end - here)
        throw EndOfFileException("Filename: " + file_name().string(), __FILE__, __LINE__);
    if (header.codec > codec::predictive_pitched)
        throw IOException("Unknown codec", __FILE__, __LINE__);

    int64_t row_length = g.pitch;  // row length of the decoded values
    switch (header.codec) {
        case codec::raw:
        case codec::raw_pitched: {
            const int64_t expected = 4 * (header.codec == codec::raw ? g.cells : g.values);
            if (static_cast<int64_t>(bytes) != expected) {
                log_message("BCF: invalid raw grid size", 3);
                throw IOException("BCF: invalid raw grid size", __FILE__, __LINE__);
            }
            field.resize(header.size);
            read(field.data(), bytes);
            seek(static_cast<uint64_t>(tell()) + 4);
            row_length = header.codec == codec::raw ? g.nx : g.pitch;
            break;
        }
        case codec::rle:
        case codec::rle_pitched: {
            grow_scratch(bytes);
            read(scratch_.get(), bytes);
            seek(static_cast<uint64_t>(tell()) + 4);
            // A payload that covers fewer values than the grid has cells
            // would leave cells holding whatever the memory held.
            const int64_t n = rle_decoded_count(scratch_.get(), bytes, g.values);
            if (n < g.cells) throw_corrupt(__LINE__);
            field.resize(header.size);
            if (g.cells == 0) return;
            rle_decode_words(scratch_.get(), bytes, field);
            row_length = std::max(g.nx, n / (g.ny * g.nz));
            break;
        }
        default: {  // the predictive stream, already laid out at the pitch
            grow_scratch(bytes);
            read(scratch_.get(), bytes);
            seek(static_cast<uint64_t>(tell()) + 4);
            if (g.cells / kPredictiveMaxValuesPerByte > static_cast<int64_t>(bytes))
                throw_corrupt(__LINE__);
            // Decoding finds damage only when it reaches it, having touched
            // the field up to there. So a field larger than the unchecked
            // bound is allocated only once a run of the stream that stores
            // nothing has found it whole.
            if (g.values * 4 > std::max(kPredictiveUncheckedBytes,
                                        kPredictiveUncheckedBytesPerByte * static_cast<int64_t>(bytes)))
                predictive_check_stream(scratch_.get(), bytes, g.cells);
            field.resize(header.size);
            predictive_decode_floats(scratch_.get(), bytes, field);
            return;
        }
    }

    if (g.cells == 0 || row_length >= g.pitch) return;
    // Rows of row_length values move out to the pitch in place, from the
    // last row backwards, so no value is overwritten before it has moved.
    float* data = field.data();
    for (int64_t r = g.ny * g.nz - 1; r >= 0; --r)
        std::memmove(data + r * g.pitch, data + r * row_length,
                     static_cast<size_t>(g.nx) * sizeof(float));
}

void BCF::writeGrid(const std::string& name, int codec_id, const FrameTime& time,
                    const FrameTime& frame_time, const Int3& origin, const GridMatrix& matrix,
                    const FieldT<float>& field) {
    const WriteCall call(*this);
    const int64_t values = field.element_count();
    // Nothing is written that the reader would refuse.
    if (values > kMaxGridValues) throw IOException("BCF: invalid grid size", __FILE__, __LINE__);
    if (codec_id != codec::raw_pitched && codec_id != codec::rle_pitched &&
        codec_id != codec::predictive_pitched)
        throw IOException("Unknown codec", __FILE__, __LINE__);

    const uint64_t raw_bytes = static_cast<uint64_t>(std::max<int64_t>(values, 0)) * 4;
    // Words go out through the scratch a piece at a time, so that a large
    // field needs no second copy of itself.
    constexpr int64_t kPieceWords = int64_t{1} << 16;
    if (values > 0 && codec_id == codec::rle_pitched) {
        // The record's size comes before its payload: the words are counted
        // first, then encoded again as they go out.
        const uint64_t bytes = rle_encoded_bytes(field);
        grow_scratch(static_cast<uint64_t>(kPieceWords) * 4);
        begin_record(name, codec_id, time, frame_time, origin, field.dims(), matrix, bytes);
        const uint64_t written = rle_encode_words(field, scratch_.get(), static_cast<uint64_t>(kPieceWords) * 4,
                                                  [this](const uint8_t* piece, uint64_t n) { write(piece, n); });
        // Only a field that changed while it was written reads otherwise:
        // the record would not match its size, and the file is not kept.
        if (written != bytes)
            throw IOException("BCF: the grid \"" + name + "\" changed while it was written", __FILE__, __LINE__);
        write_value(static_cast<uint32_t>(bytes));
        return;
    }
    if (values > 0 && codec_id != codec::raw_pitched) {
        grow_scratch(raw_bytes + 4);
        const int64_t n = predictive_encode_floats(field, scratch_.get(), raw_bytes + 4);
        if (n >= 0) {
            addFloatGrid(name, codec_id, time, frame_time, origin, field.dims(), matrix, scratch_.get(),
                         static_cast<uint64_t>(n));
            return;
        }
        // Incompressible values: the raw values are shorter.
        codec_id = codec::raw_pitched;
    }
    grow_scratch(static_cast<uint64_t>(std::min(values, kPieceWords)) * 4);
    begin_record(name, codec_id, time, frame_time, origin, field.dims(), matrix, raw_bytes);
    for (int64_t from = 0; from < values; from += kPieceWords) {
        const int64_t n = std::min(kPieceWords, values - from);
        copy_pitched_words(field, from, n, scratch_.get());
        write(scratch_.get(), static_cast<uint64_t>(n) * 4);
    }
    write_value(static_cast<uint32_t>(raw_bytes));
}

void BCF::addFloatGrid(const std::string& name, int codec_id, const FrameTime& time,
                       const FrameTime& frame_time, const Int3& origin, const Int3& size,
                       const GridMatrix& matrix, const void* payload, uint64_t payload_bytes) {
    const WriteCall call(*this);
    begin_record(name, codec_id, time, frame_time, origin, size, matrix, payload_bytes);
    write(payload, payload_bytes);
    write_value(static_cast<uint32_t>(payload_bytes));
}

void BCF::begin_record(const std::string& name, int codec_id, const FrameTime& time,
                       const FrameTime& frame_time, const Int3& origin, const Int3& size,
                       const GridMatrix& matrix, uint64_t payload_bytes) {
    if (!open_for_writing())
        throw IOException("Failed to add float grid. No file opened for writing", __FILE__,
                          __LINE__);
    if (name.empty()) throw IOException("Invalid grid name", __FILE__, __LINE__);
    // The size field is a u32: a larger payload cannot be stored.
    if (payload_bytes > kMaxPayload)
        throw IOException("Grid payload of 4 GiB or more cannot be stored", __FILE__, __LINE__);
    write_value(static_cast<uint32_t>(payload_bytes));
    write_string(name);
    write_value(static_cast<uint8_t>(codec_id));
    write_frame_time(time);
    write_frame_time(frame_time);
    write_int3(origin);
    write_int3(size);
    write_matrix(matrix);
}

}  // namespace nbx
