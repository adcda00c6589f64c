#include "Core/io/compression.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define NBX_HAVE_MXCSR 1
#endif

#include "Core/util/common/exception.h"

namespace nbx {

namespace {

[[noreturn]] void throw_corrupt(int line) {
    throw IOException("Compressed voxel data is corrupt", __FILE__, line);
}

inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
inline float float_of(uint32_t u) { return std::bit_cast<float>(u); }

// Keeps subnormal inputs and results for the lifetime of the guard, whatever
// the calling thread's SSE control word says: a stream written with
// flush-to-zero could not be read without it, and the reverse.
class IeeeSubnormals {
public:
    IeeeSubnormals() {
#ifdef NBX_HAVE_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ & ~(kFlushToZero | kDenormalsAreZero));
#endif
    }
    ~IeeeSubnormals() {
#ifdef NBX_HAVE_MXCSR
        _mm_setcsr(saved_);
#endif
    }
    IeeeSubnormals(const IeeeSubnormals&) = delete;
    IeeeSubnormals& operator=(const IeeeSubnormals&) = delete;

private:
#ifdef NBX_HAVE_MXCSR
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_ = 0;
#endif
};

// ---- run-length words -------------------------------------------------------

// A field's storage as the pitched codecs store it: the cells as they are
// and the row padding as +0. What the padding holds is left over from the
// storage's earlier users (pooled fields pass from one to the next in
// whatever order the threads return them), so stored as it is, it would
// make two runs that computed the same cells write different files.
struct PaddedWords {
    explicit PaddedWords(const FieldT<float>& field)
        : cells(field.data()), nx(field.nx()), pitch(field.pitch()) {}
    uint32_t bits(int64_t i) const { return i % pitch < nx ? bits_of(cells[i]) : 0u; }

    const float* cells;
    int64_t nx, pitch;
};

class WordWriter {
public:
    explicit WordWriter(uint8_t* out) : out_(out) {}
    void word(uint32_t w) {
        store_u32(out_ + pos_, w);
        pos_ += 4;
    }
    // Words [from, from + n) of the field, row piece by row piece.
    void words(const PaddedWords& v, int64_t from, int64_t n) {
        const int64_t end = from + n;
        while (from < end) {
            const int64_t column = from % v.pitch;
            const int64_t row_end = std::min(end, from - column + v.pitch);
            const int64_t cells_end = std::min(row_end, from - column + v.nx);
            if (from < cells_end) {
                const size_t bytes = static_cast<size_t>(cells_end - from) * 4;
                std::memcpy(out_ + pos_, v.cells + from, bytes);
                pos_ += bytes;
                from = cells_end;
            }
            if (from < row_end) {
                const size_t bytes = static_cast<size_t>(row_end - from) * 4;
                std::memset(out_ + pos_, 0, bytes);
                pos_ += bytes;
                from = row_end;
            }
        }
    }
    uint64_t bytes() const { return pos_; }

private:
    uint8_t* out_;
    uint64_t pos_ = 0;
};

// Walks the blocks of a run-length payload; `Sink` receives each block once
// it is known to fit, so a counting pass and a writing pass share every check.
template <class Sink>
int64_t rle_walk(const uint8_t* in, uint64_t bytes, int64_t capacity, Sink&& sink) {
    int64_t written = 0;
    uint64_t pos = 0;
    while (pos < bytes && written < capacity) {
        if (bytes - pos < 4) throw_corrupt(__LINE__);
        const int32_t count = static_cast<int32_t>(load_u32(in + pos));
        pos += 4;
        if (count < 0) {
            const int64_t n = -static_cast<int64_t>(count);
            if (bytes - pos < 4) throw_corrupt(__LINE__);
            if (written + n > capacity) throw_corrupt(__LINE__);
            sink.run(written, n, load_u32(in + pos));
            pos += 4;
            written += n;
        } else if (count > 0) {
            const int64_t n = count;
            if (static_cast<uint64_t>(n) > (bytes - pos) / 4) throw_corrupt(__LINE__);
            if (written + n > capacity) throw_corrupt(__LINE__);
            sink.literal(written, n, in + pos);
            pos += static_cast<uint64_t>(n) * 4;
            written += n;
        }
    }
    return written;
}

struct CountSink {
    void run(int64_t, int64_t, uint32_t) {}
    void literal(int64_t, int64_t, const uint8_t*) {}
};

struct StoreSink {
    uint32_t* dst;
    void run(int64_t at, int64_t n, uint32_t value) { std::fill_n(dst + at, n, value); }
    void literal(int64_t at, int64_t n, const uint8_t* src) {
        std::memcpy(dst + at, src, static_cast<size_t>(n) * 4);
    }
};

// ---- predictive stream ------------------------------------------------------

constexpr int kSymbols = 65;
constexpr uint32_t kTotal = 1u << 16;
constexpr uint32_t kRescalePeriod = 1024;
constexpr int kSearchShift = 16 - 7;
constexpr int kSearchSlots = 128;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBottom = 1u << 16;
constexpr int kEqualSymbol = 32;

// Order-preserving image of a float's bit pattern: -0 -> 0x7FFFFFFF,
// +0 -> 0x80000000, a bijection on all 2^32 patterns.
inline uint32_t to_ordered(uint32_t u) {
    uint32_t r = ~u;
    if (r & 0x80000000u) r ^= 0x7FFFFFFFu;
    return r;
}

inline uint32_t from_ordered(uint32_t r) {
    if (r & 0x80000000u) r ^= 0x7FFFFFFFu;
    return ~r;
}

// Adaptive frequencies of the 65 symbols; the counts always sum to 2^16 at a
// full rebuild. The decoder's copy keeps a table of the first symbol of each
// 512-wide slot of the cumulative range.
template <bool kSearch>
class QuasiStaticModel {
public:
    QuasiStaticModel() {
        rescale_ = (kSymbols >> 4) | 2;
        more_ = 0;
        const uint32_t base = kTotal / kSymbols;
        const int extra = static_cast<int>(kTotal % kSymbols);
        for (int i = 0; i < kSymbols; ++i) symf_[i] = base + (i < extra ? 1 : 0);
        cumf_[0] = 0;
        cumf_[kSymbols] = kTotal;
        rebuild();
    }

