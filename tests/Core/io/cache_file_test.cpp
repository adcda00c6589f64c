#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "Core/io/cache_file.h"
#include "Core/util/common/exception.h"
#include "tests/support/other_user.h"
#include "tests/support/test_env.h"
#include "tests/support/test_hooks.h"

using namespace nbx;
namespace fs = boost::filesystem;

namespace {

class CacheFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir("cachefile"); }

    fs::path path(const std::string& name) const { return fs::path(dir_) / name; }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    static std::string bytes(uint64_t n, char seed) {
        std::string s(n, '\0');
        for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
        return s;
    }

    void write_file(const fs::path& p, const std::string& content) {
        CacheFile f;
        f.open_write(p);
        f.write(content.data(), content.size());
        f.close();
    }

    std::string dir_;
};


}  // namespace

// A file size limit set in this process for the length of a scope, its
// signal ignored so that a write past it fails with EFBIG, as a write to a
// full disk fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_;
    void (*handler_)(int);
};

TEST_F(CacheFileTest, ClosingWritesTheFileToItsTrueLengthAndNoByteFurther) {
    // A file of less than a block, of whole blocks and a part, of a full
    // buffer and of a buffer and a byte, each under a file size limit of
    // its own length (as a quota or a nearly full disk leaves room for it
    // and no more): written whole, no byte past its end ever on the disk.
    const uint64_t block = CacheFile::kBlockSize;
    for (uint64_t n : {uint64_t{1}, uint64_t{100}, uint64_t{24000}, 255 * uint64_t{1024}, block - 1, block,
                       block + 1, 3 * block + 5, CacheFile::kBufferSize, CacheFile::kBufferSize + 1}) {
        SCOPED_TRACE(n);
        const auto p = path('f' + std::to_string(n));
        const std::string content = bytes(n, 3);
        const uint64_t first = std::min<uint64_t>(n, 10);
        {
            const FileSizeLimit limit(n);
            CacheFile f;
            f.open_write(p);
            f.write(content.data(), first);
            EXPECT_EQ(f.tell(), static_cast<int64_t>(first));
            f.write(content.data() + first, n - first);
            EXPECT_EQ(f.tell(), static_cast<int64_t>(n));
            EXPECT_NO_THROW(f.complete());
            EXPECT_FALSE(f.is_open());
            EXPECT_TRUE(f.file_name().empty());
        }
        if (!fs::exists(p)) {
            ADD_FAILURE() << "not written";
            continue;
        }
        EXPECT_EQ(fs::file_size(p), n);
        EXPECT_TRUE(test::read_file(p.string()) == content);
    }
    EXPECT_EQ(folder_entries().size(), 10u);  // no temporary files left
}

TEST_F(CacheFileTest, WritesOnAMemoryFileSystem) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs here";
    const fs::path dir = fs::path("/dev/shm") / fs::unique_path("nbx-%%%%-%%%%");
    fs::create_directories(dir);
    const std::string content = bytes(300000, 1);
    write_file(dir / "a.bcf", content);
    EXPECT_TRUE(test::read_file((dir / "a.bcf").string()) == content);
    fs::remove_all(dir);
}

TEST_F(CacheFileTest, ReadingPastTheEndNamesTheFile) {
    const auto p = path("r.bin");
    write_file(p, "0123456789AB");
    CacheFile f;
    f.open_read(p);
    f.seek(8);
    char buf[8] = {};
    try {
        f.read(buf, 8);
        FAIL() << "no end-of-file error";
    } catch (const EndOfFileException& e) {
        EXPECT_EQ(std::string(buf, 4), "89AB");
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("EndOfFileException in ", 0), 0u) << text;
        EXPECT_NE(text.find("cache_file"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.find(": Filename: ")), ": Filename: " + p.string());
    }
    EXPECT_EQ(f.tell(), 12);
}

