#pragma once
// Built-in geometry: polygon objects, the standard particle emitter, and
// the tags that carry selections, UVW coordinates, vertex weights and
// texture assignments.

#include <vector>

#include "nbxsdk/nodes.h"

class BaseMaterial;

struct CPolygon {
    Int32 a = 0, b = 0, c = 0, d = 0;   // a triangle has c == d
    CPolygon() = default;
    CPolygon(Int32 a_, Int32 b_, Int32 c_) : a(a_), b(b_), c(c_), d(c_) {}
    CPolygon(Int32 a_, Int32 b_, Int32 c_, Int32 d_) : a(a_), b(b_), c(c_), d(d_) {}
    bool operator==(const CPolygon& o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
};

class PolygonObject : public BaseObject {
public:
    static PolygonObject* Alloc(Int32 pcnt, Int32 vcnt);

    const Vector* GetPointR() const { return points_.data(); }
    Vector* GetPointW() { return points_.data(); }
    Int32 GetPointCount() const { return static_cast<Int32>(points_.size()); }
    const CPolygon* GetPolygonR() const { return polygons_.data(); }
    CPolygon* GetPolygonW() { return polygons_.data(); }
    Int32 GetPolygonCount() const { return static_cast<Int32>(polygons_.size()); }
    // New points are zero, new polygons (0, 0, 0, 0).
    Bool ResizeObject(Int32 pcnt, Int32 vcnt);

private:
    friend struct nbx::host::NodeAccess;
    PolygonObject() : BaseObject(Opolygon) {}
    std::vector<Vector> points_;
    std::vector<CPolygon> polygons_;
};

// A particle as the emitter reports it.
struct Particle {
    Vector off;    // position
    Vector v1;
    Vector v2;     // velocity, units per second
    Float t = 0;   // age in seconds
    Int32 bits = 0;   // alive when both lowest bits are set
};

// What the particle modifiers of a document add to one particle during one
// step of its emitter: a velocity (units per second) and how many
// contributions it sums. The emitter moves the particle by its own velocity
// plus the mean contribution, v / count, for that step.
struct BaseParticle {
    Vector v;
    Int32 count = 0;
};

namespace nbx::host {
// The complete state of an emitter from `frame` (at the document's frame
// rate) until the next set's frame. Velocities, ages and flags are either
// empty (0, 0 and 3 for every particle) or one per position.
struct ParticleSet {
    Float frame = 0;
    std::vector<Vector> pos;
    std::vector<Vector> vel;
    std::vector<Float> age;
    std::vector<Int32> flags;
    bool operator==(const ParticleSet& o) const = default;
};
}  // namespace nbx::host

namespace nbx::host {
// The particles of an emitting emitter (see ParticleObject) and the frame
// they were last stepped to.
struct EmitterState {
    Int32 frame = 0;
    bool started = false;
    Int64 born = 0;                  // particles emitted so far
    std::vector<Particle> particles;   // v2: each particle's own velocity
    std::vector<Vector> pushed;        // the mean modifier contribution of the last step
    bool operator==(const EmitterState& o) const = default;
};
}  // namespace nbx::host

// The standard particle emitter, in one of two forms.
//
// Recorded: its particles are played back from recorded sets: at time t
// the set whose frame was last reached applies, each particle at pos + vel
// * (t - frame / fps) with age + (t - frame / fps). Before the first set
// there are none.
//
// Emitting (no recorded sets and a birth rate above 0): it emits particles
// and moves them frame by frame, from its start frame to the document's
// frame (a step back in time starts it again). A step into frame k, with
// the document's time set to k: every enabled object registered as a
// particle modifier (OBJECT_PARTICLEMODIFIER) gets ModifyParticles with the
// particles and one BaseParticle each, in document order; each particle then
// moves by (its own velocity + the mean contribution) x the frame's
// duration, ages by it and dies past its lifetime; then the particles born
// in frame k appear, spread over the emitter's rectangle (its local x and
// y axes) and moving along its z axis at the emitter's speed. The reported
// velocity (v2) is the one the particle moved with in its last step. The
// emitter's parameters are the PARTICLEOBJECT_* ids.
//
// ExecutePasses moves the emitter to the document's time.
class ParticleObject : public BaseObject {
public:
    Int32 GetParticleCount() const { return static_cast<Int32>(current_.size()); }
    // Particle i of the emitter's particle tag (Tparticle), or null.
    const Particle* GetParticleR(const BaseTag* ptag, Int32 i) const;

