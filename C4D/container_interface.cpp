// The container as the pipeline's FluidContainer: run set-up, settings,
// transforms, cell box, channel sets, the cache directory and its cache.

#include <unistd.h>

#include <cmath>

#include <boost/filesystem/operations.hpp>

#include "C4D/c4d_fluid_container.h"
#include "C4D/ui/cache_list.h"
#include "C4D/container_cells.h"
#include "Core/io/cache_file.h"
#include "Core/io/cache_hive.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"
#include "nbxfiles/own_file.h"

namespace fs = boost::filesystem;

namespace nbx {
namespace {

// Frames this far from 0 lie beyond every frame a run counts: such a time
// (or one that is no number) is kept beyond the run's limits for its start
// check to refuse, instead of being clamped to a time a run would set out to
// reach.
constexpr double kFramesBeyondReach = 1099511627776.0;  // 2^40
// Below this many frames a time that is no whole-number fraction converts
// to a fine dyadic fraction, and its product with the frame rate stays
// inside 64 bits; further out a double holds too few fraction bits for
// either to matter.
constexpr double kFramesConvertedExactly = 536870912.0;  // 2^29

// Whole-number fractions up to this denominator (a frame at any host frame
// rate, a microsecond) convert exactly.
constexpr double kExactDenominator = 2097152.0;  // 2^21

// Whether the host time is a fraction of whole numbers that converts
// exactly.
bool whole_fraction(const BaseTime& t) {
    const double num = t.GetNumerator();
    const double den = t.GetDenominator();
    return den != 0.0 && num == std::trunc(num) && den == std::trunc(den) && std::fabs(num) < 9.0e15 &&
           std::fabs(den) <= kExactDenominator;
}

// Host times are fractions of doubles; whole numbers convert exactly.
Rational to_rational(const BaseTime& t) {
    if (whole_fraction(t))
        return Rational(static_cast<int64_t>(t.GetNumerator()), static_cast<int64_t>(t.GetDenominator()));
    return Rational::from_double(t.Get());
}

// The frame time of a host time at `rate` frames per second.
FrameTime frame_time_at(const BaseTime& t, const Rational& rate) {
    const double frames = t.Get() * rate.to_double();
    // A whole-number fraction (every frame the host names) converts exactly
    // at any distance: the seconds times the rate in a double may round a
    // whole frame down to the one before from 2^29 frames on.
    if (std::fabs(frames) < kFramesConvertedExactly || (whole_fraction(t) && std::fabs(frames) < kFramesBeyondReach))
        return FrameTime(to_rational(t), rate);
    FrameTime far(Rational(0, 1), rate);
    if (!(std::fabs(frames) < kFramesBeyondReach)) {
        far.frame = frames < 0.0 ? -int64_t(kFramesBeyondReach) : int64_t(kFramesBeyondReach);
        return far;
    }
    const double whole = std::floor(frames);
    far.frame = static_cast<int64_t>(whole);
    far.fraction = Rational::from_double(frames - whole);
    return far;
}

}  // namespace

void C4DFluidContainer::prepareUpres(SimulationParameters& r) {
    const BaseContainer* bc = data();
    BaseDocument* doc = document();
    if (!bc || !doc) return;
    const Rational rate(doc->GetFps(), 1);
    const Int32 mode = bc->GetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_PREVIEW);

    BaseTime start;
    container_reference_time(start, doc->GetLoopMinTime(), doc->GetMinTime(), *bc);
    r.start_time = frame_time_at(start, rate);
    r.resume_time = r.start_time;
    r.current_time = r.start_time;

    BaseTime end(0.0, 1.0);
    if (mode == TIME_RANGE_PREVIEW) end = doc->GetLoopMaxTime();
    else if (mode == TIME_RANGE_DOCUMENT) end = doc->GetMaxTime();
    else if (mode == TIME_RANGE_CUSTOM) end = bc->GetTime(OVOLUME_END_TIME, BaseTime(3.0, 1.0));
    r.end_time = frame_time_at(end, rate);

