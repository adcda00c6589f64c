// Opens the input as a cache container file, lists its records and decodes
// every one. Decoded grids go through both encoders and back: each must
// return every cell's bits. The row padding is not compared: what a record
// holds there is the file's, and the run-length words store it as +0.
//
// The reader is built with the normal grid cap (8 GiB of values), and the
// fuzzer's own limits (2 GiB per allocation and of resident memory) stand
// for what a damaged file may cost: only the reader's own exceptions may
// leave it, and a record it refuses must not have touched more than
// kTouchLimit of memory. Run-length records of more than kRunLengthValues
// values whose words do cover the grid are valid and not decoded: a few
// bytes describe gigabytes of values, and the reader rightly writes them
// all. Running with -max_len=1048576 covers files up to 1 MB.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/compression.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace {

std::string g_input;

constexpr int64_t kRunLengthValues = int64_t{1} << 26;
constexpr long kTouchLimitKiB = 512 << 10;

// A line of /proc/self/status in KiB, or -1.
long status_kib(const char* key) {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    const char* at = std::strstr(buf, key);
    return at ? std::atol(at + std::strlen(key)) : -1;
}

// Makes the peak resident size start again from the current one.
bool reset_peak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

// A run-length record whose words cover its grid: the reader will write
// every value.
bool valid_large_run_length(const uint8_t* data, size_t size, int64_t offset,
                            const nbx::GridHeader& h) {
    if (h.codec != nbx::codec::rle && h.codec != nbx::codec::rle_pitched) return false;
    const int64_t nx = h.size.x, ny = h.size.y, nz = h.size.z;
    if (nx <= 0 || ny <= 0 || nz <= 0) return false;
    const int64_t values = int64_t{nbx::FieldT<float>::pitch_for(h.size.x)} * ny * nz;
    if (values <= kRunLengthValues) return false;
    if (offset < 0 || static_cast<uint64_t>(offset) + h.payload_size > size) return false;
    try {
        return nbx::rle_decoded_count(data + offset, h.payload_size, values) >= nx * ny * nz;
    } catch (const nbx::IOException&) {
        return false;
    }
}

void check_cells(const nbx::FieldT<float>& f, const nbx::FieldT<float>& g) {
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            if (std::memcmp(f.row(y, z), g.row(y, z), static_cast<size_t>(f.nx()) * 4) != 0)
                __builtin_trap();
}

void check_round_trips(const nbx::FieldT<float>& f) {
    const int64_t n = f.element_count();
    if (n == 0 || n > (1 << 18)) return;
    std::vector<uint8_t> buf(static_cast<size_t>(n) * 4 + 4);
    nbx::FieldT<float> g(f.dims());

    const int64_t s = nbx::predictive_encode_floats(f, buf.data(), buf.size());
    if (s >= 0) {
        nbx::predictive_decode_floats(buf.data(), static_cast<uint64_t>(s), g);
        check_cells(f, g);
    }

    const uint64_t r = nbx::rle_encode_words(f, buf.data());
    if (r > buf.size() || nbx::rle_decode_words(buf.data(), r, g) != n) __builtin_trap();
    check_cells(f, g);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/nbx-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    setenv("HOME", dir, 1);
    unsetenv("XDG_CONFIG_HOME");
    // Damaged records log errors; a long run would fill the disk with them.
    // A file where the log's folder should be leaves the process without a
    // log (the log never writes through a link, so /dev/null cannot stand in).
    const boost::filesystem::path folder = nbx::settings_dir();
    boost::filesystem::create_directories(folder.parent_path());
    if (::close(::open(folder.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) != 0) std::abort();
    if (!nbx::log_file_path().empty()) std::abort();
    g_input = std::string(dir) + "/input.bcf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::open(g_input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);

    nbx::BCF in;
    if (!in.openInput(g_input)) return 0;
    struct Record {
        nbx::GridHeader header;
        int64_t offset;
    };
    std::vector<Record> records;
    nbx::GridHeader h;
    while (in.readFloatGrid(h)) records.push_back({h, in.tell()});
    for (const Record& r : records) {
        if (valid_large_run_length(data, size, r.offset, r.header)) continue;
        nbx::FieldT<float> f;
        const bool peak_known = reset_peak();
        const long before = status_kib("VmRSS:");
        bool refused = false;
        try {
            in.readGridDataAt(r.offset, r.header, f);
        } catch (const nbx::IOException&) {
            refused = true;
        } catch (const nbx::EndOfFileException&) {
            refused = true;
        }
        if (refused) {
            const long peak = status_kib("VmHWM:");
            if (peak_known && before >= 0 && peak - before > kTouchLimitKiB) __builtin_trap();
            continue;
        }
        if (f.dims() != r.header.size) __builtin_trap();
        check_round_trips(f);
    }
    return 0;
}
