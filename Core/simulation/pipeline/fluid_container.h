#pragma once
// The host-independent face of a fluid container. The pipeline, the render
// side and the viewport reach a container only through it; the host's
// container object implements it.
//
// Frames: the grid frame has the container's origin, is measured in metres
// and has its z axis reversed against the host's; cell (i, j, k) is centred
// at (i h, j h, k h) for the voxel size h.
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Core/math/types/geometry.h"
#include "Core/simulation/pipeline/run_record.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "nbxfiles/copy_access.h"

namespace nbx {

class SimObjGroupSet;
class SimulationCache;

class FluidContainer {
public:
    virtual ~FluidContainer() = default;

    // Fills the run's time range, voxel size, adaptive flag, upres factor,
    // low-memory flag, restart options, codec and label, then fits the
    // parameters to the cache an upres run refines.
    virtual void prepareUpres(SimulationParameters& params) = 0;
    // Writes the container's current settings into `out`, reading the run's
    // time values from `in` (the pipeline passes one record as both).
    virtual void getSimulationSettings(const SimulationParameters& in, SimulationParameters& out) = 0;
    // Metres.
    virtual double voxelSize() = 0;
    // Grid frame to host world.
    virtual Transform3d gridTransform() = 0;
    // The container's cell box in the grid frame for that voxel size.
    virtual void bounds(IntBox& out, double voxel_size) = 0;
    virtual void getChannelSets(ChannelNameSet& simulated, ChannelNameSet& cached, bool upres) = 0;
    // The cache of the container's cache directory; `keep_current` keeps the
    // handle the container already holds. Empty when none can be made.
    virtual void simulationCache(std::shared_ptr<SimulationCache>& out, bool keep_current) = 0;
    // simulationCache with `keep_current` for a run, which makes what is
    // missing of the directory: when it gives none, `problem` receives the
    // folder that could not be made and the system's reason
    // ("\"/a/b\": Not a directory"), or stays empty when that is not known.
    virtual std::shared_ptr<SimulationCache> runCache(std::string& problem) = 0;
    // Points the container's cache list at base/folder.
    virtual void updateCacheList(const boost::filesystem::path& base,
                                 const boost::filesystem::path& folder) = 0;
    // Saves the scene into the folder of the run's cache, through the
    // folder the run holds (as its frames are written), never by path.
    virtual void autosaveProject(const SimulationCache& runCache) = 0;
    // The access of the scene's file as it was read (or last saved as the
    // scene): a file of the run's that copies what the scene holds (its
    // autosave, the run's record) is no more open. Unknown, and so private,
    // where the container cannot tell.
    virtual files::SourceAccess sceneAccess() { return files::SourceAccess{}; }
    // What a run reads of the scene, as it stands at the scene's time, item
    // by item as the run's record keeps it (the document's frame rate, which
    // the run has, aside): the container's simulation settings and the
    // tracks on them, its transform, and everything the scene walk that
    // builds the run's object groups reaches (`groups`, the run's set).
    // Empty where the container cannot tell.
    virtual std::vector<RecordItem> runRecordItems(SimObjGroupSet* groups) {
        (void)groups;
        return {};
    }
};

}  // namespace nbx
