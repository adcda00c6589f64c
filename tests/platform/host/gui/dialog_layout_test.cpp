// Dialog layout and window behaviour in the layer: where gadgets land,
// the window's size and place, list views and the rename box.
#include <string>
#include <vector>

#include "nbxsdk/hostapp.h"
#include "test_host.h"

namespace {

// A user area that remembers where the layout put it (its size).
class Probe : public GeUserArea {
public:
    Bool GetMinSize(Int32& w, Int32& h) override {
        w = 30;
        h = 20;
        return true;
    }
};

class Layouts : public GeDialog {
public:
    Bool CreateLayout() override {
        GroupBegin(10, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0);
        GroupSpace(4, 4);
        GroupBorderSpace(4, 4, 4, 4);
        GroupBegin(11, BFH_SCALEFIT, 2, 1);
        AddUserArea(1, BFH_LEFT);
        AddUserArea(2, BFH_SCALEFIT);
        GroupEnd();
        AddUserArea(3, BFH_SCALEFIT | BFV_SCALEFIT);
        AddListView(4, BFH_SCALEFIT, 0, 80);
        GroupEnd();
        return AttachUserArea(left, 1) && AttachUserArea(fill, 2) && AttachUserArea(rest, 3);
    }
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override {
        if (msg.GetId() == BFM_ADJUSTSIZE)
            sizes.push_back({msg.GetInt32(BFM_ADJUSTSIZE_WIDTH), msg.GetInt32(BFM_ADJUSTSIZE_HEIGHT)});
        return GeDialog::Message(msg, result);
    }
    Probe left, fill, rest;
    std::vector<std::pair<Int32, Int32>> sizes;
};

TEST(DialogLayout, GroupsSpaceBorderAndShareSpareRoomAsTheFlagsSay) {
    Layouts dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, 1999301, 50, 60, 300, 200));
    // The window opens at its place with the size asked for, and says so.
    ASSERT_EQ(dlg.sizes.size(), 1u);
    EXPECT_EQ(dlg.sizes[0], (std::pair<Int32, Int32>{300, 200}));
    Int32 x = 3, y = 4;
    ASSERT_TRUE(dlg.Local2Screen(&x, &y));
    EXPECT_EQ(x, 53);
    EXPECT_EQ(y, 64);

    // Inside a border of 4 on a 300 wide window: a left-aligned area keeps
    // its 30, the scaling one takes the rest of the row after a spacing of 4.
    EXPECT_EQ(dlg.left.GetWidth(), 30);
    EXPECT_EQ(dlg.fill.GetWidth(), 300 - 8 - 30 - 4);
    EXPECT_EQ(dlg.rest.GetWidth(), 292);
    // Rows: 20, then the area that scales, then the list's 80, spaced by 4.
    EXPECT_EQ(dlg.rest.GetHeight(), 200 - 8 - 20 - 80 - 2 * 4);

    // A user's resize reaches the dialog and the areas.
    dlg.UserResizeWindow(400, 250);
    EXPECT_EQ(dlg.sizes.back(), (std::pair<Int32, Int32>{400, 250}));
    EXPECT_EQ(dlg.rest.GetWidth(), 392);
    // The picture is the window under a title bar; a window smaller than
    // the layout shows the layout whole.
    EXPECT_EQ(nbx::host::draw_dialog(dlg).width(), 400);
    EXPECT_GT(nbx::host::draw_dialog(dlg).height(), 250);
    Int32 mw = 0, mh = 0;
    nbx::host::dialog_min_size(dlg, &mw, &mh);
    dlg.UserResizeWindow(10, 10);
    EXPECT_EQ(nbx::host::draw_dialog(dlg).width(), mw);
    dlg.Close();
}

TEST(DialogLayout, ListViewsKeepRowsAndSelectionsByIdAndTheRenameBoxIsScripted) {
    Layouts dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, 1999302));
    SimpleListView lv;
    EXPECT_FALSE(lv.AttachListView(&dlg, 3));   // a user area, not a list
    ASSERT_TRUE(lv.AttachListView(&dlg, 4));
    for (Int32 i = 0; i < 3; ++i) {
        BaseContainer row;
        row.SetString(0, String("Cache 00" + std::to_string(i + 1)));
        row.SetString(1, String("1.00KB"));
        ASSERT_TRUE(lv.SetItem(i, row));
    }
    BaseSelect sel;
    sel.Select(1);
    sel.Select(7);   // no such row: dropped
    ASSERT_TRUE(lv.SetSelection(sel));
    BaseSelect got;
    EXPECT_EQ(lv.GetSelection(&got), 1);
    EXPECT_TRUE(got.IsSelected(1));
    ASSERT_TRUE(lv.RemoveItem(1));
    EXPECT_EQ(lv.GetSelection(&got), 0);
    EXPECT_EQ(lv.GetItemCount(), 2);
    EXPECT_EQ(lv.GetItemLine(1), 2);

    String name("Cache 001");
    EXPECT_FALSE(RenameDialog(&name));   // nobody answers: cancelled
    nbx::host::set_rename_source([](const std::string& old, std::string* now) {
        *now = old + " old";
        return true;
    });
    EXPECT_TRUE(RenameDialog(&name));
    EXPECT_EQ(name.Utf8(), "Cache 001 old");
    nbx::host::set_rename_source(nullptr);
    dlg.Close();
}

}  // namespace
