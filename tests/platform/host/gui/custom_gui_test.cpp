// Custom GUIs and user areas in the layer: a registered GUI made for a
// parameter, its value both ways, core messages, and the RGB drawing of
// user areas.
#include <cmath>
#include <vector>

#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/hostapp.h"
#include "test_host.h"

namespace {

using nbx::host::AttributeManager;

// Images keep single precision.
bool same(const Vector& a, const Vector& b) {
    return std::abs(a.x - b.x) < 1e-6 && std::abs(a.y - b.y) < 1e-6 && std::abs(a.z - b.z) < 1e-6;
}
const Vector kBg = nbx::host::interface_color(COLOR_BG);

constexpr Int32 kCounterType = 1999101;
constexpr Int32 kCounterGui = 1999102;
constexpr Int32 kProbeObject = 1999103;
constexpr Int32 kButton = 2;
constexpr Int32 kArea = 3;

struct Counter : CustomDataType {
    Int32 n = 0;
};

class CounterType : public CustomDataTypeClass {
public:
    Int32 GetId() override { return kCounterType; }
    CustomDataType* AllocData() override { return new Counter; }
    void FreeData(CustomDataType* d) override { delete static_cast<Counter*>(d); }
    Bool CopyData(const CustomDataType* s, CustomDataType* d, AliasTrans*) override {
        static_cast<Counter*>(d)->n = static_cast<const Counter*>(s)->n;
        return true;
    }
    Int32 Compare(const CustomDataType* a, const CustomDataType* b) override {
        const Int32 x = static_cast<const Counter*>(a)->n, y = static_cast<const Counter*>(b)->n;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    Bool WriteData(const CustomDataType*, HyperFile*) override { return true; }
    Bool ReadData(CustomDataType*, HyperFile*, Int32) override { return true; }
    const Char* GetResourceSym() override { return "COUNTER"; }
    void GetDefaultProperties(BaseContainer& bc) override { bc.SetInt32(DESC_CUSTOMGUI, kCounterGui); }
};

// Draws a frame, a diagonal and a bitmap; leaves clicks to its dialog.
class Area : public GeUserArea {
public:
    Bool GetMinSize(Int32& w, Int32& h) override {
        w = 20;
        h = 10;
        return true;
    }
    void Sized(Int32 w, Int32 h) override { sized.push_back({w, h}); }
    void DrawMsg(Int32, Int32, Int32, Int32, const BaseContainer&) override {
        OffScreenOn();
        DrawSetPen(COLOR_BG);
        DrawRectangle(-5, -5, GetWidth() + 5, GetHeight() + 5);   // clipped
        DrawSetPen(IsEnabled() ? Vector(1, 0, 0) : Vector(0.5, 0.5, 0.5));
        DrawLine(0, 0, 3, 3);
        if (bmp) DrawBitmap(bmp, 10, 0, 4, 4, 0, 0, 2, 2, BMP_NORMAL);
    }
    std::vector<std::pair<Int32, Int32>> sized;
    BaseBitmap* bmp = nullptr;
};

struct Seen {
    std::vector<Int32> set_values;
    std::vector<Int32> core_ids;
    std::vector<Int32> inputs;   // gadget ids of input messages
    int freed = 0;
} g_seen;

class CounterGui : public iCustomGui {
public:
    explicit CounterGui(const BaseContainer& settings) : iCustomGui(settings) {}
    // Some GUIs hand their value back once more as they end.
    ~CounterGui() override {
        if (report_on_end) report();
    }
    Bool CreateLayout() override {
        return AddButton(kButton, BFH_LEFT, 0, 0, String("+1")) && AddUserArea(kArea, BFH_SCALEFIT | BFV_SCALEFIT) &&
               AttachUserArea(area, kArea);
    }
    Bool SetData(const TriState<GeData>& v) override {
        const auto* c = static_cast<const Counter*>(v.GetValue().GetCustomDataType(kCounterType));
        if (!c) return false;
        value.n = c->n;
        g_seen.set_values.push_back(value.n);
        return true;
    }
    TriState<GeData> GetData() override { return TriState<GeData>(GeData(kCounterType, value)); }
    Bool Command(Int32 id, const BaseContainer&) override {
        if (id != kButton) return true;
        ++value.n;
        return report();
    }
    Bool report() {
        BaseContainer action(BFM_ACTION);
        action.SetInt32(BFM_ACTION_ID, GetParentGadget());
        action.SetData(BFM_ACTION_VALUE, GetData().GetValue());
        return SendParentMessage(action);
    }
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override {
        if (msg.GetId() == BFM_CORE_MESSAGE) g_seen.core_ids.push_back(msg.GetInt32(BFM_CORE_ID));
        if (msg.GetId() == BFM_INPUT) g_seen.inputs.push_back(msg.GetInt32(BFM_ACTION_ID));
        return iCustomGui::Message(msg, result);
    }
    Counter value;
    Area area;
    bool report_on_end = false;
};

class CounterGuiData : public CustomGuiData {
public:
    Int32 GetId() override { return kCounterGui; }
    iCustomGui* Alloc(const BaseContainer& settings) override { return new CounterGui(settings); }
    void Free(iCustomGui* gui) override {
        ++g_seen.freed;
        delete gui;
    }
    const Char* GetResourceSym() override { return "COUNTER_GUI"; }
    Int32 GetResourceDataType(const Int32*& table) override {
        static const Int32 types[] = {kCounterType};
        table = types;
        return 1;
    }
};

class Probe : public ObjectData {
public:
    static NodeData* Alloc() { return new Probe; }
    Bool Message(GeListNode*, Int32 type, void*) override {
        if (type == MSG_DESCRIPTION_CHECKUPDATE) ++updates;
        return true;
    }
    static inline int updates = 0;
};

class CustomGuiTest : public nbx::host::TestHost {
protected:
    void SetUp() override {
        TestHost::SetUp();
        static CounterType type;
        if (!nbx::host::DataTypeRegistry::find(kCounterType)) {
            ASSERT_TRUE(RegisterCustomDataTypePlugin(String("COUNTER"), CUSTOMDATATYPE_INFO_STANDARD, &type, 0));
        }
        if (!nbx::host::find_custom_gui(kCounterGui)) {
            ASSERT_TRUE(RegisterCustomGuiPlugin(String("COUNTER_GUI"), 0, new CounterGuiData));
        }
        static const bool once = [] {
            nbx::host::add_description_resource({"Ocounter", {{5, "custom:1999101", "COUNT", 0, ""}}});
            nbx::host::NodeType t;
            t.id = kProbeObject;
            t.name = "Probe";
            t.alloc = Probe::Alloc;
            t.description = "Ocounter";
            return nbx::host::NodeRegistry::add(t);
        }();
        ASSERT_TRUE(once);
        g_seen = Seen{};
    }
};

TEST_F(CustomGuiTest, TheManagersGuiShowsTheValueAndSetsWhatItReports) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1,
        "objects": [{"name": "P", "type": 1999103}]})");
    ASSERT_TRUE(doc);
    BaseObject* op = object(doc, "/P");
    Counter three;
    three.n = 3;
    ASSERT_TRUE(op->SetParameter(DescID(DescLevel(5)), GeData(kCounterType, three), 0));

    {
        AttributeManager am;
        ASSERT_TRUE(am.select(op));
        std::string why;
        iCustomGui* gui = am.gui(5, &why);
        ASSERT_NE(gui, nullptr) << why;
        EXPECT_EQ(g_seen.set_values, std::vector<Int32>{3});

        // The user presses the GUI's button: the parameter takes the
        // reported value, the node hears of it, the GUI is shown it back.
        ASSERT_TRUE(gui->UserCommand(kButton, BaseContainer(kButton)));
        GeData now;
        ASSERT_TRUE(op->GetParameter(DescID(DescLevel(5)), now, 0));
        ASSERT_NE(now.GetCustomDataType(kCounterType), nullptr);
        EXPECT_EQ(static_cast<const Counter*>(now.GetCustomDataType(kCounterType))->n, 4);
        EXPECT_EQ(Probe::updates, 1);
        EXPECT_EQ(g_seen.set_values, (std::vector<Int32>{3, 4}));

        // The event of the edit reaches the GUI as a core message.
        nbx::host::main_loop_turn();
        EXPECT_EQ(g_seen.core_ids, std::vector<Int32>{EVMSG_CHANGE});

        // A click the area leaves goes to the GUI with the area's id.
        auto* counter = static_cast<CounterGui*>(gui);
        BaseContainer click(BFM_INPUT);
        click.SetInt32(BFM_INPUT_DEVICE, BFM_INPUT_MOUSE);
        counter->area.UserInput(click);
        EXPECT_EQ(g_seen.inputs, std::vector<Int32>{kArea});
    }
    // The manager's end frees the GUI through its registration.
    EXPECT_EQ(g_seen.freed, 1);
}

