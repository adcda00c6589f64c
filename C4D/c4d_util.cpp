/*
 * Helpers that carry scene data between the host and the simulation. Container lookups walk the
 * document's objects, and the restart-state queries build on them: from the active document to its
 * container, on to that container's cache folder, and then to one file in it. Cache frames come
 * from a reference time chosen by the container's settings, with the result clamped to 32 bits.
 * The remaining helpers convert transforms and images, register commands, draw a control's frame
 * and queue work for the main thread.
 */
#include "C4D/c4d_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/objects/volume_tag.h"
#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/log.h"
#include "Core/util/common/random.h"
#include "Core/util/threads/signal_queue.h"
#include "nbxfiles/frame_file_name.h"

namespace nbx {

const std::string& channel_name_for_id(Int32 id) {
    switch (id) {
        case 1097: return ChannelNames::density;
        case 1098: return ChannelNames::temperature;
        case 1099: return ChannelNames::fuel;
        case 1100: return ChannelNames::burn;
        case 1144: return ChannelNames::solid;
        case 1314: return ChannelNames::divergence;
        case 1327: return ChannelNames::texture_u;
        case 1328: return ChannelNames::texture_v;
        case 1329: return ChannelNames::texture_w;
        case 1404: return ChannelNames::velocity_u;
        case 1405: return ChannelNames::velocity_v;
        case 1406: return ChannelNames::velocity_w;
        default: return ChannelNames::none;
    }
}

// Finds the twin of a container by marking the original with a random non-zero number, cloning the
// document and searching the clone for that number. This depends on cloning a container carrying
// cloneMarker along. On success the cloned document stays alive around the returned container; on
// failure it is freed here.
C4DFluidContainer* clone_document_for_simulation(C4DFluidContainer* container) {
    if (!container) return nullptr;
    BaseObject* op = container->object();
    BaseDocument* doc = op ? op->GetDocument() : nullptr;
    // 0 means "no lookup in progress", so it never marks one.
    uint64_t marker = 0;
    while (marker == 0) marker = random_uint32();
    container->cloneMarker = marker;
    BaseDocument* copy = doc ? doc->GetClone(0, nullptr) : nullptr;
    // Cleared before the clone is tested, so the original is unmarked on the failure path too.
    container->cloneMarker = 0;
    if (!copy) {
        log_message("Failed to clone document!", 3);
        return nullptr;
    }
    C4DFluidContainer* found = nullptr;
    walk_document(copy, [&](BaseObject* o) {
        // The walk cannot be stopped early, so once a match is found the remaining visits return
        // at once.
        if (found || !o->IsInstanceOf(ID_FLUID_CONTAINER)) return;
        auto* c = o->GetNodeData<C4DFluidContainer>();
        if (c && c->cloneMarker == marker) found = c;
    });
    if (!found) {
        BaseDocument::Free(copy);
        log_message("Failed to find volume object in cloned doc", 3);
        return nullptr;
    }
    // The copy's marker has done its work; no lookup is in progress any more.
    found->cloneMarker = 0;
    return found;
}

// Among several containers the walk's order decides: top-level containers A, B, C are visited C,
// B, A, so A is returned. If A has a container as its child, that child is visited after A and
// wins.
C4DFluidContainer* find_fluid_container(BaseDocument* doc) {
    if (!doc) return nullptr;
    BaseObject* active = doc->GetActiveObject();
    if (active && active->IsInstanceOf(ID_FLUID_CONTAINER)) return active->GetNodeData<C4DFluidContainer>();
    BaseObject* last = nullptr;
    walk_document(doc, [&](BaseObject* op) {
        if (op->IsInstanceOf(ID_FLUID_CONTAINER)) last = op;
    });
    return last ? last->GetNodeData<C4DFluidContainer>() : nullptr;
}

void collect_emitter_tags(BaseDocument* doc, TagList& list, bool switched_on_later) {
    const auto switched_on = [switched_on_later](BaseTag* tag) {
        // A tag that does not store the parameter counts as switched on.
        if (tag->GetDataInstance()->GetBool(TVOLUME_ENABLED, true)) return true;
        const CTrack* track = switched_on_later ? tag->FindCTrack(DescID(DescLevel(TVOLUME_ENABLED))) : nullptr;
        const CCurve* curve = track ? track->GetCurve() : nullptr;
        // One key with a true value is enough, whatever its time; a missing track or curve skips
        // the loop.
        for (Int32 k = 0; curve && k < curve->GetKeyCount(); ++k)
            if (curve->GetKey(k)->GetGeData().GetBool()) return true;
        return false;
    };
    walk_document(doc, [&](BaseObject* op) {
        // This leaves only the visit, so the children of a disabled object are still walked and
        // their tags can be collected.
        if (!op->GetDeformMode()) return;
        for (BaseTag* tag = op->GetFirstTag(); tag; tag = tag->GetNext()) {
            if (tag->IsInstanceOf(ID_VOLUME_TAG) && switched_on(tag)) list.push_back(tag);
        }
    });
}

bool any_tag_is_solid(const TagList& list) {
    for (BaseTag* tag : list)
        if (tag->GetDataInstance()->GetBool(TVOLUME_SOLID, false)) return true;
    return false;
}

Int32 read_scene_version_stamp(const BaseContainer& data) {
    // Bit 30 is masked off and the rest kept: a stored 1073741829 reads as 5.
    return data.GetInt32(OVOLUME_VERSION, 1) & ~(Int32(1) << 30);
}

void container_reference_time(BaseTime& out, const BaseTime& preview_start, const BaseTime& document_start,
                              const BaseContainer& data) {
    switch (data.GetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_PREVIEW)) {
        case TIME_RANGE_PREVIEW: out = preview_start; break;
        case TIME_RANGE_DOCUMENT: out = document_start; break;
        case TIME_RANGE_CUSTOM: out = data.GetTime(OVOLUME_START_TIME, BaseTime(0.0, 1.0)); break;
        // An unknown range mode counts from time zero, whereas an absent one counts as the preview
        // range.
        default: out = BaseTime(0.0, 1.0); break;
    }
}