    uint32_t low(int s) const { return cumf_[s]; }
    uint32_t freq(int s) const { return cumf_[s + 1] - cumf_[s]; }

    void update(int s) {
        if (left_ == 0) rebuild();
        --left_;
        symf_[s] += incr_;
    }

    // Symbol whose cumulative interval holds t (< 2^16).
    int find(uint32_t t) const requires kSearch {
        const uint32_t j = t >> kSearchShift;
        uint32_t s = search_[j];
        uint32_t h = search_[j + 1] + 1;
        while (s + 1 < h) {
            const uint32_t mid = (s + h) / 2;
            if (t < cumf_[mid])
                h = mid;
            else
                s = mid;
        }
        return static_cast<int>(s);
    }

private:
    void rebuild() {
        if (more_ > 0) {
            left_ = more_;
            more_ = 0;
            ++incr_;
            return;
        }
        if (rescale_ != kRescalePeriod) rescale_ = std::min(2 * rescale_, kRescalePeriod);
        uint32_t c = kTotal;
        uint32_t sum = 0;
        for (int i = kSymbols - 1; i >= 0; --i) {
            c -= symf_[i];
            cumf_[i] = c;
            symf_[i] = (symf_[i] >> 1) | 1;
            sum += symf_[i];
        }
        const uint32_t count = kTotal - sum;
        incr_ = count / rescale_;
        more_ = count % rescale_;
        left_ = rescale_ - more_;
        if constexpr (kSearch) {
            uint32_t h = kSearchSlots;
            for (int i = kSymbols - 1; i >= 0; --i) {
                const uint32_t l = cumf_[i] >> kSearchShift;
                for (uint32_t j = l; j <= h; ++j) search_[j] = static_cast<uint32_t>(i);
                h = l;
            }
        }
    }

    uint32_t symf_[kSymbols];
    uint32_t cumf_[kSymbols + 1];
    uint32_t search_[kSearch ? kSearchSlots + 1 : 1];
    uint32_t rescale_ = 0, left_ = 0, more_ = 0, incr_ = 0;
};

class RangeEncoder {
public:
    RangeEncoder(uint8_t* out, uint64_t capacity) : out_(out), capacity_(capacity) {}

    void symbol(QuasiStaticModel<false>& model, int s) {
        const uint32_t l = model.low(s);
        const uint32_t f = model.freq(s);
        model.update(s);
        range_ >>= 16;
        low_ += range_ * l;
        range_ *= f;
        normalize();
    }

    void raw(uint32_t value, int width) {
        range_ >>= width;
        low_ += range_ * value;
        normalize();
    }

    void finish() {
        for (int i = 0; i < 4; ++i) {
            put(low_ >> 24);
            low_ <<= 8;
        }
    }

    bool overflow() const { return overflow_; }
    uint64_t bytes() const { return pos_; }

private:
    void put(uint32_t byte) {
        if (pos_ < capacity_)
            out_[pos_++] = static_cast<uint8_t>(byte);
        else
            overflow_ = true;
    }

