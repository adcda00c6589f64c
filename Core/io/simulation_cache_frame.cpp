#include "Core/io/simulation_cache_frame.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "Core/io/cache_file.h"
#include "Core/io/write_failure_log.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

std::atomic<uint64_t> g_payload_reads{0};

FrameTime initial_frame_time() {
    FrameTime t;
    t.rate = Rational(1, 1);
    return t;
}

int32_t clamp_to_int32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool without_cells(const CacheChannel& c) { return c.size.x <= 0 || c.size.y <= 0 || c.size.z <= 0; }

using ReadFault = SimulationCacheFrame::ReadFault;

ReadFault frame_fault(BCF::InputFault f) {
    switch (f) {
        case BCF::InputFault::none: return ReadFault::none;
        case BCF::InputFault::unreadable: return ReadFault::unreadable;
        case BCF::InputFault::another_format: return ReadFault::another_format;
        case BCF::InputFault::cut_short: return ReadFault::cut_short;
        case BCF::InputFault::invalid_time: return ReadFault::invalid_time;
        case BCF::InputFault::trailing_bytes: return ReadFault::trailing_bytes;
        case BCF::InputFault::damaged: break;
    }
    return ReadFault::damaged;
}

// What the failure says of itself to a user: a failed file operation's
// system reason, the reader's own message, without the closing full stop
// and the reader's code name.
std::string reason_of(const std::exception_ptr& cause) {
    std::string text;
    try {
        std::rethrow_exception(cause);
    } catch (const FileOperationException& e) {
        text = e.reason();
    } catch (...) {
        text = current_exception_user_text();
    }
    if (text.rfind("BCF: ", 0) == 0) text.erase(0, 5);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "an unknown error" : text;
}

// The one wording of a frame file's fault: what is wrong with the file,
// said of `subject`, the file as the line names it. A file that is not
// there is said by its name (`path`) or, where the line names it already
// (no path), as none.
std::string fault_text(ReadFault fault, const std::exception_ptr& cause, const std::string& subject,
                       const boost::filesystem::path* path) {
    switch (fault) {
        case ReadFault::none: return "";
        case ReadFault::no_file: return path ? "there is no file " + quoted_path(*path) : "there is none";
        case ReadFault::unreadable: return subject + " cannot be read: " + reason_of(cause);
        case ReadFault::another_format: return subject + " is of another format: " + reason_of(cause);
        case ReadFault::empty: return subject + " is empty";
        case ReadFault::cut_short: return subject + " is cut short";
        case ReadFault::damaged: return subject + " is damaged: " + reason_of(cause);
        case ReadFault::invalid_time: return subject + " holds an invalid frame time";
        case ReadFault::trailing_bytes: return subject + " has bytes after its last record";
    }
    return subject + " cannot be read";
}

// Whether the name is free: no file, link or anything else of it (nor the
// folder it would be in). Without a held folder, the file's folder is
// reached by the rule for links, as the read reached it.
bool no_such_name(std::shared_ptr<const HeldFolder> folder, const boost::filesystem::path& path) {
    if (!folder) folder = HeldFolder::of_file(path);
    if (!folder) return errno == ENOENT;
    const FileAt at = file_at(*folder, path);
    struct stat st;
    return ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

bool carries_a_value(const std::string& channel) {
    return channel == kRecordDigestChannel || channel == kHeldWindChannel;
}

GridMatrix channel_matrix(const Transform3d& transform) {
    // Our matrices act on column vectors (M * v = v.x a0 + v.y a1 + v.z a2),
    // so the rows of the row-vector form are the axis vectors a0, a1, a2.
    const Matrix3d inv = mat3_inverse(transform.m);
    const Vec3d shift = mat3_mul_vec(inv, transform.t);
    const Vec3d* rows[3] = {&inv.a0, &inv.a1, &inv.a2};
    GridMatrix m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[4 * r + c] = (*rows[r])[c];
        m[4 * r + 3] = 0.0;
    }
    for (int c = 0; c < 3; ++c) m[12 + c] = -shift[c];
    m[15] = 1.0;
    return m;
}

uint64_t SimulationCacheFrame::payload_reads() { return g_payload_reads.load(); }

SimulationCacheFrame::SimulationCacheFrame(const boost::filesystem::path& path, int codec,
                                           std::shared_ptr<const HeldFolder> folder)
    : time_(initial_frame_time()),
      frame_time_(initial_frame_time()),
      path_(path),
      folder_(std::move(folder)),
      codec_(codec) {
    clear();
}

