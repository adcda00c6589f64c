#pragma once
// The renderer-facing shader: a shaded volume bound to a channel
// container's frame and configured from a parameter record, so that a
// renderer outside the host marches its own rays and gets the host's look
// of smoke and fire at every sample point.
//
// Made complete by its constructor and read-only afterwards: any number of
// threads may sample it at once. It keeps shared references to every grid,
// curve and table it samples and nothing else of the frame, so the
// container may go first.
#include <optional>
#include <string>

#include "Core/framework/nbl_api.h"
#include "Core/rendering/shaded_volume.h"

namespace nbx {

class Shader final : public nbl::api::Shader, public ShadedVolume {
public:
    // Throws Exception "Invalid container" for a container that is not one
    // of this API's with a loaded frame, "Empty voxel grid" for a frame
    // under 3 cells on some axis, and std::invalid_argument for a colour
    // table text that does not parse.
    Shader(nbl::api::ChannelContainer& container, const nbl::api::ShaderParameters& p);

    void release() override { delete this; }
    void sample(float x, float y, float z, nbl::api::ShadeSample* out) const override;
    double clip_ray(double ox, double oy, double oz, double dx, double dy, double dz,
                    double* t_near, double* t_far) const override;
    void sample_fire(float x, float y, float z, nbl::api::ShadeSample* out) const override;
    void sample_smoke(float x, float y, float z, nbl::api::ShadeSample* out) const override;

    // Sample time within the frame, as a fraction of the frame.
    double time = 0.0;

private:
    ~Shader() override;

    // The fire model at p: colour and (unclamped) extinction.
    void fire_at(const Vec3d& p, Vec3f& colour, float& extinction) const;
    // The smoke model at p, not yet weighted by the fire.
    void smoke_at(const Vec3d& p, Vec3f& colour, float& extinction) const;
    // How far the sample time moves a lookup along the velocity, in cells
    // per unit of velocity.
    double motion() const { return frame_duration * time * inverse_unit_cell; }
};

// The text of an API string; nothing for a null one.
std::optional<std::string> api_text(const nbl::api::String* s);

}  // namespace nbx
