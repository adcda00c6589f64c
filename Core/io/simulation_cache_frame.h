#pragma once
// One simulated frame as a set of named channels, tied to one frame file.
//
// Filled either in memory, channel by channel (set_field), or from its file:
// read() builds only an index of the file's records, and each channel's
// values are read from the file the first time get_field asks for them.
// write() puts every channel that holds values, and every channel without
// cells, into a new file; a frame with unsaved values writes itself when it
// is destroyed. A frame whose channels all lack cells is a frame of a run
// with nothing in its container: its box is empty and it draws as nothing. A frame made with a
// held folder (the cache folder a run holds) reads and writes its file
// through that folder, whatever its path names meanwhile.
//
// Concurrency: read, set_field, clear and write change the channel map and
// need the frame to themselves (in the frame cache: the entry's exclusive
// hold). get_field and the other field-set queries may run on many threads
// at once; the first read of a channel's payload happens under that
// channel's own mutex, so it is read once and every caller shares it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/math/field_set.h"
#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"
#include "Core/math/types/rational.h"

namespace nbx {

struct CacheChannel {
    std::string name;
    Int3 origin{0, 0, 0};  // first cell in the frame's cell coordinates
    Int3 size{0, 0, 0};
    // 4 x 4, first row first: [x y z 1] * matrix maps local coordinates back
    // to cell coordinates.
    GridMatrix matrix{};
    MField field;                // empty until set or read
    int64_t payload_offset = 0;  // in the frame file; 0 for a channel set in memory
    GridHeader header;
    // Shared by copies of the channel; guards the first read of `field`.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

// The channels a run stores one of its values in, in the matrix where a
// channel keeps its grid's transform: the digest of the record a restart
// state was made with (its 16 bytes, one in each entry), and the wind the
// velocity holds (its translation row). Neither holds cells, and neither
// says anything of the frame's grid, whichever channels come beside them.
inline constexpr const char* kRecordDigestChannel = "run.record_digest";
inline constexpr const char* kHeldWindChannel = "velocity.held_wind";
bool carries_a_value(const std::string& channel);

class SimulationCacheFrame : public FieldSet {
public:
    SimulationCacheFrame(const boost::filesystem::path& path, int codec,
                         std::shared_ptr<const HeldFolder> folder = nullptr);
    ~SimulationCacheFrame() override;
    SimulationCacheFrame(const SimulationCacheFrame&) = delete;
    SimulationCacheFrame& operator=(const SimulationCacheFrame&) = delete;

    // No channels, clean, not loaded, copying on set, CPU side. The two
    // times stay.
    void clear();
    // Stores a channel in memory (a copy unless copying is off and the values
    // already live on the frame's side) and marks the frame unsaved. The
    // transform maps cell coordinates to local ones; the channel keeps its
    // inverse. Values without data store nothing. Values that are not all
    // finite numbers are stored too, and the first such channel's name is
    // kept (non_finite_channel): the caller decides what such a frame means.
    void set_field(MField values, const std::string& name, Int3 origin,
                   const Transform3d& transform);
    // Stores a channel without cells (the run's container holds nothing):
    // the file keeps its name, time and transform, and the frame its place
    // in the sequence. Marks the frame unsaved.
    void set_empty_field(const std::string& name, const Transform3d& transform);
    // The same with the channel's matrix given as it is stored.
    void set_empty_field(const std::string& name, const GridMatrix& matrix);
    bool has_field(const std::string& name) const;
    // Replaces the index with the file's. False, with the frame unchanged,
    // when the file cannot be opened; false, with no channels, when it holds
    // no record.
    bool read();
    // The last read() listed the whole file: no record cut short, nothing
    // after the last one. Payloads are checked only when they are decoded.
    bool listed_whole() const { return listed_whole_; }

    // Why the frame's file could not be read whole: what the last read()
    // met (it could not open the file, or listed it not whole), or else the
    // first payload get_field could not read since (it could not open the
    // file again, or decode the payload). A file whose listing stopped
    // short is one nothing may be taken from as a frame, even where its
    // first records read.
    enum class ReadFault {
        none,            // read whole so far (or never read)
        no_file,         // there is no file of the frame's name
        unreadable,      // the file could not be opened or read: the system's reason
        another_format,  // no frame file, or one of a version not read
        empty,           // the file holds no byte
        cut_short,       // the file ends inside a record
        damaged,         // a record that cannot be read or decoded
        invalid_time,    // a record's frame time that no frame can have
        trailing_bytes,  // bytes after the last record that are no record
    };
    ReadFault read_fault() const;
    // The fault in a user's words, naming the file, for the end of a line
    // such as "... cannot be used: " + read_failure():
    //   there is no file "<path>"
    //   the file "<path>" cannot be read: <the system's reason>
    //   the file "<path>" is of another format: not a frame file
    //   the file "<path>" is empty  /  ... is cut short
    //   the file "<path>" is damaged: <what the reader found>
    //   the file "<path>" holds an invalid frame time
    //   the file "<path>" has bytes after its last record
    // Empty for none. May be asked while other threads decode channels.
    std::string read_failure() const;
    // The same said of `subject`, the file as the line names it already
    // ("it", "The simulation state \"...\""): "<subject> is cut short",
    // "<subject> cannot be read: Permission denied", ...; "there is none"
    // for no file.
    std::string read_failure_of(const std::string& subject) const;
    // The exception behind the fault, for the log (its what() keeps the
    // source place); null for none and no_file.
    std::exception_ptr read_failure_cause() const;
    // Whether there is a file that could not be read whole: a fault other
    // than none and no_file.
    bool file_unreadable() const;
    // Says `what` + ": " + read_failure() as an error, the log keeping the
    // exception behind it; false, saying nothing, unless file_unreadable.
    // For the one that tells the user what it could not do with the frame
    // ("Failed to load frame 5 from cache ... for object Plume").
    // Without on_console only the log has it: for one whose own words
    // (a message box) tell the user.
    bool log_read_failure(const std::string& what, bool on_console = true) const;
    // Writes the channels that hold values or no cells into the frame file; the file's
    // size in bytes, or 0 when nothing was written (stopped, or the file
    // could not be opened: open_failure says why, and the caller says it).
    // A write that fails later throws the reason (IOException). A stopped
    // or failed write leaves whatever file was there before. After a
    // complete write the frame is clean and channels known only from the
    // old file's index are dropped (the new file does not hold them).
    int64_t write(const std::atomic<bool>* stop = nullptr);
    // write() in two steps, for a caller that settles the moment the file
    // takes its place against others (one who stops a run and must know
    // whether its file took its place) without keeping them waiting on the
    // disk. prepare_write() writes the whole file to the disk beside the
    // frame file, which stays as it was; it answers and throws as write()
    // does. commit_write() then puts the prepared file in the frame file's
    // place and answers its size (0 when none was prepared), the frame as
    // after write(); a failure is thrown (IOException) with the old file
    // kept. abandon_write() drops the prepared file, leaving the frame file
    // as it was and the frame unsaved; so do the next prepare_write() and
    // the frame's destruction.
    int64_t prepare_write(const std::atomic<bool>* stop = nullptr);
    int64_t commit_write();
    void abandon_write() noexcept;
    // Why the last write could not open its file (BCF::open_failure); null
    // when it could.
    const std::exception_ptr& open_failure() const { return open_failure_; }
    int64_t memory_bytes() const;

