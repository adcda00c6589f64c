// The run's record of what the simulation reads, as a run builds it from a
// scene: every input the run reads (each animatable one by its value and by
// a key of its track, the data that animates without a track by its
// digest), edited alone, changes the record and is named by its object and
// parameter; what only a render reads, edited, changes nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "C4D/run/c4d_simulation_thread.h"
#include "Core/simulation/pipeline/run_record.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

using Edit = std::pair<std::string, std::string>;

// The container, animated; an emitting quad under an animated null, with
// UVW coordinates, a vertex map, a selection, a texture tag and a linked
// shader, its density on a track and its temperature set by a node graph;
// an emitter switched on later by a track; one on a selection of the quad;
// one on a particle emitter; a camera, a light driven by a graph, render
// settings and a material no emitter samples.
const char* const kScene = R"({"format": "nbxscene", "version": 1,
  "document": {"fps": 25, "min": {"frame": 0}, "max": {"frame": 8}, "preview": [{"frame": 0}, {"frame": 8}]},
  "render_data": [{"name": "Final", "active": true, "params": {"5008": 32.0, "5009": 24.0}}],
  "materials": [
    {"name": "Ramp", "channels": {"0": {"shader": {"kind": "linear_ramp", "params": {"90310": 0, "90311": 0.0, "90312": 1.0}}}}},
    {"name": "Spot", "channels": {"0": {"shader": {"kind": "hash_noise", "params": {"90320": 12.0, "90321": 5}}}}},
    {"name": "Paint", "channels": {"0": {"shader": {"kind": "constant", "params": {"90300": [0.5, 0.5, 0.5]}}}}}
  ],
  "objects": [
    {"name": "C", "type": 1023131, "psr": {"pos": [0.0, 0.0, 0.0]},
     "params": {"1033": [400.0, 400.0, 400.0], "1219": 4.0, "1003": 4.0, "1005": 40.0},
     "tracks": [{"param": 1005, "interp": "linear", "keys": [{"frame": 0, "value": 40.0}, {"frame": 8, "value": 40.0}]}]},
    {"name": "Rig", "type": "null",
     "anim": {"interp": "linear", "keys": [{"frame": 0, "pos": [0.0, 0.0, 0.0]}, {"frame": 8, "pos": [0.0, 10.0, 0.0]}]},
     "children": [
       {"name": "Source", "type": 5100,
        "anim": {"interp": "linear", "keys": [{"frame": 0, "pos": [0.0, 0.0, 0.0]}, {"frame": 8, "pos": [5.0, 0.0, 0.0]}]},
        "points": [[0,0,0], [10,0,0], [10,10,0], [0,10,0], [20,0,0]], "polygons": [[0,1,2,3], [1,4,2,2]],
        "tags": [
          {"type": 5671, "uvw": [[[0,0,0], [1,0,0], [1,1,0], [0,1,0]], [[0,0,0], [1,0,0], [1,1,0], [1,1,0]]]},
          {"type": 5682, "weights": [1.0, 1.0, 1.0, 1.0, 1.0]},
          {"type": 5673, "name": "Sel", "selection": [[0, 0]]},
          {"type": 5616, "name": "Texture", "material": "Ramp"},
          {"type": 1023165, "name": "Smoke",
           "params": {"1001": 0.3, "1002": 1.0, "1004": 0.0, "1059": 1064, "1058": true, "1047": {"link": "material:Spot#0"}},
           "tracks": [{"param": 1001, "interp": "linear", "keys": [{"frame": 0, "value": 0.3}, {"frame": 8, "value": 0.3}]}]}]}]},
    {"name": "Late", "type": 5100, "points": [[0,0,0], [10,0,0], [10,10,0]], "polygons": [[0,1,2,2]],
     "tags": [{"type": 1023165, "name": "Late", "params": {"1057": false, "1001": 0.5},
               "tracks": [{"param": 1057, "interp": "step", "keys": [{"frame": 0, "value": false}, {"frame": 4, "value": true}]}]}]},
    {"name": "Cutter", "type": "null",
     "tags": [{"type": 1023165, "name": "Cut", "params": {"1006": {"inex": [{"link": "/Rig/Source@Sel", "flags": 1}]}}}]},
    {"name": "Spray", "type": 5109, "particles": [{"frame": 0, "pos": [[1,0,0], [2,0,0]]}],
     "tags": [{"type": 1023165, "name": "Spray", "params": {"1001": 1.0}}]},
    {"name": "Driver", "type": "null", "tags": [{"type": 1001149, "xpresso": {
       "nodes": [{"name": "K", "type": "constant", "value": 1.0},
                 {"name": "T", "type": "object", "params": {"1": {"link": "/Rig/Source@Smoke"}}, "ports": [1002]}],
       "wires": [{"from": ["K", 1], "to": ["T", 1002]}]}}]},
    {"name": "Camera", "type": "camera", "psr": {"pos": [0.0, 0.0, -500.0]}, "camera": {"focal": 36.0, "aperture": 36.0}},
    {"name": "Light", "type": "light", "psr": {"pos": [100.0, 100.0, -100.0]},
     "light": {"kind": "point", "color": [1.0, 1.0, 1.0], "intensity": 1.0, "shadow": false}},
    {"name": "Dimmer", "type": "null", "tags": [{"type": 1001149, "xpresso": {
       "nodes": [{"name": "K", "type": "constant", "value": 0.75},
                 {"name": "L", "type": "object", "params": {"1": {"link": "/Light"}}, "ports": [90102]}],
       "wires": [{"from": ["K", 1], "to": ["L", 90102]}]}}]}
  ]})";

