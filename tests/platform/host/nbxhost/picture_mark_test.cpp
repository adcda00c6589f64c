// What a picture's mark says of the cache frames it shows, and what a
// render with --resume reads of them to tell whether they are still those
// frames.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "nbxfiles/frame_file_name.h"
#include "platform/host/nbxhost/steps/picture_mark.h"
#include "tests/support/bytes_read.h"
#include "tests/support/test_env.h"

namespace nbx::host {
namespace {

// Until the file's last change lies more than two seconds before the
// clock: the clock is waited for, nothing is raced.
void wait_until_settled(const std::string& path) {
    for (;;) {
        struct stat st;
        timespec now{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        if (now.tv_sec - st.st_ctim.tv_sec > 2) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A cache frame shown by many pictures, and checked again by every later
// chunk of a render with --resume, is read once: the picture's note names
// the frame file by its digest and, once the file has settled, by its
// identity (its mark by the digest alone), and a
// file that still has that identity is not read again, in a process of its
// own or in the one that read it. A file just written is named by its
// digest alone. A file replaced, or written again with its times set back,
// is read again: it holds with the same bytes, and not with others.
TEST(PictureMark, ACacheFrameIsReadAgainOnlyWhereItsFileChanged) {
    if (test::bytes_read_so_far() < 0) GTEST_SKIP() << "the system counts no bytes read (/proc/self/io)";
    const std::string folder = test::make_temp_dir("cache");
    const std::string frame = folder + "/" + files::frame_file_name(files::folder_path_prefix(folder), 7);
    std::string bytes(size_t(4) << 20, '\0');
    uint32_t state = 7;
    for (char& c : bytes) c = char((state = state * 1664525u + 1013904223u) >> 24);
    std::ofstream(frame, std::ios::binary) << bytes;
    const long long size = static_cast<long long>(bytes.size());

    // Just written: named by its digest alone, wherever the clock shows
    // that it had not settled when it was named.
    const std::string fresh = CacheFrameDigests().of(folder, 7);
    {
        struct stat st;
        timespec now{};
        ASSERT_EQ(::stat(frame.c_str(), &st), 0);
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        if (now.tv_sec - st.st_ctim.tv_sec < 2) {
            EXPECT_EQ(fresh.size(), 32u) << fresh;
        }
    }

    wait_until_settled(frame);
    CacheFrameDigests render;
    const std::string text = sources_text({{folder, 7}, {std::string(), 7}}, render);
    const std::string lead = " from cache frames 7:", none = " 7:none";
    ASSERT_EQ(text.compare(0, lead.size(), lead), 0) << text;
    const std::string named = text.substr(lead.size(), text.size() - lead.size() - none.size());
    EXPECT_EQ(text, lead + named + none);
    ASSERT_EQ(named.substr(0, 33), fresh.substr(0, 32) + "@") << named;
    // The picture's own bytes name the frame by its digest alone: the same
    // picture is the same file wherever and whenever it is rendered.
    EXPECT_EQ(without_identities(text), lead + fresh.substr(0, 32) + none);

    // Shown again in the process that read it, and checked by a later
    // chunk: no byte of it is read.
    long long before = test::bytes_read_so_far();
    EXPECT_EQ(render.of(folder, 7), named);
    {
        CacheFrameDigests resume;
        EXPECT_TRUE(sources_hold(text, {folder, std::string()}, resume));
    }
    EXPECT_LT(test::bytes_read_so_far() - before, size / 2);

    // One byte written again in place, its size and its time of writing
    // set back as they were: it no longer holds.
    struct stat st;
    ASSERT_EQ(::stat(frame.c_str(), &st), 0);
    {
        std::fstream f(frame, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(bytes.size() / 2));
        f.put(char(bytes[bytes.size() / 2] ^ 1));
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, frame.c_str(), times, 0), 0);
    {
        CacheFrameDigests resume;
        EXPECT_FALSE(sources_hold(text, {folder, std::string()}, resume));
    }

    // Replaced by a copy of its first bytes: read again, and it holds.
    std::ofstream(frame + ".new", std::ios::binary) << bytes;
    ASSERT_EQ(std::rename((frame + ".new").c_str(), frame.c_str()), 0);
    before = test::bytes_read_so_far();
    {
        CacheFrameDigests resume;
        EXPECT_TRUE(sources_hold(text, {folder, std::string()}, resume));
    }
    EXPECT_GE(test::bytes_read_so_far() - before, size);
}

}  // namespace
}  // namespace nbx::host
