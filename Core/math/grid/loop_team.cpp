#include "Core/math/grid/loop_team.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#if defined(_OPENMP)
#include <omp.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#endif

namespace nbx {

namespace {

#if defined(_OPENMP) && defined(__linux__)
// A stack size as the OpenMP runtime reads one from its environment: a
// number of kilobytes unless a B, K, M or G follows (either case), spaces
// around either. False for a text the runtime cannot read, which it passes
// over.
bool read_stack_size(const char* text, size_t& size) {
    if (!text) return false;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text) return false;
    for (const char* c = text; c != end; ++c)
        if (*c == '-') return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    uint64_t unit = 1024;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
        case 'B': unit = 1; break;
        case 'K': unit = uint64_t(1) << 10; break;
        case 'M': unit = uint64_t(1) << 20; break;
        case 'G': unit = uint64_t(1) << 30; break;
        case '\0': break;
        default: return false;
    }
    if (*end != '\0') ++end;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0' || n > UINT64_MAX / unit) return false;
    size = static_cast<size_t>(n * unit);
    return true;
}

// The stack size the OpenMP runtime gives its threads where the environment
// sets one: OMP_STACKSIZE, or where that is not set or cannot be read, the
// runtime's own GOMP_STACKSIZE, read alike; 0 for the system's default,
// which the runtime takes otherwise.
size_t runtime_stack_size() {
    size_t size = 0;
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"})
        if (read_stack_size(std::getenv(name), size)) return size;
    return 0;
}

void* nothing(void*) { return nullptr; }
#endif

}  // namespace

void start_loop_team() {
#if defined(_OPENMP) && defined(__linux__)
    // The team a thread started stays as long as the thread: trying its
    // threads again would take a second set of stacks beside the team's.
    thread_local int team = 1;
    const int threads = omp_get_max_threads();
    if (threads <= team) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    if (const size_t stack = runtime_stack_size(); stack > 0) pthread_attr_setstacksize(&attr, stack);
    std::vector<pthread_t> started;
    started.reserve(size_t(threads));
    int refused = 0;
    for (int i = 1; i < threads && refused == 0; ++i) {
        pthread_t t;
        refused = pthread_create(&t, &attr, &nothing, nullptr);
        if (refused == 0) started.push_back(t);
    }
    for (const pthread_t t : started) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    if (refused != 0)
        throw std::system_error(refused, std::generic_category(),
                                "the system does not start the " + std::to_string(threads) +
                                    " threads of the loops (OMP_NUM_THREADS sets fewer)");
#pragma omp parallel num_threads(threads)
    {
    }
    team = threads;
#endif
}

}  // namespace nbx