// Fixture that builds a run's record without simulating: start is not called here, so no
// simulation thread exists and record_of does the preparation on the test's own thread. Each call
// loads its own document from the text, so one case's edit cannot reach another case through
// shared scene state.
class SceneRecord : public PluginHost {
protected:
    // The record a run of the container /C over the scene builds at its
    // start, frame 0.
    RunRecord record_of(const std::string& scene) {
        BaseDocument* doc = load(scene);
        // A fatal ASSERT needs a void function, and this one returns a record. The failure is
        // therefore noted here without stopping, and the next line leaves before the null document
        // is used; the caller goes on with an empty record.
        EXPECT_NE(doc, nullptr);
        if (!doc) return RunRecord{};
        // The constructor arguments match those of the interactive run in
        // simulation_thread_test.cpp. Assigning to run_ drops the run of the previous call, but
        // only after the new one has been constructed.
        run_ = std::make_unique<C4DSimulationThread>(data_of(object(doc, "/C")), 2, 2, 1, false, false);
        // The frame is fixed before anything is read, so that two records differ only by the edit.
        // It also gives the later-key cases their meaning: moving Source's key at frame 8 from 5
        // to 6 leaves its position at frame 0 unchanged, so a record of current values alone would
        // miss it.
        set_frame(doc, 0);
        run_->readRunSettings(run_->params);
        // The run holds the set through a shared_ptr while the set is given only a plain pointer
        // back, so the two do not keep each other alive.
        run_->objectGroups = std::make_shared<C4DSimObjGroupSet>(run_.get(), doc);
        // This takes no arguments and works from the run's own state, so it comes last, once the
        // settings are read and the object groups are in place.
        run_->readSceneRecord();
        // Handed back by value: the test keeps its base record while later calls replace run_ and
        // the member this was copied from.
        return run_->sceneRecord;
    }
};

// Swaps the first occurrence of edit.first for edit.second in its own copy of the text. An edit's
// search text must therefore carry enough context to hit the right place first: a position of
// three zeros occurs several times in kScene, so the container's case also includes the start of
// the params line after it.
std::string with(std::string text, const Edit& edit) {
    const size_t at = text.find(edit.first);
    // Needed most by the cases that expect no change: if the scene text were reworded and an edit
    // no longer matched, the scene would stay as it was, the digests would agree and the case
    // would pass without testing anything.
    EXPECT_NE(at, std::string::npos) << edit.first;
    // The guard matters because replace throws std::out_of_range when given npos as its position.
    if (at != std::string::npos) text.replace(at, edit.first.size(), edit.second);
    return text;
}

