// nbxhost: the headless host. See options.cpp for the command line.

#include <cstdio>

#include "host.h"
#include "openmp_waiting.h"

int main(int argc, char** argv) {
    nbx::host::Options options;
    std::string why;
    if (!nbx::host::parse_options(argc, argv, &options, &why)) {
        if (!why.empty()) std::fprintf(stderr, "nbxhost: %s\n", why.c_str());
        std::fputs(nbx::host::usage().c_str(), stderr);
        return why.empty() ? nbx::host::kExitOk : nbx::host::kExitUsage;
    }
    nbx::host::choose_openmp_waiting();
    nbx::host::Host host(std::move(options));
    return host.run();
}
