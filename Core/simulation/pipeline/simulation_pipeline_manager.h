#pragma once
// The driver of one simulation run. It owns the modules and their role
// lists, the run's SimulationParameters, the work fields that the phases of
// a sub-step hand to each other, the stop requests, the progress record, the
// frame timings and the listeners. Towards the modules it is the FieldSet of
// the simulation and the VelocityEmitter that gathers every force and
// divergence source.
//
// The manager knows no host. Everything that needs one (starting the thread,
// moving the scene's time, asking the user, reporting a failure, the
// container) is a virtual operation that the host's simulation thread
// overrides; the host also appends the listeners before the run and, in its
// prepare and finish, adds the four scalar channels and the object groups
// and tells the listeners how the run ended.
//
// Threads: start and prepare run on the thread that starts the run; run and
// everything it calls run on the simulation thread. The stop requests are
// set by other threads at any time. The module mutex guards the module and
// role lists; the emission mutex is held from the emission phase to the end
// of the solids phase of every sub-step.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Core/io/folder/cache_folder_claim.h"
#include "Core/io/write_failure_log.h"
#include "Core/math/field_set.h"
#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"
#include "Core/math/types/rational.h"
#include "Core/simulation/pipeline/run_record.h"
#include "Core/simulation/pipeline/simulation_module.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "Core/util/system/system_util.h"
#include "Core/util/common/timer.h"

namespace nbx {

class FluidContainer;
class SimObjGroupSet;
class SimulationObjectGroup;
class SimulationCacheFrame;
class VelocityProjection;

// Phase times of one simulated frame (seconds, summed over its sub-steps),
// under the keys of the timing line: "obj", "src", "sol", "res", "beg",
// "cad", "cna", "vad", "vna", "prj", "sav", "tot", "out".
struct FrameTiming {
    std::map<std::string, double> times;
    int32_t steps = 0;  // sub-steps of the frame
    int32_t frame = 0;  // the current frame after it was simulated
    std::string device;
    IntBox box;  // the domain at the end of the frame
};

// "12F #3 obj(0.0012) src(0.0451) ... out(0.0009)": the frame, its
// sub-steps and every phase time with three significant digits; a key the
// record lacks shows 0.
std::string frame_timing_line(const FrameTiming& timing);

// The four times of the latest object update: group rebuild, group
// preparation, time advance with the settings refresh, group finish.
struct ObjectUpdateTimings {
    double rebuild = 0.0;
    double prepare = 0.0;
    double advance = 0.0;
    double update = 0.0;
};

class SimulationPipelineManager : public VelocityEmitter, public FieldSet {
public:
    using ProgressListener = std::function<void(std::shared_ptr<SimProgressMonitor>)>;
    using EndListener = std::function<void()>;

    SimulationPipelineManager();
    ~SimulationPipelineManager() override;
    SimulationPipelineManager(const SimulationPipelineManager&) = delete;
    SimulationPipelineManager& operator=(const SimulationPipelineManager&) = delete;

    // ---- virtual operations (the host overrides the pure ones and more) ------

