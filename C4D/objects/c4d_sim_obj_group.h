#pragma once
// The host side of the simulation objects: one group per switched-on
// emitter tag of an enabled object, holding the meshes and particle
// sources the tag covers, and the walk over host objects, their generator
// caches and deform caches that finds them. Groups are rebuilt at every
// object update, so they read the scene as the host evaluated it.
#include <functional>
#include <memory>
#include <string>

#include "Core/simulation/objects/simulation_object_group.h"
#include "c4d.h"

namespace nbx {

// What the first visitor of a walk answers for an object.
enum class WalkStep {
    Stop,   // end the whole walk
    Enter,  // go on into the object's caches and children
    Skip,   // leave out what is below the object, go on with the rest
};

using FirstVisitor = std::function<WalkStep(BaseObject*, void*&)>;
using LeafVisitor = std::function<bool(BaseObject*, void*)>;

// Visits `object` and everything below it: `first` for every enabled
// object, then its deform cache, else its generator cache, else (unless it
// is a generator's control object) `leaf`; then its children. Disabled
// objects are left out with everything below them. False when a visitor
// stopped the walk. With `verbose`, each visited object is logged with
// `prefix` ("." per child level, "c" per cache, "d" per deform cache).
bool iterate_scene_graph(BaseObject* object, void* data, FirstVisitor first, LeafVisitor leaf, bool verbose,
                         std::string prefix);

// The material channel whose shader textures an emitter's meshes for the
// emitter tag's texture choice (its TVOLUME_TEXTURE_CHANNEL); -1 for none.
Int32 emitter_texture_channel(Int32 choice);

class C4DSimObjGroupSet : public SimObjGroupSet {
public:
    C4DSimObjGroupSet(SimulationPipelineManager* manager, BaseDocument* doc)
        : SimObjGroupSet(manager), document(doc) {}
    // One group per emitter tag, in the order the tags are collected.
    void rebuild() override;
    // Any emitter tag, on any object, switched on or not.
    bool sceneHasEmitters() override;

    // The document that holds the simulated container (not owned).
    BaseDocument* document;
};

class C4DSimulationObjectGroup : public SimulationObjectGroup {
public:
    // Builds the group's objects from what the tag covers: the polygon
    // selections of its selection list, else its object and everything
    // below it.
    C4DSimulationObjectGroup(BaseTag* tag, C4DSimObjGroupSet* set);
    // The tag's settings, the objects' current readings, then the amounts
    // of one motion sub-sample.
    void updateTransforms() override;
    // The volume texture's cells are the new domain's.
    void domainChanged() override;

    void addTriangleObject(std::shared_ptr<TriangleSimulationObject> object);
    void addParticleObject(std::shared_ptr<ParticleSimulationObject> object);

    BaseTag* tag;
    // The host material channel whose shader textures the meshes; -1 none.
    Int32 textureChannel = -1;
};

}  // namespace nbx