    // ---- FieldSet ----------------------------------------------------------------
    // The channel's values, read from the file on first use; empty for an
    // unknown name. A payload that cannot be read (the file no longer
    // opens, or the payload does not decode) throws Exception "Failed to
    // read grid from cache file <path>: <the reader's exception>", leaves
    // the channel empty and, when it is the frame's first failure, becomes
    // its read_fault, of the kind the reader met: a system's refusal is
    // never taken for damage, nor an empty channel for one without values.
    MField get_field(const std::string& name) override;
    // The frame's grid comes from its channels that hold cells. A frame
    // whose channels all lack cells (a run's with nothing in its container)
    // has the grid those channels were stored with; a channel that carries
    // a value is never asked. 0 for a frame without such a channel.
    double voxel_size() override;
    // Union of the cell boxes of the channels that hold cells; the
    // face-centred velocity components count one cell less along their own
    // axis.
    IntBox bbox() override;
    // From `time`: the stored state's time and its frame duration.
    double time_seconds() override;
    double frame_duration() override;
    // The frame time under which the frame is stored.
    FrameTime frame_time() override;

    // ---- state -------------------------------------------------------------------
    const boost::filesystem::path& path() const { return path_; }
    // From now on the frame has no file: it writes none, not even when it
    // goes with unsaved values. For a frame whose channels are all in
    // memory (a live frame the render holds once its run has stored it, or
    // given up storing it).
    void keep_in_memory() { path_.clear(); }
    const std::shared_ptr<const HeldFolder>& folder() const { return folder_; }
    int codec() const { return codec_; }
    bool clean() const { return clean_; }
    bool loaded() const { return loaded_; }
    const FrameTime& time() const { return time_; }
    void set_time(const FrameTime& t) { time_ = t; }
    void set_frame_time(const FrameTime& t) { frame_time_ = t; }
    bool copy_on_set() const { return copy_on_set_; }
    void set_copy_on_set(bool on) { copy_on_set_ = on; }
    FieldMemoryType memory_type() const { return memory_type_; }
    void set_memory_type(FieldMemoryType side) { memory_type_ = side; }
    const std::map<std::string, CacheChannel>& channels() const { return channels_; }
    // The first channel set since the last clear whose values include NaN
    // or infinity; empty when there is none.
    const std::string& non_finite_channel() const { return non_finite_channel_; }

    // Payloads read from frame files by this process so far (all frames).
    static uint64_t payload_reads();

private:
    // The channel whose matrix is the frame's grid: the first that holds
    // cells, else the first without cells that carries no value; null for
    // none.
    const CacheChannel* grid_channel() const;
    int64_t write_channels(BCF& writer, const std::atomic<bool>* stop);
    // Keeps the fault and the exception behind it; a decoding failure only
    // when nothing was kept before it.
    void keep_read_fault(ReadFault fault, std::exception_ptr cause, bool first_only);

    FrameTime time_;
    FrameTime frame_time_;
    bool copy_on_set_ = true;
    FieldMemoryType memory_type_ = FieldMemoryType::CPU;
    std::map<std::string, CacheChannel> channels_;
    boost::filesystem::path path_;
    std::shared_ptr<const HeldFolder> folder_;
    int codec_;
    bool clean_ = true;
    bool loaded_ = false;
    bool listed_whole_ = false;
    std::string non_finite_channel_;
    std::exception_ptr open_failure_;
    // The file prepare_write put on the disk, until it is committed or
    // abandoned, and its size.
    std::unique_ptr<BCF> prepared_;
    int64_t prepared_size_ = 0;
    // Set by read() with the frame to itself, and by get_field on any thread.
    mutable std::mutex fault_mutex_;
    ReadFault read_fault_ = ReadFault::none;
    std::exception_ptr read_failure_cause_;
};

// The channel matrix of a transform p -> p * A + t (row-vector form): rows 1
// to 3 hold A^-1 with 0 as fourth entry, row 4 holds -(t * A^-1) and 1.
GridMatrix channel_matrix(const Transform3d& transform);

}  // namespace nbx
