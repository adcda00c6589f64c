#pragma once
// The host-free stand-in for a fluid container: a settings record that
// answers the pipeline's questions as a container in a scene would.
//
// `settings` holds every value the container hands out, under the field
// names of SimulationParameters. prepareUpres copies the run setup from it
// (time range, voxel size, adaptive flag, upres factor, low-memory flag,
// restart options, codec, label); getSimulationSettings copies the settings
// that a real container re-reads at every object update (channel records of
// the names it holds, container box, advection, time scale, sub-steps,
// solver, forces, noise, wind, open faces, damping, flags), so a test
// changes a setting between frames by writing `settings`, or animates it
// through `onSettings`.
#include <functional>
#include <memory>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/pipeline/simulation_parameters.h"

namespace nbx::driver {

class DriverContainer : public FluidContainer {
public:
    // With default_settings().
    DriverContainer();
    ~DriverContainer() override;

    // A 32^3 container at voxel size 0.1, frames 0 to 10 at 24 frames per
    // second, the four scalar channels simulated and cached, every other
    // setting at the record's default.
    static SimulationParameters default_settings();
    // Start and end frame at a frame rate (frames per second).
    void setFrameRange(int64_t start, int64_t end, Rational rate = Rational(24, 1));

    void prepareUpres(SimulationParameters& params) override;
    void getSimulationSettings(const SimulationParameters& in, SimulationParameters& out) override;
    double voxelSize() override { return settings.voxel_size; }
    Transform3d gridTransform() override { return gridToWorld; }
    void bounds(IntBox& out, double) override { out = settings.container_box; }
    void getChannelSets(ChannelNameSet& simulated, ChannelNameSet& cached, bool upres) override;
    // The cache of the run's directory (made when missing); empty when
    // provideCache is off.
    void simulationCache(std::shared_ptr<SimulationCache>& out, bool keep_current) override;
    // The same for a run; without a cache, `problem` is cacheProblem.
    std::shared_ptr<SimulationCache> runCache(std::string& problem) override;
    void updateCacheList(const boost::filesystem::path& base,
                         const boost::filesystem::path& folder) override;
    void autosaveProject(const SimulationCache&) override { ++autosaves; }

    SimulationParameters settings;
    // The cache an upres run refines; prepareUpres hands it to the run and
    // fits the run to it, logging "Failed to prepare upres" when that fails.
    std::shared_ptr<SimulationCache> upresSource;
    // Grid frame to world; the identity by default.
    Transform3d gridToWorld;
    // Runs after every settings copy, on the thread that asks (the
    // simulation thread during a run): animated settings.
    std::function<void(const SimulationParameters& in, SimulationParameters& out)> onSettings;

    // Where the run's frames and restart state go. Empty: a private
    // temporary directory, made on first use and removed with the container.
    boost::filesystem::path cacheDirectory;
    // Off: the container has no cache, as one whose cache path is unusable,
    // for the reason cacheProblem (empty: not known).
    bool provideCache = true;
    std::string cacheProblem;
    // The cache handed out last; its frames are written at the latest when
    // the last holder (container, run) lets it go.
    std::shared_ptr<SimulationCache> cache;

    // What the pipeline did to the container.
    int autosaves = 0;
    std::vector<boost::filesystem::path> cacheLists;

private:
    boost::filesystem::path privateDirectory_;
};

}  // namespace nbx::driver
