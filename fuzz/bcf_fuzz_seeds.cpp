// Writes valid container files, one per codec the writer produces, plus
// grids of awkward shapes, into the folder given as the first argument.
#include <cmath>
#include <cstdio>
#include <string>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    boost::filesystem::create_directories(argv[1]);
    const nbx::FrameTime t(nbx::Rational(25, 48), nbx::Rational(24, 1));
    nbx::GridMatrix m{};
    m[0] = m[5] = m[10] = m[15] = 1.0;
    const nbx::Int3 shapes[] = {{5, 3, 2}, {17, 2, 2}, {64, 2, 1}, {70, 1, 1}};
    int k = 0;
    for (const nbx::Int3& s : shapes)
        for (int c : {nbx::codec::raw_pitched, nbx::codec::rle_pitched,
                      nbx::codec::predictive_pitched}) {
            nbx::FieldT<float> f(s);
            for (int64_t i = 0; i < f.element_count(); ++i)
                f.data()[i] = (i % 7 == 0) ? 0.0f : std::sin(0.1f * static_cast<float>(i));
            nbx::BCF out;
            const std::string path = std::string(argv[1]) + "/seed" + std::to_string(k++) + ".bcf";
            if (!out.openOutput(path)) return 1;
            out.writeGrid("density", c, t, t, {0, 1, 2}, m, f);
            out.writeGrid("v", c, t, t, {0, 0, 0}, m, f);
        }
    // An empty grid: the densest predictive stream, whose size fields a
    // fuzzer can stretch towards the grid cap.
    nbx::FieldT<float> empty(64, 64, 16);
    empty.fill(0.0f);
    nbx::BCF out;
    if (!out.openOutput(std::string(argv[1]) + "/empty.bcf")) return 1;
    out.writeGrid("density", nbx::codec::predictive_pitched, t, t, {0, 0, 0}, m, empty);
    out.writeGrid("fuel", nbx::codec::rle_pitched, t, t, {0, 0, 0}, m, empty);
    return 0;
}
