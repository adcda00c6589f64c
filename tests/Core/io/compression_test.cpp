#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/io/compression.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/codec_test_data.h"

using namespace nbx;
using namespace nbx::test;

namespace {

std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> w(bytes.size() / 4);
    std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> b(words.size() * 4);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
}

// The stream whole, in one buffer; streamed a piece at a time (pieces of
// one word, of a few, of a size that is no whole number of words, and one
// larger than any field here) it is the same bytes, and counted it is as
// long.
std::vector<uint8_t> rle_encode(const FieldT<float>& f) {
    std::vector<uint8_t> out(static_cast<size_t>(f.element_count()) * 4 + 4);
    out.resize(rle_encode_words(f, out.data()));
    EXPECT_EQ(rle_encoded_bytes(f), out.size());
    for (const uint64_t piece_bytes : {4, 12, 30, 1 << 18}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece_bytes) + " bytes");
        std::vector<uint8_t> piece(piece_bytes), streamed;
        uint64_t largest = 0;
        const uint64_t n = rle_encode_words(f, piece.data(), piece_bytes, [&](const uint8_t* p, uint64_t bytes) {
            EXPECT_EQ(p, piece.data());
            largest = std::max(largest, bytes);
            streamed.insert(streamed.end(), p, p + bytes);
        });
        EXPECT_EQ(n, out.size());
        EXPECT_LE(largest, piece_bytes / 4 * 4);
        EXPECT_TRUE(streamed == out);
    }
    return out;
}

// The stream in a buffer of exactly its own size, so a sanitizer sees any
// read past it.
std::vector<uint8_t> predictive_encode(const FieldT<float>& f) {
    const uint64_t cap = static_cast<uint64_t>(f.element_count()) * 4 + 4;
    std::vector<uint8_t> out(cap);
    const int64_t n = predictive_encode_floats(f, out.data(), cap);
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    out.shrink_to_fit();
    return out;
}

void set_words(FieldT<float>& f, const std::vector<uint32_t>& w) {
    ASSERT_EQ(static_cast<size_t>(f.element_count()), w.size());
    std::memcpy(f.data(), w.data(), w.size() * 4);
}

}  // namespace

// ---- run-length words ---------------------------------------------------------

TEST(RunLength, InteriorRunsOfTwoJoinLiteralsAFinalOneDoesNot) {
    // 57 distinct words, then the words 1, 1, 2, 2, 2, 3, 3 (tiny subnormals,
    // which must compare as distinct values).
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < 57; ++i) w.push_back(bits(100.0f + i));
    for (uint32_t v : {1u, 1u, 2u, 2u, 2u, 3u, 3u}) w.push_back(v);
    FieldT<float> f(64, 1, 1);
    set_words(f, w);

    std::vector<uint32_t> expected = {59};
    expected.insert(expected.end(), w.begin(), w.begin() + 59);
    for (uint32_t v : {static_cast<uint32_t>(-3), 2u, static_cast<uint32_t>(-2), 3u})
        expected.push_back(v);
    const auto payload = rle_encode(f);
    EXPECT_EQ(words_of(payload), expected);

    FieldT<float> g(64, 1, 1);
    EXPECT_EQ(rle_decode_words(payload.data(), payload.size(), g), 64);
    EXPECT_EQ(std::memcmp(f.data(), g.data(), 256), 0);
}

TEST(RunLength, EqualFieldIsOneRunDistinctFieldOneLiteral) {
    FieldT<float> f(128, 10, 10);  // rows without padding
    f.fill(1.5f);
    const auto equal = rle_encode(f);
    EXPECT_EQ(words_of(equal), (std::vector<uint32_t>{static_cast<uint32_t>(-12800),
                                                      bits(1.5f)}));

    FieldT<float> d(64, 2, 1);
    for (int64_t i = 0; i < d.element_count(); ++i) d.data()[i] = static_cast<float>(i);
    const auto distinct = rle_encode(d);
    EXPECT_EQ(distinct.size(), 4u * 128 + 4);
    EXPECT_EQ(words_of(distinct)[0], 128u);
}