SimulationCacheFrame::~SimulationCacheFrame() {
    abandon_write();
    if (!loaded_ || clean_) return;
    try {
        if (write() == 0 && open_failure_) std::rethrow_exception(open_failure_);
    } catch (const std::exception& e) {
        log_write_failure(std::string("Exception during SimulationCacheFrame::write(): ") + e.what());
    } catch (...) {
        log_write_failure("Unknown exception during SimulationCacheFrame::write()");
    }
}

void SimulationCacheFrame::clear() {
    channels_.clear();
    non_finite_channel_.clear();
    clean_ = true;
    loaded_ = false;
    copy_on_set_ = true;
    memory_type_ = FieldMemoryType::CPU;
}

void SimulationCacheFrame::set_field(MField values, const std::string& name, Int3 origin,
                                     const Transform3d& transform) {
    if (!values.valid()) {
        // Nothing to store: such a channel would have neither values nor a
        // payload to read them from.
        log_message("Empty field for channel " + name + " not stored", 3);
        return;
    }
    CacheChannel c;
    // Every value stored is tested for being a number; a copy on the CPU
    // does it while it copies.
    float magnitude = 0.0f;
    if ((copy_on_set_ || values.memory_type() != memory_type_) && memory_type_ == FieldMemoryType::CPU &&
        values.memory_type() == FieldMemoryType::CPU) {
        c.field.allocate(FieldMemoryType::CPU, values.dims());
        magnitude = c.field.cpu().copy_values_largest_magnitude(values.cpu());
    } else {
        if (copy_on_set_ || values.memory_type() != memory_type_) {
            c.field.set_memory_type(memory_type_);
            c.field.copy_from(values);
        } else {
            c.field = values;
        }
        magnitude = c.field.memory_type() == FieldMemoryType::CUDA
                        ? cuda_reduce_largest_magnitude(*c.field.gpu())
                        : c.field.cpu().largest_magnitude();
    }
    if (!std::isfinite(magnitude) && non_finite_channel_.empty()) non_finite_channel_ = name;
    c.name = name;
    c.origin = origin;
    c.size = c.field.dims();
    c.matrix = channel_matrix(transform);
    channels_.insert_or_assign(name, std::move(c));
    clean_ = false;
    loaded_ = true;
}

void SimulationCacheFrame::set_empty_field(const std::string& name, const Transform3d& transform) {
    set_empty_field(name, channel_matrix(transform));
}

void SimulationCacheFrame::set_empty_field(const std::string& name, const GridMatrix& matrix) {
    CacheChannel c;
    c.name = name;
    c.matrix = matrix;
    channels_.insert_or_assign(name, std::move(c));
    clean_ = false;
    loaded_ = true;
}

bool SimulationCacheFrame::has_field(const std::string& name) const {
    return channels_.count(name) != 0;
}

SimulationCacheFrame::ReadFault SimulationCacheFrame::read_fault() const {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    return read_fault_;
}

std::string SimulationCacheFrame::read_failure() const {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    return fault_text(read_fault_, read_failure_cause_, "the file " + quoted_path(path_), &path_);
}

std::string SimulationCacheFrame::read_failure_of(const std::string& subject) const {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    return fault_text(read_fault_, read_failure_cause_, subject, nullptr);
}

std::exception_ptr SimulationCacheFrame::read_failure_cause() const {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    return read_failure_cause_;
}

bool SimulationCacheFrame::file_unreadable() const {
    const ReadFault fault = read_fault();
    return fault != ReadFault::none && fault != ReadFault::no_file;
}

bool SimulationCacheFrame::log_read_failure(const std::string& what, bool on_console) const {
    std::string text;
    std::exception_ptr cause;
    {
        std::lock_guard<std::mutex> lock(fault_mutex_);
        if (read_fault_ == ReadFault::none || read_fault_ == ReadFault::no_file) return false;
        text = what + ": " + fault_text(read_fault_, read_failure_cause_, "the file " + quoted_path(path_), &path_);
        cause = read_failure_cause_;
    }
    std::string logged = text;
    if (cause) {
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& e) {
            logged += " (" + std::string(e.what()) + ")";
        } catch (...) {
        }
    }
    log_error(logged, on_console ? text : std::string());
    return true;
}

void SimulationCacheFrame::keep_read_fault(ReadFault fault, std::exception_ptr cause, bool first_only) {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    if (first_only && read_fault_ != ReadFault::none) return;
    read_fault_ = fault;
    read_failure_cause_ = std::move(cause);
}

