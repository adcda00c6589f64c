// The frame and sub-step loop: the fixed order in which one frame is
// computed, the CFL time-step rule, the first-frame initialisation and the
// progress and timing reports.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "Core/io/sequence_cache.h"
#include "Core/io/simulation_cache.h"
#include "Core/math/cuda_field.h"
#include "Core/simulation/modules/curl_noise.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/pipeline/pipeline_field_operations.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/simulation/modules/velocity_projection.h"
#include "Core/simulation/modules/vorticity_confinement.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// Phase keys of the timing line, in the order the line prints them; the
// loop sums into an array by these indices.
constexpr const char* kTimingKeys[] = {"obj", "src", "sol", "res", "beg", "cad", "cna",
                                       "vad", "vna", "prj", "sav", "tot", "out"};
enum Phase { OBJ, SRC, SOL, RES, BEG, CAD, CNA, VAD, VNA, PRJ, SAV, TOT, OUT, PHASES };

Int3 cell_counts(const IntBox& box) {
    if (box.empty()) return Int3{0, 0, 0};
    return Int3{box.max.x - box.min.x + 1, box.max.y - box.min.y + 1, box.max.z - box.min.z + 1};
}

}  // namespace

std::string frame_timing_line(const FrameTiming& t) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << t.frame << "F #" << t.steps << std::setprecision(3);
    for (const char* key : kTimingKeys) {
        const auto it = t.times.find(key);
        s << ' ' << key << '(' << (it == t.times.end() ? 0.0 : it->second) << ')';
    }
    return s.str();
}