TEST(RunLength, RunsJoinEqualBitPatternsOnly) {
    // +0, -0 and a NaN, each in a run of its own; NaNs of one payload make
    // a run like any other word, and distinct ones stay literal.
    std::vector<uint32_t> w;
    for (uint32_t v : {0x00000000u, 0x80000000u, 0x7FC00001u})
        for (int i = 0; i < 4; ++i) w.push_back(v);
    for (uint32_t i = 0; i < 52; ++i) w.push_back(0x7FC00002u + i);
    FieldT<float> f(64, 1, 1);
    set_words(f, w);

    std::vector<uint32_t> expected = {static_cast<uint32_t>(-4), 0x00000000u,
                                      static_cast<uint32_t>(-4), 0x80000000u,
                                      static_cast<uint32_t>(-4), 0x7FC00001u, 52};
    expected.insert(expected.end(), w.begin() + 12, w.end());
    const auto payload = rle_encode(f);
    EXPECT_EQ(words_of(payload), expected);

    FieldT<float> g(64, 1, 1);
    EXPECT_EQ(rle_decode_words(payload.data(), payload.size(), g), 64);
    EXPECT_EQ(std::memcmp(f.data(), g.data(), 256), 0);
}

TEST(RunLength, LongestOutputStaysWithinOneWordOfTheInput) {
    // Alternating pairs and triples are the costliest mix for the block
    // structure; random words the costliest overall.
    FieldT<float> f(64, 3, 2);
    std::mt19937 rng(7);
    for (int64_t i = 0; i < f.element_count(); ++i)
        f.data()[i] = static_cast<float>((i / (2 + (i / 5) % 2)) % 7) + (rng() % 3 == 0 ? 0.5f : 0);
    EXPECT_LE(rle_encode(f).size(), static_cast<size_t>(f.element_count()) * 4 + 4);
    fill_random_bits(f, 3);
    EXPECT_LE(rle_encode(f).size(), static_cast<size_t>(f.element_count()) * 4 + 4);
}

TEST(RunLength, RowPaddingIsStoredAsZeroWhateverItHolds) {
    // Pooled fields come back with whatever their last user left past the
    // row ends: the words stored must depend on the cells alone.
    struct Case {
        int nx;
        float cells;      // 0: mixed patterns
        uint32_t padding;
    } cases[] = {
        {17, 0.0f, 0xDEADBEEFu},  // literal blocks that span row ends
        {100, 0.0f, 0x3F800000u},
        {100, 2.0f, 0x40000000u},  // the padding equal to the cells: one run had it
        {100, 0.0f, 0x80000000u},  // -0: a run of padding keeps a +0 first word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nx);
        FieldT<float> clean(c.nx, 3, 2);
        if (c.cells != 0.0f) clean.fill(c.cells);
        else fill_mixed(clean, 21);
        FieldT<float> dirty(c.nx, 3, 2);
        std::memcpy(dirty.data(), clean.data(), static_cast<size_t>(clean.element_count()) * 4);
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 3; ++y) {
                for (int x = c.nx; x < clean.pitch(); ++x) {
                    clean.row(y, z)[x] = 0.0f;
                    dirty.row(y, z)[x] = from_bits(c.padding);
                }
            }
        const auto payload = rle_encode(dirty);
        EXPECT_TRUE(payload == rle_encode(clean));

        FieldT<float> back(c.nx, 3, 2);
        back.fill(5.0f);
        EXPECT_EQ(rle_decode_words(payload.data(), payload.size(), back), back.element_count());
        EXPECT_EQ(std::memcmp(back.data(), clean.data(), static_cast<size_t>(clean.element_count()) * 4), 0);

        std::vector<uint8_t> copied(static_cast<size_t>(dirty.element_count()) * 4);
        copy_pitched_words(dirty, 0, dirty.element_count(), copied.data());
        EXPECT_EQ(std::memcmp(copied.data(), clean.data(), copied.size()), 0);
        // from inside a row's cells to inside a later row's padding
        const int64_t from = c.nx / 2, n = clean.pitch() + c.nx + 3;
        copy_pitched_words(dirty, from, n, copied.data());
        EXPECT_EQ(std::memcmp(copied.data(), clean.data() + from, static_cast<size_t>(n) * 4), 0);
    }
}

struct CorruptRle {
    const char* what;
    std::vector<uint32_t> words;
    int extra_bytes;  // trailing bytes of a partial word
};

class RunLengthCorrupt : public ::testing::TestWithParam<CorruptRle> {};