    // Every emitter's forces, then the force fields, into the velocity.
    // Nothing in upres runs.
    void addForces(VelocityField& velocity) override;
    // Every emitter's divergence source, then the divergence field; true
    // when anything was added.
    bool addDivergence(MField& divergence) override;
    // The object update of a sub-step with the manager's own parameters;
    // returns the group-finish time.
    virtual double updateObjects();
    // Starts the host thread whose body binds its device and calls run().
    virtual bool startThread() = 0;
    // Called after the solids of every sub-step (interactive runs, or while
    // the current frame is before the end frame), at the start of a frame
    // of time scale 0, and twice in the first-frame initialisation.
    virtual void substepDone() {}
    // current = target, and the scene is brought to that time.
    virtual void setTime(FrameTime& current, const FrameTime& target) = 0;
    // current += step (whole frames carried out of the fraction; a step of
    // 0/1 does nothing), and the scene is brought to that time.
    virtual void advanceTime(FrameTime& current, const Rational& step) = 0;
    virtual void betweenFrames() {}
    // Writes the restart state when the run may keep one, then clears the
    // run state and the modules, drops the object groups and empties the
    // field pools. The host's override also tells the listeners.
    virtual void finish();
    virtual bool testBreak() { return false; }
    // The run's restart state has just taken its place in the run's folder.
    virtual void restartStateStored() {}
    // The run has ended and everything it leaves is on the disk: the frames
    // of its range up to `lastStored` (the one before its first frame when
    // it stored none; for a continue, the state's frame it went on from),
    // and whether the folder's restart state is a whole one of that very
    // frame, from which a continue goes on. Called at the end of finish.
    virtual void runEnded(int64_t /*lastStored*/, bool /*restartStateKept*/) {}
    // Asks the user whether to simulate anyway after `warning` (a run that
    // may need more memory than the machine has); true on yes.
    virtual bool confirmWarning(const std::string& warning) = 0;
    // Asked before a continue that cannot go on from the restart state
    // empties the cache folder to start at the first frame: what the host
    // asks before a new run simulates into a folder that holds one. True
    // when the run may go on.
    virtual bool confirmStartingOver() { return true; }
    // Asked before a continue goes on with another scene than the one its
    // run was made with, or one nothing proves to be that one (`changes`
    // says which): true when it may, the frames then of more than one
    // scene. No by default: a script's host asked nothing stops there,
    // keeping every frame.
    virtual bool confirmChangedSettings(const std::string& /*changes*/) { return false; }
    // Tells the user that the run failed; failureText says why.
    virtual void reportFailure() = 0;
    // Stores the current frame.
    virtual void storeFrame();
    // Gets the run ready on the starting thread; false when it must not
    // start.
    virtual bool prepare();
    virtual FluidContainer& fluidContainer() = 0;

    // ---- the simulation's field set ------------------------------------------

    // The first field of that name a module holds with storage; empty for
    // an empty or unknown name.
    MField get_field(const std::string& name) override;
    // The same field as a value of each cell, as a channel that drives a
    // curve or weighs a force reads it: a velocity component, held on the
    // faces, as its mean at each cell's centre.
    MField field(const std::string& name);
    double voxel_size() override { return params.voxel_size; }
    IntBox bbox() override { return params.domain_box; }
    double time_seconds() override { return params.frame_start_time; }
    double frame_duration() override { return params.frame_step; }
    FrameTime frame_time() override { return params.current_time; }

    // ---- the run ---------------------------------------------------------------

