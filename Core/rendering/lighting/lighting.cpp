/*
 * Gives light iterators a default end-of-light hook that leaves the sum unchanged, and implements
 * a one-light iterator: an index ends the loop over lights, a flag the loop over samples.
 */
#include "Core/rendering/lighting/lighting.h"

namespace nbx {

Lighting::~Lighting() = default;

void Lighting::end_of_light(Vec3f&) {}

std::shared_ptr<Lighting> SimpleLighting::clone(uint32_t) const {
    // The iterator holds nothing but its position, so a new object serves as a copy.
    return std::make_shared<SimpleLighting>();
}

void SimpleLighting::begin() {
    light_index_ = 0;
    sampled_ = false;
}

void SimpleLighting::next() {
    ++light_index_;
    sampled_ = false;
}

bool SimpleLighting::sample(const ShadedVolume&, const Vec3d&, Vec3f& colour, Vec3d& direction) {
    if (sampled_) return false;
    sampled_ = true;
    colour = {1.0f, 1.0f, 1.0f};
    direction = {0.0, 0.0, -1.0};
    return true;
}

}  // namespace nbx
