// Bounding boxes: cube corners in -1..1 placed by one matrix, one colour.
// The matrix arrives as sixteen floats, column after column, which is the
// default (column-major) packing of a float4x4 in a constant buffer.

cbuffer BoxConstants : register(b0)
{
    float4x4 transform;
    float4 colour;
};

float4 vertex(float3 position : POSITION) : SV_Position
{
    return mul(transform, float4(position, 1.0));
}

float4 pixel(float4 position : SV_Position) : SV_Target
{
    return colour;
}