    // Run preparation: the run cache (false, with the user told, when the
    // directory cannot be made or written), and the saved state of a
    // continued run or of the initial state file (an unreadable one is
    // logged and the run starts without it).
    bool openRunCache();
    // False, with the user told why, when the container's settings give
    // nothing to simulate (no cells, no frames, or a number that is not
    // one); checked on the settings read for the run, before anything is
    // written for it. Leaves the scene at the run's start.
    bool settingsCanRun();
    // Reads into `p` the settings a run takes from the container, as the
    // scene has them at the run's start time, and leaves the scene there. A
    // run reads its voxel size and which channels it simulates and keeps
    // there once, for all its frames: a track that animates them counts
    // with its value at the start, wherever the scene stood before. A start
    // reads them once (one evaluation of the scene there).
    void readRunSettings(SimulationParameters& p);
    // The same read where the scene stands, not moving it: for an upres,
    // whose source (its voxel size, its frames) is known once its folder is
    // open, with the scene at the start already.
    void readRunSettingsHere(SimulationParameters& p);
    // The settings of `p` as the scene has them at `t`, where a state of
    // that frame was made (an animated container's size and centre among
    // them). The host's document is left at `t`.
    SimulationParameters settingsAt(const SimulationParameters& p, const FrameTime& t);
    // The settings of `p` whose container the domain of a state made at `t`
    // was last fitted into: the container at `t`, or, where the frames up to
    // `t` had a time scale of 0 (they move the container and simulate
    // nothing, so the domain stays), at the end of the last frame before
    // them that simulated. The host's document is left at that time.
    SimulationParameters stateGridAt(const SimulationParameters& p, const FrameTime& t);
    // Only one run at a time writes into a cache folder: false, with the
    // user told, while another holds it.
    bool claimRunFolder();
    // Throws, naming the folder, when the run cache's folder is gone; the
    // run then fails with that text.
    static void requireCacheFolder(SimulationCache& cache, int32_t frame);
    // Why a folder the run claimed is no longer its own alone: its lock
    // file went, or the folder itself with it (lost_text). Empty while the
    // run holds them.
    std::string lostClaimText() const;
    // Throws where a folder the run claimed lost its lock file.
    void requireOwnLock(int32_t frame) const;
    // An upres run reads its source folder from start to end: it holds that
    // folder as a writer would, so that no run rewrites the frames it reads.
    // False, with the user told, while another run holds it.
    bool claimUpresSource();
    // False, with the user told which and why, when an emitter cannot emit
    // anything (a thickness or a point that is not a usable number). Builds
    // and updates the object groups, noting the cells they take
    // (startEmitterCells): the run rebuilds them before it starts, so that
    // it begins from groups that were never updated.
    bool emittersCanEmit();
    // Notes the frames of an upres run's source folder (upresSourceFrames).
    void listUpresSource();
    // An upres run's first frame: its range's first, or the source's first
    // when the source starts later.
    int64_t upresFirstFrame() const;
    // Tells the user before an upres starts how much it will write and at
    // most hold in fields: the refined frames can take many times the disk
    // and memory of their source.
    void tellUpresOutput(bool any_solid);
    // Fails the run (throws) when the upres source frame `frame`, found in
    // the source folder when the run was prepared, is gone now.
    void requireUpresSourceFrame(int32_t frame);
    // Fails the run (throws), naming the folder, when the upres run's source
    // folder is gone: its path no longer names the folder the run took.
    void requireUpresSourceFolder();
    // A run that does not continue (or continues without a restart state it
    // can use) starts from an empty folder: the frames
    // of earlier runs go, and the restart state is emptied so that an
    // interrupted run cannot be continued from an older run's state. False,
    // with the user told, when that fails.
    bool clearRunFolder();
    // A continue that goes on from its restart state removes the frames a
    // run that did not end cleanly (killed, abandoned, failed) wrote after
    // that state, and says which: the folder then holds only frames the
    // continue follows on from. False, with the user told, when that fails.
    bool removeFramesAfterState();
    // A continue whose restart state cannot be used, over a folder that
    // holds frames: Restart where the run's record proves them the
    // unfinished start of a run of this very scene (its restart state
    // emptied as it started, never replaced since, the range not yet
    // whole), which the run then makes again from its first frame;
    // Finished where it proves them every frame of the range of such a
    // run (one killed before it stored its restart state), which the run
    // then keeps as they are, simulating nothing. Refused, with the user
    // told what the folder holds and what to do, for anything else (a
    // state gone or damaged, another scene, no record, a range past the
    // frames, which needs the state): every frame stays.
    enum class StatelessFrames { Refused, Restart, Finished };
    StatelessFrames framesMayBeMadeAgain();
    // A continue that goes on from its restart state holds the scene it is
    // given against the one the state was made with: the digest the state
    // carries, else (a state of an earlier version) the run's record. Where
    // they differ, or where nothing proves the scene the state's, the user
    // is asked, and a no (what a script's host answers) leaves the folder
    // as it was. On yes the record takes the scene now and notes the
    // change. Where they match, a record gone or damaged is written again.
    // False when the continue must not go on.
    bool sceneMatchesTheState();
    // Reads sceneRecord: the run's range, what the container and the
    // scene walk of the run's groups give, and the frame rate.
    void readSceneRecord();
    // Writes the record of a run that starts at its first frame.
    bool writeRunRecord();
    // Restores the continued run's restart state or the initial state file.
    // A state that cannot be used is said and the run starts at its first
    // frame; false (said too) only when a continue's restart state is there
    // but cannot be opened, read or decoded for a reason of the system (its
    // mode, an I/O error), or the folder's frames cannot be listed: the run
    // must not start and clear its frames.
    bool restoreSavedState();
    // Why a read state cannot be restored (a file that does not decode
    // whole; for a continued run also a state without the velocity, one
    // past a gap in the folder's frames, or, where the folder holds frames
    // after it, one that is not the state of the run that wrote the
    // folder's frame of its own number); empty when it can. Throws
    // boost::filesystem::filesystem_error when the folder's frames, which a
    // continued run's state must end, cannot be listed, and
    // SystemRefusal when that frame cannot be read for a reason of the
    // system. `grid` holds the voxel size and container the state must fit.
    std::string unusableStateReason(SimulationCacheFrame& state, const SimulationParameters& grid);
    // A file the continue needs that cannot be read for a reason of the
    // system: the continue is refused, its words the user's.
    struct SystemRefusal {
        std::string what;
    };
    // For the dialog's status line, on the main thread while the run goes
    // on: the bytes of the run cache's frame files on disk (recounted at
    // most every few seconds; 0 without a cache), and the bytes the CPU
    // field pool holds.
    int64_t cache_size_bytes();
    int64_t pooled_cpu_field_bytes();