bool SimulationPipelineManager::simulateFrame() {
    // The run goes on while it is running, not stopped and (unless
    // interactive) before its end frame. A stop that comes before the run's
    // first frame is done still lets it finish: the run is under way once it
    // has started, and without that frame its restart state would hold
    // nothing a continue could go on from, or a continue stopped while it
    // read its state would store nothing, and the same stop would come
    // again the next time.
    // Decided with the stop requests held: an abort that comes before finds
    // no frame begun, one that comes after abandons it.
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        frameInProgress = running && !(stopAfterFrame.load(std::memory_order_relaxed) && frameDoneThisRun) &&
                          (runMode == 2 || params.current_time.frame < params.end_time.frame);
        if (!frameInProgress) return false;
    }
    auto aborted = [this] { return abortNow.load(std::memory_order_relaxed); };

    // The first frame initialises and stores the initial state; time does
    // not advance and no timing is made.
    if (firstFrame) {
        progress.update(frameCounter, 0, 1, 0, 1);
        initializeSimulation();
        storeFrame();
        // An abort before the frame was kept abandoned it: it is not stored.
        if (aborted()) return false;
        clearWorkFields();
        progress.update(frameCounter, 1, 1, 1, 1);
        firstFrame = false;
        frameDoneThisRun = true;
        return !stopAfterFrame.load(std::memory_order_relaxed);
    }
    if (!velocityField || !projection) {
        throw Exception("The simulation has no velocity module", __FILE__, __LINE__, "Exception");
    }
    passOnFrameToKeep(frameUnderWay());

    // Frame start.
    double times[PHASES] = {};
    times[OUT] = frameTimer.restart();
    const Rational& rate = params.current_time.rate;
    params.frame_step = Rational(rate.den, rate.num).to_double() * params.time_scale;
    const Rational step = exact_frame_step(params);
    params.elapsed_in_frame = 0.0;
    params.substep_index = 0;
    remainingFraction = Rational(1, 1);
    Timer phase;
    phase.start();
    auto lap = [&](Phase p) { times[p] += phase.restart(); };

    // A frame of time scale 0 moves the objects with the scene and
    // simulates nothing. No sub-step says that it began: it says so itself,
    // so the window counts the frames stored before it as with any frame.
    if (params.time_scale == 0.0) {
        progress.update(frameCounter, 0, 1, 0, 1);
        tellProgress();
        updateObjects();
        substepDone();
        remainingFraction = Rational(0, 1);
    }

    for (auto m : modules) m->frameBegin();
    lap(BEG);

    // Sub-steps, until the frame is covered.
    while (remainingFraction.num > 0) {
        params.time_step = computeTimeStep();
        reportProgress(0, 9);
        if (aborted()) return false;
        if (params.upres) adaptDomain(params.time_step, IntBox::empty_box());
        lap(RES);

        for (auto m : modules) m->substepBegin();
        reportProgress(1, 9);
        if (aborted()) return false;
        for (auto m : modules) m->beforeAdvection();
        reportProgress(2, 9);
        if (aborted()) return false;
        lap(BEG);

        for (auto c : channels) c->advect(*velocityField);
        lap(CAD);

        for (auto m : modules) m->afterAdvection();
        reportProgress(3, 9);
        if (aborted()) return false;
        lap(BEG);

        velocityField->selfAdvect();
        reportProgress(4, 9);
        if (aborted()) return false;
        lap(VAD);

        updateObjects();
        lap(OBJ);

        for (auto m : modules) m->afterObjects();
        reportProgress(5, 9);
        if (aborted()) return false;
        lap(BEG);

        for (auto c : channels) c->diffuse();
        lap(CNA);

        // The damping counts only in the frame's total.
        velocityField->dampVelocity();
        phase.restart();

        fitBox = IntBox::empty_box();
        {
            std::lock_guard<std::mutex> emission(emissionMutex);
            emitSources();
            reportProgress(6, 9);
            if (aborted()) return false;
            lap(SRC);

            for (auto c : channels) c->finishSources();
            lap(CNA);

            for (auto m : modules) m->afterEmission();
            lap(BEG);
            reportProgress(7, 9);
            if (aborted()) return false;

            if (!params.upres) {
                const IntBox requested = params.adaptive_domain ? expansionBox() : params.domain_box;
                adaptDomain(params.time_step, requested);
            }
            lap(RES);

            if (!params.upres) {
                updateSolids();
                if (solid.valid()) {
                    for (auto m : modules) m->setSolid(&solid);
                    projection->setSolidFields(&solidU, &solidV, &solidW);
                }
            }
            lap(SOL);
        }

        // From here to the end of substepEnd the time counts only in the
        // frame's total.
        if (runMode == 2 || params.current_time.frame < params.end_time.frame) substepDone();
        reportProgress(8, 9);
        if (aborted()) return false;

        try {
            velocityField->applyForcesAndProject(*projection, *this);
        } catch (const AbortException&) {
            return false;
        }
        for (auto m : modules) m->substepEnd();

        const int32_t n = remainingSubsteps;
        // The last sub-step keeps the work fields for the storage.
        if (n > 1) clearWorkFields();
        remainingFraction = remainingFraction * Rational(n - 1, n);
        remainingSubsteps = n - 1;
        params.elapsed_in_frame = (Rational(1, 1) - remainingFraction).to_double() * params.frame_step;
        ++params.substep_index;
        phase.restart();
    }

    // Frame end: the next frame starts exactly one frame step on, however
    // the sub-steps' doubles summed.
    params.frame_start = params.frame_start + step;
    params.frame_start_time = params.frame_start.to_double();
    // A sub-step an abort cut short (a pressure solve ended early) leaves
    // fields that are not the frame's: the store keeps the frame only when
    // no abort came before, and once kept it is stored whole.
    storeFrame();
    if (aborted()) return false;
    // The upres reads each source frame once, in order.
    if (params.upres && params.upres_source_cache) params.upres_source_cache->sequence_cache().trim();
    lap(SAV);
    for (auto m : modules) m->frameEnd();
    clearWorkFields();

    times[TOT] = frameTimer.restart();
    progress.set_substep(params.substep_index, times[TOT]);
    reportProgress(9, 9);
    ++frameCounter;

    auto timing = std::make_shared<FrameTiming>();
    times[VNA] = velocityField->otherVelocityTime;
    times[PRJ] = velocityField->projectionTime;
    for (int p = 0; p < PHASES; ++p) timing->times[kTimingKeys[p]] = times[p];
    timing->steps = params.substep_index;
    timing->frame = static_cast<int32_t>(params.current_time.frame);
    timing->device = device_display_name(current_thread_id());
    timing->box = params.domain_box;
    frameTimings.push_back(timing);

    // Every thread that moves fields counts; taking the counts and
    // zeroing them in one step loses none of the moves in between.
    const int uploads = upload_count.exchange(0);
    const int downloads = download_count.exchange(0);
    log_message("CPU->GPU " + std::to_string(uploads) + ", GPU->CPU " + std::to_string(downloads), 0);
    log_message("Sim using " + timing->device, 1);
    log_message(frame_timing_line(*timing), 1);

    frameDoneThisRun = true;
    return !stopAfterFrame.load(std::memory_order_relaxed);
}

