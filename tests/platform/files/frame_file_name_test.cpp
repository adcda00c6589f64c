// The one rule of a cache frame file's name: the name a frame is written
// under, and which names are frames of some prefix.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nbxfiles/frame_file_name.h"

namespace {

using nbx::files::folder_frame_prefix;
using nbx::files::frame_file_name;
using nbx::files::parse_frame_file_name;

const std::string kPrefix = "24775b1ddfd98b60dfdf9d9e0f06e34c";

// Every frame number's name reads back as that frame and prefix, the
// zeros before a minus sign, the ends of the 32-bit range included.
TEST(FrameFileName, EveryFrameNumberReadsBackFromItsName) {
    constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int32_t highest = std::numeric_limits<int32_t>::max();
    const struct {
        int32_t frame;
        const char* number;
    } cases[] = {
        {0, "0000000000"},          {7, "0000000007"},          {-5, "00000000-5"},
        {-1, "00000000-1"},         {999999999, "0999999999"}, {1000000000, "1000000000"},
        {-123456789, "-123456789"}, {-999999999, "-999999999"}, {-1000000000, "-1000000000"},
        {highest, "2147483647"},    {lowest, "-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::string name = frame_file_name(kPrefix, c.frame);
        EXPECT_EQ(name, kPrefix + "nbx_sim_cache_" + c.number + ".bcf");
        const std::optional<nbx::files::FrameFileName> read = parse_frame_file_name(name);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->prefix, kPrefix);
        EXPECT_EQ(read->frame, c.frame);
    }
}

// A name is a frame file's only as the writer makes it: a stray file, a
// copy a file manager names, another way of writing the number or a
// number no frame has are no frames.
TEST(FrameFileName, NamesTheWriterDoesNotMakeAreNoFrames) {
    const std::string frame5 = kPrefix + "nbx_sim_cache_0000000005.bcf";
    const char* const strays[] = {
        "backup_of_frame_5_before_the_change_97.bcf",
        "LastSimState.bcf",
        "Autosave.c4d",
        "nbx_sim_cache_0000000005.bcf",                                 // no prefix
        "24775b1ddfd98b60dfdf9d9e0f06e34nbx_sim_cache_0000000005.bcf",  // 31 digits
        "24775B1DDFD98B60DFDF9D9E0F06E34Cnbx_sim_cache_0000000005.bcf",  // upper case
        "24775b1ddfd98b60dfdf9d9e0f06e34gnbx_sim_cache_0000000005.bcf",  // not hexadecimal
        "backup_of_frame_5_before_the_chanbx_sim_cache_0000000005.bcf",  // a stray's 32 characters
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_5.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_00000000005.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_-000000005.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_000000+005.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_000000000x.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_2147483648.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_-2147483649.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_99999999999.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_0000000005.BCF",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_0000000005.bcf.tmp-12-ab",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_0000000005.bcf~",
        "copy of 24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_0000000005.bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cnbx_sim_cache_0000000005 (2).bcf",
        "24775b1ddfd98b60dfdf9d9e0f06e34cxnbx_sim_cache_0000000005.bcf",
        "",
    };
    ASSERT_TRUE(parse_frame_file_name(frame5));
    for (const char* stray : strays) EXPECT_FALSE(parse_frame_file_name(stray)) << stray;
}

// A folder's frames are its own where any frame carries its path's prefix,
// however many frames copied in from other shots' folders lie beside them.
// A folder moved since (no frame of its path's prefix) has those of the
// prefix most of its frame files carry, the smallest where several carry
// as many. The order the folder lists its names in decides nothing.
TEST(FrameFileName, AFoldersPrefixIsItsOwnOrTheOneMostOfItsFramesCarryInAnyOrder) {
    const std::string dir = "/projects/shot 12/caches/Cache 001";
    const std::string own = nbx::files::folder_path_prefix(dir);
    const std::string moved = kPrefix, other = std::string(32, 'f'), third = std::string(32, '0');
    const auto frame = [](const std::string& prefix, int32_t n) { return frame_file_name(prefix, n); };
    const struct {
        std::vector<std::string> names;
        std::optional<std::string> prefix;
    } cases[] = {
        {{}, std::nullopt},
        {{"backup_of_frame_5_before_the_change_97.bcf", "LastSimState.bcf", "Autosave.c4d"}, std::nullopt},
        {{frame(own, 0)}, own},
        {{frame(other, 30), frame(third, 31), frame(third, 32), frame(own, 0)}, own},
        {{frame(third, 0), frame(third, 1), frame(own, 0), frame(own, 1)}, own},
        {{frame(moved, 0)}, moved},
        {{frame(other, 30), frame(moved, 0), frame(moved, 1)}, moved},
        {{frame(other, 30), frame(third, 2), frame(moved, 0), frame(moved, 1), "stray.bcf"}, moved},
        {{frame(other, 0), frame(other, 1), frame(other, 2), frame(moved, 0), frame(moved, 1)}, other},
        {{frame(other, 7), frame(moved, 7)}, moved},
        {{frame(other, 7), frame(moved, 7), frame(third, 7)}, third},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names = c.names;
        SCOPED_TRACE(names.size());
        EXPECT_EQ(folder_frame_prefix(names, dir), c.prefix);
        std::reverse(names.begin(), names.end());
        EXPECT_EQ(folder_frame_prefix(names, dir), c.prefix) << "listed the other way round";
        // The folder's frames are exactly the frame files of that prefix.
        size_t of_prefix = 0;
        for (const std::string& name : names)
            if (c.prefix && name.rfind(*c.prefix + "nbx_sim_cache_", 0) == 0) ++of_prefix;
        const auto frames = nbx::files::folder_frame_files(names, dir);
        EXPECT_EQ(frames.size(), of_prefix);
        for (const auto& [name, n] : frames) EXPECT_EQ(name, frame_file_name(*c.prefix, n));
    }
    // The digest of the path as the host's and the core's names give it.
    EXPECT_EQ(nbx::files::folder_path_prefix("/a/b"), nbx::files::folder_path_prefix("a\\b"));
    EXPECT_EQ(nbx::files::folder_path_prefix(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// A folder's frames are its regular files of the rule: a folder, a link
// (to a frame or to nothing) or a named pipe under a frame file's name is
// no frame, and lends no prefix, whatever the listing says of it.
TEST(FrameFileName, AFoldersFramesAreItsRegularFilesOnly) {
    namespace fs = std::filesystem;
    const struct {
        const char* what;
        const char* kind;  // what sits under the name of the folder's own frame 40
        bool frame;
    } cases[] = {
        {"a file", "file", true},
        {"a folder", "folder", false},
        {"a link to a frame", "link", false},
        {"a link to nothing", "dangling", false},
        {"a named pipe", "pipe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = fs::path(::testing::TempDir()) / ("frames_" + std::to_string(::getpid()) + "_" + c.kind);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string own = nbx::files::folder_path_prefix(dir.string());
        // Frames written under another path: the folder's prefix unless a
        // frame of its own path's prefix is there.
        for (int32_t n : {0, 1}) std::ofstream(dir / frame_file_name(kPrefix, n)) << "frame";
        const fs::path p = dir / frame_file_name(own, 40);
        const std::string kind = c.kind;
        if (kind == "file") std::ofstream(p) << "frame";
        if (kind == "folder") fs::create_directory(p);
        if (kind == "link") fs::create_symlink(dir / frame_file_name(kPrefix, 0), p);
        if (kind == "dangling") fs::create_symlink(dir / "nothing", p);
        if (kind == "pipe") {
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        }
        std::vector<std::pair<std::string, int32_t>> frames = nbx::files::folder_frame_files(dir.string());
        std::sort(frames.begin(), frames.end());
        const std::vector<std::pair<std::string, int32_t>> expected =
            c.frame ? std::vector<std::pair<std::string, int32_t>>{{p.filename().string(), 40}}
                    : std::vector<std::pair<std::string, int32_t>>{{frame_file_name(kPrefix, 0), 0},
                                                                   {frame_file_name(kPrefix, 1), 1}};
        EXPECT_EQ(frames, expected);
        fs::remove_all(dir);
    }
    EXPECT_TRUE(nbx::files::folder_frame_files("/nonexistent/folder of no frames").empty());
}

}  // namespace