Int32 truncate_to_int32(double v) {
    // The checks come before the cast because converting not-a-number or an out-of-range double to
    // an integer is undefined. So 3e9 gives 2147483647, and -1.7 gives -1.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<Int32>::max();
    if (v <= -2147483648.0) return std::numeric_limits<Int32>::min();
    return static_cast<Int32>(v);
}

Int32 container_frame_for_time(const BaseTime& now, const BaseTime& preview_start, const BaseTime& document_start,
                               double fps, const BaseContainer& data) {
    BaseTime reference;
    container_reference_time(reference, preview_start, document_start, data);
    const int64_t elapsed = (now - reference).GetFrame(fps);
    const int64_t reference_frame = reference.GetFrame(fps);
    // Speed and offset pass through single precision and are truncated: a
    // speed of 1.5 counts as 1.
    const int64_t speed = truncate_to_int32(static_cast<float>(data.GetFloat(OVOLUME_PLAYBACK_SPEED, 1.0)));
    const int64_t offset = truncate_to_int32(static_cast<float>(data.GetFloat(OVOLUME_FRAME_OFFSET, 0.0)));
    // With the reference at frame 10, now at frame 25, speed 2 and offset 3, this is 2 * 15 + 10 -
    // 3 = 37. The sum is formed in 64 bits and clamped only at the end. A speed of 0.5 has become
    // 0, which holds the container on one frame.
    return truncate_to_int32(static_cast<double>(speed * elapsed + reference_frame - offset));
}

Int32 container_frame_at_time(BaseDocument* doc, const BaseContainer& data) {
    if (!doc) return 0;
    return container_frame_for_time(doc->GetTime(), doc->GetLoopMinTime(), doc->GetMinTime(), doc->GetFps(), data);
}

void host_string_to_std(std::string& out, const String& s) { out = s.Utf8(); }

void compose_transforms(Transform3d& out, const Transform3d& a, const Transform3d& b) {
    // Built in a local so that out may be the same object as a or b.
    Transform3d r;
    r.m = mat3_mul(a.m, b.m);
    // b's offset is turned by a's matrix before a's own offset is added, since a(b(p)) = A(Bp +
    // tb) + ta.
    r.t = mat3_mul_vec(a.m, b.t) + a.t;
    out = r;
}

