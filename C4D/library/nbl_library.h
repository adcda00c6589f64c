#pragma once
// The function library other renderers inside the host use to reach the
// fluid containers of a scene (library 1023830, version 6): bounds and
// transform, channels of the current cache frame, the plug-in's own smoke
// and fire shaders, the cache folder, the shader parameter record and the
// current cache frame number. Objects it hands out implement the
// renderer-facing API's interfaces and are released through the table or
// their own release slot.
#include "Core/framework/nbl_api.h"
#include "Core/math/types/geometry.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;

constexpr Int32 NBL_LIBRARY_ID = 1023830;
constexpr Int32 NBL_LIBRARY_VERSION = 6;

// A shader sample: colour and alpha.
struct NblColor {
    float r, g, b, a;
};

// The installed table: its header, then the ten entries in this order.
struct NblLibrary {
    C4DLibrary header;
    void (*bounds)(BaseObject* object, Matrix* transform, Vector* min, Vector* max);
    nbl::api::Channel* (*channel)(BaseObject* object, const String* name);
    float (*sample_channel)(nbl::api::Channel* channel, const Vector* point, Int32 kind);
    nbl::api::Shader* (*shader)(BaseObject* object, const String* model);
    NblColor (*sample_shader)(nbl::api::Shader* shader, const Vector* point);
    void (*release_channel)(nbl::api::Channel* channel);
    void (*release_shader)(nbl::api::Shader* shader);
    String (*cache_path)(BaseObject* object);
    void (*parameters)(BaseObject* object, nbl::api::ShaderParameters* record);
    Int32 (*current_frame)(BaseObject* object);
};
static_assert(sizeof(NblLibrary) == 88, "the library's table is 88 bytes");

// The container data of a fluid container object; null for none, and for
// any other object with the library's error line.
C4DFluidContainer* lib_nbl(BaseObject* object);

// Fills the table and installs it; false when the id is taken.
bool register_nbl_library();

// The cell-to-world map of a frame of the container: cell p (0 at the
// frame's first stored cell, box minimum `box_min`, cells of `voxel`) lies
// at G(voxel (p + box_min)) with G the container's grid transform.
Transform3d frame_cell_to_world(const Transform3d& grid, double voxel, const Int3& box_min);

}  // namespace nbx
