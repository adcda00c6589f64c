// The XP stand-in: emitters whose particles carry custom data and move frame
// by frame, the modifiers that push them, and the function table through
// which plug-ins reach them.

#include <cmath>
#include <mutex>
#include <utility>

#include "../internal.h"

using nbx::host::call_plugin;
using nbx::host::plugin_call;

// One particle of an emitter, as the last step left it.
class XPParticle {
public:
    Vector pos, vel;
    Float age = 0.0, mass = 0.0, size = 0.0;
    std::vector<std::pair<String, GeData>> custom;
    XPParticle* next = nullptr;
};

XPModifierObject2::~XPModifierObject2() = default;

Bool XPModifierObject2::ModifyXPParticles(BaseDocument*, BaseObject*, BaseObject*) { return false; }

namespace {

// An emitter with its particles. They are its scene particles (read on the
// first question) until a document evaluation steps them; a step starts from
// the scene particles at the document's first frame whenever the emitter has
// not been stepped yet or the time went back.
class XPEmitterObject : public BaseObject {
public:
    XPEmitterObject() : BaseObject(ID_XP_EMITTER) {}

    // The particles, read from the scene entry when nothing holds them yet.
    std::vector<XPParticle>& particles() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!read_) reset();
        return particles_;
    }

    void step_to(BaseDocument* doc);
    void copy_from(const XPEmitterObject& o) {
        std::scoped_lock lock(mutex_, o.mutex_);
        particles_ = o.particles_;
        read_ = o.read_;
        placed_ = o.placed_;
        frame_ = o.frame_;
        relink();
    }
    void scene_changed() {
        std::lock_guard<std::mutex> lock(mutex_);
        read_ = placed_ = false;
        particles_.clear();
    }

private:
    void reset() {
        const nbx::host::ForeignParticles f = nbx::host::foreign_particles(this);
        particles_.assign(f.pos.size(), XPParticle{});
        for (size_t i = 0; i < particles_.size(); ++i) {
            XPParticle& p = particles_[i];
            p.pos = f.pos[i];
            if (i < f.vel.size()) p.vel = f.vel[i];
            if (i < f.age.size()) p.age = f.age[i];
            if (i < f.mass.size()) p.mass = f.mass[i];
            if (i < f.size.size()) p.size = f.size[i];
        }
        relink();
        read_ = true;
        placed_ = false;
    }
    void relink() {
        for (size_t i = 0; i < particles_.size(); ++i)
            particles_[i].next = i + 1 < particles_.size() ? &particles_[i + 1] : nullptr;
    }

    mutable std::mutex mutex_;   // the first reading may come from several threads
    std::vector<XPParticle> particles_;
    bool read_ = false;     // particles_ holds the scene particles or a later step
    bool placed_ = false;   // frame_ says which frame they stand at
    Int32 frame_ = 0;
};

XPEmitterObject* emitter_of(BaseObject* op) { return dynamic_cast<XPEmitterObject*>(op); }

// The frame of a time, rounded, so that a time made from a frame number
// gives that number back.
Int32 frame_of(const BaseTime& t, Int32 fps) { return static_cast<Int32>(std::llround(t.Get() * fps)); }

// Every enabled XP modifier of the document, in document order, with its
// plug-in part.
std::vector<std::pair<BaseObject*, XPModifierObject2*>> xp_modifiers(BaseDocument* doc) {
    std::vector<std::pair<BaseObject*, XPModifierObject2*>> out;
    nbx::host::for_each_object(doc->GetFirstObject(), [&](BaseObject* op) {
        if (!op->GetDeformMode()) return;
        if (auto* d = dynamic_cast<XPModifierObject2*>(op->GetNodeData<NodeData>())) out.emplace_back(op, d);
    });
    return out;
}

void XPEmitterObject::step_to(BaseDocument* doc) {
    const Int32 fps = doc->GetFps() > 0 ? doc->GetFps() : 1;
    const BaseTime now = doc->GetTime();
    const Int32 target = frame_of(now, fps);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!read_ || !placed_ || target < frame_) {
            reset();
            frame_ = frame_of(doc->GetMinTime(), fps);
            placed_ = true;
        }
    }
    if (frame_ >= target) return;
    const auto modifiers = xp_modifiers(doc);
    const Float dt = 1.0 / fps;
    for (Int32 k = frame_ + 1; k <= target; ++k) {
        // The modifiers see the document at the frame being made.
        doc->SetTime(BaseTime(k, fps));
        for (const auto& modifier : modifiers) {
            BaseObject* m = modifier.first;
            XPModifierObject2* d = modifier.second;
            call_plugin(plugin_call(d, "ModifyXPParticles", m->GetType()),
                        [&] { return d->ModifyXPParticles(doc, m, this); });
        }
        for (XPParticle& p : particles_) {
            p.pos = p.pos + p.vel * dt;
            p.age += dt;
        }
        frame_ = k;
    }
    doc->SetTime(now);
}

// ---- the function table ------------------------------------------------------------------

struct XPLibrary {
    C4DLibrary header;
    const char* (*available)();
    Int32 (*count)(BaseObject*);
    XPParticle* (*first)(BaseObject*);
    XPParticle* (*next)(XPParticle*);
    Vector (*position)(XPParticle*);
    Vector (*velocity)(XPParticle*);
    Float (*age)(XPParticle*);
    Float (*mass)(XPParticle*);
    Float (*size)(XPParticle*);
    void (*set_velocity)(XPParticle*, const Vector&);
    Int32 (*custom_index)(XPParticle*, const String&);
    GeData (*custom_value)(XPParticle*, Int32);
    Bool (*set_custom_value)(XPParticle*, Int32, const GeData&);
    Int32 (*add_custom)(XPParticle*, const String&, const GeData&);
};

