#pragma once
// Launchers of the field kernel unit that the GPU voxel field itself needs:
// writing one value into a whole field or into one layer of it.

namespace nbx {

class CUDAField;

// Every cell := value. Nothing happens for an empty field; the field takes
// its linear form.
void cuda_set(CUDAField& field, float value);

// Layer i across the axis := value. Nothing happens for an empty field or a
// layer outside it. The field takes its linear form.
void cuda_set_x_slice(CUDAField& field, float value, int i);
void cuda_set_y_slice(CUDAField& field, float value, int i);
void cuda_set_z_slice(CUDAField& field, float value, int i);

// Layer k counted from the minimum face := value.
void cuda_set_layer_xmin(CUDAField& field, float value, int k);
void cuda_set_layer_ymin(CUDAField& field, float value, int k);
void cuda_set_layer_zmin(CUDAField& field, float value, int k);

}  // namespace nbx
