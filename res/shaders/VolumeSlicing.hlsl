// Volume slices: each slice polygon lies in the container's grid space; the
// pixel stage looks the voxel value up in the volume texture, maps it to a
// transfer coordinate and returns premultiplied colour for a
// one / inverse-source-alpha blend, back to front.
//
// Matrices arrive as sixteen floats, column after column (column-major
// packing of float4x4).

cbuffer SliceConstants : register(b0)
{
    float4x4 mvp;          // grid space to clip space
    float4x4 mv_inv;       // view space back to grid space
    float4x4 box_to_unit;  // grid space to volume texture coordinates
    float dx;              // distance between neighbouring slices, grid units
};

cbuffer ValueMapping : register(b1)
{
    float value_scale;
    float value_offset;
};

Texture3D<float> volume : register(t2);
Texture2D<float4> preintegrated : register(t3);
Texture1D<float4> transfer1d : register(t3);

SamplerState volume_sampler : register(s0);    // border: transparent black outside the box
SamplerState transfer_sampler : register(s1);  // clamp

struct SliceVertex
{
    float4 position : SV_Position;
    float3 grid : TEXCOORD0;  // the point in grid space
    float3 view : TEXCOORD1;  // viewing direction in grid space, from the eye into the scene
};

SliceVertex vertex_persp(float3 position : POSITION)
{
    SliceVertex o;
    o.position = mul(mvp, float4(position, 1.0));
    o.grid = position;
    // The eye sits at the view-space origin.
    float3 eye = mul(mv_inv, float4(0.0, 0.0, 0.0, 1.0)).xyz;
    o.view = position - eye;
    return o;
}

SliceVertex vertex_ortho(float3 position : POSITION)
{
    SliceVertex o;
    o.position = mul(mvp, float4(position, 1.0));
    o.grid = position;
    // The host's view space looks along +z.
    o.view = mul(mv_inv, float4(0.0, 0.0, 1.0, 0.0)).xyz;
    return o;
}

// A macro rather than a function: the compiler that makes this project's
// DXBC does not inline calls of user functions.
#define TRANSFER_COORDINATE(grid) \
    (volume.Sample(volume_sampler, mul(box_to_unit, float4((grid), 1.0)).xyz) * value_scale + value_offset)

float4 pixel(SliceVertex i) : SV_Target
{
    float s = TRANSFER_COORDINATE(i.grid);
    return transfer1d.Sample(transfer_sampler, s);
}

// Pre-integrated slab between this slice (front) and the point one slice
// spacing further along the ray (back). The table's rows are the front
// value and its columns the back value: u (columns) = back, v (rows) = front.
float4 pixel_preint(SliceVertex i) : SV_Target
{
    float3 dir = normalize(i.view);
    float s_front = TRANSFER_COORDINATE(i.grid);
    float s_back = TRANSFER_COORDINATE(i.grid + dir * dx);
    return preintegrated.Sample(transfer_sampler, float2(s_back, s_front));
}