    // Prepares the run and has the host start its thread. False when the
    // preparation refuses or fails or the thread does not start; a failure
    // is logged, reported once and finished here. Never throws.
    bool start();
    // The simulation thread's body: frames until the run ends, then finish.
    // Never throws.
    void run();
    // One frame; true while the run goes on.
    bool simulateFrame();
    // The first-frame initialisation; nothing once done.
    void initializeSimulation();
    // The velocity field, projection, vorticity confinement and curl noise;
    // nothing when a velocity field exists.
    void createDefaultModules();
    // The time step of the next sub-step by the CFL rule; plans the
    // frame's remaining sub-steps.
    double computeTimeStep();
    // Step k of count within the current sub-step, to every progress
    // listener.
    void reportProgress(int k, int count);
    // The progress as it stands, to every progress listener.
    void tellProgress();

    // ---- phases of a sub-step ------------------------------------------------

    double updateObjectsAt(SimulationParameters& in, SimulationParameters& out);
    // The same with the sub-step's share of the frame given (the
    // interactive hand-over takes it from the simulation thread).
    double updateObjectsAt(SimulationParameters& in, SimulationParameters& out, const Rational& step);
    // The emission phase: every object group's particles splatted into the
    // emission mask, the mask modulated by the group's volume texture and
    // applied (addEmission), the particles' velocity into the force field;
    // logs one "emit ..." line with the phase's times. The caller holds the
    // emission mutex.
    void emitSources();
    // Moves the mask to the thread's side (only the cells of the group's
    // voxel range cross over) and applies it: the group's constant velocity
    // into the MAC velocity, every channel's emitter value, and the
    // "divergence" value into the divergence field (groups add up).
    void addEmission(std::shared_ptr<SimulationObjectGroup> group, MField& mask, IntBox range);
    // The force field components sized for the current domain ((nx+1, ny,
    // nz), (nx, ny+1, nz), (nx, ny, nz+1)): allocated on that side and
    // zeroed when the size differs, else returned as they are.
    MField& forceFieldU(FieldMemoryType side);
    MField& forceFieldV(FieldMemoryType side);
    MField& forceFieldW(FieldMemoryType side);
    // Grows the domain to take in the emitters' cells (the object groups'
    // fitting, an empty box too); never shrinks it.
    void includeBox(IntBox requested);
    // After the emission: the adaptive domain from the fit box, the request
    // and every module's content, carried as far as the velocity moves it in
    // time_step, grown by a cell; the whole container when not adaptive.
    void adaptDomain(double time_step, IntBox requested);
    // The one writer of the domain box: clamps the request (adaptive), or
    // takes the container box (fixed), or the request as it is (upres, whose
    // box comes from the source frame), and when the box changes logs it and
    // re-grids every module and work field. The request is changed in place.
    void adaptContainer(IntBox& requested);
    void updateSolids();
    // Where the net expansion of this sub-step pushes the content, for the
    // adaptive domain; empty when nothing expands.
    IntBox expansionBox();
    // Writes the restart state "LastSimState.bcf" into the run cache's
    // directory: velocity with the wind it holds, every simulated channel
    // and the solid, at the run's clock, and the digest of the run's record
    // (kStateRecordDigest), the scene it was made with. Nothing while sub-steps of the
    // frame remain. The run is past its frames: an abort no longer stops
    // the store. Returns why the state could not be written (the disk full,
    // fields that are not numbers, naming the frame), or empty when it was
    // or when none was due; `no_room`, when given, whether that was for want
    // of room on the disk.
    std::string storeLastState(bool* no_room = nullptr);
    // Restores a stored state (a restart state or any stored frame): the run
    // is reset and initialised, the domain becomes the state's box and every
    // persistent module loads its channels. A state of fewer than
    // kFewestDomainCells on some axis (a domain no run simulates) is logged
    // and restores nothing; channels whose sizes do not
    // match the state's grid raise Exception. `at_state`, when given, is the
    // container's settings at the state's frame: the container box and
    // whether the domain is adaptive there, which the domain is restored
    // with (the initialisation reads the scene's at the run's start, where
    // an animated container may have another box, or a fixed domain).
    void loadStateFromFrame(std::shared_ptr<SimulationCacheFrame> frame, const SimulationSettings* at_state = nullptr);
    // Stores the state of P's run into a cache frame: every persistent
    // module's channels (as P's cached channel names select), "solid", and
    // the frame's two times. A given frame is filled directly; with none,
    // the frame comes from the run cache's sequence cache (written later by
    // its eviction thread) or, with P's low-memory flag, is a frame of its
    // own written at once at its file path. The low-memory flag also makes a
    // given frame share the fields and be written at once. `abort`, when
    // given, is read before each module's save: once set, nothing more is
    // stored or written.
    void storeFrame(SimulationParameters& P, std::shared_ptr<SimulationCacheFrame> frame,
                    const std::atomic<bool>* abort);

