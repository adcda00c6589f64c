#pragma once
// Test support for the renderer-facing API: strings and objects as an
// outside renderer holds them, and cache frames written where a cache
// directory's frame files go.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/framework/api_factories.h"
#include "Core/framework/nbl_api.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/math/mfield.h"

namespace nbx::test {

// A caller-owned API string on the stack.
class TextString final : public nbl::api::String {
public:
    explicit TextString(std::string s = {}) : text(std::move(s)) {}
    ~TextString() override = default;
    void release() override {}
    const char* data() const override { return text.data(); }
    uint64_t size() const override { return text.size(); }
    void assign(const nbl::api::String& other) override {
        text.assign(other.data(), static_cast<size_t>(other.size()));
    }
    std::string text;
};

// An API object released when it goes out of scope.
template <class T>
struct ApiRelease {
    void operator()(T* p) const {
        if (p) p->release();
    }
};
template <class T>
using ApiPtr = std::unique_ptr<T, ApiRelease<T>>;

template <class T>
ApiPtr<T> api_object(nbl::api::Base* p) {
    return ApiPtr<T>(static_cast<T*>(p));
}

inline ApiPtr<nbl::api::ChannelContainerFactory> container_factory() {
    return ApiPtr<nbl::api::ChannelContainerFactory>(
        new ChannelContainerFactory(SiblingForwarding::Off));
}
inline ApiPtr<nbl::api::ShaderFactory> shader_factory() {
    return ApiPtr<nbl::api::ShaderFactory>(new ShaderFactory(SiblingForwarding::Off));
}

// The file of frame `n` in the cache directory `dir`, named as the cache
// names it.
inline boost::filesystem::path frame_file(const std::string& dir, int32_t n) {
    return boost::filesystem::path(dir) /
           frame_file_name(cache_file_prefix(dir), n);
}

// A CPU field of the size whose cell (i, j, k) holds value(i, j, k).
inline MField field_of(Int3 size, const std::function<float(int, int, int)>& value) {
    auto f = std::make_shared<FieldT<float>>(size);
    for (int k = 0; k < size.z; ++k)
        for (int j = 0; j < size.y; ++j)
            for (int i = 0; i < size.x; ++i) (*f)(i, j, k) = value(i, j, k);
    return MField(f);
}

// Writes frame `n` of `dir` with the channels, each at `origin`, with the
// voxel size and 24 frames per second.
inline void write_frame(const std::string& dir, int32_t n,
                        const std::map<std::string, MField>& channels, Int3 origin = {0, 0, 0},
                        double voxel = 0.01) {
    SimulationCacheFrame f(frame_file(dir, n), 4);
    const Transform3d t{Matrix3d{{voxel, 0, 0}, {0, voxel, 0}, {0, 0, voxel}}, {0, 0, 0}};
    for (const auto& [name, values] : channels) f.set_field(values, name, origin, t);
    FrameTime time;
    time.frame = n;
    time.rate = Rational(24, 1);
    f.set_time(time);
    f.set_frame_time(time);
    f.write();
}

// Writes frame `n` of `dir` as a run stores a frame while nothing is in the
// container: the channels without cells, with the voxel size.
inline void write_empty_frame(const std::string& dir, int32_t n, const std::vector<std::string>& channels,
                              double voxel = 0.01) {
    SimulationCacheFrame f(frame_file(dir, n), 4);
    const Transform3d t{Matrix3d{{voxel, 0, 0}, {0, voxel, 0}, {0, 0, voxel}}, {0, 0, 0}};
    for (const std::string& name : channels) f.set_empty_field(name, t);
    FrameTime time;
    time.frame = n;
    time.rate = Rational(24, 1);
    f.set_time(time);
    f.set_frame_time(time);
    f.write();
}

}  // namespace nbx::test
