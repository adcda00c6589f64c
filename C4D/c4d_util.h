#pragma once
// Small operations on the host's scene, times and strings that the
// container, the emitter tag and the simulation share: the scene walk, the
// container and tag lookups, the mapping of document time to cache frames,
// the channel choices, the curve refresh and the main-thread poster.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/types/geometry.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;

constexpr Int32 ID_FLUID_CONTAINER = 1023131;
constexpr Int32 ID_VOLUME_TAG = 1023165;
constexpr Int32 ID_VOLUME_RENDERER = 1023164;

// Channel choice ids of container parameters and their channel names; any
// other id (the "none" choice 1185 among them) names no channel.
constexpr Int32 CHANNEL_CHOICE_NONE = 1185;
const std::string& channel_name_for_id(Int32 id);

// Visits every object of the document with one explicit stack: top-level
// objects last to first, each object before its children, children last to
// first. `visit` may not change the tree.
template <typename Visit>
void walk_document(BaseDocument* doc, Visit&& visit) {
    if (!doc) return;
    std::vector<BaseObject*> stack;
    for (BaseObject* op = doc->GetFirstObject(); op; op = op->GetNext()) stack.push_back(op);
    while (!stack.empty()) {
        BaseObject* op = stack.back();
        stack.pop_back();
        visit(op);
        for (BaseObject* child = op->GetDown(); child; child = child->GetNext()) stack.push_back(child);
    }
}

// The container object inside a copy of the container's document (the
// caller owns that document), or null with a log line.
C4DFluidContainer* clone_document_for_simulation(C4DFluidContainer* container);
// The active object when it is a container, else the container the walk
// visits last; null when there is none.
C4DFluidContainer* find_fluid_container(BaseDocument* doc);

// The switched-on emitter tags of the enabled objects, in walk and tag order.
using TagList = std::vector<BaseTag*>;
// The switched-on emitter tags of the document's enabled objects, in walk
// order: those a run emits from at the document's time. With
// `switched_on_later`, also the tags a track switches on at any of its
// keys: those a run may emit from at some time of its range.
void collect_emitter_tags(BaseDocument* doc, TagList& list, bool switched_on_later = false);
bool any_tag_is_solid(const TagList& list);

// Parameter 1151 (1 when absent) without its bit 30.
Int32 read_scene_version_stamp(const BaseContainer& data);
// The time a container's cache frames count from, by its range mode.
void container_reference_time(BaseTime& out, const BaseTime& preview_start, const BaseTime& document_start,
                              const BaseContainer& data);
// The cache frame a container shows at `now`, its frames counted from the
// reference time its range mode picks among `preview_start`,
// `document_start` and its own custom time, at `fps`.
Int32 container_frame_for_time(const BaseTime& now, const BaseTime& preview_start, const BaseTime& document_start,
                               double fps, const BaseContainer& data);
// The same at the document's current time.
Int32 container_frame_at_time(BaseDocument* doc, const BaseContainer& data);

void host_string_to_std(std::string& out, const String& s);
// out = a after b (b applied first).
void compose_transforms(Transform3d& out, const Transform3d& a, const Transform3d& b);
// The host's matrix as a transform with the same axes and offset.
Transform3d matrix_to_transform(const Matrix& m);

// The host runs without its interface (command line, render node); each
// SDK generation says so in its own way.
bool is_render_mode();
bool host_version_at_least_24000();
// The active document's container has a restart state to continue from: a
// "LastSimState.bcf" in its cache folder that is a file and not empty. An
// empty one (a new folder's, or a run's that has not ended cleanly: each
// run empties it as it starts) is nothing to continue.
bool last_sim_state_exists();
// The last run into that folder ended without a restart state (it failed,
// or a second stop or a kill abandoned it): the state is empty while the
// folder holds frames.
bool last_run_left_no_restart_state();
// Where that folder holds frames but something other than a file (a link,
// a folder, a named pipe) stands under the restart state's name: what is
// there, in the user's words; empty otherwise. Such a run may be whole but
// for its state: there is something to continue, and it cannot be.
std::string restart_state_not_a_file();
// Continue can be chosen: there is a restart state to go on from, or the
// folder holds a run's frames with an empty restart state or none, which
// the continue weighs against the run's record (it makes them again only
// where they are the unfinished start of a run of these settings, and
// otherwise says what is there and keeps them).
bool continue_enabled();

// When `data` holds a curve under `spline_id`: rebuilds it with the title
// string `title_id`, the channel chosen under `channel_id` and `object` as
// its owner, keeping its knots, view and flags.
void refresh_biased_spline_parameter(BaseContainer& data, Int32 title_id, Int32 spline_id, Int32 channel_id,
                                     BaseList2D* object);

// An image file of the plug-in's "res" folder in a new host bitmap (empty
// when the file does not load), for a registration; free it afterwards.
BaseBitmap* load_plugin_icon(const char* file_name);
// Registers a menu command named by a string resource (also its help
// text) with an icon of the plug-in's "res" folder. An empty name registers
// nothing and counts as success.
bool register_named_command(Int32 id, Int32 name_id, const char* icon_file, CommandData* (*make)());

// The image into the bitmap, which becomes width x height with an alpha
// channel: bytes R, G, B of every pixel as its colour, byte A as its alpha.
// A bitmap that cannot take that size is left as it was.
void copy_rgba_to_bitmap(const RenderImage& image, BaseBitmap* bitmap);

// A callable whose call, from any thread, queues a copy of `work` for the
// main thread (nbx::SignalQueue).
using MainThreadPoster = std::shared_ptr<const std::function<void()>>;
MainThreadPoster make_main_thread_poster(std::function<void()> work);

// Truncates toward zero; not-a-number gives 0 and the result is clamped to
// the int32 range, so values from scene files never overflow.
Int32 truncate_to_int32(double v);

// Clears a small control's area to the background and draws its sunken
// bevel (light top and left edges, dark bottom and right), as the host's
// own gadgets look.
void draw_control_frame(GeUserArea& area, Int32 w, Int32 h);

}  // namespace nbx