    // ---- modules ---------------------------------------------------------------

    // Appends the module to the module list and to every role list it
    // qualifies for (field set, channel, persistent, emitter, in this
    // order); a channel gets a default ChannelParameters record under its
    // name, replacing one already there.
    void addModule(std::shared_ptr<SimulationModule> module);
    void clearModules();
    // Calls FluidChannel::emitConversion(target, name) on every channel.
    void collectConversions(MField& target, const std::string& target_name);

    void resetRunState();
    void clearWorkFields();

    // World to container cells, and world to cells of the current domain.
    Transform3d worldToGrid();
    Transform3d worldToDomain();

    // A stop lets the current frame finish.
    void requestStop() { stopAfterFrame.store(true, std::memory_order_relaxed); }
    // An abort also abandons the frame in progress at its next phase
    // boundary, when there is one. A frame the run has already kept is
    // stored whole, and a run past its frames stores its restart state
    // whole: an abort then stops the run as a stop does. Returns whether
    // the abort abandons a frame; once it returns, a frame it abandons is
    // never stored, and one it does not is.
    bool requestAbort() {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopAfterFrame.store(true, std::memory_order_relaxed);
        if (!frameInProgress) return false;
        abortNow.store(true, std::memory_order_relaxed);
        return true;
    }
    // The frame just simulated is kept (stored), unless an abort came
    // first: then it is abandoned and false returned. An abort that comes
    // after this finds no frame in progress.
    bool keepSimulatedFrame();
    // A frame is under way (the next one, or none when the run ends).
    void frameBegins(bool begins);
    MField& forceField(int axis, FieldMemoryType side);

    // Whether finish would write the restart state now.
    bool restartStateDue() const;
    // What failed when the frame loop throws: the frame it was making.
    std::string failingFrameText() const;
    // The frame the run is making: the counter's frame while the first
    // frame, which stores the state the run starts from, is still to be
    // done, else the frame after it.
    int64_t frameUnderWay() const { return int64_t{frameCounter} + (firstFrame ? 0 : 1); }
    // The last frame the run stores when a stop comes now, for the window's
    // stop notice on the main thread: the frame under way, which a stop
    // lets finish (the first frame from the start), else the last one
    // stored, or the state a continue goes on from.
    int64_t stopKeepsFrame() const { return frameToKeep.load(std::memory_order_relaxed); }
    void passOnFrameToKeep(int64_t frame) { frameToKeep.store(frame, std::memory_order_relaxed); }

    // ---- state -----------------------------------------------------------------

