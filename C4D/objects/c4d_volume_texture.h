#pragma once
// A host shader that an emitter tag links, as the volume texture of the
// tag's group: the emission samples it at cells of the simulation domain.
// Texture space is the tagged object's own space with the box of its
// bounding-box half size around its origin mapped to [-0.5, 0.5].
#include "Core/simulation/objects/simulation_object.h"
#include "c4d.h"

namespace nbx {

class C4DVolumeTexture : public VolumeTexture {
public:
    // shader: not owned (the tag's link holds it); object: the object that
    // carries the tag (its matrix and box place the texture; none leaves
    // world space); time: the group's simulation time in seconds.
    C4DVolumeTexture(BaseShader* shader, BaseObject* object, double time);
    ~C4DVolumeTexture() override;
    C4DVolumeTexture(const C4DVolumeTexture&) = delete;
    C4DVolumeTexture& operator=(const C4DVolumeTexture&) = delete;

    // The red component of the shader at domain cell point p.
    float sample(const Vec3f& p) override;
    // Host shaders in general may not be sampled from several threads.
    bool parallelSafe() override { return false; }

    // The domain is set: cell points go through domainToWorld first. A
    // later call replaces the domain rather than stacking a second one.
    void setDomain(const Matrix& domainToWorld);

    // Until setDomain: world to texture space; afterwards domain cells to
    // texture space.
    const Matrix& transform() const { return transform_; }

private:
    BaseShader* shader_;
    Matrix worldToTexture_;
    Matrix transform_;
    ChannelData record_;
    InitRenderStruct render_;
};

}  // namespace nbx
