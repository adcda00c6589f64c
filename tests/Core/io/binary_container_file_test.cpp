/*
 * Checks the BCF reader and writer against bytes laid out by hand. Helpers build headers, records
 * and compressed payloads; tests compare them with what the writer makes, or feed them, whole or
 * damaged, to the reader. The usual path is to put a file in the fixture's directory, open it, let
 * list() collect each header with its payload's offset, and decode from that offset to compare
 * with the source field. A writer's target gets its new content only when the write is completed,
 * so a test closes the writer or ends its scope before it reads the file back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/compression.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "tests/Core/io/codec_test_data.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

// Little-endian bytes of a hand-made file.
struct Bytes {
    std::string s;
    // Appends v exactly as it lies in memory, so the argument's type decides how many bytes are
    // written. Callers cast wherever the format fixes a width, and the little-endian order is that
    // of the machine running the test.
    template <class T>
    Bytes& put(T v) {
        s.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        s.append(static_cast<const char*>(p), n);
        return *this;
    }
};

std::string file_header(uint8_t version) {
    // The length is given because the eleventh byte is a zero, at which a string built from the
    // bare literal would stop. The version makes it 12 bytes, the amount the tests skip to reach
    // the first record.
    return std::string("korvex bcf\0", 11) + static_cast<char>(version);
}

GridMatrix test_matrix() {
    GridMatrix m{};
    // The diagonal (i = 0, 5, 10, 15) is 2 and the other entries all differ, for example 1.75 at i
    // = 7, so a transposed or shifted matrix cannot compare equal. The values are exact in binary,
    // which lets the tests compare with ==.
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 2.0 : 0.25 * i;
    return m;
}

// 25/48 s at 24 frames a second is 12.5 frames, which a reader must give back as frame 12 and
// fraction 1/2. The second time, 1/2 s, is frame 12 exactly.
const FrameTime kTime(Rational(25, 48), Rational(24, 1));
const FrameTime kFrameTime(Rational(1, 2), Rational(24, 1));

// One record as the format defines it; `legacy_index` >= 0 makes a
// version-6 record.
std::string record(const std::string& name, uint8_t codec_id, Int3 size, const std::string& payload,
                   int legacy_index = -1, Int3 origin = {1, -2, 3}) {
    // Apart from name and payload a version 7 record takes 229 bytes: 4 for the size, 4 for the
    // name's length, 1 for the codec, 64 for the two times, 24 for origin and size, 128 for the
    // matrix and 4 for the closing size. Version 6 has a single index byte in place of the length
    // and name, which gives 226.
    Bytes b;
    b.put(static_cast<uint32_t>(payload.size()));
    if (legacy_index >= 0) {
        b.put(static_cast<uint8_t>(legacy_index));
    } else {
        b.put(static_cast<uint32_t>(name.size())).raw(name.data(), name.size());
    }
    b.put(codec_id);
    for (const FrameTime& t : {kTime, kFrameTime}) {
        const Rational s = t.to_rational();
        // The order is uneven: the time goes numerator first, the rate denominator first. Each of
        // the four numbers takes 8 bytes.
        b.put(s.num).put(s.den).put(t.rate.den).put(t.rate.num);
    }
    b.put(origin.x).put(origin.y).put(origin.z).put(size.x).put(size.y).put(size.z);
    for (double d : test_matrix()) b.put(d);
    b.raw(payload.data(), payload.size());
    // The payload's size is repeated behind it, so a record's end can be cut without losing any
    // cell.
    b.put(static_cast<uint32_t>(payload.size()));
    return b.s;
}

std::string cells_unpadded(const FieldT<float>& f) {
    std::string s;
    // Takes nx cells from each row and leaves out the padding up to the pitch, so the result is nx
    // * ny * nz * 4 bytes.
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y) s.append(reinterpret_cast<const char*>(f.row(y, z)), f.nx() * 4);
    return s;
}

// Run-length words of the given rows: runs for three or more equal patterns,
// literal blocks otherwise.
std::string rle_rows(const FieldT<float>& f, int row_length) {
    // The rows are joined into one list first, so a run may go on from the end of one row into the
    // next. With a row_length above nx the padding cells are part of the list too. Bit patterns
    // are collected, not floats, so that -0 and +0 stay different and equal NaNs form a run.
    std::vector<uint32_t> v;
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < row_length; ++x) v.push_back(bits(f.row(y, z)[x]));
    Bytes b;
    size_t i = 0, lit = 0;
    // Writes the words from lit up to end as one block, a positive count and then the words. An
    // empty block writes nothing, so two runs in a row have no zero count between them.
    auto flush_literal = [&](size_t end) {
        if (end > lit) b.put(static_cast<int32_t>(end - lit)).raw(&v[lit], (end - lit) * 4);
    };
    while (i < v.size()) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        // A shorter stretch leaves lit where it is and so joins the pending literal block. For A A
        // B B B C the words are 2 A A, then -3 B, then 1 C: the run of B first flushes the two A,
        // and the C is flushed after the loop.
        if (j - i >= 3) {
            flush_literal(i);
            b.put(-static_cast<int32_t>(j - i)).put(v[i]);
            lit = j;
        }
        i = j;
    }
    flush_literal(v.size());
    return b.s;
}

// The run-length stream of a field whole, in one buffer.
std::string rle_stream(const FieldT<float>& f) {
    // Room for every element as a literal word and 4 bytes more for a count. The encoder returns
    // the bytes it used, and the string is cut to them.
    std::string s(static_cast<size_t>(f.element_count()) * 4 + 4, '\0');
    s.resize(rle_encode_words(f, reinterpret_cast<uint8_t*>(s.data())));
    return s;
}

std::string predictive_stream(const FieldT<float>& f) {
    std::string s(static_cast<size_t>(f.element_count()) * 4 + 4, '\0');
    // This encoder is also told how large the buffer is. Its result is the length of the stream,
    // which replaces the string's provisional size.
    const int64_t n = predictive_encode_floats(f, reinterpret_cast<uint8_t*>(s.data()), s.size());
    s.resize(static_cast<size_t>(n));
    return s;
}

// A listed header with the place of its payload. The two belong together: readGridDataAt needs the
// offset to find the bytes and the header to know their codec, size and grid.
struct Listed {
    GridHeader header;
    int64_t offset;
};

class BCFTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("bcf"); }

    fs::path path(const std::string& name) const { return fs::path(dir_) / name; }

    fs::path put_file(const std::string& name, const std::string& content) const {
        const auto p = path(name);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when the path is returned. A file of the same name is replaced.
        std::ofstream(p.string(), std::ios::binary) << content;
        return p;
    }

    // Reads headers until readFloatGrid returns false, which happens at the end of the file and
    // also at a record it cannot accept. tell() has to be taken right after each header, while the
    // reader stands at that record's payload.
    static std::vector<Listed> list(BCF& bcf) {
        std::vector<Listed> out;
        GridHeader h;
        while (bcf.readFloatGrid(h)) out.push_back({h, bcf.tell()});
        return out;
    }

    std::string dir_;
};

}  // namespace

TEST_F(BCFTest, Codec3FileIsByteExact) {
    FieldT<float> f(100, 10, 10);
    fill_mixed(f, 1);  // padding holds a marker, written as +0
    const auto p = path("density.bcf");
    {
        BCF out;
        ASSERT_TRUE(out.openOutput(p));
        out.writeGrid("density", codec::raw_pitched, kTime, kFrameTime, {1, -2, 3}, test_matrix(),
                      f);
        out.close();
    }
    const std::string file = read_file(p.string());
    // Rows of 100 cells are stored with a pitch of 128: 128 * 10 * 10 * 4 = 51200 bytes of cells,
    // plus 12 for the file's header, 229 for the record's fixed part and 7 for the name.
    ASSERT_EQ(file.size(), 51448u);
    const unsigned char start[12] = {0x6b, 0x6f, 0x72, 0x76, 0x65, 0x78,
                                     0x20, 0x62, 0x63, 0x66, 0x00, 0x07};
    EXPECT_EQ(std::memcmp(file.data(), start, 12), 0);
    // The expected cells are put together row by row, with 28 zero floats in place of the marker
    // that the field's own padding holds.
    std::string storage;
    for (int z = 0; z < 10; ++z)
        for (int y = 0; y < 10; ++y)
            storage += std::string(reinterpret_cast<const char*>(f.row(y, z)), 4 * 100) + std::string(4 * 28, '\0');
    // Compared as a bool, so that a mismatch does not print two strings of 50 KB.
    EXPECT_TRUE(file == file_header(7) + record("density", 3, {100, 10, 10}, storage));
}

TEST_F(BCFTest, EveryCodecWritesTheSameBytesWhateverThePaddingHolds) {
    // Fields reused from a pool keep what their last user left past the row
    // ends; a run whose threads return them in another order must still
    // write the same files.
    for (int nx : {17, 100, 70000}) {  // the last beyond one piece of the raw writer
        FieldT<float> a(nx, 3, 2), b(nx, 3, 2);
        fill_smooth(a);
        // Copies the padding along with the cells; the loops below then overwrite b's padding
        // alone, starting at x = nx. The two fields differ only in bytes that are not cells.
        std::memcpy(b.data(), a.data(), static_cast<size_t>(a.element_count()) * 4);
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 3; ++y)
                for (int x = nx; x < a.pitch(); ++x) b.row(y, z)[x] = static_cast<float>(x + 7 * y + 3 * z);
        for (int c : {codec::raw_pitched, codec::rle_pitched, codec::predictive_pitched}) {
            SCOPED_TRACE("nx " + std::to_string(nx) + " codec " + std::to_string(c));
            std::string files[2];
            for (int i = 0; i < 2; ++i) {
                const auto p = path("pad" + std::to_string(i) + ".bcf");
                BCF out;
                ASSERT_TRUE(out.openOutput(p));
                out.writeGrid("density", c, kTime, kFrameTime, {0, 0, 0}, test_matrix(), i == 0 ? a : b);
                out.close();
                files[i] = read_file(p.string());
            }
            EXPECT_TRUE(files[0] == files[1]);
            // Run-length words go out a piece at a time: the record holds
            // the whole stream, behind the size counted before it.
            if (c == codec::rle_pitched) {
                EXPECT_TRUE(files[0] == file_header(7) + record("density", codec::rle_pitched, a.dims(),
                                                                rle_stream(a), -1, {0, 0, 0}));
            }
            BCF in;
            // Reads the file made from b but compares with a, whose cells are the same. -1 means
            // that no cell differs.
            ASSERT_TRUE(in.openInput(path("pad1.bcf")));
            const auto records = list(in);
            ASSERT_EQ(records.size(), 1u);
            FieldT<float> g;
            in.readGridDataAt(records[0].offset, records[0].header, g);
            EXPECT_EQ(first_cell_difference(a, g), -1);
        }
    }
}

TEST_F(BCFTest, EveryCodecRoundTripsEveryPattern) {
    for (int nx : {17, 64, 100}) {
        FieldT<float> f(nx, 5, 3);
        fill_mixed(f, 7 + nx);
        const Int3 size{nx, 5, 3};
        const int pitch = f.pitch();
        // Codecs 0, 1 and 2 are read, never written: made by hand.
        std::string content = file_header(7) + record("c0", 0, size, cells_unpadded(f)) +
                              record("c1", 1, size, rle_rows(f, nx)) +
                              record("c2", 2, size, predictive_stream(f)) +
                              record("c4-112", 4, size, rle_rows(f, std::min(112, pitch)));
        // The path matters more than the content at this point: the file is written again under
        // the same name once the writer's records have been appended, and p then leads to all
        // seven.
        const auto p = put_file("hand" + std::to_string(nx) + ".bcf", content);
        {
            BCF out;  // codecs 3, 4, 5 through the writer, appended
            const auto q = path("w" + std::to_string(nx) + ".bcf");
            ASSERT_TRUE(out.openOutput(q));
            for (int c : {3, 4, 5})
                out.writeGrid("c" + std::to_string(c), c, kTime, kFrameTime, {1, -2, 3},
                              test_matrix(), f);
            out.close();
            // Drops the 12 bytes of the writer's own file header, so that its three records follow
            // the four made by hand as if they had been written to one file.
            content += read_file(q.string()).substr(12);
            put_file("hand" + std::to_string(nx) + ".bcf", content);
        }
        BCF in;
        ASSERT_TRUE(in.openInput(p));
        const auto records = list(in);
        // Four records made by hand and three by the writer. The hand-made codec 4 record has rows
        // of at most 112 cells: for nx = 100 that is neither nx nor the field's pitch of 128, and
        // the reader must still find the rows.
        ASSERT_EQ(records.size(), 7u);
        for (const auto& r : records) {
            SCOPED_TRACE(r.header.name + " nx " + std::to_string(nx));
            EXPECT_EQ(r.header.size, size);
            EXPECT_EQ(r.header.origin, (Int3{1, -2, 3}));
            EXPECT_EQ(r.header.matrix, test_matrix());
            // 25/48 s times 24 frames a second is 12.5, split into the whole frame and the
            // fraction checked next.
            EXPECT_EQ(r.header.time.frame, 12);
            EXPECT_EQ(r.header.time.fraction, Rational(1, 2));
            EXPECT_EQ(r.header.frame_time.frame, 12);
            FieldT<float> g;
            g.resize(3, 3, 3);  // a smaller field, grown by the reader
            in.readGridDataAt(r.offset, r.header, g);
            EXPECT_EQ(g.pitch(), pitch);
            EXPECT_EQ(first_cell_difference(f, g), -1);
        }
        EXPECT_EQ(in.grid_count(), 7u);
    }
}

TEST_F(BCFTest, EveryCodecKeepsTheBitsOfEveryCell) {
    // Patterns a comparison of values would take for equal: the zeros of
    // either sign, NaNs with payloads, subnormals. Rows of 20 and 30 cells
    // have padding, which the writer stores as +0; rows of 64 have none.
    const uint32_t kPlus = 0x00000000u, kMinus = 0x80000000u;
    struct Case {
        const char* what;
        int nx;
        std::function<uint32_t(int x, int y, int z)> cell;
    } cases[] = {
        {"-0 at every row start, after the +0 padding", 20,
         [&](int x, int, int) { return x < 10 ? kMinus : 0x3F800000u; }},
        {"-0 after a row of +0, no padding", 64,
         [&](int, int y, int) { return y % 2 == 0 ? kPlus : kMinus; }},
        {"runs of +0 and -0 inside a row", 30,
         [&](int x, int, int) { return (x / 5) % 2 == 0 ? kPlus : kMinus; }},
        {"runs of NaNs with their payloads", 30,
         [](int x, int, int) {
             // Five NaNs that differ in sign, payload or quiet bit. x / 6 spreads them over the 30
             // cells of a row, so each is a run of six.
             const uint32_t nans[5] = {0x7FC00001u, 0x7FC00002u, 0x7F800001u, 0xFFC00000u, 0x7FFFFFFFu};
             return nans[x / 6];
         }},
        {"subnormals beside zeros", 24,
         [&](int x, int, int) {
             // Groups of three cells, so the smallest subnormals of either sign stand right beside
             // zeros of either sign; at x = 12 the sequence starts again.
             const uint32_t v[4] = {0x00000001u, 0x80000001u, kPlus, kMinus};
             return v[(x / 3) % 4];
         }},
    };
    for (const Case& c : cases) {
        FieldT<float> f(c.nx, 3, 2);
        f.fill(0.0f);
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < c.nx; ++x) f(x, y, z) = from_bits(c.cell(x, y, z));
        for (int codec_id : {codec::raw_pitched, codec::rle_pitched, codec::predictive_pitched}) {
            SCOPED_TRACE(std::string(c.what) + ", codec " + std::to_string(codec_id));
            const auto p = path("bits.bcf");
            {
                BCF out;
                ASSERT_TRUE(out.openOutput(p));
                out.writeGrid("density", codec_id, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
                out.close();
            }
            BCF in;
            ASSERT_TRUE(in.openInput(p));
            const auto records = list(in);
            ASSERT_EQ(records.size(), 1u);
            FieldT<float> g;
            in.readGridDataAt(records[0].offset, records[0].header, g);
            // The index of the first cell that differs is kept for the message, since the values
            // alone would not tell a lost sign of zero or NaN payload.
            const int64_t k = first_cell_difference(f, g);
            EXPECT_EQ(k, -1) << "cell " << k;
        }
    }
}

TEST_F(BCFTest, HeaderChecks) {
    struct Case {
        std::string bytes;
        bool opens;
    };
    const std::string magic("korvex bcf\0", 11);
    const Case cases[] = {
        {magic + '\x07', true},                       // header only: no records
        {magic + '\x06', true},
        {magic + '\x87', false},                      // bit 7 set
        {magic + '\x05', false},                      // versions other than 6 and 7
        {magic + '\x08', false},
        {std::string("korvex bcf\x01", 11) + '\x07', false},  // eleventh byte
        {std::string("korvex bcg\0", 11) + '\x07', false},
        {magic, false},                               // shorter than 12 bytes
    };
    int i = 0;
    // i is raised while the file is named, so the number in a failure message counts the cases
    // from 1, while the file names count from 0.
    for (const auto& c : cases) {
        const auto p = put_file('h' + std::to_string(i++) + ".bcf", c.bytes);
        BCF in;
        EXPECT_EQ(in.openInput(p), c.opens) << i;
        // A file that opens but holds no record must end the listing at once, with false and not
        // with an exception.
        if (c.opens) {
            GridHeader h;
            EXPECT_FALSE(in.readFloatGrid(h));
        }
    }
    // The whole log is searched, so this has to come before the missing file below, whose failure
    // does write an openInput line. A wrong header is an ordinary false; a file that cannot be
    // opened is logged.
    EXPECT_EQ(read_file(log_file_path()).find("openInput"), std::string::npos);  // not logged

    BCF in;
    EXPECT_FALSE(in.openInput(path("missing.bcf")));
    EXPECT_NE(read_file(log_file_path()).find("Exception in BCF::openInput: IOException in "),
              std::string::npos);
    GridHeader h;
    // With no file open, asking for a record is an error and not an empty listing.
    EXPECT_THROW(in.readFloatGrid(h), IOException);
}

TEST_F(BCFTest, Version6RecordsUseTheLegacyNames) {
    FieldT<float> f(3, 2, 1);
    fill_mixed(f, 3);
    const std::string payload = cells_unpadded(f);
    const auto p = put_file("v6.bcf", file_header(6) + record("", 0, {3, 2, 1}, payload, 3) +
                                          record("", 0, {3, 2, 1}, payload, 0) +
                                          record("", 0, {3, 2, 1}, payload, 35) +
                                          record("", 0, {3, 2, 1}, payload, 36) +
                                          record("", 0, {3, 2, 1}, payload, 2));
    // Each record is 226 bytes and its payload, 3 * 2 * 1 cells of 4 bytes: 12 + 5 * (24 + 226) =
    // 1262.
    EXPECT_EQ(fs::file_size(p), 12 + 5 * (payload.size() + 226));
    BCF in;
    ASSERT_TRUE(in.openInput(p));
    EXPECT_EQ(in.version(), 6);
    const auto records = list(in);
    // An index past the table is damage: the listing ends there.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].header.name, "temperature");
    // Index 0 stands for the empty name and is still a valid record in version 6. The record
    // behind index 36 has a valid index 2, but the listing has already ended before it.
    EXPECT_EQ(records[1].header.name, "");
    EXPECT_EQ(records[2].header.name, "nnbx_velw");
    FieldT<float> g;
    in.readGridDataAt(records[0].offset, records[0].header, g);
    EXPECT_EQ(first_cell_difference(f, g), -1);
}

TEST_F(BCFTest, CutFilesListTheCompleteHeaders) {
    FieldT<float> f(20, 4, 4);
    fill_smooth(f);
    const auto src = path("whole.bcf");
    {
        // Ended by its destructor, without close(): as nothing was refused and no exception is
        // passing, that completes the file as well.
        BCF out;
        ASSERT_TRUE(out.openOutput(src));
        out.writeGrid("density", codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
        out.writeGrid("fuel", codec::predictive_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
    }
    const std::string whole = read_file(src.string());
    uint32_t s1;
    std::memcpy(&s1, &whole[12], 4);
    // Start of the second record, found by adding up the first: the 12-byte file header, the fixed
    // part, the name and the payload, whose size stands at the record's very beginning.
    const size_t second = 12 + 229 + 7 + s1;  // "density" is 7 bytes
    uint32_t s2;
    std::memcpy(&s2, &whole[second], 4);

    struct Case {
        size_t length;
        size_t listed;
    };
    // "fuel" has 4 bytes, as many as the closing size, so the second payload starts exactly at
    // second + 229 and ends at second + 229 + s2. The last cut is 2 bytes past that end, with half
    // of the closing size gone.
    const Case cases[] = {
        {second + 30, 1},           // inside the second header
        {second + 229 + s2 / 2, 2},  // inside the second payload
        {whole.size() - 2, 2},      // inside the trailing size copy
    };
    for (const auto& c : cases) {
        const auto p = put_file("cut" + std::to_string(c.length) + ".bcf", whole.substr(0, c.length));
        BCF in;
        ASSERT_TRUE(in.openInput(p));
        const auto records = list(in);
        ASSERT_EQ(records.size(), c.listed) << c.length;
        FieldT<float> g;
        // Whatever happened to the second record, the first one must still decode in full.
        in.readGridDataAt(records[0].offset, records[0].header, g);
        EXPECT_EQ(first_cell_difference(f, g), -1);
        if (c.listed < 2) continue;
        if (c.length < second + 229 + s2) {  // the payload itself is cut
            try {
                in.readGridDataAt(records[1].offset, records[1].header, g);
                FAIL() << "no end-of-file error";
            } catch (const EndOfFileException& e) {
                // The error has to tell which file ended too early, as the caller may have many
                // open.
                EXPECT_NE(std::string(e.what()).find("Filename: " + p.string()), std::string::npos);
            }
        } else {
            in.readGridDataAt(records[1].offset, records[1].header, g);  // only the copy is cut
            EXPECT_EQ(first_cell_difference(f, g), -1);
        }
    }
}

TEST_F(BCFTest, DamagedRecordsRaiseTheFormatsErrors) {
    FieldT<float> f(10, 3, 2);
    fill_mixed(f, 9);
    const Int3 size{10, 3, 2};
    const std::string cells = cells_unpadded(f);
    struct Case {
        const char* what;
        std::string record;
        const char* error;  // nullptr: end of file
    };
    std::string short_rle = rle_rows(f, 10);
    short_rle.resize(short_rle.size() - 4);  // a literal block cut short
    Bytes partial;  // well-formed words covering only 50 of the 60 cells
    partial.put(int32_t{-50}).put(1.0f);
    // Only the leading size is overwritten below. The closing copy keeps the true value, and the
    // payload behind the header is whole.
    std::string too_long = record("x", 0, size, cells);
    *reinterpret_cast<uint32_t*>(&too_long[0]) = 1u << 30;  // S far past the end of the file
    // The 60 cells take 240 bytes unpadded. Codec 0 wants exactly that, so 244 is refused; codec 3
    // wants rows of the full pitch, so there 240 is too few. The stream for "far more cells" is
    // valid in itself, but the header claims ten million cells.
    const Case cases[] = {
        {"raw size one value long", record("x", 0, size, cells + "abcd"), "BCF: invalid raw grid size"},
        {"pitched raw of unpadded size", record("x", 3, size, cells), "BCF: invalid raw grid size"},
        {"codec 6", record("x", 6, size, cells), "Unknown codec"},
        {"cut literal", record("x", 1, size, short_rle), "Compressed voxel data is corrupt"},
        {"run-length short of the cells", record("x", 1, size, partial.s),
         "Compressed voxel data is corrupt"},
        {"predictive stream for far more cells", record("x", 2, {1000, 1000, 10}, predictive_stream(f)),
         "Compressed voxel data is corrupt"},
        {"predictive junk", record("x", 5, size, "0123456789"), "Compressed voxel data is corrupt"},
        {"payload past the end", too_long, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = put_file("bad.bcf", file_header(7) + c.record);
        BCF in;
        ASSERT_TRUE(in.openInput(p));
        const auto records = list(in);
        // None of these faults shows in the header, so every one of the records is listed and the
        // error comes only when its payload is read.
        ASSERT_EQ(records.size(), 1u);
        FieldT<float> g;
        try {
            in.readGridDataAt(records[0].offset, records[0].header, g);
            ADD_FAILURE() << "no error";
        } catch (const EndOfFileException& e) {
            // A null error marks the case that must run into the end of the file. The two handlers
            // check each other's cases: either kind of exception in the wrong case fails.
            EXPECT_EQ(c.error, nullptr) << e.what();
        } catch (const IOException& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string(": ") + c.error), std::string::npos)
                << e.what();
        }
    }
    // The refusal is written to the log too, not only carried by the exception.
    EXPECT_NE(read_file(log_file_path()).find("] BCF: invalid raw grid size"), std::string::npos);
}

TEST_F(BCFTest, ImpossibleSizesAreNotListed) {
    FieldT<float> one(1, 1, 1);
    one.fill(2.0f);
    // Negative sizes, a row of the largest int, which leaves no room for rounding up to a pitch,
    // and a grid of 2^20 * 2^10 * 2^10 = 2^40 cells, each side harmless by itself.
    const Int3 sizes[] = {{-1, 2, 2}, {2, -1, 2}, {2147483647, 1, 1}, {1 << 20, 1 << 10, 1 << 10}};
    for (const Int3& s : sizes) {
        const auto p = put_file("size.bcf", file_header(7) + record("ok", 1, {1, 1, 1}, rle_rows(one, 1)) +
                                                record("big", 4, s, "") +
                                                record("after", 0, {0, 0, 0}, ""));
        BCF in;
        ASSERT_TRUE(in.openInput(p));
        const auto records = list(in);
        // Only "ok" is listed. The listing ends at the impossible record, so the empty but valid
        // "after" behind it is not reached.
        ASSERT_EQ(records.size(), 1u) << s;
        // A good record's offset with a header changed by hand gets round the check made while
        // listing, so readGridDataAt has to refuse the size itself.
        GridHeader h = records[0].header;
        h.size = s;
        FieldT<float> g;
        EXPECT_THROW(in.readGridDataAt(records[0].offset, h, g), IOException);
        EXPECT_EQ(g.capacity(), 0);  // nothing allocated
    }
}

TEST_F(BCFTest, EmptyFieldsAndFlatRecords) {
    const auto p = path("empty.bcf");
    {
        BCF out;
        ASSERT_TRUE(out.openOutput(p));
        FieldT<float> none;
        for (int c : {3, 4, 5})
            out.writeGrid("e" + std::to_string(c), c, kTime, kFrameTime, {0, 0, 0}, test_matrix(), none);
    }
    std::string content = read_file(p.string());
    // A record without cells is its fixed part and its two-letter name: 12 + 3 * 231 = 705 bytes.
    EXPECT_EQ(content.size(), 12u + 3 * (2 + 229));
    // ny * nz = 0 with cells along x: an empty field whatever the codec.
    for (uint8_t c : {0, 1, 2, 3, 4, 5}) content += record("flat", c, {100, 0, 5}, "");
    put_file("empty.bcf", content);
    BCF in;
    ASSERT_TRUE(in.openInput(p));
    const auto records = list(in);
    // Three records from the writer and six flat ones, one for each codec from 0 to 5.
    ASSERT_EQ(records.size(), 9u);
    for (const auto& r : records) {
        EXPECT_EQ(r.header.payload_size, 0u);
        // Starts with cells of its own, so a count of 0 afterwards shows that the reader emptied
        // the field and did not just leave it alone.
        FieldT<float> g(4, 4, 4);
        in.readGridDataAt(r.offset, r.header, g);
        EXPECT_EQ(g.cell_count(), 0) << r.header.name;
    }
}

TEST_F(BCFTest, IncompressibleValuesAreWrittenRaw) {
    FieldT<float> f(64, 8, 8);  // no padding: random bits cannot be compressed
    fill_random_bits(f, 77);
    const auto p = path("noise.bcf");
    {
        BCF out;
        ASSERT_TRUE(out.openOutput(p));
        out.writeGrid("noise", codec::predictive_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
    }
    BCF in;
    ASSERT_TRUE(in.openInput(p));
    const auto records = list(in);
    ASSERT_EQ(records.size(), 1u);
    // Predictive coding was asked for, yet the record says raw: the writer changes the codec where
    // coding does not pay. A caller must take the codec from the header it reads, never from the
    // one it requested.
    EXPECT_EQ(records[0].header.codec, codec::raw_pitched);
    FieldT<float> g;
    in.readGridDataAt(records[0].offset, records[0].header, g);
    EXPECT_EQ(first_cell_difference(f, g), -1);
}

TEST_F(BCFTest, WriterErrors) {
    FieldT<float> f(4, 4, 4);
    f.fill(1.0f);
    BCF out;
    try {
        out.writeGrid("a", codec::raw_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to add float grid. No file opened for writing"),
                  std::string::npos);
        // The message names the source file that raised the error as well.
        EXPECT_NE(std::string(e.what()).find("binary_container_file"), std::string::npos);
    }

    const auto p = path("named.bcf");
    ASSERT_TRUE(out.openOutput(p));
    out.writeGrid("first", codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
    EXPECT_THROW(out.writeGrid("", codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f),
                 IOException);
    // Codec 0 is for reading only: the writer refuses it although the reader accepts such records.
    EXPECT_THROW(out.writeGrid("raw", codec::raw, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f),
                 IOException);
    // A payload of 4 GiB cannot be described by the u32 size: refused before
    // a byte of the record is written (the payload itself is never read).
    try {
        // 1024^3 cells of 4 bytes are 2^32 bytes, one more than a u32 can hold. f has only 64
        // cells, so reading the payload before checking its size would run far past the field.
        out.addFloatGrid("huge", codec::raw_pitched, kTime, kFrameTime, {0, 0, 0},
                         {1024, 1024, 1024}, test_matrix(), f.data(), uint64_t{1} << 32);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("4 GiB"), std::string::npos);
    }
    // close() keeps the record written before the refusals, and the refused ones leave no trace
    // between it and the end.
    out.close();
    BCF in;
    ASSERT_TRUE(in.openInput(p));
    const auto records = list(in);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header.name, "first");

    // A file that cannot be made: the caller gets the system's reason and
    // the file, and says what the file was for (the file layer logs nothing
    // of its own, which a frame cache trying every second would repeat).
    EXPECT_FALSE(out.openOutput(path("no/such/folder/x.bcf")));
    ASSERT_TRUE(out.open_failure());
    try {
        // openOutput reports the failure as false and keeps the exception, so it has to be thrown
        // again here to look at its type and its parts.
        std::rethrow_exception(out.open_failure());
    } catch (const FileOperationException& e) {
        EXPECT_EQ(e.operation(), FileOperationException::Operation::write);
        EXPECT_EQ(e.reason(), "No such file or directory");
        EXPECT_EQ(e.path(), path("no/such/folder/x.bcf").string());
        EXPECT_EQ(e.message(), "Error: No such file or directory Filename: " + e.path());
    } catch (...) {
        ADD_FAILURE() << "not a failed file operation";
    }
    ASSERT_TRUE(out.openOutput(path("made.bcf")));
    // A successful open clears the failure kept from the one before.
    EXPECT_FALSE(out.open_failure());
    out.close();
}

// Thousands of damaged copies of valid files: every one must list and decode
// to a result or to one of the reader's own errors.
TEST_F(BCFTest, MutatedFilesNeverCrashTheReader) {
    // Three starting files: the writer's records of codecs 3 to 5, hand-made version 7 records of
    // codecs 0 to 2, and version 6 records. The loop takes them in turn, so each gives 1000 of the
    // 3000 mutants.
    std::vector<std::string> seeds;
    {
        FieldT<float> smooth(20, 6, 5), mixed(17, 3, 2);
        fill_smooth(smooth);
        fill_mixed(mixed, 5);
        const auto p = path("seed.bcf");
        BCF out;
        ASSERT_TRUE(out.openOutput(p));
        for (int c : {3, 4, 5}) {
            out.writeGrid("density", c, kTime, kFrameTime, {0, 0, 0}, test_matrix(), smooth);
            out.writeGrid("v", c, kTime, kFrameTime, {2, 2, 2}, test_matrix(), mixed);
        }
        out.close();
        seeds.push_back(read_file(p.string()));
        const Int3 size{17, 3, 2};
        seeds.push_back(file_header(7) + record("a", 0, size, cells_unpadded(mixed)) +
                        record("b", 1, size, rle_rows(mixed, 17)) +
                        record("c", 2, size, predictive_stream(mixed)));
        seeds.push_back(file_header(6) + record("", 2, size, predictive_stream(mixed), 2) +
                        record("", 1, size, rle_rows(mixed, 17), 5));
    }

    // A fixed seed with the raw output of mt19937, which the standard defines, gives the same
    // mutants on every run, so a failure can be repeated.
    std::mt19937 rng(2024);
    const uint32_t interesting[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 64u, 65u, 1u << 20};
    const auto p = path("mutant.bcf");
    int decoded = 0, refused = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        std::string m = seeds[iteration % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        // The test for an empty string is needed: cutting at position 0 leaves nothing, and the
        // next edit would take a remainder by zero.
        for (int e = 0; e < edits && !m.empty(); ++e) {
            const size_t at = rng() % m.size();
            switch (rng() % 6) {
                case 0: m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8))); break;
                case 1: m[at] = static_cast<char>(rng()); break;
                case 2:
                    // The value is copied over four bytes in place, so it must fit before the end.
                    // Near the end the edit is dropped, not shortened.
                    if (at + 4 <= m.size()) {
                        const uint32_t v = interesting[rng() % std::size(interesting)];
                        std::memcpy(&m[at], &v, 4);
                    }
                    break;
                case 3: m.resize(at); break;
                // The count may reach past the end; erase then removes only what is there.
                case 4: m.erase(at, 1 + rng() % 16); break;
                default: m.insert(at, std::string(1 + rng() % 16, static_cast<char>(rng()))); break;
            }
        }
        put_file("mutant.bcf", m);
        BCF in;
        // Damage to the 12-byte header may keep the file from opening, which is a correct answer
        // and counts as neither decoded nor refused.
        if (!in.openInput(p)) continue;
        // list() stands outside the try block: listing a damaged file must stop quietly, and an
        // exception from it fails the test.
        for (const auto& r : list(in)) {
            FieldT<float> g;
            try {
                in.readGridDataAt(r.offset, r.header, g);
                ++decoded;
            } catch (const IOException&) {
                ++refused;
            } catch (const EndOfFileException&) {
                ++refused;
            }
        }
    }
    // Counts of records, not of files, as one mutant can hold up to six or more. The lower bounds
    // make sure that the mutants reach both outcomes; a reader that refused nearly everything
    // would fail here.
    EXPECT_GT(decoded, 2000);
    EXPECT_GT(refused, 800);
}

TEST_F(BCFTest, ListingGoesOnFromWhereItStoppedWhateverWasDecoded) {
    FieldT<float> f(20, 3, 2);
    fill_smooth(f);
    const auto p = path("three.bcf");
    {
        BCF out;
        ASSERT_TRUE(out.openOutput(p));
        for (const char* name : {"a", "b", "c"})
            out.writeGrid(name, codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
        out.close();
    }
    BCF in;
    ASSERT_TRUE(in.openInput(p));
    GridHeader a, b, c, h;
    FieldT<float> g;
    ASSERT_TRUE(in.readFloatGrid(a));
    // Both offsets are kept for use out of order: this one to go back to an earlier payload, c's
    // for a second reader.
    const int64_t a_offset = in.tell();
    // Takes no offset: it reads at the place where the listing stands, so it has to follow its
    // header directly.
    in.readGridData(a, g);  // the payload just listed
    ASSERT_TRUE(in.readFloatGrid(b));
    EXPECT_EQ(b.name, "b");
    ASSERT_TRUE(in.readFloatGrid(c));
    const int64_t c_offset = in.tell();
    in.readGridDataAt(a_offset, a, g);  // an earlier payload
    // The last decode moved to the first payload. A listing that went on from there would find "b"
    // again instead of the end.
    EXPECT_FALSE(in.readFloatGrid(h));  // the end, not a record skipped or read twice
    EXPECT_EQ(in.grid_count(), 3u);

    BCF again;  // decoding a later record before listing the earlier ones
    ASSERT_TRUE(again.openInput(p));
    // The header and offset come from the other reader. They describe the file and not the object,
    // so they serve here before anything has been listed.
    again.readGridDataAt(c_offset, c, g);
    EXPECT_EQ(first_cell_difference(f, g), -1);
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_TRUE(again.readFloatGrid(h));
        EXPECT_EQ(h.name, name);
    }
    EXPECT_FALSE(again.readFloatGrid(h));
}

// Headers may ask for any grid up to the cap; a payload far too short for
// it is refused before the field is allocated, and no other allocation made
// for a record is larger than its field.
TEST_F(BCFTest, PayloadsFarTooShortForTheirGridAreRefusedBeforeAllocating) {
    struct Case {
        const char* what;
        uint8_t codec;
        Int3 size;
        std::string payload;
    };
    Bytes short_runs;  // well-formed words covering a sliver of the cells
    // Five words, 20 bytes, for a run of 1000 and a literal block of 2: 1002 cells out of more
    // than two thousand million.
    short_runs.put(int32_t{-1000}).put(1.0f).put(int32_t{2}).put(1.0f).put(2.0f);
    // The sizes themselves are allowed: 2147483584 is 2^31 - 64, and the slab has 2^20 * 2048 =
    // 2^31 cells. At 4 bytes a cell either field would take about 8 GiB, so the refusal has to
    // come from the payload's length.
    const Case cases[] = {
        // the flat grids that gave the predictor 2 to 4 times their size
        {"predictive, longest row", codec::predictive, {2147483584, 1, 1}, std::string(262144, '\0')},
        {"predictive, flat slab", codec::predictive_pitched, {1 << 20, 1, 2048}, std::string(262144, '\x5a')},
        {"run-length, longest row", codec::rle, {2147483584, 1, 1}, short_runs.s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = put_file("short.bcf", file_header(7) + record("x", c.codec, c.size, c.payload));
        BCF in;
        ASSERT_TRUE(in.openInput(p));
        const auto records = list(in);
        ASSERT_EQ(records.size(), 1u);
        FieldT<float> g;
        try {
            in.readGridDataAt(records[0].offset, records[0].header, g);
            ADD_FAILURE() << "no error";
        } catch (const IOException& e) {
            EXPECT_NE(std::string(e.what()).find("Compressed voxel data is corrupt"), std::string::npos)
                << e.what();
        }
        // Nothing was allocated even for a moment that lasted: the field is as empty as it was
        // made.
        EXPECT_EQ(g.capacity(), 0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers keep their own address-space reservations, so a limit on
// the address space means nothing under them.
TEST_F(BCFTest, RunningOutOfMemoryIsTheReadersOwnError) {
    Bytes runs;  // a valid payload of 2^28 values: a 1 GiB field
    // Two runs of 2^27 values fill the 2^22 * 64 = 2^28 cells exactly, so the 16 bytes are in
    // order and memory is the only thing that can fail.
    runs.put(int32_t{-(1 << 27)}).put(1.0f).put(int32_t{-(1 << 27)}).put(2.0f);
    const auto p = put_file("big.bcf", file_header(7) + record("big", codec::rle, {1 << 22, 64, 1}, runs.s));
    const auto decode_in_512_mib = [&] {
        // Soft and hard limit alike, 512 MiB, half of what the field needs. It would stay in force
        // for the rest of the process, which is why the lambda is run only through EXPECT_EXIT, in
        // a process of its own.
        struct rlimit limit = {size_t{512} << 20, size_t{512} << 20};
        setrlimit(RLIMIT_AS, &limit);
        BCF in;
        if (!in.openInput(p)) std::_Exit(2);
        const auto records = list(in);
        FieldT<float> g;
        try {
            in.readGridDataAt(records.at(0).offset, records.at(0).header, g);
        } catch (const IOException& e) {
            const std::string text = e.what();
            // Each way out has its own code: 0 for the expected message, 2 if the file did not
            // open, 3 for another IOException, 4 for any other exception and 5 for no error at
            // all. _Exit leaves at once, without running destructors under the limit.
            std::_Exit(text.find("not enough memory to read a grid of 4194304 x 64 x 1") !=
                               std::string::npos
                           ? 0
                           : 3);
        } catch (...) {
            std::_Exit(4);
        }
        std::_Exit(5);
    };
    EXPECT_EXIT(decode_in_512_mib(), ::testing::ExitedWithCode(0), "");
}
#endif

// A write that a refused record ends, or that an exception carries away,
// leaves the previous file as it was: only a completed write replaces it.
TEST_F(BCFTest, FailedOrAbandonedWritesNeverReplaceTheFile) {
    FieldT<float> f(8, 4, 2);
    fill_smooth(f);
    const auto p = path("frame.bcf");
    // Opens the target and writes one good record, but does not close. How the writer ends from
    // there is what each block below varies.
    const auto write_new = [&](BCF& out) {
        EXPECT_TRUE(out.openOutput(p));
        out.writeGrid("new", codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
    };
    {
        BCF out;
        ASSERT_TRUE(out.openOutput(p));
        for (const char* name : {"a", "b", "c"})
            out.writeGrid(name, codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f);
        out.close();
    }
    // The bytes every failed attempt must leave untouched. Three records against the single "new"
    // one make any replacement visible.
    const std::string three = read_file(p.string());

    const std::pair<const char*, std::function<void(BCF&)>> refusals[] = {
        {"empty name",
         [&](BCF& o) { o.writeGrid("", codec::rle_pitched, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f); }},
        {"unknown codec",
         [&](BCF& o) { o.writeGrid("x", 9, kTime, kFrameTime, {0, 0, 0}, test_matrix(), f); }},
        {"payload of 4 GiB",
         [&](BCF& o) {
             o.addFloatGrid("huge", codec::raw_pitched, kTime, kFrameTime, {0, 0, 0}, {1024, 1024, 1024},
                            test_matrix(), f.data(), uint64_t{1} << 32);
         }},
    };
    // Every refusal is tried with three endings: the error unwinds through the writer, is caught
    // before the writer is destroyed, or is caught and the writer opens another file.
    for (const auto& [what, refuse] : refusals) {
        SCOPED_TRACE(what);
        EXPECT_THROW(
            {
                BCF out;  // left to unwind
                write_new(out);
                refuse(out);
            },
            IOException);
        EXPECT_EQ(read_file(p.string()), three);
        {
            // No exception is passing when this destructor runs, so the writer has to remember the
            // refusal itself; otherwise it would take the write for complete.
            BCF out;  // the error caught, the writer dropped without close
            write_new(out);
            try {
                refuse(out);
            } catch (const IOException&) {
            }
        }
        EXPECT_EQ(read_file(p.string()), three);
        {
            BCF out;  // the object goes on to another file
            write_new(out);
            try {
                refuse(out);
            } catch (const IOException&) {
            }
            // Opening the next file gives up the unfinished one. It must not complete it on the
            // way.
            EXPECT_TRUE(out.openOutput(path("other.bcf")));
        }
        EXPECT_EQ(read_file(p.string()), three);
    }
    EXPECT_THROW(
        {
            BCF out;  // nothing of its own failed, but the caller's work did
            write_new(out);
            throw std::runtime_error("elsewhere");
        },
        std::runtime_error);
    EXPECT_EQ(read_file(p.string()), three);

    {
        BCF out;  // an explicit close still keeps the records before the refused one
        write_new(out);
        // The first entry is the empty name. The refusal alone does not spoil the record before
        // it; what decides is the close() that follows.
        EXPECT_THROW(refusals[0].second(out), IOException);
        out.close();
    }
    BCF in;
    ASSERT_TRUE(in.openInput(p));
    const auto records = list(in);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header.name, "new");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"frame.bcf", "other.bcf"}));  // no temporaries left
}

// Bad bytes and a failed system call are kinds of their own: a handler of
// failed file operations never takes a refused frame time for one, and the
// reader tells a fault by the exception's type alone.
TEST_F(BCFTest, AFaultsKindIsTheTypeOfItsExceptionAlone) {
    using K = BCF::InputFault;
    using Op = FileOperationException::Operation;
    // Exceptions ready to be thrown, each with the kind it must be taken for. Both the plain
    // IOException and the foreign runtime_error are expected as damaged.
    const struct {
        const char* what;
        std::exception_ptr failure;
        K kind;
    } cases[] = {
        {"a read the system refused",
         std::make_exception_ptr(FileOperationException(Op::read, "Input/output error", "f.bcf", __FILE__, __LINE__)),
         K::unreadable},
        {"a frame time no frame can have", std::make_exception_ptr(InvalidFrameTimeException("f.bcf", __FILE__, __LINE__)),
         K::invalid_time},
        {"the end of the file", std::make_exception_ptr(EndOfFileException("Filename: f.bcf", __FILE__, __LINE__)),
         K::cut_short},
        {"a record that cannot be",
         std::make_exception_ptr(IOException("Compressed voxel data is corrupt", __FILE__, __LINE__)), K::damaged},
        {"none of the reader's", std::make_exception_ptr(std::runtime_error("other")), K::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BCF::fault_of(c.failure, K::damaged), c.kind);
        // Set only if a handler for failed file operations catches the exception. It must do so
        // for the refused read alone, so the invalid frame time cannot be derived from that type.
        bool system = false;
        try {
            std::rethrow_exception(c.failure);
        } catch (const FileOperationException&) {
            system = true;
        } catch (...) {
        }
        EXPECT_EQ(system, c.kind == K::unreadable);
    }
    // No exception means no fault, even though damaged is passed as the second argument.
    EXPECT_EQ(BCF::fault_of(nullptr, K::damaged), K::none);
}

// Bytes after the last record are said as such where they name no channel
// (zeros a copy padded the file with), however many there are: neither a
// record cut short nor one holding a wrong time. Too few to reach a name's
// length are a record cut short; with no record before them they are a
// damaged one.
TEST_F(BCFTest, BytesAfterTheLastRecordThatNameNoChannelAreSaidAsSuch) {
    FieldT<float> f(10, 3, 2);
    fill_mixed(f, 9);
    // 229 + 7 + 240 = 476 bytes; the tail's length is worked out from this size below.
    const std::string one = record("density", 0, {10, 3, 2}, cells_unpadded(f));
    using K = BCF::InputFault;
    // A record begins with its payload's size and its name's length, 4 bytes each. Eight zeros are
    // enough to read a length of 0, which names no channel; seven are not, and count as a record
    // cut short. The size of 60 with a length of 0 shows that the name alone decides.
    const struct {
        const char* what;
        std::string bytes;
        size_t listed;
        K fault;
    } cases[] = {
        {"whole", file_header(7) + one + one, 2, K::none},
        {"7 zero bytes", file_header(7) + one + std::string(7, '\0'), 1, K::cut_short},
        {"8 zero bytes", file_header(7) + one + std::string(8, '\0'), 1, K::trailing_bytes},
        {"10 zero bytes", file_header(7) + one + std::string(10, '\0'), 1, K::trailing_bytes},
        {"300 zero bytes", file_header(7) + one + one + std::string(300, '\0'), 2, K::trailing_bytes},
        {"a size and no name", file_header(7) + one + Bytes().put(uint32_t{60}).put(uint32_t{0}).s, 1,
         K::trailing_bytes},
        {"zeros without a record", file_header(7) + std::string(300, '\0'), 0, K::damaged},
        {"a record cut inside its name", file_header(7) + one + one.substr(0, 10), 1, K::cut_short},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = put_file("tail.bcf", c.bytes);
        BCF in;
        ASSERT_TRUE(in.openInput(p));
        EXPECT_EQ(list(in).size(), c.listed);
        EXPECT_EQ(in.input_fault(), c.fault);
        // Only a file without any fault counts as listed to its end, so trailing bytes make this
        // false even though every record was found.
        EXPECT_EQ(in.listed_to_end(), c.fault == K::none);
        if (c.fault == K::trailing_bytes) {
            try {
                std::rethrow_exception(in.input_failure());
            } catch (const IOException& e) {
                // What is left after the file's header and the listed records: in the case of 300
                // zeros, 1264 - 12 - 2 * 476 = 300. The message must give the whole tail, not just
                // the 8 bytes that were looked at.
                const std::string tail = std::to_string(c.bytes.size() - 12 - c.listed * one.size());
                EXPECT_NE(std::string(e.what()).find(tail + " bytes after the last record are no record"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}
