#include "Core/ui/function_editor/curve_canvas.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include <wx/dcclient.h>

#include "Core/ui/function_editor/axis_number.h"
#include "Core/ui/gl_text.h"
#include "Core/util/gl_guards.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/threads/signal_queue.h"

namespace nbx {

namespace {

// Colours of the canvas (RGB).
constexpr float kBackground[3] = {0.51f, 0.51f, 0.51f};
constexpr float kCurveColour[3] = {1.0f, 0.67f, 0.1f};
constexpr float kKnotColour[3] = {1.0f, 1.0f, 1.0f};
constexpr float kHoverColour[3] = {1.0f, 1.0f, 1.0f};
constexpr float kBandColour[3] = {0.8f, 0.2f, 0.2f};
constexpr float kMinorLineColour[3] = {0.37f, 0.37f, 0.37f};
constexpr float kLabelledLineColour[3] = {0.2f, 0.2f, 0.2f};
constexpr float kLabelTextColour[3] = {0.8f, 0.8f, 0.8f};
constexpr float kLabelBandColour[3] = {0.37f, 0.37f, 0.37f};
constexpr float kHistogramDefault[3] = {0.5f, 0.5f, 1.0f};

// Layout sizes in pixels.
constexpr double kKnotHalf = 3.5;
constexpr double kKnotPick = 6.5;
constexpr double kBiasRadius = 4.0;
constexpr double kBiasPick = 8.0;
constexpr double kStripWidth = 14.0;
constexpr double kMinOrigin = -8.0;

// A curve piece is split at most this often: deep enough for a segment many
// thousand pixels wide, and a bound for values that never turn flat (NaN).
constexpr int kMaxSubdivisionDepth = 24;

void set_colour(const float c[3]) { glColor3f(c[0], c[1], c[2]); }

float srgb_encode(float c) {
    const float e = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return std::clamp(e, 0.0f, 1.0f);
}

// Major spacing m of an axis with s units per pixel: minor lines at least 10
// pixels apart, at 1, 2 or 5 times a power of ten.
void axis_spacing(double s, double& minor, double& major, int& minorPerMajor) {
    const double m = std::pow(10.0, std::ceil(std::log10(10.0 * s)));
    if (0.5 * m >= 10.0 * s) {
        minor = 0.5 * m;
        major = m;
        minorPerMajor = 2;
    } else {
        minor = m;
        major = 5.0 * m;
        minorPerMajor = 5;
    }
}

// The smallest k >= 1 with k x step >= room.
int skip_for(double step, double room) {
    if (!(step > 0.0)) return 1;
    const double k = std::ceil(room / step);
    return k >= 1.0 && k < 1e9 ? int(k) : 1;
}

int text_width(wxDC& dc, double value) {
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString::FromUTF8(formatAxisNumber(value)), &w, &h);
    return int(w);
}

void square(double x, double y, double hx, double hy, GLenum mode) {
    glBegin(mode);
    glVertex2d(x - hx, y - hy);
    glVertex2d(x + hx, y - hy);
    glVertex2d(x + hx, y + hy);
    glVertex2d(x - hx, y + hy);
    glEnd();
}

void circle(double x, double y, double rx, double ry, bool filled) {
    glBegin(filled ? GL_TRIANGLE_FAN : GL_LINE_LOOP);
    if (filled) glVertex2d(x, y);
    for (int i = 0; i <= 20; ++i) {
        const double a = 2.0 * M_PI * double(i) / 20.0;
        glVertex2d(x + rx * std::cos(a), y + ry * std::sin(a));
    }
    glEnd();
}

}  // namespace

