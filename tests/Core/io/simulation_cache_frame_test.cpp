#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/cache_file.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

template <class T>
T at(const std::string& bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p.string(), std::ios::binary).write(bytes.data(), bytes.size());
}

std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    return names;
}

const Int3 kSize{20, 6, 5};

// A file with the given channels, each holding pattern_field(kSize, seed).
void write_frame(const fs::path& p, const std::vector<std::pair<std::string, uint32_t>>& channels) {
    SimulationCacheFrame f(p, codec::rle_pitched);
    for (const auto& [name, seed] : channels)
        f.set_field(pattern_field(kSize, seed), name, Int3{0, 0, 0}, scale_transform(0.1));
    ASSERT_GT(f.write(), 0);
}

}  // namespace

// The record's time fields and matrix as they stand in the file, and the
// field-set answers of the frame read back from it.
TEST(SimulationCacheFrame, TimeAndMatrixReadBackFromTheFileBytes) {
    const fs::path p = fs::path(make_temp_dir()) / "frame.bcf";
    {
        SimulationCacheFrame f(p, codec::rle_pitched);
        f.set_time(FrameTime(Rational(25, 48), Rational(24, 1)));  // frame 12 + 1/2 at 24 fps
        f.set_frame_time(FrameTime(Rational(1, 2), Rational(24, 1)));
        const Transform3d t{Matrix3d{Vec3d{0.5, 0, 0}, Vec3d{0, 0.5, 0}, Vec3d{0, 0, 0.5}},
                            Vec3d{1, 2, 3}};
        f.set_field(pattern_field(kSize, 1), "density", Int3{4, -5, 6}, t);
        EXPECT_FALSE(f.clean());
        const int64_t size = f.write();
        EXPECT_EQ(size, static_cast<int64_t>(fs::file_size(p)));
        EXPECT_TRUE(f.clean());
    }
    const std::string b = read_file(p.string());
    size_t o = 12;
    EXPECT_EQ(at<uint32_t>(b, o + 4), 7u);  // name length
    EXPECT_EQ(b.substr(o + 8, 7), "density");
    o += 15;
    EXPECT_EQ(at<uint8_t>(b, o), 4);
    const int64_t times[8] = {25, 48, 1, 24, 1, 2, 1, 24};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at<int64_t>(b, o + 1 + 8 * i), times[i]) << i;
    o += 1 + 64;
    EXPECT_EQ(at<int32_t>(b, o), 4);
    EXPECT_EQ(at<int32_t>(b, o + 4), -5);
    EXPECT_EQ(at<int32_t>(b, o + 12), kSize.x);
    o += 24;
    const double rows[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, -2, -4, -6, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(at<double>(b, o + 8 * i), rows[i]) << i;

    SimulationCacheFrame g(p, codec::rle_pitched);
    ASSERT_TRUE(g.read());
    EXPECT_TRUE(g.loaded());
    EXPECT_TRUE(g.clean());
    EXPECT_NEAR(g.time_seconds(), 12.5 / 24, 1e-15);
    EXPECT_DOUBLE_EQ(g.frame_duration(), 1.0 / 24);
    EXPECT_EQ(g.frame_time().frame, 12);
    EXPECT_EQ(g.frame_time().fraction, Rational(0, 1));
    EXPECT_DOUBLE_EQ(g.voxel_size(), 0.5);
    EXPECT_EQ(g.bbox(), (IntBox{{4, -5, 6}, {23, 0, 10}}));
    EXPECT_TRUE(holds_pattern(g.get_field("density"), kSize, 1));
    EXPECT_FALSE(g.get_field("fuel").valid());
    EXPECT_FALSE(g.get_field("").valid());
}