TEST_F(CacheFileTest, MissingFileGivesTheSystemText) {
    CacheFile f;
    const auto p = path("missing.bcf");
    try {
        f.open_read(p);
        FAIL();
    } catch (const IOException& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(": Error: No such file or directory Filename: " + p.string()),
                  std::string::npos)
            << text;
    }
    EXPECT_FALSE(f.is_open());
    f.close();  // closing a closed object does nothing
    EXPECT_FALSE(f.is_open());
}

// A file no run holds the folder of is reached by the rule for links too:
// a link another user planted in a folder all may write, naming this
// user's folder, is neither read nor written through, and the failure
// names it.
TEST_F(CacheFileTest, AFileBehindAnotherUsersLinkInASharedFolderIsNeitherReadNorWritten) {
    if (!test::can_act_as_other_user()) GTEST_SKIP() << "only root can make another user's link";
    write_file(path("frame.bcf"), "the user's frame");
    const test::SharedTempDir shared("cachefile-link");
    ASSERT_FALSE(shared.path().empty());
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const fs::path link = fs::path(shared.path()) / "caches";
    fs::create_symlink(dir_, link);
    ASSERT_EQ(::lchown(link.c_str(), test::kOtherUser, test::kOtherGroup), 0);
    const std::string said = "\"" + link.string() + "\" is a link of user " + std::to_string(test::kOtherUser);
    for (const bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "write" : "read");
        CacheFile f;
        try {
            if (writing) {
                f.open_write(link / "frame.bcf");
                f.write("planted", 7);
                f.close();
            } else {
                f.open_read(link / "frame.bcf");
            }
            ADD_FAILURE() << "opened through the link";
        } catch (const IOException& e) {
            EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
        }
        EXPECT_EQ(test::read_file(path("frame.bcf").string()), "the user's frame");
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"frame.bcf"});
    }
}

// Readers and writers never hold each other up, and no lock anyone else
// takes on the file decides anything (another user who may read the folder
// can take one): a file is replaced by a rename, so a reader that opened
// it before, or while the new file was written, reads the old file whole
// after the new one took its name, and the next reader reads the new one.
TEST_F(CacheFileTest, AReaderKeepsTheOldFileWholeWhileAWriterReplacesIt) {
    const auto p = path("shared.bcf");
    const std::string old_bytes = bytes(CacheFile::kBufferSize + 3000, 5);
    const std::string new_bytes = bytes(CacheFile::kBufferSize + 7000, 6);
    write_file(p, old_bytes);
    for (const int held : {0, LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(held == 0 ? "no lock" : held == LOCK_SH ? "a shared lock held" : "an exclusive lock held");
        write_file(p, old_bytes);
        const int other = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        if (held) {
            ASSERT_EQ(::flock(other, held | LOCK_NB), 0);
        }
        CacheFile before, during, after;
        before.open_read(p);
        CacheFile w;
        w.open_write(p);
        w.write(new_bytes.data(), new_bytes.size());
        during.open_read(p);
        w.close();
        after.open_read(p);
        std::string got(old_bytes.size(), '\0');
        for (CacheFile* reader : {&before, &during}) {
            reader->read(got.data(), got.size());
            EXPECT_TRUE(got == old_bytes) << "a reader of the old file read other bytes";
            EXPECT_THROW(reader->read_value<uint8_t>(), EndOfFileException);
        }
        got.resize(new_bytes.size());
        after.read(got.data(), got.size());
        EXPECT_TRUE(got == new_bytes);
        ::close(other);
    }
}

TEST_F(CacheFileTest, DiscardKeepsThePreviousFile) {
    const auto p = path("keep.bcf");
    write_file(p, "good frame");
    CacheFile f;
    f.open_write(p);
    const std::string big = bytes(CacheFile::kBufferSize + 5000, 9);
    f.write(big.data(), big.size());  // part of it already on disk
    f.discard();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(test::read_file(p.string()), "good frame");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"keep.bcf"});

    // The object and its buffer serve the next file.
    f.open_write(path("next.bcf"));
    f.write("abc", 3);
    f.close();
    EXPECT_EQ(test::read_file(path("next.bcf").string()), "abc");

    {
        CacheFile unfinished;  // destruction completes the file
        unfinished.open_write(path("dtor.bcf"));
        unfinished.write("xyz", 3);
    }
    EXPECT_EQ(test::read_file(path("dtor.bcf").string()), "xyz");
}

