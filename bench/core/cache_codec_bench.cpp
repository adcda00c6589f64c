// Voxel codecs and cache-file I/O.
//
// Codecs: encode and decode throughput on one thread (bytes of raw cell
// values per second) for a smooth smoke-like 128^3 density and for uniform
// noise, with the stream size as a percentage of the raw values
// ("size_pct"), and for an empty grid; the predictive stream check a
// reader runs before it allocates. A memcpy of the same bytes is the reference.
//
// Files: writing and reading one 256^3 channel stored raw (codec 3) through
// the container file, against plain write/read calls of the same bytes
// (buffered, and buffered followed by fdatasync).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/compression.h"
#include "bench/bench_data.h"

namespace {

using nbx::FieldT;
using nbx::bench::bench_dir;
using nbx::bench::fill_noise;
using nbx::bench::fill_smoke;

// Kind 0: smoke, 1: noise, 2: empty (all zeros, the densest stream).
const FieldT<float>& field(int kind) {
    // One slot per kind, filled on the first request and kept until the program ends, so the
    // encode, decode and check runs of a kind all work on identical data. The kind is used
    // directly as the index and must be 0, 1 or 2. The benchmarks call this before their timing
    // loop, which keeps the filling out of the measured time.
    static FieldT<float> fields[3];
    FieldT<float>& f = fields[kind];
    if (f.empty()) {
        f.resize(128, 128, 128);
        if (kind == 0)
            fill_smoke(f);
        else if (kind == 1)
            fill_noise(f);
        else
            f.fill(0.0f);
    }
    return f;
}

const char* kind_name(int kind) { return kind == 0 ? "smoke" : kind == 1 ? "noise" : "empty"; }

// Counts cells without row padding, 4 bytes each: 128 * 128 * 128 * 4 = 8388608 bytes for the
// codec fields. Throughput and size_pct are both based on this figure, not on the length of the
// encoded stream.
double raw_bytes(const FieldT<float>& f) { return static_cast<double>(f.cell_count()) * 4; }

double occupied_pct(const FieldT<float>& f) {
    int64_t n = 0;
    // The comparison yields 0 or 1, so n counts the cells that are not exactly zero. With 2097152
    // cells, 419430 non-zero ones give about 20 percent.
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x) n += f(x, y, z) != 0.0f;
    return 100.0 * static_cast<double>(n) / static_cast<double>(f.cell_count());
}