TEST(SimulationCacheFrame, FieldSetAnswersWithoutAndWithChannels) {
    SimulationCacheFrame f("", codec::rle_pitched);
    EXPECT_EQ(f.voxel_size(), 0.0);
    EXPECT_TRUE(f.bbox().empty());
    EXPECT_EQ(f.bbox(), IntBox::empty_box());
    EXPECT_EQ(f.time_seconds(), 0.0);
    EXPECT_EQ(f.frame_duration(), 1.0);
    EXPECT_EQ(f.write(), 0);  // no path

    // The face-centred component holds one more sample along its own axis.
    f.set_field(pattern_field({11, 10, 10}, 1), "velocity.u", Int3{0, 0, 0}, scale_transform(1));
    f.set_field(pattern_field({10, 10, 10}, 2), "density", Int3{0, 0, 0}, scale_transform(1));
    EXPECT_EQ(f.bbox(), (IntBox{{0, 0, 0}, {9, 9, 9}}));
    EXPECT_GE(f.memory_bytes(), 4 * (64 * 10 * 10) * 2);

    // Copies by default; shares when copying is off and the side matches.
    MField v = pattern_field(kSize, 3);
    f.set_field(v, "fuel", Int3{0, 0, 0}, scale_transform(1));
    EXPECT_NE(f.get_field("fuel").cpu_ptr(), v.cpu_ptr());
    f.set_copy_on_set(false);
    f.set_field(v, "fuel", Int3{0, 0, 0}, scale_transform(1));
    EXPECT_EQ(f.get_field("fuel").cpu_ptr(), v.cpu_ptr());
}

// Many threads asking for one unread channel: one payload read, one shared
// copy of the values.
TEST(SimulationCacheFrame, ConcurrentFirstReadsOfAChannelReadItOnce) {
    const fs::path p = fs::path(make_temp_dir()) / "frame.bcf";
    write_frame(p, {{"density", 1}, {"temperature", 2}});
    for (int round = 0; round < 5; ++round) {
        SimulationCacheFrame f(p, codec::rle_pitched);
        ASSERT_TRUE(f.read());
        const uint64_t before = SimulationCacheFrame::payload_reads();
        constexpr int kThreads = 8;
        std::vector<MField> got(kThreads);
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                got[i] = f.get_field("density");
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(SimulationCacheFrame::payload_reads() - before, 1u);
        for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i].cpu_ptr(), got[0].cpu_ptr());
        EXPECT_TRUE(holds_pattern(got[0], kSize, 1));
        EXPECT_TRUE(holds_pattern(f.get_field("temperature"), kSize, 2));
        EXPECT_EQ(SimulationCacheFrame::payload_reads() - before, 2u);
    }
}

// Only a complete write replaces the frame file; a stopped or failed one
// leaves the good file (or none) and the frame unsaved.
TEST(SimulationCacheFrame, StoppedOrFailedWritesLeaveTheGoodFile) {
    const fs::path dir = make_temp_dir();
    const fs::path p = dir / "frame.bcf";
    {
        std::atomic<bool> stop{true};
        SimulationCacheFrame none(p, codec::rle_pitched);
        none.set_field(pattern_field(kSize, 1), "density", Int3{0, 0, 0}, scale_transform(1));
        EXPECT_EQ(none.write(&stop), 0);
        EXPECT_FALSE(fs::exists(p));
        stop = false;
        EXPECT_GT(none.write(&stop), 0);
    }
    const std::string good = read_file(p.string());

    std::atomic<bool> stop{true};
    auto stopped = std::make_unique<SimulationCacheFrame>(p, codec::rle_pitched);
    stopped->set_field(pattern_field(kSize, 2), "density", Int3{0, 0, 0}, scale_transform(1));
    EXPECT_EQ(stopped->write(&stop), 0);
    EXPECT_FALSE(stopped->clean());
    EXPECT_EQ(read_file(p.string()), good);

    {
        LogCapture log;
        {
            SimulationCacheFrame failing(p, codec::rle_pitched);
            failing.set_field(pattern_field(kSize, 3), "a", Int3{0, 0, 0}, scale_transform(1));
            failing.set_field(pattern_field(kSize, 3), "", Int3{0, 0, 0}, scale_transform(1));
            EXPECT_THROW(failing.write(), IOException);  // "Invalid grid name"
            EXPECT_EQ(read_file(p.string()), good);
        }  // the destructor's write fails the same way and is logged
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("Exception during SimulationCacheFrame::write(): ", 0), 0u);
        EXPECT_NE(log.errors()[0].find("Invalid grid name"), std::string::npos);
        EXPECT_EQ(read_file(p.string()), good);
    }
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"frame.bcf"});  // no temporaries left

    stopped.reset();  // unsaved: destruction writes it
    SimulationCacheFrame back(p, codec::rle_pitched);
    ASSERT_TRUE(back.read());
    EXPECT_TRUE(holds_pattern(back.get_field("density"), kSize, 2));
}