    std::mutex moduleMutex;
    // 2 for an interactive run, else 0; an interactive run has no end frame.
    int32_t runMode = 0;
    // Non-zero for an interactive run: no restart state, and the host shows
    // frames instead of caching them.
    int32_t interactive = 0;
    // The next frame is the run's first and runs the initialisation.
    bool firstFrame = false;
    // Set once the run has simulated a frame: a stop before that lets the
    // frame finish, for a run that starts and for a continue alike.
    bool frameDoneThisRun = false;
    // The state the run goes on from holds its run's clock whatever the
    // time scale it was stored at (see loadStateFromFrame).
    bool stateHoldsClock = false;
    // The run being prepared emptied its folder's restart state as it
    // cleared the folder (a run from the first frame, a continue that
    // started over included): the host is told, so that it says what a run
    // abandoned keeps without looking into the folder.
    bool restartStateEmptied = false;
    // What the run reads of the scene, read at its start: the record it
    // writes, or holds the folder's against.
    RunRecord sceneRecord;
    // A continue found every frame of the range of this scene's run in the
    // folder, without a restart state: the shot is finished, and the run
    // simulates and stores nothing.
    bool shotFinished = false;
    // Why a continue's restart state cannot be used, said once the
    // folder's frames are known, and whether it was empty: what a run that
    // starts at its first frame leaves until it keeps one.
    std::string stateUnusable;
    bool stateEmpty = false;
    // The frame cache could not take the frame just simulated (the frames
    // before it not written, its folder gone).
    bool frameNotTaken = false;
    // The frame cache gave up waiting for room (the frames it held could
    // not be written): its failure names the frames unwritten then, some
    // of which the run's end may still write.
    bool frameCacheGaveUp = false;
    bool initialised = false;
    // Set when the run is prepared, cleared by finish on the simulation
    // thread; the dialog reads it from the main thread meanwhile.
    std::atomic<bool> running{false};
    // Set by an abort that found a frame in progress: that frame is
    // abandoned, and with it the restart state.
    std::atomic<bool> abortNow{false};
    std::atomic<bool> stopAfterFrame{false};
    // From the run's preparation, and from the start of each frame, until
    // that frame is kept; never after the last (under stopMutex).
    bool frameInProgress = true;
    std::atomic<int64_t> frameToKeep{0};
    // Held while an abort is requested, while a frame is kept and while
    // the next one begins (see requestAbort).
    std::mutex stopMutex;
    // The run cache's folder, claimed from the preparation to the end of the
    // run.
    CacheFolderClaim runFolder;
    // An upres run's source folder, claimed for the same time.
    CacheFolderClaim upresSourceFolder;
    // From the start of the run to its end: the frames that cannot be
    // written say each cause once for the run.
    WriteFailureRun writeFailures;
    // The source frames an upres run found when it was prepared: one of
    // them that is gone when the run needs it fails the run.
    std::set<int32_t> upresSourceFrames;
    // The current frame, for progress.
    int32_t frameCounter = 0;
    // The last frame of the run's range the folder holds with every frame
    // of the range before it, and the frame whose whole restart state it
    // holds (none: kNoFrame). A continue starts with both at the state's
    // frame; every frame the run stores and every restart state it writes
    // moves them on (simulation thread only).
    static constexpr int64_t kNoFrame = INT64_MIN;
    int64_t lastStoredFrame = kNoFrame;
    int64_t restartStateFrame = kNoFrame;

    // The work fields of a sub-step: extra divergence sources and face
    // forces written by the emission, the solid distance and the solids'
    // face velocities.
    MField divergence;
    MField forceU, forceV, forceW;
    MField solid;
    MField solidU, solidV, solidW;
    // Grown by the emission to include the emitters; emptied before it.
    IntBox fitBox;
    // The cells the emitters take at the run's start (SimObjGroupSet::cells),
    // found while the run is prepared: where an adaptive domain starts.
    IntBox startEmitterCells;
    std::mutex emissionMutex;
    std::shared_ptr<SimObjGroupSet> objectGroups;
    SimulationParameters params;
    MField emissionMask;

