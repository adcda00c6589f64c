#include "Core/framework/api_channel_container.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Core/io/cache_hive.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// A copy of the grid with every axis at least two cells long; the added
// plane repeats the last one.
std::shared_ptr<FieldT<float>> thickened(const FieldT<float>& g) {
    const Int3 n = g.dims();
    auto out =
        std::make_shared<FieldT<float>>(std::max(n.x, 2), std::max(n.y, 2), std::max(n.z, 2));
    for (int k = 0; k < out->nz(); ++k)
        for (int j = 0; j < out->ny(); ++j) {
            const float* src = g.row(std::min(j, n.y - 1), std::min(k, n.z - 1));
            float* dst = out->row(j, k);
            for (int i = 0; i < out->nx(); ++i) dst[i] = src[std::min(i, n.x - 1)];
        }
    return out;
}

}  // namespace

std::shared_ptr<const FieldT<float>> samplable_grid(std::shared_ptr<FieldT<float>> grid) {
    if (!grid || grid->nx() < 1 || grid->ny() < 1 || grid->nz() < 1) return nullptr;
    if (grid->nx() >= 2 && grid->ny() >= 2 && grid->nz() >= 2) return grid;
    return thickened(*grid);
}

ChannelContainer::ChannelContainer(seqcache::Handle handle)
    : handle_(std::move(handle)),
      guard_(handle_.get<CacheFrameGuard>().get()),
      box_(guard_->bbox()),
      voxel_size_(guard_->voxel_size()) {}

void ChannelContainer::release() {
    delete this;
    guard_entry("ChannelContainer::release()", [] { clear_field_pools(); });
}

nbl::api::Channel* ChannelContainer::get_channel(const char* name) {
    return guard_entry("ChannelContainer::get_channel()", nullptr, [&]() -> nbl::api::Channel* {
        if (!name || !guard_ || !guard_->is_loaded()) return nullptr;
        MField field = guard_->get_field(name);
        if (!field.valid()) return nullptr;
        std::shared_ptr<const FieldT<float>> grid = samplable_grid(field.cpu_ptr());
        return grid ? new Channel(std::move(grid)) : nullptr;
    });
}

int ChannelContainer::size_x() const { return box_.empty() ? 0 : box_.max.x - box_.min.x + 1; }
int ChannelContainer::size_y() const { return box_.empty() ? 0 : box_.max.y - box_.min.y + 1; }
int ChannelContainer::size_z() const { return box_.empty() ? 0 : box_.max.z - box_.min.z + 1; }

nbl::api::Int3 ChannelContainer::origin() const {
    if (box_.empty()) return {0, 0, 0};
    return {box_.min.x, box_.min.y, box_.min.z};
}

nbl::api::ChannelContainer* open_channel_container(const char* path, int frame) {
    // The registry keeps the directory's cache; the container keeps only
    // its frame.
    std::shared_ptr<SimulationCache> cache =
        CacheHive::instance()->get_cache(boost::filesystem::path(std::string(path)));
    if (!cache) return nullptr;
    seqcache::Handle handle = cache->sequence_cache().get(frame);
    std::shared_ptr<CacheFrameGuard> guard = handle.get<CacheFrameGuard>();
    if (!guard || !guard->is_loaded() || (guard->frame() && guard->frame()->file_unreadable())) {
        // A file that cannot be read whole (found so when it was listed,
        // or when one of its channels was decoded) is no frame either; the
        // caller is told null, the log why.
        if (guard && guard->frame())
            guard->frame()->log_read_failure("Failed to load frame " + std::to_string(frame) + " from cache " +
                                             cache->cache_dir().string());
        return nullptr;
    }
    return new ChannelContainer(std::move(handle));
}

}  // namespace nbx