    void normalize() {
        // An overflowed stream is abandoned; stopping here also bounds the
        // loop whatever state the coder is in.
        while ((low_ ^ (low_ + range_)) < kTop && !overflow_) {
            put(low_ >> 24);
            low_ <<= 8;
            range_ <<= 8;
        }
        if (range_ < kBottom) {
            put(low_ >> 24);
            low_ <<= 8;
            put(low_ >> 24);
            low_ <<= 8;
            range_ = 0u - low_;
        }
    }

    uint8_t* out_;
    uint64_t capacity_;
    uint64_t pos_ = 0;
    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    bool overflow_ = false;
};

// Every byte it takes is bounds-checked: a cut or corrupt stream ends in the
// corruption error, never in a read past the payload. After each
// normalisation range >= 2^16 holds for any input, so no division is by 0.
class RangeDecoder {
public:
    RangeDecoder(const uint8_t* in, uint64_t bytes) : in_(in), bytes_(bytes) {
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    }

    // Inlined into the decoder's loop and into the stream check alike.
    [[gnu::always_inline]] int symbol(QuasiStaticModel<true>& model) {
        range_ >>= 16;
        const uint32_t t = (code_ - low_) / range_;
        if ((t >> kSearchShift) > kSearchSlots - 1) throw_corrupt(__LINE__);
        const int s = model.find(t);
        const uint32_t l = model.low(s);
        const uint32_t f = model.freq(s);
        model.update(s);
        low_ += range_ * l;
        range_ *= f;
        normalize();
        return s;
    }

    [[gnu::always_inline]] uint32_t raw(int width) {
        range_ >>= width;
        const uint32_t v = (code_ - low_) / range_;
        low_ += range_ * v;
        normalize();
        return v;
    }

private:
    uint32_t next() {
        if (pos_ >= bytes_) throw_corrupt(__LINE__);
        return in_[pos_++];
    }

    void normalize() {
        while ((low_ ^ (low_ + range_)) < kTop) {
            code_ = (code_ << 8) | next();
            low_ <<= 8;
            range_ <<= 8;
        }
        if (range_ < kBottom) {
            code_ = (code_ << 8) | next();
            code_ = (code_ << 8) | next();
            low_ <<= 16;
            range_ = 0u - low_;
        }
    }

    const uint8_t* in_;
    uint64_t bytes_;
    uint64_t pos_ = 0;
    uint32_t code_ = 0;
    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
};

// The predictor reads the neighbours already coded straight from the field,
// so it needs no memory of its own: rows (y-1, z), (y, z-1) and (y-1, z-1)
// exist only inside the grid, and every neighbour outside it reads as +0.
//
// Each step of the Lorenzo prediction is one binary32 operation in exactly
// this order; an absent neighbour takes part as +0 (p + 0 turns -0 into +0).
//
// Which NaN a sum of two NaNs gives depends on the operand order the
// compiler picks, so a NaN prediction is worked
// out again step by step with the processor's rule made explicit: a NaN
// first operand wins, else a NaN second operand, quietened either way. The
// first step takes (x-1, y, z) as its first operand and every later step p:
// that is what the streams written so far hold.
inline float quiet(float f) { return float_of(bits_of(f) | 0x00400000u); }

inline float nan_step(float first, float second, float result) {
    if (first != first) return quiet(first);
    if (second != second) return quiet(second);
    return result;
}

inline float nan_prediction(float f111, float f100, float f011, float f010, float f101,
                            float f001, float f110) {
    float p = nan_step(f100, f111, f111 + f100);
    p = nan_step(p, f011, p - f011);
    p = nan_step(p, f010, p + f010);
    p = nan_step(p, f101, p - f101);
    p = nan_step(p, f001, p + f001);
    return nan_step(p, f110, p - f110);
}

// Runs code(row, x, p) over every cell in x-fastest order, p being the
// cell's prediction; `code` returns the value its neighbours will see.
// `Field` is a const or a mutable field. A row that does not exist is
// pointed at the current one, so every load stays inside the field; its
// values are never used.
template <class Field, class Code>
void predict_cells(Field& field, Code&& code) {
    const int nx = field.nx(), ny = field.ny(), nz = field.nz();
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y) {
            auto* row = field.row(y, z);
            const bool has_up = y > 0, has_back = z > 0, has_both = has_up && has_back;
            const float* up = has_up ? field.row(y - 1, z) : row;
            const float* back = has_back ? field.row(y, z - 1) : row;
            const float* up_back = has_both ? field.row(y - 1, z - 1) : row;
            float left = 0.0f, left_up = 0.0f, left_back = 0.0f, left_up_back = 0.0f;
            for (int x = 0; x < nx; ++x) {
                const float u = has_up ? up[x] : 0.0f;
                const float b = has_back ? back[x] : 0.0f;
                const float ub = has_both ? up_back[x] : 0.0f;
                float p = left_up_back;  // (x-1, y-1, z-1)
                p = p + left;            // (x-1, y, z)
                p = p - ub;              // (x, y-1, z-1)
                p = p + u;               // (x, y-1, z)
                p = p - left_back;       // (x-1, y, z-1)
                p = p + b;               // (x, y, z-1)
                p = p - left_up;         // (x-1, y-1, z)
                if (p != p) [[unlikely]]
                    p = nan_prediction(left_up_back, left, ub, u, left_back, b, left_up);
                left = code(row, x, p);
                left_up = u;
                left_back = b;
                left_up_back = ub;
            }
        }
}

void encode_raw_bits(RangeEncoder& enc, uint32_t bits, int width) {
    if (width > 16) {
        enc.raw(bits & 0xFFFFu, 16);
        enc.raw(bits >> 16, width - 16);
    } else {
        enc.raw(bits, width);
    }
}

// Width k of the raw bits after symbol s (not kEqualSymbol): the difference
// lies in [2^k, 2^(k+1)).
inline int difference_width(int s) {
    return s > kEqualSymbol ? s - kEqualSymbol - 1 : kEqualSymbol - 1 - s;
}

[[gnu::always_inline]] inline uint32_t decode_raw_bits(RangeDecoder& dec, int width) {
    if (width > 16) {
        const uint32_t lo = dec.raw(16);
        const uint32_t hi = dec.raw(width - 16);
        return lo | (hi << 16);
    }
    return dec.raw(width);
}

}  // namespace