CurveCanvas::CurveCanvas(wxWindow* parent)
    : wxGLCanvas(parent, wxID_ANY, nullptr, wxDefaultPosition, wxDefaultSize, 0, "GLCanvas"),
      scaleX(double(0.22727272f) / 112.0),
      scaleY(1.0 / 112.0),
      bandX0(DBL_MAX),
      bandY0(DBL_MAX),
      bandX1(-DBL_MAX),
      bandY1(-DBL_MAX),
      histogram(std::make_unique<HistogramUpdater>()),
      context_(std::make_unique<wxGLContext>(this)),
      alive_(std::make_shared<CurveCanvas*>(this)) {
    // A finished histogram repaints the canvas on the main thread; the
    // closure checks that the canvas still exists when it runs.
    std::weak_ptr<CurveCanvas*> alive = alive_;
    histogram->finished.push_back(std::make_shared<Listener>([alive] {
        SignalQueue::instance()->push([alive] {
            if (const std::shared_ptr<CurveCanvas*> canvas = alive.lock()) (*canvas)->Refresh();
        });
    }));
    Bind(wxEVT_SIZE, &CurveCanvas::onSize, this);
    Bind(wxEVT_PAINT, &CurveCanvas::onPaint, this);
    for (const auto& type : {wxEVT_LEFT_UP, wxEVT_MIDDLE_UP, wxEVT_RIGHT_UP})
        Bind(type, &CurveCanvas::onMouseUp, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &CurveCanvas::onMouseCaptureLost, this);
    for (const auto& type : {wxEVT_LEFT_DOWN, wxEVT_MIDDLE_DOWN, wxEVT_RIGHT_DOWN})
        Bind(type, &CurveCanvas::onMouseDown, this);
    Bind(wxEVT_MOUSEWHEEL, &CurveCanvas::onMouseWheel, this);
    Bind(wxEVT_MOTION, &CurveCanvas::onMouseMove, this);
}

CurveCanvas::~CurveCanvas() {
    // The worker first: after this no refresh can be queued any more.
    histogram.reset();
    alive_.reset();
    // Refreshes the worker queued run now, while the window still exists.
    try {
        SignalQueue::instance()->process();
    } catch (...) {
        log_error("Exception in ~CurveCanvas()", kInternalStepFailed);
    }
    if (HasCapture()) ReleaseMouse();
}

int CurveCanvas::width() const { return GetClientSize().GetWidth(); }
int CurveCanvas::height() const { return GetClientSize().GetHeight(); }

double CurveCanvas::marginX() const {
    return layout_.labelWidth + (valueColours ? layout_.stripWidth : 0.0);
}

double CurveCanvas::xOfColumn(int column) const { return column * scaleX + originX - marginX(); }

double CurveCanvas::yOfRow(int row) const { return (height() - 1 - row) * scaleY + originY - layout_.labelHeight; }

int CurveCanvas::columnOfX(double x) const { return int((marginX() + x - originX) / scaleX); }

int CurveCanvas::rowOfY(double y) const {
    return int((originY - (y + layout_.labelHeight)) / scaleY + (height() - 1));
}

bool CurveCanvas::isBoxVisible(double x, double y, double rx, double ry) const {
    const double x0 = originX, x1 = (width() - 1) * scaleX + originX - marginX();
    const double y0 = originY, y1 = (height() - 1) * scaleY + originY - layout_.labelHeight;
    return x + rx >= x0 && x - rx <= x1 && y + ry >= y0 && y - ry <= y1;
}

void CurveCanvas::updateHistogram(std::shared_ptr<SimulationCache> cache, int frame, const std::string& channel) {
    if (!IsShownOnScreen()) return;
    if (histogramShown) {
        histogram->start(std::move(cache), frame, channel);
        return;
    }
    std::unique_lock<std::mutex> lock(histogram->binsMutex, std::try_to_lock);
    if (lock.owns_lock()) histogram->bins.clear();
}

// ---- layout -------------------------------------------------------------------------

