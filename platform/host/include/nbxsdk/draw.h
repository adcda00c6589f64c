#pragma once
// The editor view as object plug-ins see it while they draw: the camera the
// view looks through, its view parameters and projection, and the post pass.
//
// The layer's view is a perspective view of `width` x `height` pixels
// through the document's active camera (or the view's own editor camera),
// with the camera's focal length over its aperture as the renderer uses
// them, so a drawn frame and a rendered frame show the same framing:
// - GetViewParameter: offset = half the image size; scale.x = width x focal
//   length / aperture (pixels per unit of x / z), scale.y the same negated
//   (the host's screen y grows downwards; plug-ins built for hosts below
//   version 22000 negate it back for OpenGL, whose y grows upwards);
//   scale_z is 0 (it matters only to oblique projections).
// - GetMg is the camera's global matrix (axes normalised); GetMi its
//   inverse, the matrix that takes world points into the camera's frame
//   (x right, y up, z along the view).

#include <utility>
#include <vector>

#include "nbxsdk/nodes.h"
#include "nbxsdk/types.h"

class BaseDocument;
class BaseDraw;

// What the host knows of the object being drawn.
class BaseDrawHelp {
public:
    BaseDrawHelp(BaseDraw* bd, BaseObject* op) : bd_(bd), op_(op) {}
    BaseDocument* GetDocument() const;
    BaseObject* GetObject() const { return op_; }
    Matrix GetMg() const;

private:
    BaseDraw* bd_;
    BaseObject* op_;
};

class BaseDraw {
public:
    BaseDraw(BaseDocument* doc, Int32 width, Int32 height);
    ~BaseDraw();
    BaseDraw(const BaseDraw&) = delete;
    BaseDraw& operator=(const BaseDraw&) = delete;

    // The camera the view looks through: its global matrix and its inverse.
    Matrix GetMg() const;
    Matrix GetMi() const;
    void GetViewParameter(Vector* offset, Vector* scale, Vector* scale_z) const;
    // Pperspective here.
    Int32 GetProjection() const { return Pperspective; }
    // The document's active camera, or null.
    BaseObject* GetSceneCamera(const BaseDocument* doc) const;
    // The view's own camera, used when the document has none.
    BaseObject* GetEditorCamera() const { return editor_camera_; }
    // Asks for a Draw of `op` in the post pass of this drawing.
    Bool AddToPostPass(BaseObject* op, BaseDrawHelp* bh);
    // The view's drawing-state flag; never set in this host.
    Bool GetDrawStateFlag() const { return false; }

    BaseDocument* GetDocument() const { return doc_; }
    Int32 GetWidth() const { return width_; }
    Int32 GetHeight() const { return height_; }
    // The objects added to the post pass so far (the host's).
    const std::vector<BaseObject*>& PostPass() const { return post_; }

private:
    BaseObject* camera() const;

    BaseDocument* doc_;
    Int32 width_, height_;
    BaseObject* editor_camera_;
    std::vector<BaseObject*> post_;
};
