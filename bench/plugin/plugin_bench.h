#pragma once
// What the benchmarks of the plug-in inside the headless host share: the
// plug-in started once per process, as the host starts it, with its home in
// the benchmarks' folder, and the file of a cached frame in a folder.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "C4D/ui/biased_spline_gui.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/ui/cache_list.h"
#include "C4D/render/volume_renderer.h"
#include "C4D/objects/volume_tag.h"
#include "Core/io/simulation_cache.h"
#include "bench/bench_data.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"

namespace nbx::bench {

inline void start_plugin() {
    static std::once_flag once;
    std::call_once(once, [] {
        setenv("HOME", bench_dir().c_str(), 1);
        host::set_host_api(NBX_SDK_API);
        host::set_host_identity(host::HostIdentity{});
        if (!g_resource.Init(Filename(String(NBX_SOURCE_DIR))) || !register_cache_list_gui() ||
            !register_biased_spline_gui() || !registerFluidContainer() || !register_volume_renderer() ||
            !registerVolumeTag())
            std::abort();
    });
}

// The file frame `frame` of the cache in `dir` is read from.
inline boost::filesystem::path cache_frame_file(const std::string& dir, int32_t frame) {
    return boost::filesystem::path(dir) /
           frame_file_name(cache_file_prefix(dir), frame);
}

}  // namespace nbx::bench