// A write in two steps: the prepared file is on the disk beside the frame
// file, which keeps the previous frame until the write is committed;
// abandoned, dropped with the frame or replaced by the next preparation,
// it never takes the frame file's place. A stopped preparation prepares
// nothing to commit.
TEST(SimulationCacheFrame, APreparedWriteTakesTheFramesPlaceOnlyWhenCommitted) {
    enum class End { commit, abandon, prepare_again, drop_cleared };
    const struct {
        const char* what;
        End end;
        uint32_t kept;  // the pattern the frame file holds after
    } cases[] = {
        {"committed", End::commit, 2},
        {"abandoned", End::abandon, 1},
        {"prepared again with other values, then committed", End::prepare_again, 3},
        {"dropped with the frame, cleared", End::drop_cleared, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = make_temp_dir();
        const fs::path p = dir / "frame.bcf";
        write_frame(p, {{"density", 1}});
        const std::string previous = read_file(p.string());
        {
            SimulationCacheFrame f(p, codec::rle_pitched);
            f.set_field(pattern_field(kSize, 2), "density", Int3{0, 0, 0}, scale_transform(0.1));
            const int64_t size = f.prepare_write();
            ASSERT_GT(size, 0);
            EXPECT_EQ(read_file(p.string()), previous);
            EXPECT_EQ(dir_names(dir).size(), 2u);
            EXPECT_FALSE(f.clean());
            switch (c.end) {
                case End::commit:
                    EXPECT_EQ(f.commit_write(), size);
                    EXPECT_TRUE(f.clean());
                    break;
                case End::abandon:
                    f.abandon_write();
                    EXPECT_FALSE(f.clean());
                    EXPECT_EQ(f.commit_write(), 0);
                    f.clear();  // nothing left to write itself as it goes
                    break;
                case End::prepare_again:
                    f.set_field(pattern_field(kSize, 3), "density", Int3{0, 0, 0}, scale_transform(0.1));
                    ASSERT_GT(f.prepare_write(), 0);
                    EXPECT_EQ(dir_names(dir).size(), 2u);
                    EXPECT_GT(f.commit_write(), 0);
                    break;
                case End::drop_cleared:
                    f.clear();
                    break;
            }
        }
        EXPECT_EQ(dir_names(dir), std::vector<std::string>{"frame.bcf"});  // no temporaries left
        SimulationCacheFrame back(p, codec::rle_pitched);
        ASSERT_TRUE(back.read());
        EXPECT_TRUE(holds_pattern(back.get_field("density"), kSize, c.kept));
    }
    const fs::path p = fs::path(make_temp_dir()) / "frame.bcf";
    std::atomic<bool> stop{true};
    SimulationCacheFrame stopped(p, codec::rle_pitched);
    stopped.set_field(pattern_field(kSize, 4), "density", Int3{0, 0, 0}, scale_transform(0.1));
    EXPECT_EQ(stopped.prepare_write(&stop), 0);
    EXPECT_EQ(stopped.commit_write(), 0);
    EXPECT_FALSE(fs::exists(p));
    stopped.clear();
}

// A frame with nothing in the container: its channels have no cells, yet
// the file keeps their names, the times and the transform, and reads back
// as a frame whose box is empty. Written again from its index with a
// channel that has cells, it keeps them beside it.
TEST(SimulationCacheFrame, AFrameOfChannelsWithoutCellsIsAFileWithAnEmptyBox) {
    for (const int codec_id : {codec::raw_pitched, codec::rle_pitched, codec::predictive_pitched}) {
        SCOPED_TRACE(codec_id);
        const fs::path p = fs::path(make_temp_dir()) / "frame.bcf";
        {
            SimulationCacheFrame f(p, codec_id);
            f.set_time(FrameTime(Rational(1, 8), Rational(24, 1)));  // frame 3 at 24 fps
            f.set_frame_time(FrameTime(Rational(1, 8), Rational(24, 1)));
            for (const char* name : {"density", "velocity.u"}) f.set_empty_field(name, scale_transform(0.5));
            EXPECT_FALSE(f.clean());
            EXPECT_TRUE(f.loaded());
            EXPECT_TRUE(f.bbox().empty());
            ASSERT_GT(f.write(), 0);
            EXPECT_TRUE(f.clean());
            EXPECT_EQ(f.channels().size(), 2u);
        }
        SimulationCacheFrame g(p, codec_id);
        ASSERT_TRUE(g.read());
        EXPECT_TRUE(g.listed_whole());
        EXPECT_EQ(g.channels().size(), 2u);
        EXPECT_TRUE(g.has_field("density"));
        EXPECT_TRUE(g.has_field("velocity.u"));
        EXPECT_TRUE(g.bbox().empty());
        EXPECT_DOUBLE_EQ(g.voxel_size(), 0.5);
        EXPECT_EQ(g.time().frame, 3);
        EXPECT_EQ(g.frame_time().frame, 3);
        EXPECT_FALSE(g.get_field("density").valid());

        g.set_field(pattern_field(kSize, 1), "fuel", Int3{0, 0, 0}, scale_transform(0.5));
        ASSERT_GT(g.write(), 0);
        EXPECT_EQ(g.channels().size(), 3u);
        SimulationCacheFrame h(p, codec_id);
        ASSERT_TRUE(h.read());
        EXPECT_EQ(h.channels().size(), 3u);
        EXPECT_EQ(h.bbox(), (IntBox{{0, 0, 0}, {kSize.x - 1, kSize.y - 1, kSize.z - 1}}));
        EXPECT_TRUE(holds_pattern(h.get_field("fuel"), kSize, 1));
    }
}

// A frame's grid comes from its channels that hold cells, never from one
// that carries a run's value in its matrix (the digest of the record a
// restart state was made with, the wind its velocity holds), whichever
// channel comes first by name: a restart state of temperature alone, the
// container's defaults, lists the digest first. A frame whose channels all
// lack cells has the grid they were stored with; one of values alone has
// none. An earlier version's state, without the digest, reads as it did.
TEST(SimulationCacheFrame, TheGridComesFromTheChannelsThatHoldCells) {
    const Transform3d grid{Matrix3d{Vec3d{0.25, 0, 0}, Vec3d{0, 0.25, 0}, Vec3d{0, 0, 0.25}}, Vec3d{1, 2, 3}};
    GridMatrix digest{};  // 16 bytes, as a digest's matrix holds them
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = double((i * 37 + 11) % 256);
    GridMatrix wind = channel_matrix(grid);
    wind[12] = 3.0;
    wind[13] = -1.0;
    wind[14] = 0.5;
    const std::vector<std::string> state = {"temperature", "temperature.decay", "velocity.u", "velocity.v",
                                            "velocity.w"};
    const std::vector<std::string> velocity = {"velocity.u", "velocity.v", "velocity.w"};
    const struct {
        const char* what;
        std::vector<std::string> channels;
        bool cells;   // the channels hold cells, else none
        bool digest;  // and the record's digest beside them
        double voxel;
    } cases[] = {
        {"a restart state of temperature alone", state, true, true, 0.25},
        {"a restart state of temperature alone with nothing in the container", state, false, true, 0.25},
        {"a restart state of the velocity alone", velocity, true, true, 0.25},
        {"an earlier version's restart state of temperature alone", state, true, false, 0.25},
        {"an earlier version's restart state with nothing in the container", state, false, false, 0.25},
        {"the run's values alone", {}, false, true, 0.0},
    };
    const Int3 origin{2, 3, 4};
    const IntBox cells{origin, {origin.x + kSize.x - 1, origin.y + kSize.y - 1, origin.z + kSize.z - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = fs::path(make_temp_dir()) / "LastSimState.bcf";
        SimulationCacheFrame f(p, codec::rle_pitched);
        for (const std::string& name : c.channels) {
            // A face-centred component holds one more sample along its own axis.
            const Int3 n{kSize.x + (name == "velocity.u"), kSize.y + (name == "velocity.v"),
                         kSize.z + (name == "velocity.w")};
            if (c.cells) f.set_field(pattern_field(n, 1), name, origin, grid);
            else f.set_empty_field(name, grid);
        }
        if (c.digest) f.set_empty_field(kRecordDigestChannel, digest);
        f.set_empty_field(kHeldWindChannel, wind);
        EXPECT_DOUBLE_EQ(f.voxel_size(), c.voxel);
        EXPECT_EQ(f.bbox(), c.cells ? cells : IntBox::empty_box());
        ASSERT_GT(f.write(), 0);
        SimulationCacheFrame back(p, codec::rle_pitched);
        ASSERT_TRUE(back.read());
        EXPECT_EQ(back.channels().size(), c.channels.size() + 1 + c.digest);
        EXPECT_DOUBLE_EQ(back.voxel_size(), c.voxel);
        EXPECT_EQ(back.bbox(), c.cells ? cells : IntBox::empty_box());
    }
}

// Channels known only from the old file's index are not in the new file;
// they leave the index with it, and the rest reads back.
TEST(SimulationCacheFrame, RewriteDropsChannelsKnownOnlyFromTheOldIndex) {
    const fs::path p = fs::path(make_temp_dir()) / "frame.bcf";
    write_frame(p, {{"density", 1}, {"fuel", 2}});
    SimulationCacheFrame f(p, codec::rle_pitched);
    ASSERT_TRUE(f.read());
    ASSERT_TRUE(f.get_field("density").valid());
    f.set_field(pattern_field(kSize, 3), "temperature", Int3{0, 0, 0}, scale_transform(0.1));
    ASSERT_GT(f.write(), 0);
    EXPECT_FALSE(f.has_field("fuel"));
    EXPECT_TRUE(holds_pattern(f.get_field("density"), kSize, 1));

    SimulationCacheFrame g(p, codec::rle_pitched);
    ASSERT_TRUE(g.read());
    EXPECT_EQ(g.channels().size(), 2u);
    EXPECT_TRUE(holds_pattern(g.get_field("density"), kSize, 1));
    EXPECT_TRUE(holds_pattern(g.get_field("temperature"), kSize, 3));
}

// Damaged files on disk: the file layer's log lines and empty channels or
// the frame's own exception, never a crash.
TEST(SimulationCacheFrame, DamagedFramesGiveLogLinesAndEmptyChannels) {
    const fs::path dir = make_temp_dir();
    const fs::path good = dir / "good.bcf";
    write_frame(good, {{"a", 1}, {"b", 2}});
    const std::string bytes = read_file(good.string());
    // The second record follows the first's L + S + 229 bytes (L = 1).
    const size_t second = 12 + at<uint32_t>(bytes, 12) + 1 + 229;

    struct Case {
        const char* what;
        std::string file;
        bool listed;      // read() finds records
        size_t channels;  // listed channels
        bool b_throws;    // decoding "b" fails
    };
    std::string corrupt_rle = bytes;
    // Turn the first run-length count of "b" into a run past the grid.
    const size_t b_payload = second + 4 + 4 + 1 + 1 + 64 + 24 + 128;
    const int32_t huge_run = -0x7FFFFFF0;
    std::memcpy(&corrupt_rle[b_payload], &huge_run, 4);
    std::string bad_magic = bytes;
    bad_magic[3] = 'X';
    const Case cases[] = {
        {"cut inside the last payload", bytes.substr(0, bytes.size() - 100), true, 2, true},
        {"cut inside the second header", bytes.substr(0, second + 40), true, 1, false},
        {"corrupt run-length payload", corrupt_rle, true, 2, true},
        {"not a container", bad_magic, false, 0, false},
        {"header only", bytes.substr(0, 12), false, 0, false},
        {"empty file", "", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / "damaged.bcf";
        write_bytes(p, c.file);
        SimulationCacheFrame f(p, codec::rle_pitched);
        EXPECT_EQ(f.read(), c.listed);
        EXPECT_EQ(f.channels().size(), c.channels);
        EXPECT_EQ(f.loaded(), c.listed);
        if (!c.listed) {
            EXPECT_FALSE(f.get_field("a").valid());
            continue;
        }
        EXPECT_TRUE(holds_pattern(f.get_field("a"), kSize, 1));
        if (c.b_throws) {
            for (int i = 0; i < 2; ++i) {  // the channel stays empty; a retry fails alike
                try {
                    f.get_field("b");
                    ADD_FAILURE() << "no exception";
                } catch (const Exception& e) {
                    EXPECT_NE(std::string(e.what()).find("Failed to read grid from cache file"),
                              std::string::npos);
                }
            }
            EXPECT_FALSE(f.channels().at("b").field.valid());
        }
    }

    // A raw record of the wrong size is logged by the reader before it fails.
    {
        std::string raw = bytes.substr(0, second);
        raw[12 + 4 + 4 + 1] = codec::raw;
        write_bytes(dir / "raw.bcf", raw);
        SimulationCacheFrame f(dir / "raw.bcf", codec::rle_pitched);
        ASSERT_TRUE(f.read());
        LogCapture log;
        EXPECT_THROW(f.get_field("a"), Exception);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"BCF: invalid raw grid size"});
    }
}

// A file listed whole that does not open again when a channel is read (gone,
// held by a writer replacing it, a folder in its place) is no channel
// without values: the read throws, the channel stays empty, and the frame's
// fault is the system's refusal with its reason, never damage. A retry once
// the cause is gone reads the channel.
TEST(SimulationCacheFrame, AFileThatDoesNotOpenAgainForAChannelIsTheSystemsRefusal) {
    const fs::path dir = make_temp_dir();
    const fs::path p = dir / "frame.bcf";
    using F = SimulationCacheFrame::ReadFault;
    struct Case {
        const char* what;
        // Makes the file unreachable; the returned step mends it.
        std::function<std::function<void()>()> unreach;
        const char* reason;
    };
    const Case cases[] = {
        {"gone",
         [&] {
             const std::string bytes = read_file(p.string());
             fs::remove(p);
             return std::function<void()>([p, bytes] { write_bytes(p, bytes); });
         },
         "No such file or directory"},
        {"a named pipe in its place",
         [&] {
             const fs::path aside = dir / "aside.bcf";
             fs::rename(p, aside);
             EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
             return std::function<void()>([p, aside] {
                 fs::remove(p);
                 fs::rename(aside, p);
             });
         },
         "a named pipe, not a file"},
        {"a folder in its place",
         [&] {
             const fs::path aside = dir / "aside.bcf";
             fs::rename(p, aside);
             fs::create_directory(p);
             return std::function<void()>([p, aside] {
                 fs::remove(p);
                 fs::rename(aside, p);
             });
         },
         "a folder, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_frame(p, {{"a", 1}, {"b", 2}});
        SimulationCacheFrame f(p, codec::rle_pitched);
        ASSERT_TRUE(f.read());
        ASSERT_TRUE(f.listed_whole());
        const std::function<void()> mend = c.unreach();
        try {
            f.get_field("a");
            ADD_FAILURE() << "a channel of a file that does not open";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to read grid from cache file " + quoted_path(p) + ": "),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(f.channels().at("a").field.valid());
        EXPECT_EQ(f.read_fault(), F::unreadable);
        EXPECT_TRUE(f.file_unreadable());
        EXPECT_EQ(f.read_failure(), "the file " + quoted_path(p) + " cannot be read: " + c.reason);
        EXPECT_EQ(f.read_failure_of("it"), std::string("it cannot be read: ") + c.reason);
        mend();
        EXPECT_TRUE(holds_pattern(f.get_field("a"), kSize, 1));
        EXPECT_EQ(f.read_fault(), F::unreadable);  // the first fault since the listing stays
        ASSERT_TRUE(f.read());
        EXPECT_EQ(f.read_fault(), F::none);
    }
}

// A file cut inside a record, or with bytes after its last record, is not
// listed whole, even where every record before the cut reads. A file cut
// between two records is whole to the listing: its readers check which
// channels it must hold.
TEST(SimulationCacheFrame, TheListingTellsWhetherItReachedTheEndOfTheFile) {
    const fs::path dir = make_temp_dir();
    const fs::path whole = dir / "whole.bcf";
    write_frame(whole, {{"density", 1}, {"temperature", 2}, {"velocity.u", 3}});
    const std::string bytes = read_file(whole.string());
    SimulationCacheFrame index(whole, codec::rle_pitched);
    ASSERT_TRUE(index.read());
    // Where the second record ends and the last begins.
    const CacheChannel& second = index.channels().at("temperature");
    const size_t between = static_cast<size_t>(second.payload_offset) + second.header.payload_size + 4;
    ASSERT_LT(between, bytes.size());

    const struct {
        const char* what;
        std::string bytes;
        size_t channels;
        bool whole;
    } cases[] = {
        {"the whole file", bytes, 3, true},
        {"cut between two records", bytes.substr(0, between), 2, true},
        {"cut inside the last record's closing size", bytes.substr(0, bytes.size() - 2), 3, false},
        {"cut inside a payload", bytes.substr(0, bytes.size() - 100), 3, false},
        {"cut inside a record header", bytes.substr(0, between + 10), 2, false},
        {"bytes after the last record", bytes + std::string(7, '\0'), 3, false},
        {"zeros after the last record", bytes + std::string(300, '\0'), 3, false},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "cut.bcf";
        write_bytes(p, c.bytes);
        SimulationCacheFrame f(p, codec::rle_pitched);
        ASSERT_TRUE(f.read()) << c.what;
        EXPECT_EQ(f.channels().size(), c.channels) << c.what;
        EXPECT_EQ(f.listed_whole(), c.whole) << c.what;
    }
}

// A file that cannot be read whole says why, in the words a user reads
// after "Failed to load frame 5 ...: ", naming the file; a cache frame
// guard takes none of it as a frame, even where its first records read.
TEST(SimulationCacheFrame, AFileThatCannotBeReadWholeSaysWhy) {
    const fs::path dir = make_temp_dir();
    const fs::path whole = dir / "whole.bcf";
    write_frame(whole, {{"density", 1}, {"temperature", 2}, {"velocity.u", 3}});
    const std::string bytes = read_file(whole.string());
    // The first record ("density") holds its times after the payload size,
    // the name's length and its 7 bytes, and the codec.
    const size_t time = 12 + 4 + 4 + 7 + 1;
    std::string no_denominator = bytes;
    std::memset(no_denominator.data() + time + 8, 0, 8);
    SimulationCacheFrame index(whole, codec::rle_pitched);
    ASSERT_TRUE(index.read());
    const CacheChannel& second = index.channels().at("temperature");
    const size_t second_header = static_cast<size_t>(index.channels().at("density").payload_offset) +
                                 index.channels().at("density").header.payload_size + 4;
    std::string long_name = bytes;
    const uint32_t huge = 0x7fffffff;
    std::memcpy(long_name.data() + second_header + 4, &huge, 4);
    std::string version9 = bytes;
    version9[11] = 9;

    using F = SimulationCacheFrame::ReadFault;
    const struct {
        const char* what;
        std::string bytes;
        F fault;
        std::string words;  // after the file's name
    } cases[] = {
        {"whole", bytes, F::none, ""},
        {"cut inside a payload", bytes.substr(0, bytes.size() - 100), F::cut_short, " is cut short"},
        {"cut to half", bytes.substr(0, bytes.size() / 2), F::cut_short, " is cut short"},
        {"cut inside a record header",
         bytes.substr(0, static_cast<size_t>(second.payload_offset) - 100), F::cut_short, " is cut short"},
        {"cut inside the file's header", bytes.substr(0, 5), F::cut_short, " is cut short"},
        {"the header alone", bytes.substr(0, 12), F::cut_short, " is cut short"},
        {"empty", "", F::empty, " is empty"},
        {"another format", "\x89PNG\r\n\x1a\n and the rest of a picture", F::another_format,
         " is of another format: not a frame file"},
        {"a later version", version9, F::another_format,
         " is of another format: a frame file of version 9, which this version does not read"},
        {"a time without denominator", no_denominator, F::invalid_time, " holds an invalid frame time"},
        {"a name longer than the file", long_name, F::damaged, " is damaged: invalid grid name length 2147483647"},
        // Zeros a copy or a file system padded it with: a record header
        // naming no channel, whether it ends before the record's times or
        // holds times no frame can have.
        {"10 zero bytes after the last record", bytes + std::string(10, '\0'), F::trailing_bytes,
         " has bytes after its last record"},
        {"300 zero bytes after the last record", bytes + std::string(300, '\0'), F::trailing_bytes,
         " has bytes after its last record"},
        {"the header and zeros", bytes.substr(0, 12) + std::string(300, '\0'), F::damaged,
         " is damaged: a record without a channel name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / (std::string(c.what) + ".bcf");
        write_bytes(p, c.bytes);
        SimulationCacheFrame f(p, codec::rle_pitched);
        f.read();
        EXPECT_EQ(f.read_fault(), c.fault);
        EXPECT_EQ(f.read_failure(), c.fault == F::none ? "" : "the file " + quoted_path(p) + c.words);
        EXPECT_EQ(f.file_unreadable(), c.fault != F::none);
        EXPECT_EQ(f.read_failure_cause() != nullptr, c.fault != F::none);
        CacheFrameGuard guard(5, p, codec::rle_pitched, nullptr);
        guard.load();
        EXPECT_EQ(guard.is_loaded(), c.fault == F::none);
        EXPECT_EQ(guard.frame()->read_failure(), f.read_failure());
        EXPECT_EQ(guard.bbox().empty(), c.fault != F::none);
    }

    // No file is no fault of a file; a folder of its name cannot be read.
    SimulationCacheFrame none(dir / "none.bcf", codec::rle_pitched);
    EXPECT_FALSE(none.read());
    EXPECT_EQ(none.read_fault(), F::no_file);
    EXPECT_EQ(none.read_failure(), "there is no file " + quoted_path(dir / "none.bcf"));
    EXPECT_FALSE(none.file_unreadable());
    fs::create_directory(dir / "folder.bcf");
    SimulationCacheFrame folder(dir / "folder.bcf", codec::rle_pitched);
    EXPECT_FALSE(folder.read());
    EXPECT_EQ(folder.read_fault(), F::unreadable);
    EXPECT_EQ(folder.read_failure(), "the file " + quoted_path(dir / "folder.bcf") + " cannot be read: a folder, not a file");
}

// A payload that does not decode is found when it is read: the frame then
// says that its file is damaged, and why, and the reader's exception keeps
// the whole chain.
TEST(SimulationCacheFrame, APayloadThatDoesNotDecodeMakesTheFileDamaged) {
    const fs::path dir = make_temp_dir();
    const fs::path p = dir / "frame.bcf";
    write_frame(p, {{"density", 1}, {"temperature", 2}});
    std::string bytes = read_file(p.string());
    SimulationCacheFrame index(p, codec::rle_pitched);
    ASSERT_TRUE(index.read());
    const CacheChannel& density = index.channels().at("density");
    for (int64_t at = density.payload_offset; at < density.payload_offset + density.header.payload_size; ++at)
        bytes[static_cast<size_t>(at)] ^= 0x5a;
    write_bytes(p, bytes);

    SimulationCacheFrame f(p, codec::rle_pitched);
    ASSERT_TRUE(f.read());
    EXPECT_TRUE(f.listed_whole());
    EXPECT_EQ(f.read_fault(), SimulationCacheFrame::ReadFault::none);
    EXPECT_TRUE(f.get_field("temperature").valid());
    try {
        f.get_field("density");
        ADD_FAILURE() << "decoded";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to read grid from cache file " + quoted_path(p) +
                                             ": IOException in Core/io/"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(f.read_fault(), SimulationCacheFrame::ReadFault::damaged);
    EXPECT_EQ(f.read_failure().rfind("the file " + quoted_path(p) + " is damaged: ", 0), 0u) << f.read_failure();
    EXPECT_TRUE(f.file_unreadable());
    // Read again, the file lists whole: the fault is what the last read met.
    ASSERT_TRUE(f.read());
    EXPECT_EQ(f.read_fault(), SimulationCacheFrame::ReadFault::none);
}