void CurveCanvas::layoutGrid(wxDC& dc) {
    CurveGridLayout& g = layout_;
    const int W = width(), H = height();
    g.knotHalfX = kKnotHalf * scaleX;
    g.knotHalfY = kKnotHalf * scaleY;
    g.knotPickX = kKnotPick * scaleX;
    g.knotPickY = kKnotPick * scaleY;
    g.biasRadiusX = kBiasRadius * scaleX;
    g.biasRadiusY = kBiasRadius * scaleY;
    g.biasPickX = kBiasPick * scaleX;
    g.biasPickY = kBiasPick * scaleY;
    g.stripWidth = kStripWidth * scaleX;
    g.minOriginX = kMinOrigin * scaleX;
    g.minOriginY = kMinOrigin * scaleY;

    axis_spacing(scaleX, g.minorX, g.majorX, g.minorPerMajorX);
    axis_spacing(scaleY, g.minorY, g.majorY, g.minorPerMajorY);

    g.xStart = std::max(0.0, originX);
    g.xEnd = std::max(0.0, W * scaleX + originX);
    g.yStart = std::max(0.0, originY);
    g.yEnd = std::max(0.0, (H - 1) * scaleY + originY);

    g.firstMinorX = std::max(0.0, std::ceil(g.xStart / g.minorX) * g.minorX);
    g.countX = int(std::ceil((g.xEnd - g.xStart) / g.minorX));
    g.firstMinorY = std::max(0.0, std::ceil(g.yStart / g.minorY) * g.minorY);
    g.countY = int(std::ceil((g.yEnd - g.yStart) / g.minorY));

    const wxFontMetrics metrics = dc.GetFontMetrics();
    g.fontHeight = dc.GetCharHeight();
    g.charWidth = metrics.averageWidth > 0 ? metrics.averageWidth : dc.GetCharWidth();

    // The label row: one label's height with the font's internal leading.
    {
        wxCoord w = 0, h = 0;
        dc.GetTextExtent(wxString::FromUTF8(formatAxisNumber(std::ceil(g.yStart / g.majorY) * g.majorY)), &w, &h);
        g.labelHeight = double(int(h + metrics.internalLeading)) * scaleY;
    }
    // The label column: the widest y label with an average character.
    {
        int widest = 0;
        const double first = std::ceil(g.firstMinorY / g.majorY) * g.majorY;
        for (int k = 0; k < g.countY; ++k) widest = std::max(widest, text_width(dc, first + k * g.majorY));
        g.labelWidth = double(widest + g.charWidth) * scaleX;
    }
    g.ySkip = skip_for(g.majorY, g.labelHeight);
    g.stepY = g.ySkip * g.majorY;
    {
        int widest = 0;
        const double first = std::ceil(g.xStart / g.majorX) * g.majorX;
        for (int k = 0; k < g.countX; ++k) widest = std::max(widest, text_width(dc, first + k * g.majorX));
        g.xSkip = skip_for(g.majorX, double(widest + g.charWidth) * scaleX);
        g.stepX = g.xSkip * g.majorX;
    }
    g.firstLabelX = g.stepX * std::ceil(g.firstMinorX / g.stepX - 0.5);
    g.firstLabelY = g.stepY * std::ceil(g.firstMinorY / g.stepY - 0.5);
    g.scissorX = int(marginX() / scaleX);
    g.scissorY = int(g.labelHeight / scaleY);
}

void CurveCanvas::onSize(wxSizeEvent& event) {
    (void)event;
    wxClientDC dc(this);
    layoutGrid(dc);
    originX = layout_.minOriginX;
    originY = layout_.minOriginY;
    Refresh();
}

// ---- painting -----------------------------------------------------------------------

void CurveCanvas::onPaint(wxPaintEvent& event) {
    (void)event;
    wxPaintDC dc(this);
    if (!IsShownOnScreen()) return;
    check_gl_error();
    const SavedGLContext saved = save_gl_context();
    if (SetCurrent(*context_)) {
        draw(dc);
        SwapBuffers();
        check_gl_error();
    }
    restore_gl_context(saved);
}

wxImage CurveCanvas::snapshot() {
    const int W = width(), H = height();
    if (W < 1 || H < 1 || !IsShownOnScreen()) return wxImage();
    wxClientDC dc(this);
    const SavedGLContext saved = save_gl_context();
    wxImage image;
    if (SetCurrent(*context_)) {
        draw(dc);
        glFinish();
        image.Create(W, H, false);
        std::vector<unsigned char> rows(size_t(W) * size_t(H) * 3);
        ScopedGLState pack(GL_PACK_ALIGNMENT, [](int* v) { glPixelStorei(GL_PACK_ALIGNMENT, v[0]); });
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
        // GL rows run from the bottom.
        unsigned char* out = image.GetData();
        for (int y = 0; y < H; ++y)
            std::copy_n(&rows[size_t(H - 1 - y) * size_t(W) * 3], size_t(W) * 3, out + size_t(y) * size_t(W) * 3);
        check_gl_error();
    }
    restore_gl_context(saved);
    return image;
}