bool SimulationCacheFrame::read() {
    listed_whole_ = false;
    keep_read_fault(ReadFault::none, nullptr, false);
    BCF reader;
    if (!reader.openInput(path_, folder_)) {
        ReadFault fault = frame_fault(reader.input_fault());
        std::exception_ptr cause = reader.input_failure();
        if (fault == ReadFault::unreadable && no_such_name(folder_, path_)) {
            fault = ReadFault::no_file;
            cause = nullptr;
        } else if (fault == ReadFault::cut_short && reader.is_open() && reader.size() == 0) {
            fault = ReadFault::empty;
        }
        keep_read_fault(fault, cause, false);
        return false;
    }
    clear();
    GridHeader h;
    while (reader.readFloatGrid(h)) {
        time_ = h.time;
        frame_time_ = h.frame_time;
        CacheChannel c;
        c.name = h.name;
        c.origin = h.origin;
        c.size = h.size;
        c.matrix = h.matrix;
        c.payload_offset = reader.tell();
        c.header = h;
        channels_.insert_or_assign(h.name, std::move(c));
    }
    listed_whole_ = reader.listed_to_end();
    if (!listed_whole_ || channels_.empty()) {
        // A file of the header alone was cut right after it.
        ReadFault fault = frame_fault(reader.input_fault());
        std::exception_ptr cause = reader.input_failure();
        if (fault == ReadFault::none) {
            fault = ReadFault::cut_short;
            cause = std::make_exception_ptr(
                EndOfFileException("no record after the header. Filename: " + path_.string(), __FILE__, __LINE__));
        }
        keep_read_fault(fault, cause, false);
    }
    reader.close();
    if (channels_.empty()) return false;
    clean_ = true;
    loaded_ = true;
    return true;
}

MField SimulationCacheFrame::get_field(const std::string& name) {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return MField();
    CacheChannel& c = it->second;
    std::lock_guard<std::mutex> lock(*c.mutex);
    if (c.field.valid()) return c.field;
    // A channel without cells has no payload to read.
    if (without_cells(c)) return MField();

    BCF reader;
    if (!reader.openInput(path_, folder_)) {
        // The file listed a moment ago does not open again (gone, its mode
        // changed, no descriptor left, an I/O error): what the reader met is
        // the frame's fault, of its own kind, and the channel is no channel
        // without values.
        const std::exception_ptr cause = reader.input_failure();
        keep_read_fault(frame_fault(reader.input_fault()), cause, true);
        std::string why;
        try {
            if (cause) std::rethrow_exception(cause);
        } catch (const std::exception& e) {
            why = std::string(": ") + e.what();
        } catch (...) {
        }
        throw Exception("Failed to read grid from cache file " + quoted_path(path_) + why, __FILE__, __LINE__,
                        "Exception");
    }
    try {
        // The reader sizes the field itself, after checking the record's
        // size against its payload: allocating the indexed size here would
        // let a damaged header claim memory the payload can never fill.
        c.field.allocate(FieldMemoryType::CPU, Int3{1, 1, 1});
        g_payload_reads.fetch_add(1, std::memory_order_relaxed);
        reader.readGridDataAt(c.payload_offset, c.header, c.field.cpu());
    } catch (const std::exception& e) {
        c.field.clear();
        const std::exception_ptr cause = std::current_exception();
        const ReadFault fault = frame_fault(BCF::fault_of(cause, BCF::InputFault::damaged));
        keep_read_fault(fault, cause, true);
        throw Exception("Failed to read grid from cache file " + quoted_path(path_) + ": " + e.what(), __FILE__,
                        __LINE__, "Exception");
    } catch (...) {
        c.field.clear();
        keep_read_fault(ReadFault::damaged, std::current_exception(), true);
        throw Exception("Failed to read grid from cache file " + quoted_path(path_), __FILE__, __LINE__,
                        "Exception");
    }
    reader.close();
    return c.field;
}

int64_t SimulationCacheFrame::write_channels(BCF& writer, const std::atomic<bool>* stop) {
    for (auto& [name, c] : channels_) {
        if (stop && stop->load()) return -1;
        if (without_cells(c)) {
            writer.addFloatGrid(name, codec::raw_pitched, time_, frame_time_, c.origin, c.size, c.matrix, nullptr, 0);
            continue;
        }
        if (!c.field.valid()) continue;  // index entry whose payload was never read
        writer.writeGrid(name, codec_, time_, frame_time_, c.origin, c.matrix, c.field.cpu());
    }
    return writer.tell();
}

