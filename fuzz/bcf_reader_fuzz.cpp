// Opens the input as a cache container file, lists its records and decodes
// every one. Decoded grids go through both encoders and back: the predictive
// stream must return every pattern, the run-length words every pattern but
// the sign of a zero inside a run.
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
#include "Core/util/exception.h"
#include "Core/util/log.h"

namespace {

std::string g_input;

void check_round_trips(const nbx::FieldT<float>& f) {
    const int64_t n = f.element_count();
    if (n == 0 || n > (1 << 18)) return;
    std::vector<uint8_t> buf(static_cast<size_t>(n) * 4 + 4);
    nbx::FieldT<float> g(f.dims());

    const int64_t s = nbx::predictive_encode_floats(f, buf.data(), buf.size());
    if (s >= 0) {
        nbx::predictive_decode_floats(buf.data(), static_cast<uint64_t>(s), g);
        for (int z = 0; z < f.nz(); ++z)
            for (int y = 0; y < f.ny(); ++y)
                if (std::memcmp(f.row(y, z), g.row(y, z), static_cast<size_t>(f.nx()) * 4) != 0)
                    __builtin_trap();
    }

    const uint64_t r = nbx::rle_encode_words(f, buf.data());
    if (r > buf.size() || nbx::rle_decode_words(buf.data(), r, g) != n) __builtin_trap();
    for (int64_t i = 0; i < n; ++i) {
        const float a = f.data()[i], b = g.data()[i];
        if (std::memcmp(&a, &b, 4) != 0 && !(a == 0.0f && b == 0.0f)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/nbx-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    setenv("HOME", dir, 1);
    unsetenv("XDG_CONFIG_HOME");
    // Damaged records log errors; a long run would fill the disk with them.
    const std::string log = nbx::log_file_path();
    boost::filesystem::create_symlink("/dev/null", log);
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
        nbx::FieldT<float> f;
        try {
            in.readGridDataAt(r.offset, r.header, f);
        } catch (const nbx::IOException&) {
            continue;
        } catch (const nbx::EndOfFileException&) {
            continue;
        }
        if (f.dims() != r.header.size) __builtin_trap();
        check_round_trips(f);
    }
    return 0;
}
