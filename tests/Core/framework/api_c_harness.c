/* The C renderer of api_c_harness.h. Interface slot k of an object is entry
   k + 1 of its virtual table for k >= 1: the destructor (slot 0) takes the
   first two entries. */
#include "api_c_harness.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Returned by value from a virtual call, so its three ints must match the C++ struct for both
   sides to agree on how the result is passed. */
typedef struct { int x, y, z; } nbl_int3;
typedef struct { float r, g, b, extinction; } nbl_shade_sample;

/* Field order and types fix the offsets, padding included: the bool at 0 is followed by seven
   unused bytes so that time starts at 8. Moving or retyping a field shifts what the C++ side
   reads. */
typedef struct {
    _Bool clip_rays;
    double time, noise_time, fps, step, shadow_step;
    int interpolation;
    const void* smoke_channel;
    float smoke_blur;
    const void* smoke_curve;
    const void* smoke_extinction_channel;
    float smoke_extinction_blur;
    const void* smoke_extinction_curve;
    float smoke_density;
    const void* smoke_colors;
    double smoke_time_offset, smoke_noise_amplitude, smoke_noise_min_scale, smoke_noise_max_scale,
        smoke_noise_octave_weight, smoke_noise_period;
    const void* fire_channel;
    float fire_blur;
    float fire_smoke_limit;
    const void* fire_curve;
    const void* fire_extinction_channel;
    float fire_extinction_blur;
    const void* fire_extinction_curve;
    float fire_density;
    const void* fire_colors;
    double fire_time_offset, fire_noise_amplitude, fire_noise_min_scale, fire_noise_max_scale,
        fire_noise_octave_weight, fire_noise_period;
    double scale;
} nbl_shader_parameters;

/* The checks are spread along the record, so a shift in the middle fails the build near its cause
   even if the total size happens to stay the same. */
_Static_assert(sizeof(nbl_shader_parameters) == 288, "record size");
_Static_assert(offsetof(nbl_shader_parameters, fps) == 24, "fps");
_Static_assert(offsetof(nbl_shader_parameters, interpolation) == 48, "interpolation");
_Static_assert(offsetof(nbl_shader_parameters, smoke_colors) == 112, "smoke_colors");
_Static_assert(offsetof(nbl_shader_parameters, fire_smoke_limit) == 180, "fire_smoke_limit");
_Static_assert(offsetof(nbl_shader_parameters, scale) == 280, "scale");

/* A neutral type for table entries. C allows a function pointer to be cast and back, but each call
   must first cast to the entry's real signature. */
typedef void (*nbl_fn)(void);

/* The object's first word points to its table, hence the double dereference; slot 2, for example,
   reads entry 3. */
static nbl_fn slot(const void* object, int k) { return (*(nbl_fn* const*)object)[k + 1]; }

/* Slot 1 is release. Null is accepted so that the cleanup can pass handles that were never
   obtained. */
static void release(void* object) {
    if (object) ((void (*)(void*))slot(object, 1))(object);
}

/* A string object made in C: its table has the two destructor entries,
   release, data, size and assign. */
typedef struct {
    /* Must stay the first member, because callers find the table through the object's first word. */
    const nbl_fn* vtable;
    /* Borrowed, not copied: the text has to outlive the string object. */
    const char* text;
} c_string;

/* Serves both destructor entries and release: these strings live on the stack, so there is nothing
   to free when the C++ side lets go of one. */
static void string_nothing(void* self) { (void)self; }
static const char* string_data(const void* self) { return ((const c_string*)self)->text; }
static uint64_t string_size(const void* self) { return strlen(((const c_string*)self)->text); }
static void string_assign(void* self, const void* other) { (void)self; (void)other; }

static const nbl_fn c_string_vtable[6] = {(nbl_fn)string_nothing, (nbl_fn)string_nothing,
                                          (nbl_fn)string_nothing, (nbl_fn)string_data,
                                          (nbl_fn)string_size,    (nbl_fn)string_assign};

void nbl_c_fill_parameters(void* record) {
    nbl_shader_parameters* p = (nbl_shader_parameters*)record;
    /* Clearing comes first, since it wipes whatever the record held; callers therefore set their
       own fields after this function. */
    memset(p, 0, sizeof *p);
    p->fps = 24.0;
    p->interpolation = 2;
    p->fire_smoke_limit = 0.5f;
    p->scale = 100.0;
}