TEST_P(RunLengthCorrupt, ThrowsAndWritesNothingPastTheCapacity) {
    const auto& c = GetParam();
    auto bytes = bytes_of(c.words);
    for (int i = 0; i < c.extra_bytes; ++i) bytes.push_back(0x11);
    // A 64-word field over storage followed by guard words.
    std::vector<uint32_t> storage(64 + 16, 0xA5A5A5A5u);
    auto* base = reinterpret_cast<float*>(
        (reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
    FieldT<float> f;
    f.wrap_memory(base, 60, 1, 1);
    const auto* guard = reinterpret_cast<const uint32_t*>(base) + 64;
    std::vector<uint32_t> guard_before(guard, guard + 4);
    try {
        rle_decode_words(bytes.data(), bytes.size(), f);
        FAIL() << c.what << ": no error";
    } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("Compressed voxel data is corrupt"),
                  std::string::npos);
        EXPECT_NE(std::string(e.what()).find("compression"), std::string::npos);
    }
    EXPECT_EQ(std::vector<uint32_t>(guard, guard + 4), guard_before) << c.what;
}

std::vector<uint32_t> literal_then(uint32_t n, std::vector<uint32_t> tail) {
    std::vector<uint32_t> w = {n};
    w.insert(w.end(), n, 0u);
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLengthCorrupt,
    ::testing::Values(
        CorruptRle{"partial count word", {2, 7, 8}, 2},
        CorruptRle{"run without its value", {static_cast<uint32_t>(-3)}, 0},
        CorruptRle{"run one past the capacity", {static_cast<uint32_t>(-65), 9}, 0},
        CorruptRle{"run past the capacity after a literal",
                   literal_then(60, {static_cast<uint32_t>(-5), 1}), 0},
        CorruptRle{"literal one past the capacity", literal_then(65, {}), 0},
        CorruptRle{"literal past the input", {5, 1, 2}, 0},
        CorruptRle{"most negative count", {0x80000000u, 1}, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RunLength, EarlyEndReturnsTheCountAndAFullTargetStopsSilently) {
    FieldT<float> f(64, 1, 1);
    f.fill(9.0f);
    const auto early = bytes_of({static_cast<uint32_t>(-10), bits(2.0f), 0, 1, bits(3.0f)});
    EXPECT_EQ(rle_decode_words(early.data(), early.size(), f), 11);
    EXPECT_EQ(f.data()[10], 3.0f);
    EXPECT_EQ(f.data()[11], 9.0f);
    EXPECT_EQ(rle_decoded_count(early.data(), early.size(), 64), 11);

    const auto more = bytes_of({static_cast<uint32_t>(-64), bits(1.0f), 0xFFFFFFFFu});
    EXPECT_EQ(rle_decode_words(more.data(), more.size(), f), 64);
}

// ---- predictive stream --------------------------------------------------------

TEST(Predictive, RoundTripsEveryPatternForPaddedAndUnpaddedRows) {
    for (int nx : {17, 64, 100}) {
        FieldT<float> f(nx, 6, 5);
        fill_mixed(f, 11 + nx);
        const auto stream = predictive_encode(f);
        FieldT<float> g(nx, 6, 5);
        predictive_decode_floats(stream.data(), stream.size(), g);
        EXPECT_EQ(first_cell_difference(f, g), -1) << "nx " << nx;
    }
}

TEST(Predictive, EverySymbolInBothDirections) {
    // Along one row the prediction is the previous value, so choosing each
    // next image 2^k + j above or below the last walks every symbol and
    // every raw-bit width, the split 16 + (k - 16) fields included.
    std::vector<uint32_t> images = {0x80000000u};
    std::mt19937 rng(5);
    for (int k = 0; k < 32; ++k) {
        const uint32_t j = k == 0 ? 0 : rng() & ((1u << k) - 1);
        const uint32_t up = (1u << k) + j;
        const uint32_t last = images.back();
        images.push_back(last <= 0xFFFFFFFFu - up ? last + up : last - up);
        images.push_back(images.back() >= up ? images.back() - up : images.back() + up);
    }
    images.push_back(images.back());  // symbol 32
    FieldT<float> f(static_cast<int>(images.size()), 1, 1);
    for (size_t i = 0; i < images.size(); ++i) {
        // from the order-preserving image back to the float pattern
        uint32_t r = images[i];
        if (r & 0x80000000u) r ^= 0x7FFFFFFFu;
        f.data()[i] = from_bits(~r);
    }
    const auto stream = predictive_encode(f);
    FieldT<float> g(f.nx(), 1, 1);
    predictive_decode_floats(stream.data(), stream.size(), g);
    EXPECT_EQ(first_cell_difference(f, g), -1);
}

TEST(Predictive, ZeroGridIsShortAndLeavesPaddingAlone) {
    FieldT<float> f(100, 20, 20);
    f.fill(0.0f);
    const auto stream = predictive_encode(f);
    EXPECT_LT(stream.size(), 200u);
    EXPECT_LT(static_cast<int64_t>(stream.size()), f.cell_count() / 100);
    FieldT<float> g(100, 20, 20);
    g.fill(7.0f);
    predictive_decode_floats(stream.data(), stream.size(), g);
    for (int z = 0; z < 20; ++z)
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 100; ++x) ASSERT_EQ(bits(g(x, y, z)), 0u);
            for (int x = 100; x < g.pitch(); ++x) ASSERT_EQ(g.row(y, z)[x], 7.0f);
        }
}