    r.adaptive_domain = bc->GetBool(OVOLUME_ADAPTIVE_DOMAIN, false);
    r.voxel_size = static_cast<float>(bc->GetFloat(OVOLUME_VOXEL_SIZE, 0.0)) * 0.01;
    r.upres_factor = truncate_to_int32(bc->GetFloat(OVOLUME_UPRES_FACTOR, 2.0));
    r.no_trace_buffers = bc->GetBool(OVOLUME_NO_VELOCITY_ADVECTION, false);
    r.empty_start = bc->GetBool(OVOLUME_CACHE_OPTION_A, true);
    r.resume_at_state = bc->GetBool(OVOLUME_CACHE_OPTION_B, true);
    r.initial_state_file = bc->GetFilename(OVOLUME_CACHE_FILE).GetString().Utf8();
    r.cache_codec = 4;
    r.container_label = object()->GetName().Utf8();
    // An upres run works on the source's cells divided by the factor, from
    // the source's first frame to no later than its last.
    if (!r.prepareUpres()) log_message("Failed to prepare upres", 3);
}

double C4DFluidContainer::voxelSize() {
    const BaseContainer* bc = data();
    return bc ? static_cast<float>(bc->GetFloat(OVOLUME_VOXEL_SIZE, 0.0)) * 0.01 : 0.0;
}

Transform3d C4DFluidContainer::gridTransform() {
    BaseObject* op = object();
    return gridTransformAt(op ? op->GetMg() : Matrix());
}

Transform3d C4DFluidContainer::gridTransformAt(const Matrix& mg) {
    // Grid metres with z reversed -> host centimetres -> world.
    Transform3d t = matrix_to_transform(mg);
    t.m.a0 = t.m.a0 * 100.0;
    t.m.a1 = t.m.a1 * 100.0;
    t.m.a2 = t.m.a2 * -100.0;
    return t;
}

void container_box_metres(const BaseContainer& bc, Vec3d& centre, Vec3d& size) {
    const Vector s = bc.GetVector(OVOLUME_SIZE, Vector(200.0, 200.0, 200.0)) * 0.01;
    const Vector o = bc.GetVector(OVOLUME_CENTER_OFFSET, Vector());
    centre = Vec3d{0.01 * o.x, 0.01 * o.y, -0.01 * o.z};
    size = Vec3d{s.x, s.y, s.z};
}

namespace {

// The first and last cell per axis, as whole numbers in double; false when
// the box holds no cells.
bool voxel_bounds(const Vec3d& centre, const Vec3d& size, double h, double lo[3], double hi[3]) {
    if (!(h > 0.0) || !(size[0] > 0.0) || !(size[1] > 0.0) || !(size[2] > 0.0)) return false;
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::floor((centre[a] - size[a] / 2) / h + 0.5);
        hi[a] = std::ceil((centre[a] + size[a] / 2) / h - 0.5);
    }
    return true;
}

}  // namespace

IntBox container_cell_box(const Vec3d& centre, const Vec3d& size, double h) {
    IntBox box;
    double lo[3], hi[3];
    if (!voxel_bounds(centre, size, h, lo, hi)) return box;
    box.min = Int3{clamped_cell_bound(lo[0]), clamped_cell_bound(lo[1]), clamped_cell_bound(lo[2])};
    box.max = Int3{clamped_cell_bound(hi[0]), clamped_cell_bound(hi[1]), clamped_cell_bound(hi[2])};
    return box;
}

CellCounts container_cell_counts(const Vec3d& centre, const Vec3d& size, double h) {
    double lo[3], hi[3];
    if (!voxel_bounds(centre, size, h, lo, hi)) return CellCounts{};
    int64_t n[3];
    for (int a = 0; a < 3; ++a) {
        const double cells = hi[a] - lo[a] + 1.0;
        n[a] = !(cells > 0.0) ? 0 : cells >= 0x1p62 ? int64_t{1} << 62 : static_cast<int64_t>(cells);
    }
    return CellCounts{n[0], n[1], n[2]};
}

void C4DFluidContainer::bounds(IntBox& out, double voxel_size) {
    const BaseContainer* bc = data();
    if (!bc) {
        out = IntBox();
        return;
    }
    Vec3d centre, size;
    container_box_metres(*bc, centre, size);
    out = container_cell_box(centre, size, voxel_size);
}

