/*
 * Works out once per pass which containers each host light skips, then lets per-thread copies
 * evaluate the lights one at a time. The first constructor fills the maps that the copies share. A
 * caller walks the lights with begin, at_end and next and calls sample for each. While the host
 * evaluates a light, sample raises its thread's flag, which ownLighting reads back.
 */
#include "C4D/render/c4d_lighting.h"

#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_shaded_volume.h"
#include "C4D/c4d_util.h"
#include "Core/rendering/volume_ray_marcher.h"

namespace nbx {

C4DLighting::C4DLighting(VideoPostStruct* call, const VolumeRayMarcher& marcher) : call_(call) {
    volume_data_ = call ? call->vd : nullptr;
    owner_ = std::make_shared<Maps>();
    maps_ = owner_.get();
    const Int32 lights = volume_data_ ? volume_data_->GetLightCount() : 0;
    maps_->light_list.assign(size_t(lights > 0 ? lights : 0), uint8_t(1));

    ContainerSet all;
    for (const auto& v : marcher.volumes)
        if (v && static_cast<const C4DShadedVolume*>(v.get())->container)
            all.insert(static_cast<const C4DShadedVolume*>(v.get())->container);

    for (Int32 i = 0; i < lights; ++i) {
        RayLight* light = volume_data_->GetLight(i);
        ContainerSet unlit, unshadowed;
        if (light && light->link) {
            BaseObject* lo = light->link;
            const BaseContainer* bc = lo->GetDataInstance();
            const auto* list = static_cast<const InExcludeData*>(
                bc->GetCustomDataType(LIGHT_EXCLUSION_LIST, CUSTOMDATATYPE_INEXCLUDE_LIST));
            if (list) {
                BaseDocument* doc = lo->GetDocument();
                for (Int32 j = 0; j < list->GetObjectCount(); ++j) {
                    BaseList2D* node = list->ObjectFromIndex(doc, j);
                    if (!node || node->GetType() != ID_FLUID_CONTAINER) continue;
                    auto* c = node->GetNodeData<C4DFluidContainer>();
                    if (!c) continue;
                    const Int32 flags = list->GetFlags(j);
                    // The two bits are independent: flags of 5 put the container in both sets, 4
                    // only in the second.
                    if (flags & LIGHT_LIST_UNLIT) unlit.insert(c);
                    if (flags & LIGHT_LIST_UNSHADOWED) unshadowed.insert(c);
                }
            }
            // An include list names what the light reaches: the rest is excluded.
            if (bc->GetInt32(LIGHT_EXCLUSION_MODE, 0) == LIGHT_LIST_MODE_INCLUDE) {
                // Each set is inverted on its own. With containers A, B and C and only A listed,
                // with flags of 1, unlit becomes B and C while unshadowed becomes all three. An
                // empty list excludes every container.
                ContainerSet a, b;
                for (const C4DFluidContainer* c : all) {
                    if (!unlit.count(c)) a.insert(c);
                    if (!unshadowed.count(c)) b.insert(c);
                }
                unlit.swap(a);
                unshadowed.swap(b);
            }
        }
        // Pushed for null or unlinked lights too, so that entry i stays light i, the index sample
        // looks up.
        maps_->light_exclusions.push_back(std::move(unlit));
        maps_->shadow_exclusions[light] = std::move(unshadowed);
    }
    // Sized once, so the flag pointers that sample takes stay valid while threads run.
    const Int32 threads = volume_data_ ? volume_data_->GetThreadCount() : 0;
    maps_->own_lighting_flags.assign(size_t(threads > 0 ? threads : 0), Maps::OwnLightingFlag{});
}

C4DLighting::C4DLighting(int32_t thread_index, VolumeData* vd, const C4DLighting* source, bool borrow)
    : volume_data_(vd), thread_index_(thread_index) {
    if (!source) return;
    if (!borrow) owner_ = source->owner_;
    maps_ = source->maps_;
}

// Meant for the pass's shared object: copies leave call_ null, so a clone of a copy has no volume
// data and its samples come out black.
std::shared_ptr<Lighting> C4DLighting::clone(uint32_t thread_index) const {
    VolumeData* vd = call_ && call_->render ? call_->render->GetVolumeData(Int32(thread_index)) : nullptr;
    return std::make_shared<C4DLighting>(int32_t(thread_index), vd, this);
}

void C4DLighting::begin() {
    light_index_ = 0;
    samples_taken_ = 0;
}

bool C4DLighting::at_end() const { return size_t(light_index_) >= lightCount(); }

void C4DLighting::next() {
    ++light_index_;
    samples_taken_ = 0;
}

// False means the light was already sampled or skips this volume's container. A light that does
// not reach the point still returns true, with black, and counts as the light's one sample.
bool C4DLighting::sample(const ShadedVolume& volume, const Vec3d& p, Vec3f& colour, Vec3d& direction) {
    if (samples_taken_ > 0) return false;
    if (maps_ && size_t(light_index_) < maps_->light_exclusions.size()) {
        const auto* cv = static_cast<const C4DShadedVolume*>(&volume);
        if (maps_->light_exclusions[size_t(light_index_)].count(cv->container)) return false;
    }
    RayLight* light = volume_data_ ? volume_data_->GetLight(light_index_) : nullptr;
    Vector col, lv;
    const Vector point(p[0], p[1], p[2]);
    // A thread number the pass did not count gets no flag rather than a
    // write past the flags.
    uint8_t* flag = maps_ && thread_index_ >= 0 && size_t(thread_index_) < maps_->own_lighting_flags.size()
                        ? &maps_->own_lighting_flags[size_t(thread_index_)].on
                        : nullptr;
    // Raised only around the host call, whose shadow rays ownLighting has to recognise; left up,
    // it would mark later rays of this thread too.
    if (flag) *flag = 1;
    const bool lit = light && volume_data_->IlluminateSurfacePoint(light, &col, &lv, point, Vector(), Vector(), Vector(),
                                                                   Vector(), true, 8, false);
    if (flag) *flag = 0;
    if (lit) {
        colour = Vec3f{float(col.x), float(col.y), float(col.z)};
        // A zero vector from the host is replaced by the unnormalised way to the light: a light at
        // (0, 100, 0) and a point at (0, 40, 0) give (0, 60, 0).
        if (lv == Vector()) lv = light->pos - point;
        direction = Vec3d{lv.x, lv.y, lv.z};
    } else {
        colour = Vec3f{0.0f, 0.0f, 0.0f};
        direction = Vec3d{1.0, 0.0, 0.0};
    }
    ++samples_taken_;
    return true;
}

// A light not in the map gets the shared empty set, so null is left to mean that there are no
// maps.
const C4DLighting::ContainerSet* C4DLighting::shadowExclusions(const RayLight* light) const {
    if (!maps_) return nullptr;
    static const ContainerSet empty;
    auto it = maps_->shadow_exclusions.find(light);
    return it == maps_->shadow_exclusions.end() ? &empty : &it->second;
}

// A thread number out of range answers false, matching sample, which raises no flag for it.
bool C4DLighting::ownLighting(int32_t thread) const {
    return maps_ && thread >= 0 && size_t(thread) < maps_->own_lighting_flags.size() &&
           maps_->own_lighting_flags[size_t(thread)].on != 0;
}

}  // namespace nbx
