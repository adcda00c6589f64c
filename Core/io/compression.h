#pragma once
// Voxel codecs of the cache container format.
//
// Run-length words: blocks of a signed 32-bit count c followed by one value
// word (c < 0, -c copies) or c value words (c > 0); c = 0 is an empty block.
// A run joins words of equal bit patterns, so every word reads back with its
// own bits (-0 beside +0, NaNs with their payloads). Older writers joined
// values equal as floats (+0 with -0, stored as the run's first): such runs
// read back as the one pattern they store.
//
// Predictive stream: the cells in x-fastest order, each predicted from its
// coded neighbours by the 3-D Lorenzo predictor and the difference of the
// order-preserving integer images coded with an adaptive range coder. The
// stream is bit-exact for every 32-bit pattern and holds no padding.
//
// The predictor's arithmetic must be identical in every reader and writer:
// binary32, left to right, no fused operations, subnormals kept. Both coders
// switch flush-to-zero and denormals-are-zero off for their duration.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "Core/math/field.h"

namespace nbx {

// The pitched codecs store all pitch*ny*nz words of a field's storage, the
// row padding as +0 whatever the field holds there: readers ignore it, and
// the bytes of a record then depend on its cells alone.
//
// Encodes those words. `out` must hold 4*pitch*ny*nz + 4 bytes, which no
// input can exceed. Returns the bytes written (0 for an empty field).
uint64_t rle_encode_words(const FieldT<float>& field, uint8_t* out);

// The bytes rle_encode_words writes for the field, writing nothing.
uint64_t rle_encoded_bytes(const FieldT<float>& field);

// The same bytes handed to `put` in their order, at most `piece_bytes` (a
// multiple of 4 is used, at least 4) at a time through `piece`, which has
// that room: a writer streams a large field without a buffer of its whole
// stream. Returns the bytes handed on.
uint64_t rle_encode_words(const FieldT<float>& field, uint8_t* piece, uint64_t piece_bytes,
                          const std::function<void(const uint8_t*, uint64_t)>& put);

// Copies words [from, from + n) of them into `out` (4*n bytes).
void copy_pitched_words(const FieldT<float>& field, int64_t from, int64_t n, uint8_t* out);

// Decodes into the field's storage from index 0, writing at most
// pitch*ny*nz words; returns the number written, which is less than that
// when the payload ends early. Throws IOException "Compressed voxel data is
// corrupt" for a partial count word, a run without its value, a block past
// the end of the input or past the capacity; nothing is written beyond the
// capacity on any path.
int64_t rle_decode_words(const uint8_t* payload, uint64_t bytes, FieldT<float>& field);

// The count rle_decode_words would return for a target of `capacity` words,
// with the same errors, writing nothing.
int64_t rle_decoded_count(const uint8_t* payload, uint64_t bytes, int64_t capacity);

// Codes the nx*ny*nz cells. Returns the stream's byte count, or -1 when the
// stream would not fit in `capacity` bytes (nothing is written past it).
int64_t predictive_encode_floats(const FieldT<float>& field, uint8_t* out, uint64_t capacity);

// Decodes nx*ny*nz values into their cells at x + pitch*(y + ny*z); padding
// is left as it was. A stream that asks for a byte beyond `bytes`, or whose
// symbol search leaves the model's range, throws IOException "Compressed
// voxel data is corrupt".
void predictive_decode_floats(const uint8_t* payload, uint64_t bytes, FieldT<float>& field);

// Runs the range decoder over the symbols and raw bits of `cells` values
// without computing or storing a value (the bits a value takes do not depend
// on the values before it). Throws exactly where predictive_decode_floats
// would, so a reader can refuse a stream before it allocates the field.
void predictive_check_stream(const uint8_t* payload, uint64_t bytes, int64_t cells);

// A predictive stream of S bytes cannot hold more than this many values per
// byte: the likeliest symbol keeps at most 65472/65536 of the range, so every
// value costs at least 0.0014 bits (about 5,700 values per byte). Readers use
// it to refuse grid sizes a payload cannot describe before they allocate.
constexpr int64_t kPredictiveMaxValuesPerByte = 8192;

}  // namespace nbx