int64_t SimulationCacheFrame::write(const std::atomic<bool>* stop) {
    const int64_t size = prepare_write(stop);
    if (size > 0) commit_write();
    return size;
}

int64_t SimulationCacheFrame::prepare_write(const std::atomic<bool>* stop) {
    abandon_write();
    open_failure_ = nullptr;
    if (path_.empty()) return 0;
    auto writer = std::make_unique<BCF>();
    if (!writer->openOutput(path_, folder_)) {
        open_failure_ = writer->open_failure();
        return 0;
    }
    // Only a complete file may take the frame file's place: a stopped or
    // failed write leaves the previous file, which may be a good frame.
    int64_t size = 0;
    try {
        size = write_channels(*writer, stop);
        if (size <= 0) {
            writer->discard();
            return 0;
        }
        // The reason a file cannot be completed (a full disk, most often at
        // the last block) goes to the caller like that of any other write.
        writer->prepare_completion();
    } catch (...) {
        writer->discard();
        throw;
    }
    prepared_ = std::move(writer);
    prepared_size_ = size;
    return size;
}

int64_t SimulationCacheFrame::commit_write() {
    if (!prepared_) return 0;
    const std::unique_ptr<BCF> writer = std::move(prepared_);
    const int64_t size = prepared_size_;
    prepared_size_ = 0;
    writer->complete();
    forget_write_failure();
    // Index entries point into the file just replaced; a channel without
    // cells has nothing there.
    std::erase_if(channels_, [](const auto& kv) { return !kv.second.field.valid() && !without_cells(kv.second); });
    clean_ = true;
    return size;
}

void SimulationCacheFrame::abandon_write() noexcept {
    if (!prepared_) return;
    prepared_->discard();
    prepared_.reset();
    prepared_size_ = 0;
}

int64_t SimulationCacheFrame::memory_bytes() const {
    int64_t n = 0;
    for (const auto& [name, c] : channels_) {
        std::lock_guard<std::mutex> lock(*c.mutex);
        n += c.field.bytes();
    }
    return n;
}

const CacheChannel* SimulationCacheFrame::grid_channel() const {
    const CacheChannel* without = nullptr;
    for (const auto& [name, c] : channels_) {
        if (carries_a_value(name)) continue;
        if (!without_cells(c)) return &c;
        if (!without) without = &c;
    }
    return without;
}

double SimulationCacheFrame::voxel_size() {
    const CacheChannel* grid = grid_channel();
    if (!grid) return 0.0;
    const GridMatrix& m = grid->matrix;
    const double l = std::sqrt(m[1] * m[1] + m[0] * m[0] + m[2] * m[2] + m[3] * m[3]);
    return 1.0 / (l == 0.0 ? std::ldexp(1.0, -52) : l);
}

IntBox SimulationCacheFrame::bbox() {
    IntBox result;
    bool first = true;
    for (const auto& [name, c] : channels_) {
        if (carries_a_value(name)) continue;
        IntBox b;
        b.min = c.origin;
        Int3 shorter{0, 0, 0};
        if (name == "velocity.u") shorter.x = 1;
        if (name == "velocity.v") shorter.y = 1;
        if (name == "velocity.w") shorter.z = 1;
        b.max = Int3{clamp_to_int32(int64_t{c.origin.x} + c.size.x - 1 - shorter.x),
                     clamp_to_int32(int64_t{c.origin.y} + c.size.y - 1 - shorter.y),
                     clamp_to_int32(int64_t{c.origin.z} + c.size.z - 1 - shorter.z)};
        if (b.empty()) continue;
        if (first) {
            result = b;
            first = false;
            continue;
        }
        result.min = Int3{std::min(result.min.x, b.min.x), std::min(result.min.y, b.min.y),
                          std::min(result.min.z, b.min.z)};
        result.max = Int3{std::max(result.max.x, b.max.x), std::max(result.max.y, b.max.y),
                          std::max(result.max.z, b.max.z)};
    }
    return result;
}

double SimulationCacheFrame::frame_duration() {
    const Rational d = reciprocal(time_.rate);
    return static_cast<double>(d.num) / static_cast<double>(d.den);
}

double SimulationCacheFrame::time_seconds() {
    const Rational& f = time_.fraction;
    return frame_duration() * (static_cast<double>(f.num) / static_cast<double>(f.den) +
                               static_cast<double>(time_.frame));
}

FrameTime SimulationCacheFrame::frame_time() { return frame_time_; }

}  // namespace nbx
