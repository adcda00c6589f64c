#pragma once
// What a run reads of the scene, for the run's record: values as text
// that reads back to the same bits, tracks by their keys, transforms with
// every transform track above them, and the items of everything the scene
// walk that builds a run's object groups reaches (see scene_record.cpp).
#include <string>
#include <vector>

#include "Core/simulation/pipeline/run_record.h"
#include "c4d.h"

namespace nbx {

class C4DSimObjGroupSet;

// A parameter's value as text: numbers as they read back exactly, a
// curve by its points, a link by whether it links, a sub-container by
// its entries.
std::string value_text(const GeData& v);
// A track's keys in time order: "linear 0 s 40, linear 0.4 s 55".
std::string track_text(const CCurve& curve);
// The object's global matrix at the scene's time, and the keys of its own
// transform track and of each one above it (its parents', a cache's
// generator's): together they give where it is at every time.
void add_transform(std::vector<SettingText>& entries, const BaseObject* op);
// Appends the items of what the runs of the container emit from, in the
// order the run reads them: for every emitter tag the walk that builds the
// run's groups collects (also those a track switches on later), the tag's
// settings and tracks, the objects its walk reaches (their geometry as a
// digest, their transforms, particle sources with their settings and
// particles), the textures and shaders it samples; then the node graphs
// that set a value of any of them.
void add_scene_items(std::vector<RecordItem>& items, C4DSimObjGroupSet& groups, const BaseObject* container);

}  // namespace nbx
