// Laying a dialog out and drawing it as the host shows it: groups place
// their gadgets in a grid of columns and rows; spare room goes to the
// columns and rows whose gadgets scale; every gadget fills, or aligns in,
// its cell as its flags say.

#include <algorithm>
#include <functional>

#include "../internal.h"
#include "nbxsdk/ui/user_area.h"

namespace nbx::host {

namespace {

using Layout = GeDialog::Layout;
using Gadget = GeDialog::Gadget;
using Kind = Gadget::Kind;

constexpr Int32 kLineH = 17;        // a line of text with its margin
constexpr Int32 kTitleBarH = 20;    // the window's title bar in pictures
constexpr Int32 kListRowH = 15;

// x and y are the top left corner. The drawing calls take inclusive corners, so the last pixel of
// a row is x + w - 1.
struct Rect {
    Int32 x = 0, y = 0, w = 0, h = 0;
};

// Null when the layout names an id the dialog has no gadget for.
const Gadget* gadget_of(const GeDialog& dlg, Int32 id) {
    auto it = dlg.GetGadgets().find(id);
    return it == dlg.GetGadgets().end() ? nullptr : &it->second;
}

// Sizes given in the host's encoding: the upper 16 bits, when set, count
// pixels too (progress bars ask so).
Int32 decode_size(Int32 v) { return v > 0xffff ? (v >> 16) : std::max<Int32>(v, 0); }

struct Grid {
    Int32 cols = 1, rows = 1;
};

// A given column count wins over a row count; with neither, the children stand in one column. Five
// children in 2 rows give (5 + 1) / 2 = 3 columns.
Grid grid_of(const Layout& g) {
    const Int32 n = static_cast<Int32>(g.children.size());
    Grid grid;
    if (g.cols > 0) grid.cols = g.cols;
    else if (g.rows > 0) grid.cols = std::max<Int32>(1, (n + g.rows - 1) / g.rows);
    // At least 1 even without children, so the divisions by the grid and the size() - 1 gaps stay
    // valid.
    grid.rows = std::max<Int32>(1, (n + grid.cols - 1) / grid.cols);
    return grid;
}

// Measures from the gadgets up to the outer group and places from the outer group down. It needs
// the dialog because a layout node holds only an id, while the text, kind and contents sit in the
// dialog's gadgets.
class Engine {
public:
    explicit Engine(GeDialog& dlg) : dlg_(dlg) {}

    void min_size(const Layout& l, Int32* w, Int32* h);
    // Places `l` in `r`; `visit` gets every gadget node with its rectangle.
    void place(const Layout& l, const Rect& r, const std::function<void(const Layout&, const Rect&)>& visit);

private:
    void gadget_min(const Layout& l, Int32* w, Int32* h);
    void group_metrics(const Layout& g, std::vector<Int32>* colw, std::vector<Int32>* rowh);
    Int32 title_h(const Layout& g) const { return g.title.Content() ? kLineH : 0; }

