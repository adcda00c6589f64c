// Scene files: loading and saving a scene of 10^4 objects and 10^6
// particles, in seconds.
//
// The scene: 100 groups of 100 objects (nulls with parameters and a track,
// polygon cubes with a selection tag, lights), and one emitter whose one
// particle set holds 10^6 particles with velocities and ages. The file is
// written once to a temporary folder ("file_MB").
//
// The particles of an XP emitter, 10^5 and 10^6 with velocities and ages,
// alone in a scene held in memory: the particles per second of the two
// sizes ("items_per_second") show whether loading grows linearly.
//
// References in the same run: parsing the same text into a JSON tree and
// nothing else (what any loader pays), and writing the same number of
// bytes with one call (what any saver pays). The file stays in the page
// cache, so no figure includes a disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <rapidjson/document.h>

#include "c4d.h"
#include "nbxsdk/host.h"

namespace {

struct Scene {
    std::string dir;
    std::string file;
    std::string text;
    // The folder goes when the program ends.
    ~Scene() {
        if (dir.empty()) return;
        for (const char* f : {"/big.json", "/saved.json", "/bytes.json"}) std::remove((dir + f).c_str());
        std::remove(dir.c_str());
    }
};

BaseDocument* make_document() {
    BaseDocument* doc = BaseDocument::Alloc();
    doc->SetFps(25);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-100, 100);
    BaseObject* last_group = nullptr;
    for (int g = 0; g < 100; ++g) {
        BaseObject* group = BaseObject::Alloc(Onull);
        group->SetName("group " + std::to_string(g));
        doc->InsertObject(group, nullptr, last_group);
        last_group = group;
        for (int i = 0; i < 100; ++i) {
            BaseObject* op;
            if (i % 3 == 0) {
                auto* cube = PolygonObject::Alloc(8, 6);
                for (int p = 0; p < 8; ++p) cube->GetPointW()[p] = Vector(p & 1 ? 10 : -10, p & 2 ? 10 : -10, p & 4 ? 10 : -10);
                const CPolygon faces[6] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
                for (int f = 0; f < 6; ++f) cube->GetPolygonW()[f] = faces[f];
                auto* sel = static_cast<SelectionTag*>(cube->MakeTag(Tpolygonselection));
                sel->GetBaseSelect()->SelectRange(0, 2);
                op = cube;
            } else if (i % 3 == 1) {
                op = BaseObject::Alloc(Onull);
                BaseContainer* bc = op->GetDataInstance();
                for (int k = 0; k < 8; ++k) bc->SetFloat(1000 + k, u(rng));
                bc->SetVector(1010, Vector(u(rng), u(rng), u(rng)));
                bc->SetString(1011, "a parameter text");
                CTrack* t = CTrack::Alloc(op, DescID(1000));
                for (int k = 0; k < 3; ++k) t->GetCurve()->AddKey(BaseTime(12 * k, 25))->SetGeData(t->GetCurve(), GeData(u(rng)));
                op->InsertTrackSorted(t);
            } else {
                op = BaseObject::Alloc(Olight);
            }
            op->SetName("object " + std::to_string(i));
            op->SetMl(Matrix(Vector(u(rng), u(rng), u(rng)), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
            op->InsertUnderLast(group);
        }
    }
    auto* emitter = static_cast<ParticleObject*>(BaseObject::Alloc(Oparticle));
    emitter->SetName("emitter");
    nbx::host::ParticleSet set;
    const size_t n = 1000000;
    set.pos.resize(n);
    set.vel.resize(n);
    set.age.resize(n);
    for (size_t i = 0; i < n; ++i) {
        set.pos[i] = Vector(u(rng), u(rng), u(rng));
        set.vel[i] = Vector(u(rng), u(rng), u(rng));
        set.age[i] = u(rng) + 100;
    }
    emitter->GetParticleSets().push_back(std::move(set));
    doc->InsertObject(emitter, nullptr, last_group);
    return doc;
}

const Scene& scene() {
    static Scene s;
    static const bool made = [] {
        char tmpl[] = "/tmp/nbx-scene-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        s.dir = tmpl;
        s.file = s.dir + "/big.json";
        BaseDocument* doc = make_document();
        nbx::host::SceneError e;
        if (!nbx::host::save_scene_file(doc, Filename(String(s.file)), nbx::host::WriteTarget::user_path, &e))
            std::abort();
        BaseDocument::Free(doc);
        std::ifstream in(s.file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        s.text = ss.str();
        return true;
    }();
    (void)made;
    return s;
}

void counters(benchmark::State& state) {
    state.counters["file_MB"] = static_cast<double>(scene().text.size()) / 1e6;
}

void BM_LoadScene(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) {
        nbx::host::SceneError e;
        BaseDocument* doc = nbx::host::load_scene_file(Filename(String(s.file)), &e);
        if (!doc) state.SkipWithError(e.text.c_str());
        state.PauseTiming();
        BaseDocument::Free(doc);
        state.ResumeTiming();
    }
    counters(state);
}

void BM_ParseOnlyReference(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) {
        rapidjson::Document dom;
        dom.Parse<rapidjson::kParseFullPrecisionFlag>(s.text.c_str(), s.text.size());
        benchmark::DoNotOptimize(dom.IsObject());
    }
    counters(state);
}

void BM_SaveScene(benchmark::State& state) {
    const Scene& s = scene();
    nbx::host::SceneError e;
    BaseDocument* doc = nbx::host::load_scene_file(Filename(String(s.file)), &e);
    const Filename out(String(s.dir + "/saved.json"));
    for (auto _ : state)
        if (!nbx::host::save_scene_file(doc, out, nbx::host::WriteTarget::user_path, &e))
            state.SkipWithError(e.text.c_str());
    BaseDocument::Free(doc);
    counters(state);
}

void BM_WriteBytesReference(benchmark::State& state) {
    const Scene& s = scene();
    const std::string out = s.dir + "/bytes.json";
    for (auto _ : state) {
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f.write(s.text.data(), static_cast<std::streamsize>(s.text.size()));
    }
    counters(state);
}

// A scene of one XP emitter with `n` particles.
std::string xp_scene(size_t n) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-100, 100);
    std::string pos, vel, age;
    for (size_t i = 0; i < n; ++i) {
        const char* sep = i ? "," : "";
        pos += sep;
        pos += '[' + std::to_string(u(rng)) + ',' + std::to_string(u(rng)) + ',' + std::to_string(u(rng)) + ']';
        vel += sep;
        vel += '[' + std::to_string(u(rng)) + ",10.0,0.0]";
        age += sep;
        age += std::to_string(u(rng) + 100);
    }
    return R"({"format": "nbxscene", "version": 1, "objects": [{"name": "XP", "type": 1027133, "particles": {"pos": [)" +
           pos + R"(], "vel": [)" + vel + R"(], "age": [)" + age + "]}}]}";
}

void BM_LoadXPParticles(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string text = xp_scene(n);
    for (auto _ : state) {
        nbx::host::SceneError e;
        BaseDocument* doc = nbx::host::load_scene(text, Filename(), &e);
        if (!doc) state.SkipWithError(e.text.c_str());
        state.PauseTiming();
        BaseDocument::Free(doc);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_LoadXPParticles)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadScene)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseOnlyReference)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaveScene)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WriteBytesReference)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