void CurveCanvas::draw(wxDC& dc) {
    const int W = width(), H = height();
    glViewport(0, 0, W, H);
    glClearColor(kBackground[0], kBackground[1], kBackground[2], 1.0f);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_LINE_SMOOTH);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    check_gl_error();

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(originX, W * scaleX + originX, originY - scaleY, (H - 1) * scaleY + originY, 0.0, 1.0);
    glViewport(0, 0, W, H);
    glDisable(GL_SCISSOR_TEST);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    layoutGrid(dc);
    check_gl_error();

    glEnable(GL_SCISSOR_TEST);
    glScissor(layout_.scissorX, layout_.scissorY, W, H);
    drawHistogram();
    check_gl_error();

    glDisable(GL_SCISSOR_TEST);
    drawGridAndLabels(dc);
    check_gl_error();

    if (valueColours) {
        drawColourStrip();
        check_gl_error();
    }

    glEnable(GL_SCISSOR_TEST);
    drawCurve();
    check_gl_error();

    drawKnotsAndHandles();

    if (!IsEnabled()) {
        glLoadIdentity();
        glDisable(GL_SCISSOR_TEST);
        glColor4f(1.0f, 1.0f, 1.0f, 0.3f);
        glBegin(GL_QUADS);
        glVertex2d(originX, originY - scaleY);
        glVertex2d(W * scaleX + originX, originY - scaleY);
        glVertex2d(W * scaleX + originX, (H - 1) * scaleY + originY);
        glVertex2d(originX, (H - 1) * scaleY + originY);
        glEnd();
        check_gl_error();
    }
}

void CurveCanvas::drawKnotsAndHandles() {
    const CurveGridLayout& g = layout_;
    const std::vector<RationalSpline::Knot>& knots = curve.knots();
    glLoadIdentity();
    glTranslated(marginX(), g.labelHeight, 0.0);
    set_colour(kKnotColour);
    for (int i = 0; i < int(knots.size()); ++i) {
        if (selection.count(i)) square(knots[size_t(i)].x, knots[size_t(i)].y, g.knotHalfX, g.knotHalfY, GL_QUADS);
        square(knots[size_t(i)].x, knots[size_t(i)].y, g.knotHalfX, g.knotHalfY, GL_LINE_LOOP);
    }
    check_gl_error();

    if (hoverKnot >= 0 && hoverKnot < int(knots.size())) {
        set_colour(kHoverColour);
        square(knots[size_t(hoverKnot)].x, knots[size_t(hoverKnot)].y, g.knotPickX, g.knotPickY, GL_LINE_LOOP);
        check_gl_error();
    }

    set_colour(kKnotColour);
    for (int i = 0; i < int(handlePositions.size()); ++i) {
        const HandlePosition& h = handlePositions[size_t(i)];
        if (i == activeBias) circle(h.x, h.y, g.biasRadiusX, g.biasRadiusY, true);
        circle(h.x, h.y, g.biasRadiusX, g.biasRadiusY, false);
    }
    check_gl_error();

    if (hoverBias >= 0 && hoverBias < int(handlePositions.size())) {
        const HandlePosition& h = handlePositions[size_t(hoverBias)];
        circle(h.x, h.y, g.biasPickX, g.biasPickY, false);
        check_gl_error();
    }

    if (bandSelecting) {
        set_colour(kBandColour);
        glBegin(GL_LINE_LOOP);
        glVertex2d(bandX0, bandY1);
        glVertex2d(bandX1, bandY1);
        glVertex2d(bandX1, bandY0);
        glVertex2d(bandX0, bandY0);
        glEnd();
        check_gl_error();
    }
}