bool has_index(const XPParticle* p, Int32 i) { return p && i >= 0 && static_cast<size_t>(i) < p->custom.size(); }

XPLibrary xp_library{
    C4DLibrary{},
    []() { return "X-Particles stand-in"; },
    [](BaseObject* op) -> Int32 {
        XPEmitterObject* e = emitter_of(op);
        return e ? static_cast<Int32>(e->particles().size()) : 0;
    },
    [](BaseObject* op) -> XPParticle* {
        XPEmitterObject* e = emitter_of(op);
        if (!e) return nullptr;
        std::vector<XPParticle>& p = e->particles();
        return p.empty() ? nullptr : &p[0];
    },
    [](XPParticle* p) { return p ? p->next : nullptr; },
    [](XPParticle* p) { return p ? p->pos : Vector(); },
    [](XPParticle* p) { return p ? p->vel : Vector(); },
    [](XPParticle* p) { return p ? p->age : 0.0; },
    [](XPParticle* p) { return p ? p->mass : 0.0; },
    [](XPParticle* p) { return p ? p->size : 0.0; },
    [](XPParticle* p, const Vector& v) {
        if (p) p->vel = v;
    },
    [](XPParticle* p, const String& name) -> Int32 {
        if (!p) return -1;
        for (size_t i = 0; i < p->custom.size(); ++i)
            if (p->custom[i].first == name) return static_cast<Int32>(i);
        return -1;
    },
    [](XPParticle* p, Int32 i) { return has_index(p, i) ? p->custom[static_cast<size_t>(i)].second : GeData(); },
    [](XPParticle* p, Int32 i, const GeData& v) -> Bool {
        if (!has_index(p, i)) return false;
        p->custom[static_cast<size_t>(i)].second = v;
        return true;
    },
    [](XPParticle* p, const String& name, const GeData& v) -> Int32 {
        if (!p) return -1;
        for (const auto& c : p->custom)
            if (c.first == name) return -1;
        p->custom.emplace_back(name, v);
        return static_cast<Int32>(p->custom.size() - 1);
    },
};

// A call through the installed table, or `neutral` without it (0, a zero
// vector, null, an empty value, -1 for an index).
template <class R, class F, class... Args>
R xp_call(R neutral, F XPLibrary::*member, Args&&... args) {
    const XPLibrary* t = nbx::host::library_table(ID_XP_LIBRARY, member, xp_library);
    if (!t || !(t->*member)) return neutral;
    return (t->*member)(std::forward<Args>(args)...);
}

}  // namespace

namespace xp {
String Available() {
    const char* s = xp_call<const char*>(nullptr, &XPLibrary::available);
    return String(s ? s : "");
}
Int32 Count(BaseObject* emitter) { return xp_call<Int32>(0, &XPLibrary::count, emitter); }
XPParticle* First(BaseObject* emitter) { return xp_call<XPParticle*>(nullptr, &XPLibrary::first, emitter); }
XPParticle* Next(XPParticle* p) { return xp_call<XPParticle*>(nullptr, &XPLibrary::next, p); }
Vector Position(XPParticle* p) { return xp_call(Vector(), &XPLibrary::position, p); }
Vector Velocity(XPParticle* p) { return xp_call(Vector(), &XPLibrary::velocity, p); }
Float Age(XPParticle* p) { return xp_call<Float>(0.0, &XPLibrary::age, p); }
Float Mass(XPParticle* p) { return xp_call<Float>(0.0, &XPLibrary::mass, p); }
Float Size(XPParticle* p) { return xp_call<Float>(0.0, &XPLibrary::size, p); }
void SetVelocity(XPParticle* p, const Vector& v) {
    const XPLibrary* t = nbx::host::library_table(ID_XP_LIBRARY, &XPLibrary::set_velocity, xp_library);
    if (t && t->set_velocity) t->set_velocity(p, v);
}
Int32 CustomDataIndex(XPParticle* p, const String& name) {
    return xp_call<Int32>(-1, &XPLibrary::custom_index, p, name);
}
GeData CustomData(XPParticle* p, Int32 index) { return xp_call(GeData(), &XPLibrary::custom_value, p, index); }
Bool SetCustomData(XPParticle* p, Int32 index, const GeData& value) {
    return xp_call<Bool>(false, &XPLibrary::set_custom_value, p, index, value);
}
Int32 AddCustomData(XPParticle* p, const String& name, const GeData& value) {
    return xp_call<Int32>(-1, &XPLibrary::add_custom, p, name, value);
}
}  // namespace xp

namespace nbx::host {

void install_xp_library() { install_host_library(ID_XP_LIBRARY, &xp_library.header, 1, sizeof xp_library); }

BaseObject* new_xp_emitter() { return new XPEmitterObject(); }

void copy_xp_particles(const BaseObject* from, BaseObject* to) {
    auto* src = dynamic_cast<const XPEmitterObject*>(from);
    XPEmitterObject* dst = emitter_of(to);
    if (src && dst) dst->copy_from(*src);
}

void step_xp_emitter(BaseObject* op, BaseDocument* doc) {
    if (XPEmitterObject* e = emitter_of(op)) e->step_to(doc);
}

void xp_particles_changed(BaseObject* op) {
    if (XPEmitterObject* e = emitter_of(op)) e->scene_changed();
}

}  // namespace nbx::host