Transform3d matrix_to_transform(const Matrix& m) {
    Transform3d t;
    t.m.a0 = Vec3d{m.v1.x, m.v1.y, m.v1.z};
    t.m.a1 = Vec3d{m.v2.x, m.v2.y, m.v2.z};
    t.m.a2 = Vec3d{m.v3.x, m.v3.y, m.v3.z};
    t.t = Vec3d{m.off.x, m.off.y, m.off.z};
    return t;
}

bool is_render_mode() {
    const Int32 type = GeGetVersionType();
#if NBX_SDK_API >= 2023000
    return type == VERSIONTYPE_NET_CLIENT || type == VERSIONTYPE_COMMANDLINE_2023;
#else
    return type == VERSIONTYPE_COMMANDLINE_R15 || (GeGetSystemInfo() & SYSTEMINFO_NOGUI) != 0;
#endif
}

bool host_version_at_least_24000() { return GetC4DVersion() > 23999; }

namespace {

// The bytes of the restart state in the active container's cache folder:
// -1 when there is no such folder or no such file (a link counts as none:
// the run reads none either). `frames`, when given, tells whether the
// folder holds frame files.
int64_t restart_state_bytes(bool* frames = nullptr) {
    try {
        C4DFluidContainer* container = find_fluid_container(GetActiveDocument());
        if (!container) return -1;
        std::shared_ptr<SimulationCache> cache;
        container->simulationCache(cache, false);
        if (!cache) return -1;
        const boost::filesystem::path state = cache->cache_dir() / nbx::files::kRestartStateFileName;
        boost::system::error_code ec;
        // symlink_status describes the link itself rather than its target, which is why a link is
        // turned away here.
        if (!boost::filesystem::is_regular_file(boost::filesystem::symlink_status(state, ec)) || ec) return -1;
        const uintmax_t size = boost::filesystem::file_size(state, ec);
        if (ec) return -1;
        // Written only when the state file was found and measured; on the -1 paths the caller's
        // value may stay as it was, so it should be initialised.
        if (frames) *frames = !cache->frame_numbers().empty();
        return static_cast<int64_t>(size);
    } catch (...) {
        return -1;
    }
}

}  // namespace

// Both -1 (no file) and 0 (an empty one) mean there is nothing to continue from.
bool last_sim_state_exists() { return restart_state_bytes() > 0; }