namespace {

// The run-length blocks of a field's words, handed to `w` (word() and
// words() as WordWriter has them) in the order they are stored.
template <class Writer>
void rle_encode(const FieldT<float>& field, Writer& w) {
    const int64_t n = field.element_count();
    if (n <= 0) return;
    const PaddedWords v(field);
    constexpr int64_t kMaxBlock = 2147483647;  // block lengths stay below 2^31 - 1
    int64_t a = 0;  // first word of the pending literal block
    int64_t c = 0;  // first word of the current run
    uint32_t b = v.bits(0);
    // Words join a run by their bits, never by their values: -0 beside +0
    // and each NaN keep their own patterns.
    auto take = [&](int64_t i, uint32_t f) {
        if (f == b && i - c < kMaxBlock && c - a < kMaxBlock) return;
        if (i - c > 2) {
            if (a < c) {
                w.word(static_cast<uint32_t>(c - a));
                w.words(v, a, c - a);
            }
            w.word(static_cast<uint32_t>(-static_cast<int32_t>(i - c)));
            w.word(v.bits(c));
            a = i;
        }
        c = i;
        b = f;
    };
    // Row by row, so that the loop over the cells tests nothing else.
    for (int64_t row = 0; row < n; row += v.pitch) {
        const int64_t cells_end = row + v.nx, row_end = row + v.pitch;
        for (int64_t i = std::max<int64_t>(row, 1); i < cells_end; ++i) take(i, bits_of(v.cells[i]));
        for (int64_t i = std::max<int64_t>(cells_end, 1); i < row_end; ++i) take(i, 0u);
    }
    const int64_t e = n - c >= 2 ? c : n;
    if (a < e) {
        w.word(static_cast<uint32_t>(e - a));
        w.words(v, a, e - a);
    }
    if (e < n) {
        w.word(static_cast<uint32_t>(-static_cast<int32_t>(n - c)));
        w.word(v.bits(c));
    }
}

// Counts what a WordWriter would write.
class WordCounter {
public:
    void word(uint32_t) { bytes_ += 4; }
    void words(const PaddedWords&, int64_t, int64_t n) { bytes_ += static_cast<uint64_t>(n) * 4; }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t bytes_ = 0;
};

// Writes into a piece of memory and hands each full piece on.
class PieceWriter {
public:
    PieceWriter(uint8_t* piece, uint64_t piece_bytes, const std::function<void(const uint8_t*, uint64_t)>& put)
        : piece_(piece), capacity_(piece_bytes / 4 * 4), put_(put) {
        if (capacity_ == 0) throw IOException("a piece of no words", __FILE__, __LINE__);
    }
    void word(uint32_t w) {
        if (used_ == capacity_) flush();
        store_u32(piece_ + used_, w);
        used_ += 4;
    }
    void words(const PaddedWords& v, int64_t from, int64_t n) {
        while (n > 0) {
            if (used_ == capacity_) flush();
            const int64_t k = std::min<int64_t>(n, static_cast<int64_t>((capacity_ - used_) / 4));
            WordWriter w(piece_ + used_);
            w.words(v, from, k);
            used_ += static_cast<uint64_t>(k) * 4;
            from += k;
            n -= k;
        }
    }
    uint64_t flush() {
        if (used_ > 0) put_(piece_, used_);
        handed_ += used_;
        used_ = 0;
        return handed_;
    }

private:
    uint8_t* piece_;
    uint64_t capacity_;
    const std::function<void(const uint8_t*, uint64_t)>& put_;
    uint64_t used_ = 0;
    uint64_t handed_ = 0;
};

}  // namespace