TEST_F(SceneRecord, EveryInputTheRunReadsIsNamedWhereItChangedAndNothingARenderReadsIs) {
    const RunRecord base = record_of(kScene);
    // Guards the comparisons below: if the digest varied between two loads of one scene, every
    // case expecting a difference would meet it whatever its edit did.
    EXPECT_EQ(record_of(kScene).digest(), base.digest()) << "the same scene read twice";
    const struct {
        const char* what;
        Edit edit;
        // Matched as a substring, so a phrase may stop early. The buoyancy case ends at the arrow,
        // after the old keys: frame 8 at 25 fps is the 0.32 s it names, and the new value of 80 is
        // left unchecked.
        const char* says;  // in the changes; empty: no change
    } cases[] = {
        {"a setting of the container", {R"("1003": 4.0)", R"("1003": 2.0)"}, "1003 OVOLUME_VORTICITY 4 \u2192 2"},
        {"a later key of a track on a setting of the container",
         {R"({"frame": 8, "value": 40.0})", R"({"frame": 8, "value": 80.0})"},
         "1005 OVOLUME_TEMPERATURE_BUOYANCY keys linear 0 s 40, linear 0.32 s 40 \u2192"},
        {"the container moved", {R"("psr": {"pos": [0.0, 0.0, 0.0]},
     "params": {"1033")",
                                  R"("psr": {"pos": [0.0, 5.0, 0.0]},
     "params": {"1033")"},
         "the container C: transform (0, 0, 0)"},
        {"a value of the emitter tag", {R"("1004": 0.0)", R"("1004": 0.5)"}, "the emitter tag on Source: fuel 0 \u2192 0.5"},
        // Where a track animates a value, its keys are what the run reads.
        {"the emitter tag's density under its track", {R"("1001": 0.3, "1002")", R"("1001": 0.6, "1002")"}, ""},
        {"a later key of the track on the emitter tag's density",
         {R"({"frame": 8, "value": 0.3})", R"({"frame": 8, "value": 0.9})"}, "the emitter tag on Source: density keys"},
        {"a transform key of the emitting object after frame 0", {R"("pos": [5.0, 0.0, 0.0])", R"("pos": [6.0, 0.0, 0.0])"},
         "the object Source: transform keys linear 0 s"},
        {"a transform key of its parent after frame 0", {R"("pos": [0.0, 10.0, 0.0])", R"("pos": [0.0, 12.0, 0.0])"},
         "the object Source: transform keys of its parent"},
        {"a point of the emitting mesh", {R"([20,0,0]], "polygons")", R"([21,0,0]], "polygons")"},
         "geometry of Source changed"},
        {"the UVW coordinates the texture reads", {R"([[0,0,0], [1,0,0], [1,1,0], [0,1,0]],)", R"([[0,0,0], [2,0,0], [1,1,0], [0,1,0]],)"},
         "geometry of Source changed"},
        {"the vertex map", {R"("weights": [1.0, 1.0, 1.0, 1.0, 1.0])", R"("weights": [1.0, 0.5, 1.0, 1.0, 1.0])"},
         "geometry of Source changed"},
        {"the selection an emitter covers", {R"("selection": [[0, 0]])", R"("selection": [[0, 1]])"},
         "geometry of Source changed"},
        {"the texture tag's placement", {R"("material": "Ramp"})", R"("material": "Ramp", "params": {"1000": 0.25}})"},
         "the texture tag on Source: "},
        {"the shader of the material the texture samples", {R"("90311": 0.0, "90312": 1.0)", R"("90311": 0.0, "90312": 2.0)"},
         "the shader of channel 0 of the material Ramp: parameter 90312 1 \u2192 2"},
        {"the shader the emitter tag links", {R"("90320": 12.0)", R"("90320": 6.0)"},
         "the shader of the emitter tag on Source: parameter 90320 12 \u2192 6"},
        {"an emitter a track switches on later", {R"("1057": false, "1001": 0.5)", R"("1057": false, "1001": 0.7)"},
         "the emitter tag on Late: density 0.5 \u2192 0.7"},
        {"the particles of a particle source", {R"("pos": [[1,0,0], [2,0,0]])", R"("pos": [[1,0,0], [3,0,0]])"},
         "particles of Spray changed"},
        {"a node graph that sets a value of the emitter tag", {R"("value": 1.0})", R"("value": 2.0})"},
         "node graph of Driver changed"},
        {"the frame rate", {R"("fps": 25)", R"("fps": 24)"}, "frame rate 25 \u2192 24"},
        {"a camera moved", {R"("pos": [0.0, 0.0, -500.0])", R"("pos": [10.0, 0.0, -400.0])"}, ""},
        {"a light changed", {R"("intensity": 1.0, "shadow": false)", R"("intensity": 0.5, "shadow": true)"}, ""},
        {"a node graph that drives the light", {R"("value": 0.75})", R"("value": 0.25})"}, ""},
        {"the render size", {R"("5008": 32.0, "5009": 24.0)", R"("5008": 64.0, "5009": 48.0)"}, ""},
        {"a material no emitter samples", {R"("90300": [0.5, 0.5, 0.5])", R"("90300": [0.1, 0.5, 0.5])"}, ""},
        {"an object renamed", {R"("name": "Spray", "type": 5109)", R"("name": "Spout", "type": 5109)"}, ""},
    };
    // Every edit starts again from kScene and is compared with the same base, so edits never add
    // up and the order of the rows does not matter. The checks are non-fatal, so one failing row
    // does not hide the rest.
    for (const auto& c : cases) {
        // Set before record_of and with run, so a failure inside either of them also names the
        // row.
        SCOPED_TRACE(c.what);
        const RunRecord now = record_of(with(kScene, c.edit));
        // The base goes first because the text reads from old to new, as in vorticity 4 to 2.
        const std::string changes = record_changes(base, now);
        // Tests the first character: an empty string begins with its terminator, which counts as
        // false. A row must give a string here, never a null pointer.
        if (*c.says) {
            // Checked apart from the text, since a change could be described and still leave the
            // digest equal, or the reverse.
            EXPECT_NE(now.digest(), base.digest());
            EXPECT_NE(changes.find(c.says), std::string::npos) << changes;
        } else {
            // Only the digest decides here; the list of changes is printed on failure to show
            // which input slipped into the record.
            EXPECT_EQ(now.digest(), base.digest()) << changes;
        }
    }
}

}  // namespace
}  // namespace nbx::test