double SimulationPipelineManager::computeTimeStep() {
    // A limit below 1 would plan no sub-step and the frame would never end.
    const int32_t max_steps = std::max(params.max_substeps, 1);
    const double frame = params.frame_step;
    timeStepLimit = max_steps > 1 ? params.cfl_number * params.voxel_size / velocityField->maxSpeed() : frame;
    const double left = remainingFraction.to_double() * frame;
    // At most the sub-steps left of the limit, and at least one even when
    // the limit shrank below the sub-steps already taken: the last planned
    // sub-step always covers all the time left. Compared in double so that
    // a huge or NaN ratio never reaches the integer conversion.
    const int32_t cap = std::max(max_steps - params.substep_index, 1);
    const double wanted = std::ceil(left / timeStepLimit);
    int32_t n = 1;
    if (wanted > 1.0) n = wanted >= double(cap) ? cap : static_cast<int32_t>(wanted);
    remainingSubsteps = n;
    const double step = left / n;
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "CFL " << step / timeStepLimit << ", frame " << frame << ", step " << step;
    log_message(s.str(), 0);
    return step;
}

void SimulationPipelineManager::initializeSimulation() {
    if (initialised) return;
    createDefaultModules();
    params.time_step = 0.0;
    substepDone();
    for (auto m : modules) m->reset();
    for (auto m : modules) m->frameBegin();
    for (auto m : modules) m->substepBegin();
    updateObjects();
    for (auto m : modules) m->afterObjects();
    for (auto c : channels) c->diffuse();

    std::lock_guard<std::mutex> emission(emissionMutex);
    emitSources();
    adaptDomain(0.0, IntBox::empty_box());
    for (auto c : channels) c->finishSources();
    for (auto m : modules) m->afterEmission();
    substepDone();
    for (auto m : modules) m->substepEnd();
    for (auto m : modules) m->frameEnd();
    initialised = true;
}

void SimulationPipelineManager::createDefaultModules() {
    if (velocityField) return;
    std::lock_guard<std::mutex> lock(moduleMutex);
    velocityField = std::make_shared<VelocityField>(this);
    modules.push_back(velocityField);
    persistents.push_back(velocityField);
    fieldSets.push_back(velocityField);

    projection = std::make_shared<VelocityProjection>(this);
    modules.push_back(projection);

    auto vorticity = std::make_shared<VorticityConfinement>(this);
    modules.push_back(vorticity);
    emitters.push_back(vorticity);

    auto noise = std::make_shared<CurlNoise>(this);
    modules.push_back(noise);
    emitters.push_back(noise);

    resetRunState();
    for (auto m : modules) m->domainChanged(Int3{0, 0, 0});
    sort_channels(channels);
}

void SimulationPipelineManager::reportProgress(int k, int count) {
    progress.update(frameCounter, params.substep_index, params.substep_index + remainingSubsteps, k, count);
    tellProgress();
}

void SimulationPipelineManager::tellProgress() {
    progress.grid_size = cell_counts(params.domain_box);
    if (progressListeners.empty()) return;
    auto copy = std::make_shared<SimProgressMonitor>(progress);
    for (auto& listener : progressListeners) listener(copy);
}

IntBox SimulationPipelineManager::expansionBox() {
    // The divergence sources of this sub-step gathered into a zeroed field of
    // the domain's size on the thread's side.
    MField sources;
    sources.allocate(thread_uses_gpu(current_thread_id()) ? FieldMemoryType::CUDA
                                                          : FieldMemoryType::CPU,
                     cell_counts(params.domain_box));
    sources.zero();
    if (!addDivergence(sources)) return IntBox::empty_box();
    const IntBox content = mfield_content_box(sources, 0.0f);
    if (content.empty()) return IntBox::empty_box();
    const double sum = mfield_sum(sources);
    return expansion_box(content, sum, params.time_step, params.domain_box.min);
}

IntBox expansion_box(const IntBox& content, double sum, double time_step, Int3 domain_min) {
    const Int3 e = cell_counts(content);
    const int32_t volume = e.x * e.y * e.z;
    const double grown = sum * time_step + volume;
    if (!(grown > volume)) return IntBox::empty_box();
    const double f = grown / volume;
    const double c[3] = {(content.min.x + content.max.x) * 0.5, (content.min.y + content.max.y) * 0.5,
                         (content.min.z + content.max.z) * 0.5};
    const double h[3] = {content.max.x - c[0], content.max.y - c[1], content.max.z - c[2]};
    const double radius = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    double d = radius * f - std::max({h[0], h[1], h[2]});
    // A single cell has no radius to grow by, whatever the factor (an
    // infinite one would make 0 * inf here).
    if (std::isnan(d)) d = 0.0;
    const int32_t origin[3] = {domain_min.x, domain_min.y, domain_min.z};
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = clamped_cell_bound(std::floor(c[a] - (h[a] + d))) + origin[a] + 1;
        hi[a] = clamped_cell_bound(std::ceil(c[a] + (h[a] + d))) + origin[a] + 1;
    }
    IntBox box;
    box.min = Int3{lo[0], lo[1], lo[2]};
    box.max = Int3{hi[0], hi[1], hi[2]};
    return box;
}

}  // namespace nbx