    std::vector<std::shared_ptr<SimulationModule>> modules;
    std::shared_ptr<VelocityProjection> projection;
    std::shared_ptr<VelocityField> velocityField;
    std::vector<std::shared_ptr<FieldSet>> fieldSets;
    std::vector<std::shared_ptr<FluidChannel>> channels;
    std::vector<std::shared_ptr<VelocityEmitter>> emitters;
    std::vector<std::shared_ptr<PersistentModule>> persistents;

    // CFL step of the current sub-step.
    double timeStepLimit = 1.0;
    // Share of the current frame not yet simulated.
    Rational remainingFraction{0, 1};
    // Sub-steps still planned for the current frame, the running one
    // included.
    int32_t remainingSubsteps = 0;
    // Measures whole frames and the time between them.
    Timer frameTimer;
    ObjectUpdateTimings objectUpdateTimings;
    SimProgressMonitor progress;
    std::vector<std::shared_ptr<FrameTiming>> frameTimings;
    int64_t simulationThreadId = 0;
    // Frames whose immediate write (low-memory runs), or whose write by the
    // frame cache by the end of the run, failed.
    std::atomic<int32_t> failedFrameWrites{0};
    // Frames this run handed to the frame cache, which writes them later.
    std::atomic<int32_t> framesHandedToCache{0};
    // Frames of this run with nothing in the container, stored without
    // cells (written on the simulation thread, read at the run's end on it).
    struct EmptyFrames {
        int32_t count = 0, first = 0, last = 0;
        void note(int32_t frame) {
            if (count++ == 0) first = frame;
            last = frame;
        }
    } emptyFrames;
    // Source frames of this upres run whose files were there but could not
    // be read whole (each said when met; counted at the run's end).
    EmptyFrames unreadableUpresSources;
    // Why the run failed, in the user's words (what failed and why, no
    // exception class or source line; the log holds the exception's own
    // text beside it); set before reportFailure on the thread that reports.
    std::string failureText;
    // Said after a failure for want of room on the disk (a full disk, a
    // quota, a file size limit): running again mends it once there is room,
    // and the failure must not read as one that needs a person.
    std::string onceThereIsRoom() const;

    std::vector<ProgressListener> progressListeners;
    std::vector<EndListener> finishedListeners;
    std::vector<EndListener> stoppedListeners;
};

// Empty while the cache's folder is there (while a run holds it: while its
// path still names the very folder the run took); otherwise a text that
// names the folder and says it is gone, and what the run was doing with it
// ("simulation wrote into it", "upres read from it").
std::string cache_folder_gone(const SimulationCache& cache, const char* use = "simulation wrote into it");

// The channels in the order they advance: a channel that converts into
// another (and not back) before it, otherwise by name. Conversion cycles are
// broken at the smallest name, so every set of channels has one order.
void sort_channels(std::vector<std::shared_ptr<FluidChannel>>& channels);

// The adaptive domain's expansion box from the content box B (domain cells,
// not empty) of the divergence sources, their sum s and the time step:
// the box grown so that its volume takes the expansion, shifted by one cell
// towards positive axes, in container cells (domain_min added). Empty when
// the sources do not expand the content.
IntBox expansion_box(const IntBox& content, double sum, double time_step, Int3 domain_min);

// T with its three basis vectors multiplied by the factor, its translation
// kept: the container's grid transform at another cell size.
Transform3d scale_affine_basis(const Transform3d& t, double factor);

// Cells a domain has at least along every axis: fewer cannot carry a
// velocity field worth solving.
constexpr int32_t kFewestDomainCells = 2;

// The request clamped to the container; empty when nothing is left or the
// result is thinner than kFewestDomainCells on some axis.
IntBox clamp_domain_request(const IntBox& requested, const IntBox& container);
// A non-empty request grown on every closed face to reach that face's
// container plane (open faces: 1, closed: 0).
IntBox fit_to_closed_walls(IntBox requested, const SimulationSettings& settings);
// The domain the first emission into an empty domain gives, from the cells
// the emitters take (SimObjGroupSet::cells): a fixed domain's whole
// container; an adaptive one's those cells (reaching the closed walls where
// the domain is fitted) and one cell more on each side, within the
// container, empty when thinner than kFewestDomainCells. Where a new run's
// fields start.
IntBox first_emission_domain(const IntBox& emitter_cells, const SimulationSettings& settings);

}  // namespace nbx