// The parameter changed behind the GUI, by an undo of the GUI's own edit or
// by an edit made elsewhere: the next change event gives the GUI the value
// the node holds, once, so the GUI's next edit starts from it.
TEST_F(CustomGuiTest, TheGuiIsGivenWhatTheNodeHoldsAfterUndoAndEditsMadeElsewhere) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1,
        "objects": [{"name": "P", "type": 1999103}]})");
    ASSERT_TRUE(doc);
    BaseObject* op = object(doc, "/P");
    Counter three;
    three.n = 3;
    ASSERT_TRUE(op->SetParameter(DescID(DescLevel(5)), GeData(kCounterType, three), 0));
    auto held = [&] {
        GeData now;
        op->GetParameter(DescID(DescLevel(5)), now, 0);
        const auto* c = static_cast<const Counter*>(now.GetCustomDataType(kCounterType));
        return c ? c->n : -1;
    };

    AttributeManager am;
    ASSERT_TRUE(am.select(op));
    std::string why;
    iCustomGui* gui = am.gui(5, &why);
    ASSERT_NE(gui, nullptr) << why;

    // The GUI's edit as one undo step, then the undo.
    doc->StartUndo();
    doc->AddUndo(42, op);
    ASSERT_TRUE(gui->UserCommand(kButton, BaseContainer(kButton)));
    doc->EndUndo();
    nbx::host::main_loop_turn();
    EXPECT_EQ(held(), 4);
    ASSERT_TRUE(doc->DoUndo());
    EXPECT_EQ(held(), 3);
    nbx::host::main_loop_turn();
    EXPECT_EQ(g_seen.set_values, (std::vector<Int32>{3, 4, 3}));
    ASSERT_TRUE(gui->UserCommand(kButton, BaseContainer(kButton)));
    EXPECT_EQ(held(), 4);

    // Another manager's edit; a further event with nothing changed gives
    // the GUI nothing more.
    AttributeManager other;
    ASSERT_TRUE(other.select(op));
    Counter nine;
    nine.n = 9;
    ASSERT_TRUE(other.set(5, GeData(kCounterType, nine), &why)) << why;
    nbx::host::main_loop_turn();
    EventAdd();
    nbx::host::main_loop_turn();
    EXPECT_EQ(g_seen.set_values, (std::vector<Int32>{3, 4, 3, 4, 9}));
    ASSERT_TRUE(gui->UserCommand(kButton, BaseContainer(kButton)));
    EXPECT_EQ(held(), 10);
}

