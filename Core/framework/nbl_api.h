#pragma once
// The renderer-facing API: the binary interface through which renderers
// outside the host read cached frames and shade them as the host does.
//
// A renderer calls the plug-in's exported
//
//     extern "C" nbl::api::Base* create_instance(int type);
//
// with 3 (a ChannelContainerFactory), 5 (a ShaderFactory), 6 (a
// ServerVersion) or 7 (a LibraryVersion) and casts the result to that
// interface; any other type, or a plug-in that cannot start, gives null.
// Every object the API hands out belongs to the caller, who ends it with its
// release() and never deletes it otherwise. Objects are independent of each
// other: a channel outlives its container, a shader reads nothing of its
// container after it was made, a factory may go before what it made.
//
// Calls go through the virtual tables, so the order of the virtual
// functions below is the interface: never reorder, insert or remove one.
// With the platform's C++ ABI a virtual destructor takes the first two
// table entries (complete and deleting destructor); the functions follow in
// declaration order.
//
// Positions are continuous cell coordinates of a channel's grid: integer
// values lie on cell centres and (0, 0, 0) is the grid's first stored cell.
// A frame's local coordinates are (cell + origin) x voxel_size.
//
// Objects may be used from several threads at once: sampling and shading
// take no locks; a container's first get_channel of a name reads the
// channel from its file once.
//
// This header stands alone: a renderer needs nothing else of the system.
#include <cstddef>
#include <cstdint>

