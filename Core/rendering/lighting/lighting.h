#pragma once
// The lights of a scene as the illumination solvers see them: an iterator
// over lights that answers, per light, its colour and direction at a point of
// a volume.
//
// Every user follows one protocol:
//   begin(); while (!at_end()) { while (sample(...)) add it;
//                                end_of_light(sum so far); next(); }
// A lighting is stateful and belongs to one thread; threads get their own
// through clone().
#include <cstdint>
#include <memory>

#include "Core/math/types/vector.h"

namespace nbx {

class ShadedVolume;

class Lighting {
public:
    virtual ~Lighting();
    // A copy for the render thread with that index.
    virtual std::shared_ptr<Lighting> clone(uint32_t thread_index) const = 0;
    // Restarts at the first light, with its sample state reset.
    virtual void begin() = 0;
    virtual bool at_end() const = 0;
    virtual void next() = 0;
    // The current light's colour and direction at a world position for this
    // volume; false when the light has no (further) sample for it.
    virtual bool sample(const ShadedVolume& volume, const Vec3d& world_position, Vec3f& colour,
                        Vec3d& direction) = 0;
    // Called after the samples of each light with the sum so far.
    virtual void end_of_light(Vec3f& accumulated);
};

// One white light shining along -z.
class SimpleLighting : public Lighting {
public:
    std::shared_ptr<Lighting> clone(uint32_t thread_index) const override;
    void begin() override;
    bool at_end() const override { return light_index_ > 0; }
    void next() override;
    bool sample(const ShadedVolume& volume, const Vec3d& world_position, Vec3f& colour,
                Vec3d& direction) override;

private:
    int32_t light_index_ = 0;
    bool sampled_ = false;
};

}  // namespace nbx