// The manager outlives the node it shows (its document is closed first):
// it shows nothing more, and what its GUI reports afterwards, also as the
// GUI ends with the manager, is refused without reaching the freed node.
TEST_F(CustomGuiTest, TheManagerLetsGoOfANodeThatWasFreed) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1,
        "objects": [{"name": "P", "type": 1999103}]})");
    ASSERT_TRUE(doc);
    BaseObject* op = object(doc, "/P");
    std::vector<std::string> lines;
    nbx::host::set_output_sink([&](const std::string& kind, const std::string& text, const std::string&) {
        if (kind == "attributes") lines.push_back(text);
    });
    {
        AttributeManager am;
        ASSERT_TRUE(am.select(op));
        std::string why;
        auto* gui = static_cast<CounterGui*>(am.gui(5, &why));
        ASSERT_NE(gui, nullptr) << why;
        gui->report_on_end = true;
        const int updates = Probe::updates;

        KillDocument(doc);
        EXPECT_EQ(am.selected(), nullptr);
        EXPECT_TRUE(am.rows().empty());
        EXPECT_FALSE(am.set(5, GeData(kCounterType, Counter{}), &why));
        EXPECT_EQ(why, "the selected node no longer exists");
        EXPECT_FALSE(am.press(kButton, &why));
        ASSERT_TRUE(gui->UserCommand(kButton, BaseContainer(kButton)));
        EXPECT_EQ(Probe::updates, updates);
    }
    nbx::host::set_output_sink(nullptr);
    EXPECT_EQ(g_seen.freed, 1);
    // The button's report and the GUI's last one.
    EXPECT_EQ(lines, std::vector<std::string>(2, "refused: the selected node no longer exists"));
}