    // Layer access: the recorded sets in frame order.
    std::vector<nbx::host::ParticleSet>& GetParticleSets() { return sets_; }
    const std::vector<nbx::host::ParticleSet>& GetParticleSets() const { return sets_; }

private:
    friend struct nbx::host::NodeAccess;
    ParticleObject() : BaseObject(Oparticle) {}
    std::vector<nbx::host::ParticleSet> sets_;
    std::vector<Particle> current_;
    nbx::host::EmitterState emitter_;
};

// Selected element indices as sorted, disjoint, inclusive ranges.
class BaseSelect {
public:
    // Adds [a, b] (a <= b, a >= 0); false otherwise.
    Bool SelectRange(Int32 a, Int32 b);
    // Range `seg` cut to the first `maxElements` elements; false when there
    // is no such range or it lies wholly beyond that.
    Bool GetRange(Int32 seg, Int32 maxElements, Int32* a, Int32* b) const;
    Bool Select(Int32 i) { return SelectRange(i, i); }
    void DeselectAll() { ranges_.clear(); }
    Bool IsSelected(Int32 i) const;
    // The number of selected elements.
    Int32 GetCount() const;

    bool operator==(const BaseSelect& o) const { return ranges_ == o.ranges_; }

private:
    std::vector<std::pair<Int32, Int32>> ranges_;
};

class SelectionTag : public BaseTag {
public:
    BaseSelect* GetBaseSelect() { return &select_; }
    const BaseSelect* GetBaseSelect() const { return &select_; }

private:
    friend struct nbx::host::NodeAccess;
    SelectionTag() : BaseTag(Tpolygonselection) {}
    BaseSelect select_;
};

struct UVWStruct {
    Vector a, b, c, d;
    bool operator==(const UVWStruct& o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
};

// UVW coordinates of the four corners of each polygon.
class UVWTag : public BaseTag {
public:
    Int32 GetDataCount() const { return static_cast<Int32>(uvw_.size()); }
    // Zero for an index out of range.
    UVWStruct Get(Int32 poly) const;

private:
    friend struct nbx::host::NodeAccess;
    UVWTag() : BaseTag(Tuvw) {}
    std::vector<UVWStruct> uvw_;
};

// One weight per point.
class VertexMapTag : public BaseTag {
public:
    Int32 GetDataCount() const { return static_cast<Int32>(weights_.size()); }
    const Float32* GetDataAddressR() const { return weights_.data(); }

private:
    friend struct nbx::host::NodeAccess;
    VertexMapTag() : BaseTag(Tvertexmap) {}
    std::vector<Float32> weights_;
};

// Assigns a material; its parameters (offsets, lengths, tiling: the
// TEXTURETAG_* entries) are ordinary parameters, set to the host's defaults
// when the tag is made (offsets 0, lengths 1, tiled, not seamless) and
// described by the host ("Ttexture"). The tag keeps the material's name, so
// copies of a document find their own material.
class TextureTag : public BaseTag {
public:
    // The first material of the tag's document with the tag's material
    // name, or null.
    BaseMaterial* GetMaterial() const;
    // Layer access: the material's name as the scene names it.
    const String& GetMaterialName() const { return material_; }
    void SetMaterialName(const String& name) { material_ = name; }

private:
    friend struct nbx::host::NodeAccess;
    TextureTag();
    String material_;
};