void BM_Memcpy(benchmark::State& state) {
    const FieldT<float>& f = field(0);
    // Sized by element_count, as is the byte count reported below, because the copy takes the
    // field's storage as one block, row padding included.
    std::vector<float> dst(static_cast<size_t>(f.element_count()));
    for (auto _ : state) {
        std::memcpy(dst.data(), f.data(), dst.size() * 4);
        // Without these two calls the compiler could see that dst is never read and drop the copy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.element_count() * 4);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_PredictiveEncode(benchmark::State& state) {
    const FieldT<float>& f = field(static_cast<int>(state.range(0)));
    // Room for the raw values plus 4 bytes, 8388612 at this size. The encoder is told this limit,
    // and a negative result is treated here as a stream that did not fit.
    const uint64_t cap = static_cast<uint64_t>(f.element_count()) * 4 + 4;
    auto out = std::make_unique<uint8_t[]>(cap);
    int64_t n = 0;
    for (auto _ : state) {
        n = nbx::predictive_encode_floats(f, out.get(), cap);
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
    // n is the result of the last iteration. A stream that did not fit is shown as 100 percent,
    // the size of the plain values; one of 2097152 bytes would show as 25.
    state.counters["size_pct"] = n < 0 ? 100.0 : 100.0 * static_cast<double>(n) / raw_bytes(f);
    state.counters["occupied_pct"] = occupied_pct(f);
}
BENCHMARK(BM_PredictiveEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PredictiveDecode(benchmark::State& state) {
    const FieldT<float>& f = field(static_cast<int>(state.range(0)));
    const uint64_t cap = static_cast<uint64_t>(f.element_count()) * 4 + 4;
    auto out = std::make_unique<uint8_t[]>(cap);
    // Encoded once, ahead of the loop, so the timing covers decoding alone.
    const int64_t n = nbx::predictive_encode_floats(f, out.get(), cap);
    if (n < 0) {
        // SkipWithError marks the run as failed but does not leave the function. The return is
        // needed because a negative n would otherwise be cast to a huge unsigned length in the
        // decode call.
        state.SkipWithError("stream does not fit");
        return;
    }
    // Given its full dimensions up front, so that the loop decodes into a field that already has
    // the right shape.
    FieldT<float> g(f.dims());
    for (auto _ : state) {
        nbx::predictive_decode_floats(out.get(), static_cast<uint64_t>(n), g);
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
    state.counters["size_pct"] = 100.0 * static_cast<double>(n) / raw_bytes(f);
}
BENCHMARK(BM_PredictiveDecode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The check a reader runs over a dense stream for a large field before it
// allocates the field: the range decoder alone, nothing stored. Bytes are
// the raw values the stream stands for, as for the decoder above.
void BM_PredictiveCheck(benchmark::State& state) {
    const FieldT<float>& f = field(static_cast<int>(state.range(0)));
    const uint64_t cap = static_cast<uint64_t>(f.element_count()) * 4 + 4;
    auto out = std::make_unique<uint8_t[]>(cap);
    const int64_t n = nbx::predictive_encode_floats(f, out.get(), cap);
    if (n < 0) {
        state.SkipWithError("stream does not fit");
        return;
    }
    // The check gets the stream and the expected number of cells but no field to write to, which
    // is why there is no destination here, unlike in the decode benchmark.
    for (auto _ : state) nbx::predictive_check_stream(out.get(), static_cast<uint64_t>(n), f.cell_count());
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
}
BENCHMARK(BM_PredictiveCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Run-length words cover the padded rows; 128 is a multiple of 64, so here
// the stored values are exactly the cells.
void BM_RunLengthEncode(benchmark::State& state) {
    const FieldT<float>& f = field(static_cast<int>(state.range(0)));
    // This form of the encoder is not told the size of the buffer, so the allocation itself has to
    // be large enough for whatever stream the field produces.
    auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(f.element_count()) * 4 + 4);
    uint64_t n = 0;
    for (auto _ : state) {
        n = nbx::rle_encode_words(f, out.get());
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
    state.counters["size_pct"] = 100.0 * static_cast<double>(n) / raw_bytes(f);
}
BENCHMARK(BM_RunLengthEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same words as the container writer streams them: counted first, then
// encoded again through a piece of 256 KiB handed on as it fills.
void BM_RunLengthEncodeInPieces(benchmark::State& state) {
    const FieldT<float>& f = field(static_cast<int>(state.range(0)));
    // 262144 bytes. A stream as long as the raw cells, 8388608 bytes, would go through this buffer
    // in 32 fillings.
    constexpr uint64_t kPiece = uint64_t{1} << 18;
    auto piece = std::make_unique<uint8_t[]>(kPiece);
    uint64_t n = 0, handed = 0;
    for (auto _ : state) {
        // The counting pass belongs inside the timed loop: the result stands for both passes over
        // the field, not for the encoding alone.
        n = nbx::rle_encoded_bytes(f);
        // The callback stores nothing; it merely keeps the pointer and length alive for the
        // optimiser. The cost of writing the pieces somewhere is therefore not part of the result.
        handed = nbx::rle_encode_words(f, piece.get(), kPiece, [](const uint8_t* p, uint64_t bytes) {
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(bytes);
        });
        benchmark::DoNotOptimize(handed);
    }
    // Compares the totals of the last iteration. The counting pass and the encoding pass must
    // agree on the length, otherwise the run is reported as failed.
    if (handed != n) state.SkipWithError("the pieces do not add up to the count");
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
    state.counters["size_pct"] = 100.0 * static_cast<double>(n) / raw_bytes(f);
}
BENCHMARK(BM_RunLengthEncodeInPieces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RunLengthDecode(benchmark::State& state) {
    const FieldT<float>& f = field(static_cast<int>(state.range(0)));
    auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(f.element_count()) * 4 + 4);
    const uint64_t n = nbx::rle_encode_words(f, out.get());
    FieldT<float> g(f.dims());
    for (auto _ : state) {
        benchmark::DoNotOptimize(nbx::rle_decode_words(out.get(), n, g));
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
    state.counters["size_pct"] = 100.0 * static_cast<double>(n) / raw_bytes(f);
}
BENCHMARK(BM_RunLengthDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- files ----------------------------------------------------------------------

const FieldT<float>& channel256() {
    // Built once and shared by the container and plain file benchmarks, so they move the same 256
    // * 256 * 256 * 4 = 67108864 bytes. The fixed seed gives the same whole numbers from 0 to 999
    // in each run of the program.
    static FieldT<float> f;
    if (f.empty()) {
        f.resize(256, 256, 256);
        std::mt19937 rng(3);
        for (int64_t i = 0; i < f.element_count(); ++i) f.data()[i] = static_cast<float>(rng() % 1000);
    }
    return f;
}

const nbx::FrameTime kTime(nbx::Rational(1, 24), nbx::Rational(24, 1));

void BM_ContainerWriteRaw256(benchmark::State& state) {
    const FieldT<float>& f = channel256();
    const std::string path = bench_dir() + "/frame.bcf";
    nbx::GridMatrix m{};
    nbx::BCF out;  // one object, so its buffer is allocated once as in a cache
    for (auto _ : state) {
        // Opening and closing are timed along with the writing, as in plain_write, so the two
        // results compare whole file cycles.
        if (!out.openOutput(path)) {
            state.SkipWithError("cannot create the file");
            return;
        }
        out.writeGrid("density", nbx::codec::raw_pitched, kTime, kTime, {0, 0, 0}, m, f);
        out.close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.element_count() * 4);
}
// Wall-clock time is used for the file benchmarks because time spent waiting for the disk does not
// show up as CPU time.
BENCHMARK(BM_ContainerWriteRaw256)->Unit(benchmark::kMillisecond)->UseRealTime();

void plain_write(benchmark::State& state, bool sync) {
    const FieldT<float>& f = channel256();
    const std::string path = bench_dir() + "/plain.bin";
    const size_t bytes = static_cast<size_t>(f.element_count()) * 4;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* p = reinterpret_cast<const char*>(f.data());
        size_t done = 0;
        // write may accept fewer bytes than asked, so the loop continues from the count already
        // done. A result of 0 or an error ends it.
        while (done < bytes) {
            const ssize_t w = ::write(fd, p + done, bytes - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        // Waits until the file's data has been handed to the storage device. Without it the time
        // is largely that of copying into the system's page cache.
        if (sync) ::fdatasync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PlainWrite256(benchmark::State& state) { plain_write(state, false); }
BENCHMARK(BM_PlainWrite256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteSync256(benchmark::State& state) { plain_write(state, true); }
BENCHMARK(BM_PlainWriteSync256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContainerReadRaw256(benchmark::State& state) {
    const FieldT<float>& f = channel256();
    const std::string path = bench_dir() + "/frame.bcf";
    {
        // The benchmark writes its own input, so it does not depend on the write benchmark having
        // run first. The block destroys the writer before the loop opens the same path.
        nbx::BCF out;
        nbx::GridMatrix m{};
        if (!out.openOutput(path)) std::abort();
        out.writeGrid("density", nbx::codec::raw_pitched, kTime, kTime, {0, 0, 0}, m, f);
    }
    // Kept across iterations, while the reader and the header are made anew in each one.
    FieldT<float> g;
    for (auto _ : state) {
        nbx::BCF in;
        nbx::GridHeader h;
        // The order matters: the header is read only after a successful open, and it leaves the
        // file at the position that tell() passes to readGridDataAt below.
        if (!in.openInput(path) || !in.readFloatGrid(h)) {
            state.SkipWithError("cannot read the file");
            return;
        }
        in.readGridDataAt(in.tell(), h, g);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.element_count() * 4);
}
BENCHMARK(BM_ContainerReadRaw256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead256(benchmark::State& state) {
    const FieldT<float>& f = channel256();
    const std::string path = bench_dir() + "/plain.bin";
    const size_t bytes = static_cast<size_t>(f.element_count()) * 4;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Setup, not measured: the whole channel must go out in a single call, and a shorter write
        // aborts the program instead of leaving a partial file to be timed.
        if (fd < 0 || ::write(fd, f.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
        ::close(fd);
    }
    // Allocated and zeroed before the loop, so the cost of first touching this memory stays out of
    // the timing.
    std::vector<char> buf(bytes);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        size_t done = 0;
        while (done < bytes) {
            // read may return less than requested, so the offset advances by what arrived; 0 means
            // the end of the file and stops the loop.
            const ssize_t r = ::read(fd, buf.data() + done, bytes - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PlainRead256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
