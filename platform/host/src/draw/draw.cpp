// The editor view as object plug-ins see it (draw.h): camera, view
// parameters and the post pass.

#include <cmath>

#include "c4d.h"

namespace {

// Focal length and aperture of a camera object, as the renderer reads them.
constexpr Float kDefaultFocus = 36.0;
constexpr Float kDefaultAperture = 36.0;

Vector unit(const Vector& v, const Vector& fallback) {
    const Float l = v.GetLength();
    return l > 0.0 ? v / l : fallback;
}

}  // namespace

BaseDocument* BaseDrawHelp::GetDocument() const { return bd_ ? bd_->GetDocument() : nullptr; }

Matrix BaseDrawHelp::GetMg() const { return op_ ? op_->GetMg() : Matrix(); }

BaseDraw::BaseDraw(BaseDocument* doc, Int32 width, Int32 height)
    : doc_(doc), width_(width), height_(height), editor_camera_(BaseObject::Alloc(Ocamera)) {
    // Where the editor looks from when a scene names no camera: back from
    // the origin and a little above it, along +z.
    if (editor_camera_) editor_camera_->SetMg(Matrix(Vector(0.0, 100.0, -800.0), Vector(1, 0, 0), Vector(0, 1, 0),
                                                     Vector(0, 0, 1)));
}

BaseDraw::~BaseDraw() { BaseObject::Free(editor_camera_); }

BaseObject* BaseDraw::GetSceneCamera(const BaseDocument* doc) const { return doc ? doc->GetSceneCamera() : nullptr; }

BaseObject* BaseDraw::camera() const {
    BaseObject* cam = GetSceneCamera(doc_);
    return cam ? cam : editor_camera_;
}

Matrix BaseDraw::GetMg() const {
    BaseObject* cam = camera();
    if (!cam) return Matrix();
    const Matrix m = cam->GetMg();
    return Matrix(m.off, unit(m.v1, Vector(1, 0, 0)), unit(m.v2, Vector(0, 1, 0)), unit(m.v3, Vector(0, 0, 1)));
}

Matrix BaseDraw::GetMi() const { return ~GetMg(); }

void BaseDraw::GetViewParameter(Vector* offset, Vector* scale, Vector* scale_z) const {
    Float focus = kDefaultFocus, aperture = kDefaultAperture;
    if (BaseObject* cam = camera()) {
        const BaseContainer* bc = cam->GetDataInstance();
        const Float f = bc->GetFloat(CAMERA_FOCUS, kDefaultFocus);
        const Float a = bc->GetFloat(CAMERA_APERTURE, kDefaultAperture);
        if (f > 0.0 && a > 0.0) {
            focus = f;
            aperture = a;
        }
    }
    const Float pixels = width_ * focus / aperture;
    if (offset) *offset = Vector(0.5 * width_, 0.5 * height_, 0.0);
    if (scale) *scale = Vector(pixels, -pixels, 1.0);
    if (scale_z) *scale_z = Vector();
}

Bool BaseDraw::AddToPostPass(BaseObject* op, BaseDrawHelp*) {
    if (!op) return false;
    for (BaseObject* p : post_)
        if (p == op) return true;
    post_.push_back(op);
    return true;
}
