// The particle step: the document played frame by frame as the host's
// timeline plays it, and the particles of one emitter written out, so runs
// can check where particles went.

#include <cstdint>
#include <vector>

#include "c4d.h"
#include "../host.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "step_numbers.h"
#include "value_text.h"

namespace nbx::host {

namespace {

// One particle as the step shows it.
struct Shown {
    Vector pos, vel;
    bool live;
};

// The particles of a standard emitter (flags 1 and 2 make a live one) or of
// an XP emitter (all live), as they are now.
std::vector<Shown> particles_of(BaseObject* op) {
    std::vector<Shown> out;
    if (op->GetType() == Oparticle) {
        auto* emitter = static_cast<ParticleObject*>(op);
        const BaseTag* tag = emitter->GetTag(Tparticle);
        for (Int32 i = 0; i < emitter->GetParticleCount(); ++i)
            if (const Particle* p = emitter->GetParticleR(tag, i)) out.push_back({p->off, p->v2, (p->bits & 3) == 3});
    } else {
        for (XPParticle* p = xp::First(op); p; p = xp::Next(p)) out.push_back({xp::Position(p), xp::Velocity(p), true});
    }
    return out;
}

}  // namespace

// particles PATH FIRST LAST [FILE]: for every frame, the time is set and the
// document evaluated (tracks, emitters and their particle modifiers, XP
// emitters and their modifiers, expressions); a line "frame F count N mean X
// Y Z" (the mean position of the live particles) is shown, and FILE gets "F
// I X Y Z VX VY VZ" for every particle. PATH is a standard or an XP emitter.
int Host::step_particles(const std::vector<std::string>& step) {
    Int32 first = 0, last = 0;
    read_whole(step[2], &first);
    read_whole(step[3], &last);
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "particles: no document is open");
    // Read after its open step already; the steps since may have changed
    // the document.
    if (const std::string why = particles_refused_by_scene(step, doc); !why.empty()) return fail(kExitUsage, why);
    std::string why;
    BaseList2D* node = find_node(doc, step[1], &why);
    if (!node || (node->GetType() != Oparticle && node->GetType() != ID_XP_EMITTER))
        return fail(kExitStepFailed, "particles: " + (node ? step[1] + " is no emitter" : why));
    auto* emitter = static_cast<BaseObject*>(node);
    // FILE is the user's: written whole once every frame is in, as a scene is.
    const bool to_file = step.size() == 5;
    std::string lines;
    for (int64_t next = first; next <= last; ++next) {
        // A stop ends the step between frames, as it ends a simulation's
        // run: the frames so far were shown, and FILE, which holds every
        // frame or none, is left to the steps again.
        if (stopping()) return stopped_code();
        const Int32 f = Int32(next);
        doc->SetTime(BaseTime(f, doc->GetFps()));
        doc->ExecutePasses(nullptr, true, true, true, 0);
        Vector sum;
        Int32 live = 0;
        const std::vector<Shown> shown = particles_of(emitter);
        for (size_t i = 0; i < shown.size(); ++i) {
            const Shown& p = shown[i];
            if (p.live) {
                sum = sum + p.pos;
                ++live;
            }
            if (to_file)
                lines += std::to_string(f) + ' ' + std::to_string(i) + ' ' + number(p.pos.x) + ' ' + number(p.pos.y) +
                         ' ' + number(p.pos.z) + ' ' + number(p.vel.x) + ' ' + number(p.vel.y) + ' ' +
                         number(p.vel.z) + '\n';
        }
        const Vector mean = live > 0 ? sum / static_cast<Float>(live) : Vector();
        show("particles", "frame " + std::to_string(f) + " count " + std::to_string(live) + " mean " + number(mean.x) +
                              " " + number(mean.y) + " " + number(mean.z));
        pump(0.0);
    }
    if (to_file && !write_file_whole(step[4], WriteTarget::user_path, lines, &why))
        return fail(kExitStepFailed, "particles: " + why);
    return kExitOk;
}

}  // namespace nbx::host
