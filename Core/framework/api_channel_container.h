#pragma once
// Cached frames for outside renderers: a channel container opens one frame
// of a cache directory through the process-wide cache registry and the
// directory's sequence cache (so a frame the simulation, the viewport or a
// render already holds is shared, not read again) and keeps it read-locked
// while it lives; a channel holds one of the frame's grids, independently
// of its container.
#include <memory>

#include "Core/framework/nbl_api.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/frame_handle.h"
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"

namespace nbx {

class Channel final : public nbl::api::Channel {
public:
    explicit Channel(std::shared_ptr<const FieldT<float>> grid) : grid_(std::move(grid)) {}

    void release() override { delete this; }
    float sample_linear(float x, float y, float z) const override {
        return grid_->sample_linear(x, y, z);
    }
    float sample_bspline(float x, float y, float z) const override {
        return grid_->sample_bspline(x, y, z);
    }
    float sample_catmull_rom(float x, float y, float z) const override {
        return grid_->sample_catmull_rom(x, y, z);
    }

    const std::shared_ptr<const FieldT<float>>& grid() const { return grid_; }

private:
    ~Channel() override = default;

    std::shared_ptr<const FieldT<float>> grid_;
};

class ChannelContainer final : public nbl::api::ChannelContainer {
public:
    // Takes over a read handle whose guard is loaded.
    explicit ChannelContainer(seqcache::Handle handle);

    // Releases the read handle, then gives idle pooled grids back.
    void release() override;
    // Null for an unknown name, a channel without values or one that cannot
    // be read (logged); never throws.
    nbl::api::Channel* get_channel(const char* name) override;
    int size_x() const override;
    int size_y() const override;
    int size_z() const override;
    // (0, 0, 0) for a frame without cells, as the sizes are 0: the empty
    // box's own corners lie at the ends of the int range.
    nbl::api::Int3 origin() const override;
    double voxel_size() const override { return voxel_size_; }

    // The frame; valid while the container lives.
    CacheFrameGuard& guard() const { return *guard_; }
    const IntBox& box() const { return box_; }

private:
    ~ChannelContainer() override = default;

    seqcache::Handle handle_;
    CacheFrameGuard* guard_;
    IntBox box_;
    double voxel_size_;
};

// The grid a channel samples: the field's own CPU grid, or, for a grid
// thinner than two cells on some axis, a copy with that axis doubled (the
// trilinear stencil always reads a second cell; sampling along a one-cell
// axis gives that cell either way). Null for an empty field.
std::shared_ptr<const FieldT<float>> samplable_grid(std::shared_ptr<FieldT<float>> grid);

// Frame `frame` of the cache directory `path` (registered with the cache
// registry when it is not yet), or null when the frame cannot be read (a
// file that is there but cannot be read whole is said in the log).
// Exceptions of the cache services pass to the caller.
nbl::api::ChannelContainer* open_channel_container(const char* path, int frame);

}  // namespace nbx