// A dialog holding the GUI directly, as plug-in dialogs do.
class Holder : public GeDialog {
public:
    Bool CreateLayout() override {
        return AddCustomGui(7, kCounterGui, String(), BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, BaseContainer());
    }
    Bool Command(Int32 id, const BaseContainer& msg) override {
        commands.push_back({id, msg.GetId()});
        return true;
    }
    std::vector<std::pair<Int32, Int32>> commands;
};

TEST_F(CustomGuiTest, UserAreasDrawIntoTheirImageAndFollowTheHoldersEnabling) {
    Holder dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, 1999104, -1, -1, 0, 0));
    auto* gui = static_cast<CounterGui*>(dlg.FindCustomGui(7, kCounterGui));
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(dlg.FindCustomGui(7, CUSTOMGUI_PROGRESSBAR), nullptr);
    Area& area = gui->area;
    // The layout gave the area at least its minimum size and told it so.
    ASSERT_FALSE(area.sized.empty());
    EXPECT_GE(area.GetWidth(), 20);
    EXPECT_GE(area.GetHeight(), 10);

    BaseBitmap bmp;
    ASSERT_EQ(bmp.Init(2, 2), IMAGERESULT_OK);
    bmp.SetPixel(1, 0, 0, 255, 0);
    area.bmp = &bmp;
    area.Resize(16, 6);
    EXPECT_EQ(area.sized.back(), (std::pair<Int32, Int32>{16, 6}));
    const nbx::host::RgbImage& img = area.GetImage();
    ASSERT_EQ(img.width(), 16);
    ASSERT_EQ(img.height(), 6);
    EXPECT_TRUE(same(img.pixel(15, 5), kBg));
    for (Int32 i = 0; i <= 3; ++i) EXPECT_EQ(img.pixel(i, i), Vector(1, 0, 0)) << i;
    EXPECT_TRUE(same(img.pixel(4, 4), kBg));
    // Source pixel (1, 0) doubled into (12..13, 0..1) of the area.
    EXPECT_EQ(img.pixel(12, 1), Vector(0, 1, 0));
    EXPECT_EQ(img.pixel(11, 1), Vector(0, 0, 0));
    EXPECT_TRUE(same(img.pixel(14, 0), kBg));

    // Disabling the GUI's gadget in the holder disables what is inside it.
    dlg.Enable(7, false);
    area.Redraw();
    EXPECT_FALSE(area.IsEnabled());
    EXPECT_EQ(area.GetImage().pixel(2, 2), Vector(0.5, 0.5, 0.5));

    // What the GUI reports arrives at the holder's Command with the gadget id.
    dlg.Enable(7, true);
    ASSERT_TRUE(gui->UserCommand(kButton, BaseContainer(kButton)));
    ASSERT_EQ(dlg.commands.size(), 1u);
    EXPECT_EQ(dlg.commands[0], (std::pair<Int32, Int32>{7, BFM_ACTION}));

    // Closing frees the GUI; the area no longer draws.
    ASSERT_TRUE(dlg.Close());
    EXPECT_EQ(g_seen.freed, 1);
}

TEST(Raster, LinesTextAndPngsAreDeterministic) {
    nbx::host::RgbImage img(30, 15, Vector(0, 0, 0));
    img.line(0, 14, 29, 0, Vector(1, 1, 1));
    EXPECT_EQ(img.pixel(0, 14), Vector(1, 1, 1));
    EXPECT_EQ(img.pixel(29, 0), Vector(1, 1, 1));
    img.fill(0, 0, 29, 14, Vector(0, 0, 0));
    img.text(0, 0, "Ab", Vector(1, 1, 1));
    int lit = 0;
    for (Int32 y = 0; y < 15; ++y)
        for (Int32 x = 0; x < 30; ++x) lit += img.pixel(x, y).x > 0 ? 1 : 0;
    EXPECT_GT(lit, 10);
    // Nothing beyond the two characters' cells.
    for (Int32 y = 0; y < 15; ++y)
        for (Int32 x = 2 * nbx::host::kFontWidth; x < 30; ++x) EXPECT_EQ(img.pixel(x, y).x, 0.0);
    EXPECT_EQ(nbx::host::text_width("Grün"), 4 * nbx::host::kFontWidth);
}

}  // namespace
