// The particle step: the document played frame by frame as the host's
// timeline plays it, and the particles of one emitter written out, so runs
// can check where particles went.

#include <charconv>
#include <fstream>

#include "c4d.h"
#include "host.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "value_text.h"

namespace nbx::host {

namespace {

bool to_frame(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// particles PATH FIRST LAST [FILE]: for every frame, the time is set and the
// document evaluated (tracks, emitters and their particle modifiers,
// expressions); a line "frame F count N mean X Y Z" (the mean position of
// the live particles) is shown, and FILE gets "F I X Y Z VX VY VZ" for
// every particle.
int Host::step_particles(const std::vector<std::string>& step) {
    Int32 first = 0, last = 0;
    if (!to_frame(step[2], &first) || !to_frame(step[3], &last) || first > last)
        return fail(kExitUsage, "particles: PATH FIRST LAST [FILE], frames FIRST <= LAST");
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "particles: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, step[1], &why);
    if (!node || node->GetType() != Oparticle)
        return fail(kExitStepFailed, "particles: " + (node ? step[1] + " is no emitter" : why));
    auto* emitter = static_cast<ParticleObject*>(node);
    std::ofstream out;
    if (step.size() == 5) {
        out.open(step[4]);
        if (!out) return fail(kExitStepFailed, "particles: cannot write " + step[4]);
    }
    for (Int32 f = first; f <= last && !stopping(); ++f) {
        doc->SetTime(BaseTime(f, doc->GetFps()));
        doc->ExecutePasses(nullptr, true, true, true, 0);
        const BaseTag* tag = emitter->GetTag(Tparticle);
        Vector sum;
        Int32 live = 0;
        for (Int32 i = 0; i < emitter->GetParticleCount(); ++i) {
            const Particle* p = emitter->GetParticleR(tag, i);
            if (!p) continue;
            if ((p->bits & 3) == 3) {
                sum = sum + p->off;
                ++live;
            }
            if (out)
                out << f << ' ' << i << ' ' << number(p->off.x) << ' ' << number(p->off.y) << ' ' << number(p->off.z)
                    << ' ' << number(p->v2.x) << ' ' << number(p->v2.y) << ' ' << number(p->v2.z) << '\n';
        }
        const Vector mean = live > 0 ? sum / static_cast<Float>(live) : Vector();
        show("particles", "frame " + std::to_string(f) + " count " + std::to_string(live) + " mean " + number(mean.x) +
                              " " + number(mean.y) + " " + number(mean.z));
        pump(0.0);
    }
    if (out && !out.flush()) return fail(kExitStepFailed, "particles: cannot write " + step[4]);
    return kExitOk;
}

}  // namespace nbx::host