TEST(Predictive, DensestStreamStaysBelowTheReadersBound) {
    // All-zero grids are the most compressible input; the reader refuses
    // more than kPredictiveMaxValuesPerByte values per payload byte.
    FieldT<float> f(512, 256, 32);
    f.fill(0.0f);
    const auto stream = predictive_encode(f);
    EXPECT_LT(f.cell_count(), kPredictiveMaxValuesPerByte * static_cast<int64_t>(stream.size()));
    EXPECT_GT(f.cell_count() / static_cast<int64_t>(stream.size()), 3000);
}

TEST(Predictive, KnownStream) {
    // A 5 x 3 x 2 grid of assorted values; the bytes were worked out
    // separately from the format's definition of the model, the coder and
    // the predictor.
    FieldT<float> f(5, 3, 2);
    const float v[30] = {0.0f,  1.0f,   2.0f,   3.0f,  4.0f,   0.5f,  1.5f,    2.5f,
                         3.5f,  4.5f,   -1.0f,  -0.0f, 1e-40f, 7.25f, 100.0f,  0.0f,
                         0.0f,  0.0f,   0.0f,   0.0f,  1.0f,   1.0f,  1.0f,    1.0f,
                         1.0f,  3e38f,  -3e38f, 1.0f,  0.125f, 0.0625f};
    for (int i = 0; i < 30; ++i) f(i % 5, (i / 5) % 3, i / 15) = v[i];
    const auto stream = predictive_encode(f);
    const std::vector<uint8_t> expected = {
#include "tests/Core/io/predictive_known_stream.inc"
    };
    EXPECT_EQ(stream, expected);
}

TEST(Predictive, NaNPredictionsDoNotDependOnTheBuild) {
    // NaNs next to NaNs, infinities and signed zeros: which NaN a prediction
    // carries is fixed by the coder, not by how the compiler ordered the
    // sums (the bytes are those release builds have always written).
    const uint32_t v[24] = {0x7FC00001u, 0xFF800001u, 0x7F800000u, 0xFF800000u, 0x3F800000u,
                            0x7FA5A5A5u, 0xFFC00000u, 0x80000000u, 0xFF800000u, 0x00000001u,
                            0x7F800000u, 0x7FBFFFFFu, 0x7F800000u, 0xBF800000u, 0xFF800001u,
                            0x7FFFFFFFu, 0x00000000u, 0xFF800000u, 0x40000000u, 0x7F800000u,
                            0xFFFFFFFFu, 0x7FC00000u, 0x807FFFFFu, 0xFF800000u};
    FieldT<float> f(4, 3, 2);
    for (int i = 0; i < 24; ++i) f(i % 4, (i / 4) % 3, i / 12) = from_bits(v[i]);
    const std::vector<uint8_t> expected = {
        0xf8, 0x1f, 0x0f, 0xba, 0x11, 0x00, 0x00, 0xf7, 0xaf, 0x75, 0x97, 0xc5, 0xb5, 0x24, 0x00,
        0x00, 0x1d, 0xed, 0xf4, 0x76, 0x3e, 0x76, 0xb6, 0x13, 0x6f, 0xcd, 0x47, 0x36, 0x39, 0x05,
        0x1f, 0xdb, 0xe8, 0x7e, 0x41, 0xbe, 0x40, 0x00, 0x00, 0x29, 0x2b, 0x53, 0x65, 0xe5, 0x2a,
        0xa7, 0xca, 0xa6, 0x5a, 0x9e, 0x14, 0x19, 0xa0, 0x65, 0xf9, 0xbc, 0x44, 0x6f, 0x24, 0x00,
        0x05, 0x72, 0x3c, 0x70, 0xd8, 0x5a, 0x1c, 0x74, 0x98, 0x47, 0x02, 0x96, 0x75, 0x0a, 0xe9,
        0x00, 0x02, 0x45, 0x6e, 0x40, 0x74, 0xe4, 0xb4, 0x6c, 0x18, 0x02, 0xfd, 0x26, 0x77, 0xff,
        0xfa, 0x81, 0x64, 0xeb, 0x41, 0x00, 0x00, 0x00, 0xf7, 0x12, 0x92, 0x36, 0x00, 0x00, 0x00,
        0x00};
    EXPECT_EQ(predictive_encode(f), expected);
    FieldT<float> g(4, 3, 2);
    predictive_decode_floats(expected.data(), expected.size(), g);
    EXPECT_EQ(first_cell_difference(f, g), -1);
}