void CurveCanvas::drawHistogram() {
    if (!histogramShown) return;
    // A busy worker only makes this paint skip the histogram.
    std::unique_lock<std::mutex> lock(histogram->binsMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const std::vector<float>& v = histogram->bins;
    const size_t n = v.size();
    if (n == 0) return;
    const double w = histogram->binWidth, lo = histogram->binStart;
    const double h = histogram->heightScale * scaleY * height();
    glLoadIdentity();
    glTranslated(marginX(), layout_.labelHeight, 0.0);
    glBegin(GL_TRIANGLE_STRIP);
    for (size_t i = 0; i <= n; ++i) {
        const double x = lo + double(i) * w;
        const size_t k = i < n ? i : n - 1;
        const double xk = lo + double(k) * w;
        Vec3f c{{kHistogramDefault[0], kHistogramDefault[1], kHistogramDefault[2]}};
        if (histogramColours) c = histogramColours->evaluate(xk);
        glColor3f(c[0], c[1], c[2]);
        glVertex2d(x, 0.0);
        glVertex2d(x, double(v[k]) * h);
    }
    glEnd();
}

void CurveCanvas::drawGridAndLabels(wxDC& dc) {
    const CurveGridLayout& g = layout_;
    const int W = width(), H = height();
    const double mx = marginX(), B = g.labelHeight;
    const double bottom = originY - scaleY, top = (H - 1) * scaleY + originY;
    glDisable(GL_LINE_SMOOTH);
    glLoadIdentity();

    set_colour(kLabelBandColour);
    glBegin(GL_QUADS);
    glVertex2d(originX, bottom);
    glVertex2d(originX + mx, bottom);
    glVertex2d(originX + mx, top);
    glVertex2d(originX, top);
    glVertex2d(originX, bottom);
    glVertex2d(W * scaleX + originX, bottom);
    glVertex2d(W * scaleX + originX, bottom + B);
    glVertex2d(originX, bottom + B);
    glEnd();

    // Labels in pixels: origin at the window's top-left corner, y down.
    const Vec3f band{{kLabelBandColour[0], kLabelBandColour[1], kLabelBandColour[2]}};
    auto label = [&](double value, double column, double row) {
        glLoadIdentity();
        glTranslated(originX, top, 0.0);
        glScaled(scaleX, -scaleY, 1.0);
        glTranslated(std::round(column), std::round(row), 0.0);
        set_colour(kLabelTextColour);
        render_gl_text(dc, formatAxisNumber(value), band);
    };
    for (int j = 0; j * g.ySkip < g.countY; ++j) {
        const double v = g.firstLabelY + j * g.stepY;
        const double row = (originY - (v + B)) / scaleY + (H - 1);
        label(v, 0.5 * g.charWidth, row - 0.5 * g.fontHeight);
    }
    for (int j = 0; j * g.xSkip < g.countX; ++j) {
        const double v = g.firstLabelX + j * g.stepX;
        const double column = (mx + v - originX) / scaleX;
        label(v, column - g.charWidth, H - g.fontHeight - 1);
    }

    glLoadIdentity();
    glTranslated(mx, B, 0.0);
    auto labelled = [](int j, double firstLabel, double firstMinor, double minor, int every) {
        const int M = int(std::floor((firstLabel - firstMinor) / minor + 0.5));
        return j >= M && (j - M) % every == 0;
    };
    auto line_style = [](bool isLabelled) {
        glLineWidth(isLabelled ? 1.0f : 0.5f);
        set_colour(isLabelled ? kLabelledLineColour : kMinorLineColour);
    };
    for (int j = 0; j < g.countX; ++j) {
        const double x = g.firstMinorX + j * g.minorX;
        line_style(labelled(j, g.firstLabelX, g.firstMinorX, g.minorX, g.xSkip * g.minorPerMajorX));
        glBegin(GL_LINES);
        glVertex2d(x, g.yStart);
        glVertex2d(x, g.yEnd);
        glEnd();
    }
    for (int k = 0; k < g.countY; ++k) {
        const double y = g.firstMinorY + k * g.minorY;
        line_style(labelled(k, g.firstLabelY, g.firstMinorY, g.minorY, g.ySkip * g.minorPerMajorY));
        glBegin(GL_LINES);
        glVertex2d(g.xStart, y);
        glVertex2d(g.xEnd, y);
        glEnd();
    }
    glLineWidth(1.0f);
    glEnable(GL_LINE_SMOOTH);
}

void CurveCanvas::drawColourStrip() {
    glLoadIdentity();
    glTranslated(marginX() + originX, layout_.labelHeight, 0.0);
    const double x0 = -layout_.stripWidth, x1 = 0.0;
    glBegin(GL_TRIANGLE_STRIP);
    const int last = rowOfY(0.0) + 1;
    for (int r = 0; r <= last; ++r) {
        const double y = yOfRow(r);
        const Vec3f c = valueColours->evaluate(y);
        glColor3f(srgb_encode(c[0]), srgb_encode(c[1]), srgb_encode(c[2]));
        glVertex2d(x0, y);
        glVertex2d(x1, y);
    }
    glEnd();
}

// ---- the curve ----------------------------------------------------------------------

bool CurveCanvas::emitLine(float xa, float ya, float xb, float yb) {
    const double dx = (double(xb) - double(xa)) * double(scaleRatioX), dy = double(yb) - double(ya);
    const double length = std::sqrt(dx * dx + dy * dy);
    arcTotal_ += length;
    if (!searching_) {
        if (firstVertex_) {
            glVertex2f(xa, ya);
            firstVertex_ = false;
        }
        glVertex2f(xb, yb);
        return true;
    }
    if (arcTotal_ >= arcTarget_) {
        const double f = length > 0.0 ? (arcTotal_ - arcTarget_) / length : 0.0;
        foundX_ = float(xb + (xa - xb) * f);
        foundY_ = float(yb + (ya - yb) * f);
        return false;
    }
    return true;
}

bool CurveCanvas::subdivideSegment(float p0, float p1, float p2, float p3, float w0, float w1, float w2, float w3,
                                   float xa, float xb, float tolerance, int depth) {
    if ((std::fabs(p0 - (3.0f * p2 - 2.0f * p3)) <= tolerance &&
         std::fabs(p3 - (3.0f * p1 - 2.0f * p0)) <= tolerance) ||
        depth >= kMaxSubdivisionDepth)
        return emitLine(xa, p0, xb, p3);
    auto mid = [](float a, float b) { return (a + b) / 2.0f; };
    const float m01 = mid(w0, w1), m12 = mid(w1, w2), m23 = mid(w2, w3);
    const float m012 = mid(m01, m12), m123 = mid(m12, m23), c = mid(m012, m123);
    const float q0 = p0 * w0, q1 = p1 * w1, q2 = p2 * w2, q3 = p3 * w3;
    const float q01 = mid(q0, q1), q12 = mid(q1, q2), q23 = mid(q2, q3);
    const float q012 = mid(q01, q12), q123 = mid(q12, q23), qm = mid(q012, q123);
    const float pm = qm / c;
    const float xm = mid(xa, xb);
    if (m01 > 0.0f && m012 > 0.0f) {
        if (c <= 0.0f) return true;
        if (!subdivideSegment(p0, q01 / m01, q012 / m012, pm, w0, m01, m012, c, xa, xm, tolerance, depth + 1))
            return false;
    }
    if (c > 0.0f && m123 > 0.0f && m23 > 0.0f)
        return subdivideSegment(pm, q123 / m123, q23 / m23, p3, c, m123, m23, w3, xm, xb, tolerance, depth + 1);
    return true;
}

void CurveCanvas::drawCurve() {
    if (curve.dirty()) curve.update();
    const int W = width();
    glLoadIdentity();
    glTranslated(marginX(), layout_.labelHeight, 0.0);
    set_colour(kCurveColour);
    glLineWidth(2.0f);
    glBegin(GL_LINE_STRIP);
    firstVertex_ = true;
    searching_ = false;

    const std::vector<RationalSpline::Control>& ctl = curve.controls();
    const std::vector<float>& bias = curve.biases();
    const double start = std::max(0.0, originX);
    const double right = W * scaleX + originX;
    handlePositions.clear();
    if (ctl.empty()) {
        glVertex2d(start, 0.0);
        glVertex2d(right, 0.0);
    } else {
        if (start < ctl[0].x) {
            glVertex2d(start, ctl[0].y);
            glVertex2d(ctl[0].x, ctl[0].y);
        }
        const float tolerance = float(std::min(scaleX, scaleY));
        for (size_t i = 0; i + 1 < ctl.size(); ++i) {
            const float b = bias[i];
            const RationalSpline::Control& l = ctl[i];
            const RationalSpline::Control& r = ctl[i + 1];
            searching_ = false;
            arcTotal_ = 0.0;
            subdivideSegment(l.y, l.control_out, r.control_in, r.y, b, b, 1.0f - b, 1.0f - b, l.x, r.x, tolerance, 0);
            arcTarget_ = 0.5 * arcTotal_;
            arcTotal_ = 0.0;
            searching_ = true;
            foundX_ = l.x;
            foundY_ = l.y;
            subdivideSegment(l.y, l.control_out, r.control_in, r.y, b, b, 1.0f - b, 1.0f - b, l.x, r.x, tolerance, 0);
            handlePositions.push_back({foundX_, foundY_});
        }
        searching_ = false;
        const RationalSpline::Control& last = ctl.back();
        const double end = std::max(0.0, right);
        if (last.x < end) {
            // The strip goes on from the last point the segments emitted.
            if (firstVertex_) glVertex2d(last.x, last.y);
            glVertex2d(end, last.y);
        }
    }
    glEnd();
    glLineWidth(1.0f);
}

}  // namespace nbx
