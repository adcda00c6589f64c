/*
 * Samples a host shader at points of the simulation domain by carrying each point through one
 * matrix into the tagged object's box. The constructor prepares the shader and builds the world
 * part of that matrix, setDomain puts the domain's transform in front of it, and the destructor
 * ends the shader's render preparation.
 */
#include "C4D/objects/c4d_volume_texture.h"

#include <cmath>

namespace nbx {

namespace {

// Half a unit over the box's half size; an axis without extent keeps its
// scale instead of blowing up.
double texture_scale(double radius) { return std::fabs(radius) < 1e-6 ? 1.0 : 0.5 / radius; }

}  // namespace

C4DVolumeTexture::C4DVolumeTexture(BaseShader* shader, BaseObject* object, double time) : shader_(shader) {
    record_.n = Vector(1.0, 0.0, 0.0);
    record_.t = static_cast<double>(static_cast<float>(time));
    record_.texflag = 1;
    render_.Init(shader ? shader->GetDocument() : nullptr, -1);
    if (shader_) shader_->InitRender(render_);
    if (object) {
        const Vector r = object->GetRad();
        // The right factor acts first: world to object space, then this scale. A half size of 100
        // gives 0.005, so an object-space x of 100 lands on 0.5.
        const Matrix scale(Vector(), Vector(texture_scale(r.x), 0.0, 0.0), Vector(0.0, texture_scale(r.y), 0.0),
                           Vector(0.0, 0.0, texture_scale(r.z)));
        worldToTexture_ = scale * ~object->GetMg();
    }
    transform_ = worldToTexture_;
}

C4DVolumeTexture::~C4DVolumeTexture() {
    if (shader_) shader_->FreeRender();
}

void C4DVolumeTexture::setDomain(const Matrix& domainToWorld) { transform_ = worldToTexture_ * domainToWorld; }

float C4DVolumeTexture::sample(const Vec3f& p) {
    if (!shader_) return 1.0f;
    ChannelData cd = record_;
    cd.p = transform_ * Vector(double(p[0]), double(p[1]), double(p[2]));
    return static_cast<float>(shader_->Sample(&cd).x);
}

}  // namespace nbx
