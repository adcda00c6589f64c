#pragma once
// The host renderer's lights as the volume shading sees them. One shared
// object per render pass walks the pass's lights once and applies each
// light's object list to the containers being rendered; copies of it (one
// per sample or per illumination worker) evaluate a light at a point
// through the host's own surface illumination, shadows included.
//
// While a copy evaluates a light it marks its render thread, so that the
// shadow rays the host casts for that evaluation reach the render effect
// flagged as coming from inside the effect's own lighting.
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Core/rendering/lighting/lighting.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;
class VolumeRayMarcher;

// Flags of an entry of a light's object list, and the list's modes.
constexpr Int32 LIGHT_LIST_UNLIT = 1;
constexpr Int32 LIGHT_LIST_UNSHADOWED = 4;
constexpr Int32 LIGHT_LIST_MODE_INCLUDE = 0;

// Every volume it meets (in the marcher's list, or handed to sample) is a
// C4DShadedVolume: the lights are told apart by container.
class C4DLighting : public Lighting {
public:
    using ContainerSet = std::unordered_set<const C4DFluidContainer*>;

    // The shared object of a render pass: the lights of the call's volume
    // data, with their exclusions among the containers of the marcher's
    // volumes.
    C4DLighting(VideoPostStruct* call, const VolumeRayMarcher& marcher);
    // A copy for one render thread sharing the source's maps (none without
    // a source), evaluating lights through `vd`. A borrowing copy only points
    // at them and must not outlive the source: that is what a sample makes,
    // so the render threads never touch the maps' shared counts.
    C4DLighting(int32_t thread_index, VolumeData* vd, const C4DLighting* source, bool borrow = false);

    std::shared_ptr<Lighting> clone(uint32_t thread_index) const override;
    void begin() override;
    bool at_end() const override;
    void next() override;
    bool sample(const ShadedVolume& volume, const Vec3d& world_position, Vec3f& colour,
                Vec3d& direction) override;

    // The containers whose volumes the light's shadow rays must not see;
    // null without maps. Never inserts: many render threads ask at once.
    const ContainerSet* shadowExclusions(const RayLight* light) const;
    // Whether render thread `thread` is evaluating a light right now.
    bool ownLighting(int32_t thread) const;
    size_t lightCount() const { return maps_ ? maps_->light_list.size() : 0; }

private:
    VolumeData* volume_data_ = nullptr;
    int32_t thread_index_ = 0;
    int32_t light_index_ = 0;
    int32_t samples_taken_ = 0;
    struct Maps {
        std::map<const RayLight*, ContainerSet> shadow_exclusions;
        std::vector<ContainerSet> light_exclusions;   // entry i: the containers light i does not light
        std::vector<uint8_t> light_list;              // one entry per light of the pass
        // One flag per render thread; each thread writes only its own, and
        // reads it at every volume and shadow sample. Each flag fills a cache
        // line of its own, or every light evaluation of one thread would
        // evict the line that all the others are reading.
        struct alignas(64) OwnLightingFlag {
            uint8_t on = 0;
        };
        std::vector<OwnLightingFlag> own_lighting_flags;
    };
    std::shared_ptr<Maps> owner_;   // empty in borrowing copies
    Maps* maps_ = nullptr;
    VideoPostStruct* call_ = nullptr;
};

}  // namespace nbx