// A file whose completion is prepared is whole on the disk beside its
// target, which stays as it was until the file is completed; a prepared
// file dropped without an explicit completion (discarded, destroyed, left
// for the next file) never takes the target's place, and nothing more may
// be added to it.
TEST_F(CacheFileTest, APreparedFileTakesItsPlaceOnlyWhenCompleted) {
    enum class End { complete, close, discard, destroy, open_next };
    const struct {
        const char* what;
        End end;
        bool replaced;
    } cases[] = {
        {"completed", End::complete, true},
        {"closed", End::close, true},
        {"discarded", End::discard, false},
        {"destroyed", End::destroy, false},
        {"left for the next file", End::open_next, false},
    };
    // One padded block, and a full buffer with one more padded block.
    for (const uint64_t n : {uint64_t{100}, CacheFile::kBufferSize + 1}) {
        const std::string content = bytes(n, 4);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " bytes");
            const auto p = path("frame.bcf");
            write_file(p, "previous");
            {
                auto f = std::make_unique<CacheFile>();
                f->open_write(p);
                f->write(content.data(), content.size());
                f->prepare_completion();
                EXPECT_EQ(test::read_file(p.string()), "previous");
                // The whole file, trimmed, is there under its temporary name.
                std::vector<std::string> names = folder_entries();
                ASSERT_EQ(names.size(), 2u);
                const std::string temp = names[0] == "frame.bcf" ? names[1] : names[0];
                EXPECT_TRUE(test::read_file(path(temp).string()) == content);
                EXPECT_THROW(f->write("more", 4), IOException);
                switch (c.end) {
                    case End::complete: f->complete(); break;
                    case End::close: f->close(); break;
                    case End::discard: f->discard(); break;
                    case End::destroy: f.reset(); break;
                    case End::open_next: f->open_write(path("next.bcf")); break;
                }
            }
            EXPECT_TRUE(test::read_file(p.string()) == (c.replaced ? content : std::string("previous")));
            for (const std::string& name : folder_entries())
                EXPECT_TRUE(name == "frame.bcf" || name == "next.bcf") << name << " left behind";
            fs::remove(path("next.bcf"));
        }
    }
}

TEST_F(CacheFileTest, FailedWriteSaysTheSystemsReasonRemovesItsFileAndKeepsTheOldOne) {
    // A file size limit makes a write come up short, as a full disk does;
    // the rest, written again, tells why: in the write that fills the
    // buffer, or in the completion that writes the file's last bytes.
    const struct {
        uint64_t bytes;
        rlim_t limit;
    } cases[] = {
        {CacheFile::kBufferSize, 1 << 20},
        {1000, 999},
        {255 * 1024 + 1, 255 * 1024},
        {CacheFile::kBlockSize + 1, CacheFile::kBlockSize},
        {CacheFile::kBufferSize + 1, CacheFile::kBufferSize},
    };
    const auto p = path("frame.bcf");
    write_file(p, "previous");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes under a limit of " + std::to_string(c.limit));
        std::string text;
        CacheFile f;
        {
            const FileSizeLimit limit(c.limit);
            f.open_write(p);
            const std::string big = bytes(c.bytes, 5);
            try {
                f.write(big.data(), big.size());
                f.complete();
            } catch (const IOException& e) {
                text = e.what();
            }
        }
        EXPECT_NE(text.find(std::string("Error: ") + std::strerror(EFBIG) + " Filename: " + p.string()),
                  std::string::npos)
            << text;
        EXPECT_FALSE(f.is_open());
        EXPECT_EQ(test::read_file(p.string()), "previous");
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"frame.bcf"});
    }
}

