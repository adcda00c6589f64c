#pragma once
// The viewport as drawing code sees it: the view's camera and projection.
// The headless host makes one for each viewport image it draws.

#include "nbxsdk/types.h"

// Projections of a view.
constexpr Int32 CAMERA_PERSPECTIVE = 0;
constexpr Int32 CAMERA_PARALLEL = 1;

class BaseDraw {
public:
    // A view of width x height pixels through the camera `mg` (its axes and
    // position in the world); `focal_pixels` is the focal length in pixels
    // (the image width over the camera's aperture-over-focus ratio).
    BaseDraw(const Matrix& mg, Int32 width, Int32 height, Float focal_pixels, Int32 projection = CAMERA_PERSPECTIVE)
        : mg_(mg), width_(width), height_(height), focal_(focal_pixels), projection_(projection) {}

    // The camera's matrix.
    Matrix GetMg() const { return mg_; }
    // offset: the image centre in pixels; scale: pixels per unit of the
    // projected x and y (y grows downwards on screen, so scale.y is
    // negative); scale_z: the oblique views' depth shear (none here).
    void GetViewParameter(Vector* offset, Vector* scale, Vector* scale_z) const {
        if (offset) *offset = Vector(width_ * 0.5, height_ * 0.5, 0);
        if (scale) *scale = Vector(focal_, -focal_, 1);
        if (scale_z) *scale_z = Vector(0, 0, 1);
    }
    Int32 GetProjection() const { return projection_; }
    Int32 GetWidth() const { return width_; }
    Int32 GetHeight() const { return height_; }

private:
    Matrix mg_;
    Int32 width_, height_;
    Float focal_;
    Int32 projection_;
};
