#pragma once
// Direct lighting of the smoke: for a point, every light's colour weighted by
// a phase term, evaluated at the point itself (mode 3) or on a grid over the
// volume that fills in lazily as lookups touch it and is interpolated
// trilinearly (mode 1) or with a cubic B-spline (mode 2).
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/math/field.h"
#include "Core/rendering/volume_illumination.h"

namespace nbx {

class SingleScattering : public VolumeIllumination {
public:
    enum Mode : int32_t { TRILINEAR = 1, CUBIC = 2, DIRECT = 3 };

    // grid_factor: grid points per cell along each axis; g: the phase
    // asymmetry (0 isotropic).
    SingleScattering(int32_t mode, double grid_factor, double g);
    ~SingleScattering() override;

    // Remembers the volume and, for modes 1 and 2, makes the grid with every
    // point marked not yet lit. Always true; progress is not called.
    bool compute(Lighting& lighting, ShadedVolume& volume,
                 const IlluminationProgress& progress) override;
    Vec3f lookup(Lighting* lighting, const VolumeRay& ray, const Vec3d& point) override;

    // Sum of the lights at grid position p (grid units), each weighted by the
    // phase term for the ray's direction.
    Vec3f irradiance_at(const Vec3d& p, Lighting& lighting, const VolumeRay& ray) const;
    Vec3f lookup_trilinear(Lighting* lighting, const VolumeRay& ray, const Vec3d& x);
    Vec3f lookup_cubic(Lighting* lighting, const VolumeRay& ray, const Vec3d& x);

    int32_t mode() const { return mode_; }
    Int3 grid_dims() const { return dims_; }
    // The grid of modes 1 and 2; empty in mode 3.
    const std::vector<std::shared_ptr<FieldT<Vec3f>>>& grids() const { return grids_; }

private:
    // Lights grid point (i, j, k) unless it already is.
    void fill_point(int i, int j, int k, Lighting& lighting, const VolumeRay& ray);
    // Lights the four points (i .. i + 3, j, k).
    void fill_row(int i, int j, int k, Lighting& lighting, const VolumeRay& ray);
    Vec3f read_point(int i, int j, int k) const;

    ShadedVolume* volume_ = nullptr;
    std::vector<std::shared_ptr<FieldT<Vec3f>>> grids_;
    int32_t mode_;
    double grid_factor_;
    double inverse_grid_factor_;
    double g_;
    Int3 dims_{0, 0, 0};
};

}  // namespace nbx