TEST_F(CacheFileTest, TypedValuesRoundTrip) {
    const auto p = path("typed.bin");
    GridMatrix m;
    for (int i = 0; i < 16; ++i) m[i] = 0.5 * i - 3.0;
    const FrameTime t(Rational(25, 48), Rational(24, 1));  // frame 12 and a half
    {
        CacheFile f;
        f.open_write(p);
        f.write_string("velocity.u");
        f.write_string("");
        f.write_int3({-1, 2, 2147483647});
        f.write_matrix(m);
        f.write_frame_time(t);
        f.close();
    }
    EXPECT_EQ(fs::file_size(p), 4 + 10 + 4 + 12 + 128 + 32u);
    CacheFile f;
    f.open_read(p);
    EXPECT_EQ(f.read_string(), "velocity.u");
    EXPECT_EQ(f.read_string(), "");
    EXPECT_EQ(f.read_int3(), (Int3{-1, 2, 2147483647}));
    GridMatrix back;
    f.read_matrix(back);
    EXPECT_EQ(back, m);
    const FrameTime u = f.read_frame_time();
    EXPECT_EQ(u.frame, 12);
    EXPECT_EQ(u.fraction, Rational(1, 2));
    EXPECT_EQ(u.rate, Rational(24, 1));
}

// A run stores frame n at n frame steps, counted at one frame per step; a
// step is the frame duration times the time scale as a dyadic fraction, so
// a time scale such as 0.3 makes terms near 2^30 times the frame rate. Every
// such time reads back as the frame it was written as.
TEST_F(CacheFileTest, FrameTimesOfEveryRateAndTimeScaleReadBack) {
    const int64_t rates[] = {24, 25, 30, 60, 1, 120};
    const double scales[] = {0.1, 0.3, 1.0 / 3.0, 0.9, 1.1, 2.5, 0.001, 100.0, 1.0, 0.5, 0.25, 2.0};
    const int64_t frames[] = {0, 1, 3, 7, 61, 997, 100000};
    const auto p = path("times.bin");
    for (const int64_t fps : rates) {
        for (const double scale : scales) {
            const Rational step = Rational(1, fps) * Rational::from_double(scale);
            std::vector<FrameTime> written;
            for (const int64_t n : frames) written.emplace_back(Rational(n, 1) * step, reciprocal(step));
            {
                CacheFile f;
                f.open_write(p);
                for (const FrameTime& t : written) f.write_frame_time(t);
                f.close();
            }
            CacheFile f;
            f.open_read(p);
            for (size_t i = 0; i < written.size(); ++i) {
                const std::string where = std::to_string(fps) + " fps, time scale " + std::to_string(scale) +
                                          ", frame " + std::to_string(frames[i]);
                FrameTime u;
                ASSERT_NO_THROW(u = f.read_frame_time()) << where;
                EXPECT_EQ(u.frame, frames[i]) << where;
                EXPECT_EQ(u.fraction, Rational(0, 1)) << where;
                EXPECT_EQ(u.rate, written[i].rate) << where;
                EXPECT_EQ(u.to_rational(), written[i].to_rational()) << where;
            }
        }
    }
}