void C4DFluidContainer::getChannelSets(ChannelNameSet& simulated, ChannelNameSet& cached, bool) {
    simulated.clear();
    cached.clear();
    const BaseContainer* bc = data();
    if (!bc) return;
    const struct {
        Int32 simulate, cache;
        bool cache_fallback;
        const std::string& name;
    } channels[] = {{OVOLUME_SIM_DENSITY, OVOLUME_CACHE_DENSITY, true, ChannelNames::density},
                    {OVOLUME_SIM_TEMPERATURE, OVOLUME_CACHE_TEMPERATURE, true, ChannelNames::temperature},
                    {OVOLUME_SIM_FUEL, OVOLUME_CACHE_FUEL, false, ChannelNames::fuel},
                    {OVOLUME_SIM_BURN, OVOLUME_CACHE_BURN, true, ChannelNames::burn}};
    for (const auto& c : channels) {
        if (!bc->GetBool(c.simulate, true)) continue;
        simulated.insert(c.name);
        if (bc->GetBool(c.cache, c.cache_fallback)) cached.insert(c.name);
    }
    if (bc->GetBool(OVOLUME_CACHE_VELOCITY, true)) {
        cached.insert(ChannelNames::velocity_u);
        cached.insert(ChannelNames::velocity_v);
        cached.insert(ChannelNames::velocity_w);
    }
    if (bc->GetBool(OVOLUME_CACHE_SOLID, true)) cached.insert(ChannelNames::solid);
}

CacheList* C4DFluidContainer::cacheList() const {
    BaseContainer* bc = data();
    auto* list = bc ? static_cast<CacheList*>(bc->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST))
                    : nullptr;
    if (!list) log_message("No cache list data on " + (object() ? object()->GetName().Utf8() : std::string()), 3);
    return list;
}

fs::path C4DFluidContainer::getCacheDir(bool create, bool use_alternate, std::string* problem) {
    CacheList* list = cacheList();
    return list ? list->getCacheDir(document(), create, use_alternate, problem) : fs::path();
}

fs::path C4DFluidContainer::storedCacheDir() {
    const CacheList* list = cacheList();
    if (!list) return fs::path();
    if (list->basePath.empty() || list->cacheFolder.empty()) return fs::path();
    BaseDocument* doc = document();
    const fs::path base = doc && list->basePath.is_relative() ? document_folder(doc) / list->basePath : list->basePath;
    return (base / list->cacheFolder).lexically_normal();
}

void C4DFluidContainer::simulationCache(std::shared_ptr<SimulationCache>& out, bool keep_current) {
    cacheOf(out, keep_current, nullptr);
}

std::shared_ptr<SimulationCache> C4DFluidContainer::runCache(std::string& problem) {
    std::shared_ptr<SimulationCache> cache;
    cacheOf(cache, true, &problem);
    return cache;
}

void C4DFluidContainer::cacheOf(std::shared_ptr<SimulationCache>& out, bool keep_current, std::string* problem) {
    const Int32 version_type = GeGetVersionType();
    std::shared_ptr<SimulationCache> held = cache_.load();
    fs::path dir = getCacheDir(keep_current, false, problem);
    if (dir.empty()) {
        if (keep_current) {
            out = held;
            return;
        }
        dir = getCacheDir(false, true);
        if (dir.empty()) {
            // A render node may have no local folders; it fetches frames by
            // the stored directory's names.
            if (version_type == 4) dir = storedCacheDir();
            if (dir.empty()) {
                out = held;
                return;
            }
        }
    }
    if (!held || held->cache_dir() != dir) {
        held = CacheHive::instance()->get_cache(dir);
        // Readers on render threads take the handle with an atomic load.
        cache_.store(held);
    }
    if (held) held->set_codec(4);
    out = held;
}

void C4DFluidContainer::updateCacheList(const fs::path& base, const fs::path& folder) {
    BaseContainer* bc = data();
    if (!bc) return;
    CacheList list;
    if (auto* current = static_cast<CacheList*>(bc->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST)))
        list = *current;
    list.setCacheDir(document(), base / folder);
    bc->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, list));
}

bool C4DFluidContainer::warnIfCacheLocked() {
    std::shared_ptr<SimulationCache> cache;
    simulationCache(cache, false);
    unsigned int owner = 0;
    if (!cache || !cache->is_locked(&owner)) return false;
    // Another user's lock is theirs to take away: the container's switch
    // cannot remove it from a folder others may write.
    if (owner != ::geteuid())
        show_message(GeLoadString(10093).Utf8(),
                     "The cache folder is locked by " + files::user_text(owner) + ": its lock " +
                         quoted_path(cache->cache_dir() / "CacheLock.lck") +
                         " is theirs, which the container's cache settings cannot remove. Ask them to remove it, or "
                         "use a cache folder of your own.");
    else
        show_message(GeLoadString(10093).Utf8(), GeLoadString(10094).Utf8());
    return true;
}

}  // namespace nbx