std::string restart_state_not_a_file() {
    try {
        C4DFluidContainer* container = find_fluid_container(GetActiveDocument());
        if (!container) return std::string();
        std::shared_ptr<SimulationCache> cache;
        container->simulationCache(cache, false);
        if (!cache) return std::string();
        // Looked at, never followed or opened: what the name itself is.
        const boost::filesystem::path state = cache->cache_dir() / nbx::files::kRestartStateFileName;
        struct stat st;
        // Nothing under the name, or a regular file of whatever size, is not this function's case,
        // so the answer is empty.
        if (::lstat(state.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
        const std::set<int32_t> frames = cache->frame_numbers();
        if (frames.empty()) return std::string();
        // The set is ordered, so its ends are the lowest and highest frames; the check above keeps
        // them valid. Gaps do not show: frames 0, 1 and 5 read as "3 frames, 0 to 5".
        const std::string first = std::to_string(*frames.begin()), last = std::to_string(*frames.rbegin());
        const std::string held = frames.size() == 1 ? "1 frame, " + first
                                                    : std::to_string(frames.size()) + " frames, " + first + " to " + last;
        return "The container's cache folder " + quoted_path(cache->cache_dir()) + " holds the frames of a run (" +
               held + "), but what stands under its restart state's name (" + nbx::files::kRestartStateFileName +
               ") is " + not_a_file(st.st_mode) +
               ", not a file: a continue reads its restart state only from a file a run wrote. Put the run's "
               "restart state back in its place to continue it, or simulate again.";
    } catch (...) {
        return std::string();
    }
}

bool continue_enabled() {
    // A non-empty state file settles it, whether or not the folder holds frames; the checks below
    // handle the empty or absent state.
    if (last_sim_state_exists()) return true;
    try {
        C4DFluidContainer* container = find_fluid_container(GetActiveDocument());
        if (!container) return false;
        std::shared_ptr<SimulationCache> cache;
        container->simulationCache(cache, false);
        if (!cache) return false;
        // Looked at, never followed: a link or a folder there is said by
        // restart_state_not_a_file.
        const boost::filesystem::path state = cache->cache_dir() / nbx::files::kRestartStateFileName;
        struct stat st;
        // Two cases go on to the frame check: an empty regular file, and no entry at all (ENOENT).
        // A link, a folder or another lstat error, such as denied access, answers false.
        if (::lstat(state.c_str(), &st) == 0 ? !(S_ISREG(st.st_mode) && st.st_size == 0) : errno != ENOENT)
            return false;
        return !cache->frame_numbers().empty();
    } catch (...) {
        // A folder that cannot be listed: the continue says why.
        return true;
    }
}

bool last_run_left_no_restart_state() {
    bool frames = false;
    // The order of the operands matters: the call on the left fills frames before the right side
    // reads it.
    return restart_state_bytes(&frames) == 0 && frames;
}

void refresh_biased_spline_parameter(BaseContainer& data, Int32 title_id, Int32 spline_id, Int32 channel_id,
                                     BaseList2D* object) {
    const BiasedSplineData* old = get_biased_spline(data, spline_id);
    if (!old) return;
    const BiasedSplineData value(GeLoadString(title_id), old->curve,
                                 channel_name_for_id(data.GetInt32(channel_id, CHANNEL_CHOICE_NONE)), object,
                                 old->view_origin_x, old->view_origin_y, old->view_scale_x, old->view_scale_y,
                                 old->view_valid, old->fire_colors);
    // The new value is complete before it replaces the entry under the same id, as it is built
    // from fields of the old one.
    set_biased_spline(data, spline_id, value);
}

BaseBitmap* load_plugin_icon(const char* file_name) {
    BaseBitmap* icon = BaseBitmap::Alloc();
    if (icon) icon->Init(GeGetPluginPath() + Filename("res") + Filename(file_name));
    return icon;
}

void copy_rgba_to_bitmap(const RenderImage& image, BaseBitmap* bitmap) {
    if (!bitmap || bitmap->Init(image.width, image.height, 24) != IMAGERESULT_OK) return;
    bitmap->AddChannel(true, false);
    // Rows are stride bytes apart, which may exceed width * 4: at width 100 and stride 416, the
    // last 16 bytes of each row are skipped.
    const UChar* row = image.pixels.data();
    for (Int32 y = 0; y < image.height; ++y, row += image.stride) {
        bitmap->SetPixelCnt(0, y, image.width, row, 4, COLORMODE_RGB);
        // Starting 3 bytes in, with the same step of 4, picks the alpha byte of each pixel.
        bitmap->SetPixelCnt(0, y, image.width, row + 3, 4, COLORMODE_ALPHA);
    }
}

bool register_named_command(Int32 id, Int32 name_id, const char* icon_file, CommandData* (*make)()) {
    const String name = GeLoadString(name_id);
    // Returns before make() is called, so no command object is created for an unnamed command.
    if (!name.Content()) return true;
    BaseBitmap* icon = load_plugin_icon(icon_file);
    const Bool ok = RegisterCommandPlugin(id, name, 0, icon, name, make());
    // The icon is released here whether or not the registration succeeded.
    BaseBitmap::Free(icon);
    return ok;
}

MainThreadPoster make_main_thread_poster(std::function<void()> work) {
    return std::make_shared<const std::function<void()>>([work = std::move(work)] {
        // The captured work is const inside the lambda, so each call queues a fresh copy and the
        // poster can be called repeatedly. The copy is made on the calling thread, so copying
        // whatever work captures has to be possible there.
        std::function<void()> copy = work;
        SignalQueue::instance()->push(std::move(copy));
    });
}

// Line ends are inclusive, hence the w - 1 and h - 1. Each edge leaves out a corner already drawn:
// the top-right and bottom-left pixels stay light, the bottom-right one dark. At w = 20 the bottom
// line runs from x = 18 to 1.
void draw_control_frame(GeUserArea& area, Int32 w, Int32 h) {
    area.DrawSetPen(COLOR_BG);
    area.DrawRectangle(0, 0, w - 1, h - 1);
    area.DrawSetPen(COLOR_EDGELT);
    area.DrawLine(0, 0, w - 1, 0);
    area.DrawLine(0, 1, 0, h - 1);
    area.DrawSetPen(COLOR_EDGEDK);
    area.DrawLine(w - 1, 1, w - 1, h - 1);
    area.DrawLine(w - 2, h - 1, 1, h - 1);
}

}  // namespace nbx