int nbl_c_run(nbl_c_create_instance create, const char* dir, int frame, const char* channel,
              const char* colours, struct nbl_c_report* out) {
    int failed = 0;
    /* All four are created before any is checked, so one null still leaves the others to be
       released at done. */
    void* server = create(6);
    void* library = create(7);
    void* containers = create(3);
    void* shaders = create(5);
    /* These start as null because an early goto reaches the releases before they are assigned. */
    void* container = NULL;
    void* grid = NULL;
    void* shader = NULL;
    /* Cleared before the first check, so after a failure the report holds zeros for the steps not
       reached. */
    memset(out, 0, sizeof *out);
    out->record_size = (int)sizeof(nbl_shader_parameters);
    if (!server || !library || !containers || !shaders) {
        failed = 1;
        goto done;
    }
    /* The object goes in as the explicit first argument, where C++ passes this. */
    out->server_version = ((int (*)(void*))slot(server, 2))(server);
    out->library_version = ((int (*)(void*))slot(library, 2))(library);

    container = ((void* (*)(void*, const char*, int))slot(containers, 2))(containers, dir, frame);
    if (!container) {
        failed = 2;
        goto done;
    }
    out->size[0] = ((int (*)(void*))slot(container, 3))(container);
    out->size[1] = ((int (*)(void*))slot(container, 4))(container);
    out->size[2] = ((int (*)(void*))slot(container, 5))(container);
    {
        nbl_int3 o = ((nbl_int3(*)(void*))slot(container, 6))(container);
        out->origin[0] = o.x;
        out->origin[1] = o.y;
        out->origin[2] = o.z;
    }
    out->voxel_size = ((double (*)(void*))slot(container, 7))(container);

    grid = ((void* (*)(void*, const char*))slot(container, 2))(container, channel);
    if (!grid) {
        failed = 3;
        goto done;
    }
    out->linear = ((float (*)(void*, float, float, float))slot(grid, 2))(grid, 1.0f, 2.0f, 3.0f);

    {
        c_string name = {c_string_vtable, channel};
        c_string table = {c_string_vtable, colours};
        c_string curve = {c_string_vtable, "(0,0,0.5,0,0),(1,1,0.5,0,0)"};
        nbl_shader_parameters p;
        /* Starts at -1 so that a shade call that writes nothing shows up in the report. */
        nbl_shade_sample s = {-1, -1, -1, -1};
        /* The ray's range, passed by address to the clip call; the report keeps the call's return
           value, not these two. */
        double t0 = 0.0, t1 = 100.0;
        /* Defaults first, then the overrides: interpolation goes from 2 to 0 and scale from 100 to
           1. */
        nbl_c_fill_parameters(&p);
        p.interpolation = 0;
        p.clip_rays = 1;
        p.step = 0.5;
        p.shadow_step = 0.5;
        p.scale = 1.0;
        p.smoke_channel = &name;
        p.smoke_curve = &curve;
        p.smoke_colors = &table;
        p.smoke_density = 1.0f;
        shader = ((void* (*)(void*, void*, const void*))slot(shaders, 2))(shaders, container, &p);
        if (!shader) {
            failed = 4;
            goto done;
        }
        ((void (*)(void*, float, float, float, nbl_shade_sample*))slot(shader, 2))(shader, 1.0f, 2.0f,
                                                                                   3.0f, &s);
        out->shade[0] = s.r;
        out->shade[1] = s.g;
        out->shade[2] = s.b;
        out->shade[3] = s.extinction;
        /* The ray starts at (-4, 2, 3) with direction (1, 0, 0). */
        out->near_end = ((double (*)(void*, double, double, double, double, double, double, double*,
                                     double*))slot(shader, 3))(shader, -4.0, 2.0, 3.0, 1.0, 0.0, 0.0,
                                                               &t0, &t1);
    }

done:
    /* Success and failure both end here. The order is the reverse of creation, so the shader goes
       before the container it was made from, and the container before its factory. */
    release(shader);
    release(grid);
    release(container);
    release(shaders);
    release(containers);
    release(library);
    release(server);
    return failed;
}
