#pragma once
// The drawing and editing surface of the curve editor: an OpenGL window that
// shows one transfer curve over a grid with axis numbers, optionally over
// the histogram of a simulation channel and beside a colour strip, and lets
// the user edit the curve with the mouse.
//
// Curve x is the input value (a channel value), curve y the output. The view
// maps curve units to pixels with one scale per axis; the grid, the labels
// and mouse edits keep to non-negative coordinates.
//
// Everything here runs on the main (wx) thread. The histogram is computed by
// the canvas's own HistogramUpdater, whose bins the canvas only ever
// try-locks, so a paint never waits for the worker.
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

// GLEW before any GL header (wx's canvas includes one).
#include "Core/util/gl_utils.h"

#include <wx/glcanvas.h>

#include "Core/math/rational_spline.h"
#include "Core/math/types/vector.h"
#include "Core/rendering/function1d.h"
#include "Core/ui/function_editor/histogram_updater.h"
#include "Core/ui/function_editor/listener_list.h"

class wxDC;

namespace nbx {

class SimulationCache;

// Listeners told the new bias slider value of the active segment.
using BiasListener = std::function<void(double)>;
using BiasListenerList = ListenerListOf<double>;

using ColourFunction = Function1D<Vec3f>;

// The grid and label values of one layout, in curve units unless named
// pixels. Recomputed before every paint and on every resize.
struct CurveGridLayout {
    double knotHalfX = 0, knotHalfY = 0;      // half side of a knot square
    double knotPickX = 0, knotPickY = 0;      // hovered-knot square, press test
    double biasRadiusX = 0, biasRadiusY = 0;  // bias handle circle
    double biasPickX = 0, biasPickY = 0;      // hovered-handle circle, press test
    double stripWidth = 0;                    // colour strip beside the y axis (x only)
    double minOriginX = 0, minOriginY = 0;    // lower bounds of the origin

    double minorX = 0, majorX = 0, minorY = 0, majorY = 0;
    int minorPerMajorX = 5, minorPerMajorY = 5;
    double xStart = 0, xEnd = 0, yStart = 0, yEnd = 0;
    double firstMinorX = 0, firstMinorY = 0;
    int countX = 0, countY = 0;
    double labelWidth = 0;   // L: the label column
    double labelHeight = 0;  // B: the label row
    int xSkip = 1, ySkip = 1;
    double stepX = 0, stepY = 0;
    double firstLabelX = 0, firstLabelY = 0;
    int scissorX = 0, scissorY = 0;  // window pixels from the bottom left

    // Font metrics of the device context, in pixels.
    int fontHeight = 0;
    int charWidth = 0;
};

class CurveCanvas : public wxGLCanvas {
public:
    explicit CurveCanvas(wxWindow* parent);
    ~CurveCanvas() override;
    CurveCanvas(const CurveCanvas&) = delete;
    CurveCanvas& operator=(const CurveCanvas&) = delete;

    // With the histogram shown, bins the channel of the cached frame on the
    // updater's worker; with it hidden, empties the bins unless the worker
    // holds them. Nothing while the canvas is not shown.
    void updateHistogram(std::shared_ptr<SimulationCache> cache, int frame, const std::string& channel);

    // Editing and view operations (the editor's buttons and fields).
    void setSelectedKnotX(double x);
    void setActiveBias(double slider);
    void deleteSelectedKnots();
    void fitHorizontally();
    void setOrigin(double x, double y);
    void zoom(double d, bool vertical);

    // Pixel (column, row from the top) to curve coordinates and back.
    double xOfColumn(int column) const;
    double yOfRow(int row) const;
    int columnOfX(double x) const;
    int rowOfY(double y) const;
    // Whether the box [x - rx, x + rx] x [y - ry, y + ry] overlaps the
    // visible curve range of the plot area.
    bool isBoxVisible(double x, double y, double rx, double ry) const;

    // The left margin: the label column plus the strip when there is one.
    double marginX() const;
    const CurveGridLayout& layout() const { return layout_; }

    // Draws the canvas as a paint does and reads it back (rows from the top,
    // RGB), for pictures of the editor. Empty when no GL context works.
    wxImage snapshot();

    RationalSpline curve;
    std::set<int> selection;
    std::set<int> bandStartSelection;
    int hoverKnot = -1;
    int hoverBias = -1;
    int activeBias = -1;

    double scaleX;
    double scaleY;
    double originX = 0.0;
    double originY = 0.0;
    double minScale = 6.25e-05;
    double maxScale = 1.0;
    float scaleRatioX = 0.22727272f;

    int dragStartCol = 0, dragStartRow = 0;
    double originAtDragStartX = 0.0, originAtDragStartY = 0.0;
    double bandX0, bandY0, bandX1, bandY1;
    bool panning = false;
    bool movingKnots = false;
    bool draggingBias = false;
    bool bandSelecting = false;
    bool histogramShown = false;

    struct HandlePosition {
        float x, y;
    };
    std::vector<HandlePosition> handlePositions;

    std::shared_ptr<ColourFunction> valueColours;
    std::shared_ptr<ColourFunction> histogramColours;

    // Destroyed first of all members, so its worker is joined while the
    // canvas is whole.
    std::unique_ptr<HistogramUpdater> histogram;

    ListenerList selectionChanged;
    ListenerList curveChanged;
    ListenerList histogramRequested;
    BiasListenerList biasChanged;

private:
    // The mouse handlers (bound to the window's events).
    void onMouseDown(wxMouseEvent& event);
    void onMouseMove(wxMouseEvent& event);
    void onMouseUp(wxMouseEvent& event);
    void onMouseCaptureLost(wxMouseCaptureLostEvent& event);
    void onMouseWheel(wxMouseEvent& event);
    void onSize(wxSizeEvent& event);
    void onPaint(wxPaintEvent& event);
    // The whole drawing with the canvas's context current.
    void draw(wxDC& dc);
    void layoutGrid(wxDC& dc);
    void drawHistogram();
    void drawGridAndLabels(wxDC& dc);
    void drawColourStrip();
    void drawCurve();
    void drawKnotsAndHandles();
    bool subdivideSegment(float p0, float p1, float p2, float p3, float w0, float w1, float w2, float w3,
                          float xa, float xb, float tolerance, int depth);
    bool emitLine(float xa, float ya, float xb, float yb);
    void hover(int col, int row);
    void endDrags();
    // The pointer of a mouse event relative to the canvas.
    void pointerOf(const wxMouseEvent& event, int& col, int& row) const;
    int width() const;
    int height() const;

    std::unique_ptr<wxGLContext> context_;
    CurveGridLayout layout_;
    // Curve flattening state of drawCurve.
    bool firstVertex_ = false;
    bool searching_ = false;
    double arcTotal_ = 0.0;
    double arcTarget_ = 0.0;
    float foundX_ = 0.0f, foundY_ = 0.0f;
    // Tells queued refreshes that the canvas is gone.
    std::shared_ptr<CurveCanvas*> alive_;
};

}  // namespace nbx
