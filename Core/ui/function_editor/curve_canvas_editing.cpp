// The curve canvas under the mouse, and the editing and view operations the
// editor window calls from its buttons and fields.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/ui/function_editor/curve_canvas.h"

namespace nbx {

namespace {

// The slider value of a segment bias b.
double slider_of_bias(double b) { return b < 0.5 ? std::log(2.0 * b) : -std::log(2.0 * (1.0 - b)); }

}  // namespace

void CurveCanvas::pointerOf(const wxMouseEvent& event, int& col, int& row) const {
    // Relative to the canvas's screen position, so events that other windows
    // forward (with their own client positions) land where the pointer is.
    const wxPoint p = static_cast<wxWindow*>(event.GetEventObject())->ClientToScreen(event.GetPosition()) -
                      GetScreenPosition();
    col = p.x;
    row = p.y;
}

// Finds the target for the next left press: the knot or bias handle nearest to the pointer by
// squared pixel distance, however far away it is. Both kinds compete for the same best distance,
// so at most one of hoverKnot and hoverBias is set afterwards.
void CurveCanvas::hover(int col, int row) {
    const std::vector<RationalSpline::Knot>& knots = curve.knots();
    long best = std::numeric_limits<long>::max();
    int bestKnot = -1, bestHandle = -1;
    auto distance = [&](double x, double y) {
        const long dr = long(rowOfY(y)) - row, dc = long(columnOfX(x)) - col;
        return dr * dr + dc * dc;
    };
    for (int i = 0; i < int(knots.size()); ++i) {
        const long d = distance(knots[size_t(i)].x, knots[size_t(i)].y);
        if (d < best) {
            best = d;
            bestKnot = i;
        }
    }
    for (int j = 0; j < int(handlePositions.size()); ++j) {
        const long d = distance(handlePositions[size_t(j)].x, handlePositions[size_t(j)].y);
        // Strictly less, so a tie goes to the knot: a knot 3 columns and 4 rows away scores 25,
        // and a handle 5 columns away, also 25, does not replace it.
        if (d < best) {
            best = d;
            bestHandle = j;
        }
    }
    const int knot = bestHandle >= 0 ? -1 : bestKnot;
    const int handle = bestHandle;
    if (knot != hoverKnot || handle != hoverBias) {
        hoverKnot = knot;
        hoverBias = handle;
        Refresh();
    }
}

// Left edits or selects, middle pans and right adds a knot. A left press acts on the target
// hover() stored during earlier moves; it does not search again.
void CurveCanvas::onMouseDown(wxMouseEvent& event) {
    int col = 0, row = 0;
    pointerOf(event, col, row);
    const double x = xOfColumn(col), y = yOfRow(row);
    const CurveGridLayout& g = layout_;

    if (event.LeftDown()) {
        const std::vector<RationalSpline::Knot>& knots = curve.knots();
        if (event.ShiftDown()) {
            if (hoverKnot >= 0) selection.insert(hoverKnot);
            // The selection before the band is kept, because each band move rebuilds the selection
            // from it.
            bandStartSelection = selection;
            activeBias = -1;
            notify_listeners(selectionChanged);
            dragStartCol = col;
            dragStartRow = row;
            bandSelecting = true;
            bandX0 = bandX1 = x;
            bandY0 = bandY1 = y;
            Refresh();
        } else if (hoverKnot >= 0) {
            // The index dates from an earlier move and the curve may have lost knots since, so it
            // is checked before it is used.
            if (hoverKnot >= int(knots.size())) return;
            const RationalSpline::Knot& k = knots[size_t(hoverKnot)];
            if (!event.ControlDown()) {
                // A press within the pick box of an already selected knot keeps the whole
                // selection, so the drag moves the group: with knots 1 and 2 selected, pressing on
                // 1 keeps both, while pressing on 3 leaves just 3.
                const bool onSelected = selection.count(hoverKnot) && std::fabs(k.x - x) <= g.knotPickX &&
                                        std::fabs(k.y - y) <= g.knotPickY;
                if (!onSelected) selection.clear();
            }
            if (!isBoxVisible(k.x, k.y, g.knotPickX, g.knotPickY)) return;
            if (event.ControlDown()) {
                // Ctrl toggles: erase returns 0 when the knot was not selected, and then it is
                // inserted.
                if (!selection.erase(hoverKnot)) selection.insert(hoverKnot);
            } else {
                selection.insert(hoverKnot);
            }
            activeBias = -1;
            notify_listeners(selectionChanged);
            dragStartCol = col;
            dragStartRow = row;
            movingKnots = true;
            // The capture keeps moves and the release coming when the pointer leaves the canvas;
            // endDrags() gives it back.
            if (!HasCapture()) CaptureMouse();
            Refresh();
        } else if (hoverBias >= 0) {
            if (hoverBias >= int(handlePositions.size())) return;
            const HandlePosition& h = handlePositions[size_t(hoverBias)];
            if (!isBoxVisible(h.x, h.y, g.biasPickX, g.biasPickY)) return;
            activeBias = hoverBias;
            // Picking a handle drops the knot selection, just as picking a knot resets activeBias.
            selection.clear();
            notify_listeners(selectionChanged);
            dragStartCol = col;
            dragStartRow = row;
            draggingBias = true;
            if (!HasCapture()) CaptureMouse();
            Refresh();
        } else {
            selection.clear();
            notify_listeners(selectionChanged);
            Refresh();
        }
    } else if (event.MiddleDown()) {
        // A pan is computed from the origin at the press, not from the last move, so rounding does
        // not add up along the drag.
        originAtDragStartX = originX;
        originAtDragStartY = originY;
        panning = true;
        dragStartCol = col;
        dragStartRow = row;
    } else if (event.RightDown()) {
        if (float(x) >= 0.0f && float(y) >= 0.0f)
            curve.add_knot(float(x), float(y), RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
        selection.clear();
        notify_listeners(selectionChanged);
        Refresh();
        notify_listeners(curveChanged);
    }
}

// Continues the drag in progress; panning is tested first. hover() runs only when there is none,
// so a drag keeps the target it started with.
void CurveCanvas::onMouseMove(wxMouseEvent& event) {
    int col = 0, row = 0;
    pointerOf(event, col, row);
    if (bandSelecting && !event.ShiftDown()) {
        // Releasing Shift turns the band into a move of the selection from
        // the band's start point.
        bandSelecting = false;
        movingKnots = !selection.empty();
    }
    if (panning) {
        // The plot follows the pointer: 30 columns to the right at scaleX 0.01 lower the origin by
        // 0.3. Rows count downwards, hence the opposite sign for y.
        originX = std::max(layout_.minOriginX, originAtDragStartX + (dragStartCol - col) * scaleX);
        originY = std::max(layout_.minOriginY, originAtDragStartY + (row - dragStartRow) * scaleY);
        hoverKnot = -1;
        Refresh();
    } else if (movingKnots) {
        double dx = (col - dragStartCol) * scaleX;
        double dy = -(row - dragStartRow) * scaleY;
        if (dx == 0.0 && dy == 0.0) return;
        const std::vector<RationalSpline::Knot>& knots = curve.knots();
        // The whole move is shortened so that no selected knot leaves x, y >= 0.
        for (int i : selection) {
            if (i < 0 || i >= int(knots.size())) continue;
            // Shortening dx for one knot shortens it for all, which keeps the group's shape: with
            // knots at x 0.2 and 0.05 and dx -0.1, the second cuts dx to -0.05 and both move by
            // that. The knots are therefore changed in a second pass, once dx and dy are final.
            if (knots[size_t(i)].x + dx < 0.0) dx = -knots[size_t(i)].x;
            if (knots[size_t(i)].y + dy < 0.0) dy = -knots[size_t(i)].y;
        }
        std::vector<RationalSpline::Knot>& edit = curve.edit_knots();
        for (int i : selection) {
            if (i < 0 || i >= int(edit.size())) continue;
            edit[size_t(i)].x = float(edit[size_t(i)].x + dx);
            edit[size_t(i)].y = float(edit[size_t(i)].y + dy);
        }
        // The start point advances by the distance granted, not by the one asked for. If 10
        // columns to the left were asked and 4 granted, 6 stay outstanding, and the knots move
        // right again only after the pointer has come back over those 6.
        dragStartCol += int(dx / scaleX);
        dragStartRow -= int(dy / scaleY);
        notify_listeners(curveChanged);
        Refresh();
    } else if (draggingBias) {
        // 100 columns change the slider value by 1. The start point is reset below, so each move
        // adds just its own step to the current bias.
        const double c = double(col - dragStartCol) / 100.0;
        if (c == 0.0) return;
        // The biases are read from the curve, so pending changes are worked in first.
        if (curve.dirty()) curve.update();
        if (activeBias >= 0 && activeBias < int(curve.biases().size())) {
            const double s = slider_of_bias(curve.biases()[size_t(activeBias)]) + c;
            curve.set_bias_from_slider(activeBias, float(s));
            notify_listeners(biasChanged, s);
            Refresh();
        }
        dragStartCol = col;
        dragStartRow = row;
    } else if (bandSelecting) {
        // The corners are sorted so that the containment test below works whichever way the band
        // is pulled; the larger row gives the smaller y.
        bandX0 = xOfColumn(std::min(col, dragStartCol));
        bandY0 = yOfRow(std::max(row, dragStartRow));
        bandX1 = xOfColumn(std::max(col, dragStartCol));
        bandY1 = yOfRow(std::min(row, dragStartRow));
        // Starting over from the saved selection lets a shrinking band release the knots it no
        // longer covers.
        selection = bandStartSelection;
        const std::vector<RationalSpline::Knot>& knots = curve.knots();
        for (int i = 0; i < int(knots.size()); ++i) {
            const RationalSpline::Knot& k = knots[size_t(i)];
            if (bandX0 <= k.x && k.x <= bandX1 && bandY0 <= k.y && k.y <= bandY1) selection.insert(i);
        }
        notify_listeners(selectionChanged);
        Refresh();
    } else {
        hover(col, row);
    }
}

// Ends whichever drag is running, after a button release or a lost capture. In the second case the
// capture is already gone, and releasing it again would be an error in wx, hence the test.
void CurveCanvas::endDrags() {
    if (HasCapture()) ReleaseMouse();
    panning = false;
    // Raised once more at the end of a knot or bias drag, even if the pointer never moved.
    if (movingKnots || draggingBias) notify_listeners(curveChanged);
    movingKnots = false;
    draggingBias = false;
    if (bandSelecting) {
        bandSelecting = false;
        Refresh();
    }
}

void CurveCanvas::onMouseUp(wxMouseEvent& event) {
    (void)event;
    endDrags();
}

// wx requires a window that captures the mouse to handle this event.
void CurveCanvas::onMouseCaptureLost(wxMouseCaptureLostEvent& event) {
    (void)event;
    endDrags();
}

// A usual wheel notch of 120 gives d = 60, a factor of about 0.887 on the scale.
void CurveCanvas::onMouseWheel(wxMouseEvent& event) { zoom(double(event.GetWheelRotation() / 2), event.ShiftDown()); }

// Positive d zooms in, as fewer curve units fall on a pixel. The factor is exponential, so d
// followed by -d restores the scale unless a limit was hit.
void CurveCanvas::zoom(double d, bool vertical) {
    const double f = std::pow(1.002, -d);
    if (vertical) {
        const double s = std::clamp(scaleY * f, minScale, maxScale);
        // The origin follows the scale actually reached, not f, so originY / scaleY stays constant
        // and the view does not creep once a limit is hit. This must come before scaleY is
        // overwritten.
        originY = originY * s / scaleY;
        scaleY = s;
    } else {
        scaleX = std::clamp(scaleX * f, double(scaleRatioX) * minScale, double(scaleRatioX) * maxScale);
    }
    Refresh();
}

void CurveCanvas::setOrigin(double x, double y) {
    originX = std::max(x, layout_.minOriginX);
    originY = std::max(y, layout_.minOriginY);
    hoverKnot = -1;
    Refresh();
}

void CurveCanvas::fitHorizontally() {
    double w = double(curve.max_value()) - double(curve.min_value());
    // A curve without extent would give a scale of zero.
    if (!(w > 0.0)) w = 1.0;
    // The margin is in curve units, so it is turned into pixels with the old scaleX before that is
    // replaced: width 500, margin 0.5 and scale 0.01 leave 450 columns, and an extent of 9 then
    // gives scale 0.02.
    const double columns = double(width() - int(marginX() / scaleX));
    scaleX = w / columns;
    originX = curve.min_value();
    Refresh();
}

void CurveCanvas::setSelectedKnotX(double x) {
    if (selection.size() != 1) return;
    const int i = *selection.begin();
    if (i < 0 || i >= curve.knot_count()) return;
    curve.edit_knots()[size_t(i)].x = float(x);
    notify_listeners(curveChanged);
    Refresh();
}

// Raises biasChanged rather than curveChanged, with the slider value as it was given.
void CurveCanvas::setActiveBias(double slider) {
    if (activeBias < 0) return;
    curve.set_bias_from_slider(activeBias, float(slider));
    notify_listeners(biasChanged, slider);
    Refresh();
}

void CurveCanvas::deleteSelectedKnots() {
    const std::vector<int> doomed(selection.begin(), selection.end());
    if (selection.count(hoverKnot)) hoverKnot = -1;
    selection.clear();
    // Highest index first, so the remaining indices stay valid: for 1 and 3, removing 1 first
    // would turn 3 into 2.
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) curve.remove_knot(*it);
    Refresh();
    notify_listeners(curveChanged);
}

}  // namespace nbx
