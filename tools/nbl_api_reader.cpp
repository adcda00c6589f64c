// nbl_api_reader: how a renderer outside the host reads a cached frame. It
// loads a plug-in library, asks its exported create_instance for the API's
// objects and prints what one frame holds: the frame's cell box, its voxel
// size and a channel's values at a few points. The voxel size is printed in
// centimetres, as the scene's voxel size is set, with the metres the API's
// voxel_size() gives beside it.
//
//   nbl_api_reader PLUGIN CACHE_DIR FRAME [CHANNEL [X Y Z]]
//
// PLUGIN is the plug-in library (plugins/Nimbrel_R15/Nimbrel_R15.so),
// CACHE_DIR a cache directory, FRAME a frame number, CHANNEL a channel name
// ("density" when not given). Samples are printed for the box's centre, its
// first and last cell and, when given, the cell position X Y Z. The program
// needs nothing of the system but the API's header.
//
// The plug-in starts its wx application before it answers, so the program
// needs a display (Xvfb will do); without one it says so.
//
// A frame stored while nothing was in the container holds no cells: the
// program says so and samples nothing.
//
// Exit status: 0 when the frame and the channel were read (or the frame
// holds no cells), 1 when the plug-in answered null, 2 for bad arguments, no
// display or a library that cannot be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core/framework/nbl_api.h"

namespace {

using CreateInstance = nbl::api::Base* (*)(int);

// Releases an API object when it goes.
template <class T>
struct Held {
    T* p;
    explicit Held(nbl::api::Base* b) : p(static_cast<T*>(b)) {}
    ~Held() {
        if (p) p->release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

void print_sample(const nbl::api::Channel& c, float x, float y, float z) {
    std::printf("sample (%g, %g, %g): linear %.9g bspline %.9g catmull_rom %.9g\n", x, y, z,
                c.sample_linear(x, y, z), c.sample_bspline(x, y, z), c.sample_catmull_rom(x, y, z));
}

// "1.25 cm (0.0125 m)": the size in the scene's unit, centimetres, to the
// digits a single-precision setting holds, and the API's metres.
std::string voxel_size_text(double metres) {
    char b[96];
    std::snprintf(b, sizeof b, "%.7g cm (%.9g m)", metres * 100.0, metres);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5 && argc != 8) {
        std::fprintf(stderr, "usage: nbl_api_reader PLUGIN CACHE_DIR FRAME [CHANNEL [X Y Z]]\n");
        return 2;
    }
    const char* dir = argv[2];
    const int frame = std::atoi(argv[3]);
    const std::string channel = argc >= 5 ? argv[4] : "density";

    // Without a display the plug-in's toolkit cannot start and every answer
    // would be null, which reads as a missing frame.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr,
                     "nbl_api_reader: the plug-in needs a display for its wx application, and DISPLAY is not set;\n"
                     "run it on a desktop or under Xvfb (xvfb-run -a nbl_api_reader ...)\n");
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "nbl_api_reader: %s\n", dlerror());
        return 2;
    }
    auto create = reinterpret_cast<CreateInstance>(dlsym(plugin, "create_instance"));
    if (!create) {
        std::fprintf(stderr, "nbl_api_reader: no create_instance in %s\n", argv[1]);
        return 2;
    }

    int status = 0;
    {
        Held<nbl::api::ServerVersion> server(create(nbl::api::SERVER_VERSION));
        Held<nbl::api::LibraryVersion> library(create(nbl::api::LIBRARY_VERSION));
        if (server && library)
            std::printf("API version %d, library build %d\n", server->version(),
                        library->version());

        Held<nbl::api::ChannelContainerFactory> factory(
            create(nbl::api::CHANNEL_CONTAINER_FACTORY));
        if (!factory) {
            std::fprintf(stderr, "nbl_api_reader: the plug-in gave no channel container factory\n");
            return 1;
        }
        Held<nbl::api::ChannelContainer> container(factory->create(dir, frame));
        if (!container) {
            std::fprintf(stderr, "nbl_api_reader: frame %d of %s cannot be read\n", frame, dir);
            return 1;
        }
        const nbl::api::Int3 o = container->origin();
        const int nx = container->size_x(), ny = container->size_y(), nz = container->size_z();
        const std::string voxel = voxel_size_text(container->voxel_size());
        if (nx == 0 || ny == 0 || nz == 0) {
            std::printf("frame %d: no cells (nothing was in the container), voxel size %s\n", frame, voxel.c_str());
            return 0;
        }
        std::printf("frame %d: %d x %d x %d cells from (%d, %d, %d), voxel size %s\n", frame, nx, ny, nz, o.x, o.y,
                    o.z, voxel.c_str());

        Held<nbl::api::Channel> c(container->get_channel(channel.c_str()));
        if (!c) {
            std::fprintf(stderr, "nbl_api_reader: the frame has no channel \"%s\"\n",
                         channel.c_str());
            status = 1;
        } else {
            std::printf("channel \"%s\"\n", channel.c_str());
            print_sample(*c.p, 0.0f, 0.0f, 0.0f);
            print_sample(*c.p, 0.5f * float(nx - 1), 0.5f * float(ny - 1), 0.5f * float(nz - 1));
            print_sample(*c.p, float(nx - 1), float(ny - 1), float(nz - 1));
            if (argc == 8)
                print_sample(*c.p, std::strtof(argv[5], nullptr), std::strtof(argv[6], nullptr),
                             std::strtof(argv[7], nullptr));
        }
    }
    // The plug-in stays loaded: its threads (the frame cache's eviction)
    // may still run until the process ends.
    return status;
}