namespace nbl::api {

struct Int3 {
    int x, y, z;
};

// Emitted and scattered colour, and extinction, at one point.
struct ShadeSample {
    float r, g, b;
    float extinction;
};

class Base {
protected:
    // Declared first: the destructor is slot 0. Protected, because objects
    // end only through release().
    virtual ~Base() = default;

public:
    virtual void release() = 0;
};

class ServerVersion : public Base {
public:
    virtual int version() const = 0;
};

class LibraryVersion : public Base {
public:
    virtual int version() const = 0;
};

// A byte string owned by whoever made it. The API only reads strings.
class String : public Base {
public:
    // The first byte; the bytes need not end with a 0.
    virtual const char* data() const = 0;
    virtual uint64_t size() const = 0;
    // Copies the other string's bytes into this one.
    virtual void assign(const String& other) = 0;
};

class Channel : public Base {
public:
    // Trilinear; the position is clamped to the grid.
    virtual float sample_linear(float x, float y, float z) const = 0;
    // Tricubic uniform B-spline (it smooths rather than interpolates);
    // trilinear within a cell of the border.
    virtual float sample_bspline(float x, float y, float z) const = 0;
    // Tricubic Catmull-Rom; trilinear within a cell of the border.
    virtual float sample_catmull_rom(float x, float y, float z) const = 0;
};

// One cached frame, opened for as long as the container lives.
class ChannelContainer : public Base {
public:
    // A new channel object for every call, or null for a name the frame
    // does not hold (or holds without values).
    virtual Channel* get_channel(const char* name) = 0;
    // The frame's cell box: all 0 when it is empty (a frame stored while
    // nothing was in the container; it holds no channel with values).
    virtual int size_x() const = 0;
    virtual int size_y() const = 0;
    virtual int size_z() const = 0;
    // The box's first cell, in the frame's cell coordinates; (0, 0, 0) when
    // the box is empty.
    virtual Int3 origin() const = 0;
    virtual double voxel_size() const = 0;
};

class Shader : public Base {
public:
    // Smoke and fire together: fire first, smoke weighted by how much the
    // fire lets through. `out` may be null.
    virtual void sample(float x, float y, float z, ShadeSample* out) const = 0;
    // Narrows [*t_near, *t_far] of the ray origin + t * direction (cell
    // coordinates, t in units of the direction's length) to the part of the
    // grid that holds something; returns the new near end. Shaders made
    // without clip_rays leave the interval as it is.
    virtual double clip_ray(double ox, double oy, double oz, double dx, double dy, double dz,
                            double* t_near, double* t_far) const = 0;
    virtual void sample_fire(float x, float y, float z, ShadeSample* out) const = 0;
    virtual void sample_smoke(float x, float y, float z, ShadeSample* out) const = 0;
};

class ChannelContainerFactory : public Base {
public:
    // Opens frame `frame` of the cache directory `path`; null when the frame
    // cannot be read.
    virtual ChannelContainer* create(const char* path, int frame) = 0;
};

struct ShaderParameters;

class ShaderFactory : public Base {
public:
    // A shader for a container of this API; null (and a log line) when the
    // container or the parameters do not make one.
    virtual Shader* create(ChannelContainer* container, const ShaderParameters* parameters) = 0;
};

// Filled by the caller; read only while a shader is made. String fields
// are null when not given. Curves are rational spline text, one
// "(x,y,bias,mode_in,mode_out)" group per knot joined by ","; colour tables
// are "x0,x1,[low slope],[high slope],([r,g,b],...)" with the entries spread
// evenly over [x0, x1]. Blur radii and noise scales are in the frame's world
// units; time offsets in frames.
struct ShaderParameters {
    bool clip_rays;      // build what clip_ray needs
    double time;         // sample time as a fraction of the frame
    double noise_time;   // seconds; animates the noise of both models
    double fps;          // frames per second of the scene
    double step;         // view-ray step in voxels, [0.001, 1]
    double shadow_step;  // shadow-ray step in voxels, [0.001, 1]
    int interpolation;   // 0 trilinear, 1 B-spline, 2 monotone cubic; else 0
    const String* smoke_channel;
    float smoke_blur;
    const String* smoke_curve;
    const String* smoke_extinction_channel;  // else the smoke channel drives extinction
    float smoke_extinction_blur;
    const String* smoke_extinction_curve;
    float smoke_density;
    const String* smoke_colors;
    double smoke_time_offset;
    double smoke_noise_amplitude;
    double smoke_noise_min_scale;
    double smoke_noise_max_scale;
    double smoke_noise_octave_weight;  // [0.001, 1]
    double smoke_noise_period;         // seconds; 0 = not animated
    const String* fire_channel;
    float fire_blur;
    float fire_smoke_limit;  // fire extinction at which the smoke behind vanishes
    const String* fire_curve;
    const String* fire_extinction_channel;
    float fire_extinction_blur;
    const String* fire_extinction_curve;
    float fire_density;
    const String* fire_colors;
    double fire_time_offset;
    double fire_noise_amplitude;
    double fire_noise_min_scale;
    double fire_noise_max_scale;
    double fire_noise_octave_weight;
    double fire_noise_period;
    double scale;  // world scale of the container
};

static_assert(sizeof(ShaderParameters) == 288, "the record crosses the binary interface");
static_assert(offsetof(ShaderParameters, clip_rays) == 0);
static_assert(offsetof(ShaderParameters, time) == 8);
static_assert(offsetof(ShaderParameters, noise_time) == 16);
static_assert(offsetof(ShaderParameters, fps) == 24);
static_assert(offsetof(ShaderParameters, step) == 32);
static_assert(offsetof(ShaderParameters, shadow_step) == 40);
static_assert(offsetof(ShaderParameters, interpolation) == 48);
static_assert(offsetof(ShaderParameters, smoke_channel) == 56);
static_assert(offsetof(ShaderParameters, smoke_blur) == 64);
static_assert(offsetof(ShaderParameters, smoke_curve) == 72);
static_assert(offsetof(ShaderParameters, smoke_extinction_channel) == 80);
static_assert(offsetof(ShaderParameters, smoke_extinction_blur) == 88);
static_assert(offsetof(ShaderParameters, smoke_extinction_curve) == 96);
static_assert(offsetof(ShaderParameters, smoke_density) == 104);
static_assert(offsetof(ShaderParameters, smoke_colors) == 112);
static_assert(offsetof(ShaderParameters, smoke_time_offset) == 120);
static_assert(offsetof(ShaderParameters, smoke_noise_amplitude) == 128);
static_assert(offsetof(ShaderParameters, smoke_noise_min_scale) == 136);
static_assert(offsetof(ShaderParameters, smoke_noise_max_scale) == 144);
static_assert(offsetof(ShaderParameters, smoke_noise_octave_weight) == 152);
static_assert(offsetof(ShaderParameters, smoke_noise_period) == 160);
static_assert(offsetof(ShaderParameters, fire_channel) == 168);
static_assert(offsetof(ShaderParameters, fire_blur) == 176);
static_assert(offsetof(ShaderParameters, fire_smoke_limit) == 180);
static_assert(offsetof(ShaderParameters, fire_curve) == 184);
static_assert(offsetof(ShaderParameters, fire_extinction_channel) == 192);
static_assert(offsetof(ShaderParameters, fire_extinction_blur) == 200);
static_assert(offsetof(ShaderParameters, fire_extinction_curve) == 208);
static_assert(offsetof(ShaderParameters, fire_density) == 216);
static_assert(offsetof(ShaderParameters, fire_colors) == 224);
static_assert(offsetof(ShaderParameters, fire_time_offset) == 232);
static_assert(offsetof(ShaderParameters, fire_noise_amplitude) == 240);
static_assert(offsetof(ShaderParameters, fire_noise_min_scale) == 248);
static_assert(offsetof(ShaderParameters, fire_noise_max_scale) == 256);
static_assert(offsetof(ShaderParameters, fire_noise_octave_weight) == 264);
static_assert(offsetof(ShaderParameters, fire_noise_period) == 272);
static_assert(offsetof(ShaderParameters, scale) == 280);
static_assert(sizeof(Int3) == 12 && sizeof(ShadeSample) == 16);

// The types create_instance serves.
enum InstanceType : int {
    CHANNEL_CONTAINER_FACTORY = 3,
    SHADER_FACTORY = 5,
    SERVER_VERSION = 6,
    LIBRARY_VERSION = 7,
};

}  // namespace nbl::api