    GeDialog& dlg_;
};

// The size its contents need, raised to the size asked for in the layout. An unknown id needs
// nothing, so only the asked size counts.
void Engine::gadget_min(const Layout& l, Int32* w, Int32* h) {
    const Gadget* g = gadget_of(dlg_, l.id);
    Int32 mw = 0, mh = 0;
    if (g) {
        const Int32 tw = text_width(g->text.Utf8());
        switch (g->kind) {
            case Kind::StaticText: mw = tw + 4; mh = kLineH; break;
            case Kind::Button: mw = tw + 16; mh = 21; break;
            // The paddings match what Painter draws: a checkbox's text starts 17 pixels in, which
            // leaves 2 after it.
            case Kind::Checkbox: mw = tw + 19; mh = kLineH; break;
            case Kind::ComboBox: {
                Int32 cw = 0;
                // Measured over all choices, not the chosen one, so picking another does not
                // change the layout.
                for (const auto& c : g->children) cw = std::max(cw, text_width(c.second.Utf8()));
                mw = cw + 24;
                mh = 19;
                break;
            }
            case Kind::EditText: mw = 80; mh = 19; break;
            case Kind::ListView: mw = 160; mh = kListRowH * 3; break;
            case Kind::UserArea:
                if (g->area) {
                    Int32 aw = 0, ah = 0;
                    GeUserArea* ua = g->area;
                    // The area's own size counts only when the call returns true; otherwise just
                    // the asked size remains.
                    if (call_plugin(plugin_call(ua, "GetMinSize", dlg_.GetPluginId()),
                                    [&] { return ua->GetMinSize(aw, ah); })) {
                        mw = aw;
                        mh = ah;
                    }
                }
                break;
            case Kind::Custom:
                if (g->custom) {
                    // A custom GUI is a dialog with ids of its own, so it is measured by an engine
                    // bound to it.
                    Engine inner(*g->custom);
                    inner.min_size(g->custom->GetLayout(), &mw, &mh);
                } else {
                    mh = 10;   // a progress bar
                }
                break;
            case Kind::Group: break;
        }
    }
    *w = std::max(mw, decode_size(l.minw));
    *h = std::max(mh, decode_size(l.minh));
}

// The smallest column widths and row heights that hold every child. min_size() calls this for
// groups and this calls min_size() for children, so nested groups are measured from the inside
// out.
void Engine::group_metrics(const Layout& g, std::vector<Int32>* colw, std::vector<Int32>* rowh) {
    const Grid grid = grid_of(g);
    colw->assign(size_t(grid.cols), 0);
    rowh->assign(size_t(grid.rows), 0);
    for (size_t i = 0; i < g.children.size(); ++i) {
        Int32 w = 0, h = 0;
        min_size(g.children[i], &w, &h);
        // Children fill the grid row by row: with 3 columns, child 4 is in column 1 of row 1,
        // counting from 0.
        const size_t c = i % size_t(grid.cols), r = i / size_t(grid.cols);
        (*colw)[c] = std::max((*colw)[c], w);
        (*rowh)[r] = std::max((*rowh)[r], h);
    }
    if (g.groupflags & BFV_GRIDGROUP_EQUALCOLS) {
        const Int32 m = *std::max_element(colw->begin(), colw->end());
        std::fill(colw->begin(), colw->end(), m);
    }
}

void Engine::min_size(const Layout& l, Int32* w, Int32* h) {
    if (!l.group) {
        gadget_min(l, w, h);
        return;
    }
    std::vector<Int32> colw, rowh;
    group_metrics(l, &colw, &rowh);
    Int32 sw = 0, sh = 0;
    for (Int32 c : colw) sw += c;
    for (Int32 r : rowh) sh += r;
    // Borders are in the order left, top, right, bottom. Two columns of 50 with a gap of 4 and
    // side borders of 3 need 100 + 4 + 6 = 110.
    sw += l.spacex * Int32(colw.size() - 1) + l.border[0] + l.border[2];
    sh += l.spacey * Int32(rowh.size() - 1) + l.border[1] + l.border[3] + title_h(l);
    *w = std::max(sw, decode_size(l.minw));
    *h = std::max(sh, decode_size(l.minh));
}

// Spare room goes in equal parts to the slots marked as scaling; the last
// takes the remainder, so the slots always fill the room.
void share(std::vector<Int32>* sizes, const std::vector<bool>& scales, Int32 room) {
    Int32 used = 0;
    for (Int32 s : *sizes) used += s;
    Int32 spare = room - used;
    const Int32 n = Int32(std::count(scales.begin(), scales.end(), true));
    // When room is short nothing shrinks: the slots keep their minimum sizes.
    if (spare <= 0 || n == 0) return;
    Int32 k = 0;
    for (size_t i = 0; i < sizes->size(); ++i) {
        if (!scales[i]) continue;
        ++k;
        // 10 spare pixels over 3 scaling slots go out as 3, 3 and 4.
        const Int32 part = k == n ? spare : (room - used) / n;
        (*sizes)[i] += part;
        spare -= part;
    }
}

void Engine::place(const Layout& l, const Rect& r, const std::function<void(const Layout&, const Rect&)>& visit) {
    // Groups are visited too, and before their children, so a painted frame or title lies under
    // what the group holds.
    visit(l, r);
    if (!l.group) return;
    std::vector<Int32> colw, rowh;
    group_metrics(l, &colw, &rowh);
    const Grid grid = grid_of(l);
    std::vector<bool> scx(colw.size(), false), scy(rowh.size(), false);
    for (size_t i = 0; i < l.children.size(); ++i) {
        const Int32 f = l.children[i].flags;
        // One scaling child is enough to make its whole column or row scale.
        if (f & BFH_SCALE) scx[i % size_t(grid.cols)] = true;
        if (f & BFV_SCALE) scy[i / size_t(grid.cols)] = true;
    }
    // What is left for the columns themselves once borders and gaps are taken off; the height also
    // loses the title line.
    const Int32 inner_w = r.w - l.border[0] - l.border[2] - l.spacex * Int32(colw.size() - 1);
    const Int32 inner_h = r.h - l.border[1] - l.border[3] - title_h(l) - l.spacey * Int32(rowh.size() - 1);
    if (l.groupflags & BFV_GRIDGROUP_EQUALCOLS) {
        // Equal columns ignore the scale flags and do not go below the widest minimum. The
        // division drops the remainder: 100 over 3 columns gives 33 each and leaves 1 pixel unused
        // at the right.
        const Int32 each = std::max<Int32>(inner_w / Int32(colw.size()), colw[0]);
        std::fill(colw.begin(), colw.end(), each);
    } else {
        share(&colw, scx, inner_w);
    }
    share(&rowh, scy, inner_h);
    for (size_t i = 0; i < l.children.size(); ++i) {
        const size_t c = i % size_t(grid.cols), row = i / size_t(grid.cols);
        Rect cell;
        cell.x = r.x + l.border[0];
        for (size_t k = 0; k < c; ++k) cell.x += colw[k] + l.spacex;
        cell.y = r.y + l.border[1] + title_h(l);
        for (size_t k = 0; k < row; ++k) cell.y += rowh[k] + l.spacey;
        cell.w = colw[c];
        cell.h = rowh[row];
        const Layout& child = l.children[i];
        Int32 mw = 0, mh = 0;
        min_size(child, &mw, &mh);
        Rect g = cell;
        // Filling needs all the bits of the FIT mask; a part of them only says where the gadget
        // sits in its cell.
        const Int32 hf = child.flags & BFH_FIT, vf = child.flags & BFV_FIT;
        if (hf != BFH_FIT) {
            // Cut to the cell, so a gadget that does not fill cannot reach into its neighbour.
            g.w = std::min(mw, cell.w);
            // What is neither left nor right is centred: 40 pixels in a cell of 100 start at 30,
            // or at 60 when aligned right.
            g.x = hf == BFH_LEFT ? cell.x : hf == BFH_RIGHT ? cell.x + cell.w - g.w : cell.x + (cell.w - g.w) / 2;
        }
        if (vf != BFV_FIT) {
            g.h = std::min(mh, cell.h);
            g.y = vf == BFV_TOP ? cell.y : vf == BFV_BOTTOM ? cell.y + cell.h - g.h : cell.y + (cell.h - g.h) / 2;
        }
        // The child gets the aligned rectangle, not the cell, as the room for its own contents.
        place(child, g, visit);
    }
}

Rect client_rect(GeDialog& dlg) {
    Int32 mw = 0, mh = 0;
    Engine(dlg).min_size(dlg.GetLayout(), &mw, &mh);
    // A window smaller than the layout needs is treated as if it had the minimum size.
    return Rect{0, 0, std::max(mw, dlg.GetWindowW()), std::max(mh, dlg.GetWindowH())};
}

// Gives every user area of `dlg` (and of its custom GUIs) its size.
void size_areas(GeDialog& dlg, const Rect& r) {
    Engine(dlg).place(dlg.GetLayout(), r, [&](const Layout& l, const Rect& rect) {
        if (l.group) return;
        auto it = dlg.GetGadgets().find(l.id);
        if (it == dlg.GetGadgets().end()) return;
        if (it->second.area) it->second.area->Resize(rect.w, rect.h);
        // The rectangle given to the custom GUI becomes the whole client area of its dialog, so
        // areas nested deeper are sized as well.
        if (it->second.custom) size_areas(*it->second.custom, rect);
    });
}

// Draws into one image that it does not own. Nested dialogs go into the same image at their own
// rectangles.
class Painter {
public:
    Painter(RgbImage& img) : img_(img) {}
    void dialog(GeDialog& dlg, const Rect& r);

private:
    void gadget(GeDialog& dlg, const Layout& l, const Rect& r);
    Vector text_col(bool enabled) const { return enabled ? interface_color(COLOR_TEXT) : Vector(0.48, 0.48, 0.48); }
    void text_in(const std::string& s, const Rect& r, Int32 x, bool enabled) {
        // Centred by height only; the caller chooses x.
        img_.text(x, r.y + (r.h - kFontHeight) / 2, s, text_col(enabled));
    }
    RgbImage& img_;
};

void Painter::dialog(GeDialog& dlg, const Rect& r) {
    Engine(dlg).place(dlg.GetLayout(), r, [&](const Layout& l, const Rect& rect) { gadget(dlg, l, rect); });
}

void Painter::gadget(GeDialog& dlg, const Layout& l, const Rect& r) {
    if (l.group) {
        // With a title the frame starts half a line lower, so its top edge runs through the middle
        // of the title.
        if (l.bordertype != BORDER_NONE || l.title.Content())
            img_.frame(r.x, r.y + (l.title.Content() ? kLineH / 2 : 0), r.x + r.w - 1, r.y + r.h - 1,
                       interface_color(COLOR_EDGEDK));
        if (l.title.Content()) {
            // Wipes the piece of frame behind the title before the text goes on.
            img_.fill(r.x + 4, r.y, r.x + 8 + text_width(l.title.Utf8()), r.y + kLineH - 1, interface_color(COLOR_BG));
            img_.text(r.x + 6, r.y + 2, l.title.Utf8(), interface_color(COLOR_TEXT));
        }
        return;
    }
    auto it = dlg.GetGadgets().find(l.id);
    // A gadget with no room left is not drawn; the inclusive corners below would otherwise lie
    // before its start.
    if (it == dlg.GetGadgets().end() || r.w <= 0 || r.h <= 0) return;
    Gadget& g = it->second;
    const bool on = dlg.IsEnabled(l.id);
    const Int32 x2 = r.x + r.w - 1, y2 = r.y + r.h - 1;
    switch (g.kind) {
        case Kind::Group: break;
        case Kind::StaticText: text_in(g.text.Utf8(), r, r.x + 2, on); break;
        case Kind::Button: {
            img_.fill(r.x, r.y, x2, y2, Vector(0.32, 0.32, 0.32));
            img_.frame(r.x, r.y, x2, y2, interface_color(COLOR_EDGEDK));
            const std::string s = g.text.Utf8();
            text_in(s, r, r.x + (r.w - text_width(s)) / 2, on);
            break;
        }
        case Kind::Checkbox: {
            // The box is 11 pixels high, from `by` to by + 10 inclusive.
            const Int32 by = r.y + (r.h - 11) / 2;
            img_.fill(r.x + 2, by, r.x + 12, by + 10, interface_color(COLOR_BGEDIT));
            img_.frame(r.x + 2, by, r.x + 12, by + 10, interface_color(COLOR_EDGEDK));
            if (g.value) {
                // Two strokes make the tick: a short one down and a longer one up to the right.
                img_.line(r.x + 4, by + 5, r.x + 6, by + 8, text_col(on));
                img_.line(r.x + 6, by + 8, r.x + 10, by + 2, text_col(on));
            }
            text_in(g.text.Utf8(), r, r.x + 17, on);
            break;
        }
        case Kind::ComboBox: {
            img_.fill(r.x, r.y, x2, y2, interface_color(COLOR_BGEDIT));
            img_.frame(r.x, r.y, x2, y2, interface_color(COLOR_EDGEDK));
            auto c = g.children.find(g.value);
            // A value that matches no choice leaves the field blank.
            if (c != g.children.end()) text_in(c->second.Utf8(), r, r.x + 4, on);
            const Int32 ax = x2 - 12, ay = r.y + r.h / 2 - 2;
            // Four lines of 7, 5, 3 and 1 pixels, one below the other, make the arrow.
            for (Int32 k = 0; k < 4; ++k) img_.line(ax + k, ay + k, ax + 6 - k, ay + k, text_col(on));
            break;
        }
        case Kind::EditText:
            img_.fill(r.x, r.y, x2, y2, interface_color(COLOR_BGEDIT));
            img_.frame(r.x, r.y, x2, y2, interface_color(COLOR_EDGEDK));
            text_in(g.text.Utf8(), r, r.x + 4, on);
            break;
        case Kind::ListView: {
            img_.fill(r.x, r.y, x2, y2, interface_color(COLOR_BGEDIT));
            img_.frame(r.x, r.y, x2, y2, interface_color(COLOR_EDGEDK));
            // The first column takes what the others leave; they get a
            // fixed share each.
            const Int32 ncols = std::max<Int32>(1, g.columns.GetInt32(-1, 1));
            // At 200 pixels and 3 columns the others get min(80, 200 / 4) = 50 each.
            const Int32 other = ncols > 1 ? std::min<Int32>(80, r.w / (ncols + 1)) : 0;
            Int32 y = r.y + 1;
            for (const auto& row : g.rows) {
                // A row that would cross the bottom edge is left out whole, along with those after
                // it.
                if (y + kListRowH > y2) break;
                const bool sel = std::find(g.selection.begin(), g.selection.end(), row.first) != g.selection.end();
                if (sel) img_.fill(r.x + 1, y, x2 - 1, y + kListRowH - 1, interface_color(COLOR_BGFOCUS));
                for (Int32 c = 0; c < ncols; ++c) {
                    // The other columns are counted back from the right edge: with 3 columns of
                    // share 50, column 1 starts 100 pixels before x2 and column 2 starts 50 before
                    // it, plus the margin of 4.
                    const Int32 cx = c == 0 ? r.x + 4 : x2 - (ncols - c) * other + 4;
                    img_.text(cx, y + 1, row.second.GetString(c).Utf8(), text_col(on));
                }
                y += kListRowH;
            }
            break;
        }
        case Kind::UserArea:
            if (g.area) {
                // Sized and redrawn before its image is taken, so the picture shows the area at
                // the size it has here.
                g.area->Resize(r.w, r.h);
                g.area->Redraw();
                img_.paste(g.area->GetImage(), r.x, r.y);
            }
            break;
        case Kind::Custom:
            if (g.custom) {
                // A custom GUI's dialog is painted by the same code inside this gadget's
                // rectangle.
                dialog(*g.custom, r);
            } else {
                img_.fill(r.x, r.y, x2, y2, interface_color(COLOR_BGEDIT));
                img_.frame(r.x, r.y, x2, y2, interface_color(COLOR_EDGEDK));
                if (g.progress > 0.0) {
                    // Progress above 1 counts as full. The bar runs inside the frame: 102 pixels
                    // wide at 0.5 fills 50, from r.x + 1 to r.x + 50.
                    const Int32 fw = Int32(std::min(g.progress, 1.0) * (r.w - 2));
                    if (fw > 0) img_.fill(r.x + 1, r.y + 1, r.x + fw, y2 - 1, Vector(0.29, 0.5, 0.78));
                }
            }
            break;
    }
}

}  // namespace

void dialog_min_size(GeDialog& dlg, Int32* w, Int32* h) { Engine(dlg).min_size(dlg.GetLayout(), w, h); }

// Sizes the user areas without drawing anything, using the same client rectangle as draw_dialog().
void layout_dialog(GeDialog& dlg) { size_areas(dlg, client_rect(dlg)); }

RgbImage draw_dialog(GeDialog& dlg) {
    const Rect client = client_rect(dlg);
    // The areas get their sizes before any painting starts, with the rectangle that the painter
    // then uses.
    size_areas(dlg, client);
    RgbImage img(client.w, client.h + kTitleBarH, interface_color(COLOR_BG));
    img.fill(0, 0, client.w - 1, kTitleBarH - 1, Vector(0.15, 0.15, 0.15));
    img.text(6, (kTitleBarH - kFontHeight) / 2, dlg.GetTitle().Utf8(), interface_color(COLOR_TEXT));
    // The body is drawn in an image of its own, so layout coordinates start at 0 and need no
    // shift; the paste below moves it all under the title bar.
    RgbImage body(client.w, client.h, interface_color(COLOR_BG));
    Painter(body).dialog(dlg, client);
    img.paste(body, 0, kTitleBarH);
    return img;
}

}  // namespace nbx::host