TEST(Predictive, CutOrRandomStreamsNeverReadPastThePayload) {
    FieldT<float> f(64, 8, 4);
    fill_smooth(f);
    const auto stream = predictive_encode(f);
    FieldT<float> g(64, 8, 4);
    // The check a reader runs before allocating agrees with decoding on
    // every stream: it passes whole ones and throws where decoding throws.
    const int64_t cells = g.cell_count();
    EXPECT_NO_THROW(predictive_check_stream(stream.data(), stream.size(), cells));
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, stream.size() / 2, stream.size() - 1}) {
        std::vector<uint8_t> part(stream.begin(), stream.begin() + cut);
        part.shrink_to_fit();
        EXPECT_THROW(predictive_decode_floats(part.data(), part.size(), g), IOException) << cut;
        EXPECT_THROW(predictive_check_stream(part.data(), part.size(), cells), IOException) << cut;
    }
    std::mt19937 rng(99);
    int errors = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint8_t> junk(1 + rng() % 300);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        bool decoded = true, checked = true;
        try {
            predictive_decode_floats(junk.data(), junk.size(), g);
        } catch (const IOException&) {
            decoded = false;
            ++errors;
        }
        try {
            predictive_check_stream(junk.data(), junk.size(), cells);
        } catch (const IOException&) {
            checked = false;
        }
        EXPECT_EQ(checked, decoded) << trial;
    }
    EXPECT_GT(errors, 150);  // short junk almost always runs out or leaves the model
}

TEST(Predictive, RandomBitsAtWidth64DoNotFitAndAreNotWrittenPastTheBuffer) {
    FieldT<float> f(64, 16, 8);
    fill_random_bits(f, 1234);
    const uint64_t cap = static_cast<uint64_t>(f.element_count()) * 4 + 4;
    auto out = std::make_unique<uint8_t[]>(cap + 64);
    std::memset(out.get() + cap, 0x5A, 64);
    EXPECT_EQ(predictive_encode_floats(f, out.get(), cap), -1);
    for (uint64_t i = cap; i < cap + 64; ++i) ASSERT_EQ(out[i], 0x5A);
    // and in a buffer of exactly that size, for the sanitizer's eyes
    std::vector<uint8_t> exact(cap);
    exact.shrink_to_fit();
    EXPECT_EQ(predictive_encode_floats(f, exact.data(), cap), -1);
}

TEST(Predictive, FlushToZeroModeOfTheCallerDoesNotChangeStreams) {
    FieldT<float> f(17, 4, 3);
    fill_mixed(f, 42);
    for (int x = 0; x < 17; ++x) f(x, 1, 1) = from_bits(1u + 3u * x);  // subnormals
    const auto plain = predictive_encode(f);

    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);  // flush-to-zero and denormals-are-zero
    const auto flushed = predictive_encode(f);
    FieldT<float> g(17, 4, 3);
    predictive_decode_floats(plain.data(), plain.size(), g);
    const auto rle_flushed = rle_encode(f);
    const unsigned during = _mm_getcsr();
    _mm_setcsr(saved);

    EXPECT_EQ(during, saved | 0x8040u);  // the caller's mode is restored
    EXPECT_EQ(flushed, plain);
    EXPECT_EQ(first_cell_difference(f, g), -1);
    EXPECT_EQ(rle_flushed, rle_encode(f));
}