uint64_t rle_encode_words(const FieldT<float>& field, uint8_t* out) {
    WordWriter w(out);
    rle_encode(field, w);
    return w.bytes();
}

uint64_t rle_encoded_bytes(const FieldT<float>& field) {
    WordCounter w;
    rle_encode(field, w);
    return w.bytes();
}

uint64_t rle_encode_words(const FieldT<float>& field, uint8_t* piece, uint64_t piece_bytes,
                          const std::function<void(const uint8_t*, uint64_t)>& put) {
    PieceWriter w(piece, piece_bytes, put);
    rle_encode(field, w);
    return w.flush();
}

void copy_pitched_words(const FieldT<float>& field, int64_t from, int64_t n, uint8_t* out) {
    WordWriter w(out);
    w.words(PaddedWords(field), from, n);
}

int64_t rle_decode_words(const uint8_t* payload, uint64_t bytes, FieldT<float>& field) {
    StoreSink sink{reinterpret_cast<uint32_t*>(field.data())};
    return rle_walk(payload, bytes, field.element_count(), sink);
}

int64_t rle_decoded_count(const uint8_t* payload, uint64_t bytes, int64_t capacity) {
    return rle_walk(payload, bytes, capacity, CountSink{});
}

int64_t predictive_encode_floats(const FieldT<float>& field, uint8_t* out, uint64_t capacity) {
    IeeeSubnormals ieee;
    QuasiStaticModel<false> model;
    RangeEncoder enc(out, capacity);
    predict_cells(field, [&](const float* row, int x, float prediction) {
        const float value = row[x];
        const uint32_t r = to_ordered(bits_of(value));
        const uint32_t q = to_ordered(bits_of(prediction));
        // An overflowed stream is abandoned; coding on costs time, not memory.
        if (enc.overflow()) return value;
        if (r == q) {
            enc.symbol(model, kEqualSymbol);
        } else if (r > q) {
            const uint32_t d = r - q;
            const int k = std::bit_width(d) - 1;
            enc.symbol(model, kEqualSymbol + 1 + k);
            encode_raw_bits(enc, d - (1u << k), k);
        } else {
            const uint32_t d = q - r;
            const int k = std::bit_width(d) - 1;
            enc.symbol(model, kEqualSymbol - 1 - k);
            encode_raw_bits(enc, d - (1u << k), k);
        }
        return value;
    });
    enc.finish();
    if (enc.overflow()) return -1;
    return static_cast<int64_t>(enc.bytes());
}

void predictive_decode_floats(const uint8_t* payload, uint64_t bytes, FieldT<float>& field) {
    IeeeSubnormals ieee;
    if (field.cell_count() == 0) return;
    QuasiStaticModel<true> model;
    RangeDecoder dec(payload, bytes);
    predict_cells(field, [&](float* row, int x, float prediction) {
        const uint32_t q = to_ordered(bits_of(prediction));
        const int s = dec.symbol(model);
        uint32_t r = q;
        if (s != kEqualSymbol) {
            const int k = difference_width(s);
            const uint32_t d = (1u << k) + decode_raw_bits(dec, k);
            r = s > kEqualSymbol ? q + d : q - d;
        }
        const float value = float_of(from_ordered(r));
        row[x] = value;
        return value;
    });
}

void predictive_check_stream(const uint8_t* payload, uint64_t bytes, int64_t cells) {
    if (cells <= 0) return;
    QuasiStaticModel<true> model;
    RangeDecoder dec(payload, bytes);
    for (int64_t i = 0; i < cells; ++i) {
        const int s = dec.symbol(model);
        if (s != kEqualSymbol) decode_raw_bits(dec, difference_width(s));
    }
}

}  // namespace nbx