TEST_F(CacheFileTest, DamagedFrameTimesAndLengthsAreErrorsNotCrashes) {
    struct Case {
        int64_t v[4];
    };
    const Case cases[] = {
        {{1, 0, 1, 24}},                       // zero time denominator
        {{1, 24, 0, 24}},                      // zero duration: infinite rate
        {{1, 24, 1, 0}},                       // zero rate
        {{INT64_MIN, 1, 1, 24}},               // cannot be negated
        {{INT64_MAX, 1, 1, INT64_MAX}},        // overflows time * rate
        {{-1, INT64_MAX - 1, INT64_MAX, 3}},   // the same for the denominators
    };
    for (const auto& c : cases) {
        const auto p = path("t.bin");
        {
            CacheFile f;
            f.open_write(p);
            for (int64_t v : c.v) f.write_value(v);
            f.close();
        }
        CacheFile f;
        f.open_read(p);
        EXPECT_THROW(f.read_frame_time(), IOException) << c.v[0] << " " << c.v[1];
    }

    // A string length far beyond the file ends at the file's end.
    const auto p = path("s.bin");
    {
        CacheFile f;
        f.open_write(p);
        f.write_value(uint32_t{0xFFFFFFF0u});
        f.write("abc", 3);
        f.close();
    }
    CacheFile f;
    f.open_read(p);
    EXPECT_THROW(f.read_string(), EndOfFileException);
}

TEST(QuotedPath, EscapesQuotesAndAmpersands) {
    EXPECT_EQ(quoted_path("/a/b c"), "\"/a/b c\"");
    EXPECT_EQ(quoted_path("/a\"b&c"), "\"/a&\"b&&c\"");
}

// A writer killed mid-write leaves its temporary; the next write of the same
// target removes it, and leaves the temporary of a writer still running.
TEST_F(CacheFileTest, NextWriteRemovesTheTemporaryOfAKilledWriter) {
    const auto p = path("frame.bcf");
    const auto temporaries_of = [&](pid_t pid) {
        const std::string prefix = "frame.bcf.tmp-" + std::to_string(pid) + "-";
        int n = 0;
        for (const auto& name : folder_entries()) n += name.rfind(prefix, 0) == 0;
        return n;
    };

    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        CacheFile f;
        f.open_write(p);
        const std::string big = bytes(CacheFile::kBufferSize + 100, 1);
        f.write(big.data(), big.size());  // one buffer on disk, the rest held
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(temporaries_of(killed), 1);

    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        CacheFile f;
        f.open_write(p);
        f.write("slow", 4);
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) std::_Exit(1);
        f.discard();
        std::_Exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    write_file(p, "next");
    EXPECT_EQ(temporaries_of(killed), 0);
    EXPECT_EQ(temporaries_of(running), 1);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ASSERT_EQ(::waitpid(running, &status, 0), running);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    EXPECT_EQ(test::read_file(p.string()), "next");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"frame.bcf"});
}

TEST_F(CacheFileTest, AWriteCarriedAwayByAnExceptionKeepsThePreviousFile) {
    const auto p = path("keep.bcf");
    write_file(p, "good frame");
    EXPECT_THROW(
        {
            CacheFile f;
            f.open_write(p);
            f.write("half", 4);
            throw std::runtime_error("the caller failed");
        },
        std::runtime_error);
    EXPECT_EQ(test::read_file(p.string()), "good frame");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"keep.bcf"});
}

// The temporary stays locked until it has its new name: a writer on another
// machine sharing the folder, which cannot tell whether this process lives,
// finds it held at every moment and never takes it for a killed writer's.
TEST_F(CacheFileTest, TheTemporaryIsLockedUntilItIsRenamed) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string hold = test::make_temp_dir("hold");
    ASSERT_EQ(::setenv("NBX_HOLD_POINT", ("cache-file-rename " + hold).c_str(), 1), 0);
    std::thread writer([&] { write_file(path("frame.bcf"), "the frame's bytes"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(fs::path(hold) / "held") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string temp;
    for (const std::string& name : folder_entries())
        if (name != "frame.bcf") temp = name;
    const int fd = ::open(path(temp).c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    std::ofstream(fs::path(hold) / "release") << "";
    writer.join();
    ::unsetenv("NBX_HOLD_POINT");
    ASSERT_FALSE(temp.empty()) << "no temporary at the rename";
    EXPECT_TRUE(held) << temp << " was not locked just before its rename";
    EXPECT_EQ(test::read_file(path("frame.bcf").string()), "the frame's bytes");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"frame.bcf"});
}
