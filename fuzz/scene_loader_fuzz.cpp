// Loads the input as a scene file with the plug-in's types stood in.
// A refused file must say where; a loaded one must save, load back and
// save again to the same text, its copy must save the same, and it must
// evaluate at any time without harm, when what it asks of an evaluation
// is within the budget below.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "c4d.h"
#include "nbxsdk/host.h"
#include "stand_ins.h"

namespace {

// The times the document is evaluated at, after its own: a time between
// frames, and one no frame can name (the host's rounding of it lands on
// frame 0, which the budget counts).
const BaseTime kBetweenFrames(7, 3);
const BaseTime kNoFrame(-1e300, 1);

// What an evaluation may ask of the host's emitters. Evaluating a document
// steps every emitter frame by frame from its first frame to the time
// evaluated (moving every particle at each step), and a standard emitter
// gives birth to its rate times the seconds it emits. A valid scene may ask
// for more than a fuzz run waits for (a rate of millions of particles a
// second, a first frame two billion frames back), so such a scene is loaded,
// saved and copied but not evaluated; within the budget an evaluation takes
// well under a second, and one slower than the run's limit is a fault.
constexpr double kMaxFramesStepped = 3e5;
constexpr double kMaxParticleSteps = 1e6;

double frame_of(const BaseTime& t, Int32 fps) { return t.Get() * fps; }

// The values parameter `id` of `op` takes: its own and its animation keys'
// (between keys a value lies between theirs; beyond them it is the nearest).
std::vector<double> values_of(BaseObject* op, Int32 id, Int32 fps, bool time) {
    auto value = [&](const GeData& d) {
        return time ? frame_of(d.GetTime(), fps) : d.GetType() == DA_TIME ? 0.0 : d.GetFloat();
    };
    std::vector<double> out{value(op->GetDataInstance()->GetData(id))};
    for (Int32 i = 0; i < op->GetCTrackCount(); ++i) {
        const CTrack* track = op->GetCTrack(i);
        if (track->GetDescriptionID().GetDepth() < 1 || track->GetDescriptionID()[0].id != id) continue;
        for (Int32 k = 0; k < track->GetCurve()->GetKeyCount(); ++k)
            out.push_back(value(track->GetCurve()->GetKey(k)->GetGeData()));
    }
    return out;
}

// Whether evaluating `doc` at its time and at the harness's times asks of
// each emitter at or under `op` and its followers at most the budget.
// Counted in doubles and generously: the bound need not be tight, only
// finite.
bool within_budget(BaseDocument* doc, BaseObject* op) {
    const Int32 fps = std::max<Int32>(doc->GetFps(), 1);
    const double last = std::max({frame_of(doc->GetTime(), fps), frame_of(kBetweenFrames, fps), 0.0}) + 1.0;
    for (; op; op = op->GetNext()) {
        if (!within_budget(doc, op->GetDown())) return false;
        double first = last + 1.0, births = 0.0;   // no emitter: nothing stepped
        if (op->GetType() == ID_XP_EMITTER) {
            first = frame_of(doc->GetMinTime(), fps);
        } else if (op->GetType() == Oparticle && static_cast<ParticleObject*>(op)->GetParticleSets().empty()) {
            const std::vector<double> rates = values_of(op, PARTICLEOBJECT_BIRTHRATE, fps, false);
            const std::vector<double> starts = values_of(op, PARTICLEOBJECT_START, fps, true);
            std::vector<double> stops = values_of(op, PARTICLEOBJECT_STOP, fps, true);
            if (!op->GetDataInstance()->GetDataPointer(PARTICLEOBJECT_STOP))
                stops.push_back(frame_of(doc->GetMaxTime(), fps));
            first = *std::min_element(starts.begin(), starts.end());
            const double stop = std::min(*std::max_element(stops.begin(), stops.end()), last);
            births = std::max(*std::max_element(rates.begin(), rates.end()), 0.0) *
                     std::max(stop - first + 2.0, 0.0) / fps;
        }
        const double frames = std::max(last - first + 1.0, 0.0);
        // Not a number (an infinite rate over no frames) is beyond it too.
        if (!(frames <= kMaxFramesStepped && frames * (births + 1.0) <= kMaxParticleSteps)) return false;
    }
    return true;
}

std::string save(BaseDocument* doc) {
    std::string json;
    nbx::host::SceneError error;
    if (!nbx::host::save_scene(doc, Filename(), &json, &error)) __builtin_trap();
    return json;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nbx::host::testing::register_stand_ins();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nbx::host::SceneError error;
    BaseDocument* doc = nbx::host::load_scene(text, Filename("in.json"), &error);
    if (!doc) {
        if (error.text.rfind("in.json: /", 0) != 0) __builtin_trap();
        return 0;
    }
    const std::string first = save(doc);
    BaseDocument* back = nbx::host::load_scene(first, Filename(), &error);
    if (!back) __builtin_trap();
    if (save(back) != first) __builtin_trap();
    BaseDocument::Free(back);

    BaseDocument* copy = doc->GetClone(0, nullptr);
    if (!copy || save(copy) != first) __builtin_trap();
    BaseDocument::Free(copy);

    if (within_budget(doc, doc->GetFirstObject())) {
        doc->ExecutePasses(nullptr, true, true, true, 0);
        doc->SetTime(kBetweenFrames);
        doc->ExecutePasses(nullptr, true, true, true, 0);
        doc->SetTime(kNoFrame);
        doc->ExecutePasses(nullptr, true, true, true, 0);
    }
    BaseDocument::Free(doc);
    return 0;
}
