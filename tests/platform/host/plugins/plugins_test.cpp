// The layer's plug-in mechanics in-process: bitmaps and PNG files, icons,
// libraries and registrations, threads, the main loop, questions and faults.

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"
#include "test_host.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

// Keeps what the host shows instead of printing it.
class Shown : public ::testing::Test {
protected:
    // Each message is stored as "[kind] text", and the third argument is dropped. The lock lets
    // messages arrive from other threads while the test reads. The sink holds a pointer to this
    // fixture, so it must not outlive it.
    void SetUp() override {
        nbx::host::set_output_sink([this](const std::string& kind, const std::string& text, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back("[" + kind + "] " + text);
        });
    }
    // Both callbacks are process-wide and hold references into the test, so they are removed
    // before the fixture is destroyed.
    void TearDown() override {
        nbx::host::set_output_sink(nullptr);
        nbx::host::set_answer_source(nullptr);
    }
    // Hands out a copy made under the lock, so callers can search it while further lines come in.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool shown(const std::string& line) {
        for (const std::string& l : lines())
            if (l == line) return true;
        return false;
    }
    // Matches anywhere within a line, for messages whose full wording the test does not fix;
    // shown() wants the whole line, prefix included.
    bool shown_part(const std::string& part) {
        for (const std::string& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(Bitmaps, PngFilesKeepColoursAndAlpha) {
    const std::string dir = nbx::test::make_temp_dir("png");
    BaseBitmap bmp;
    ASSERT_EQ(bmp.Init(3, 2), IMAGERESULT_OK);
    const UChar rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    // Fills row 1 with red, green and blue at a step of three bytes per pixel. Row 0 is never
    // painted and stays black.
    bmp.SetPixelCnt(0, 1, 3, rgb, 3, COLORMODE_RGB);
    ASSERT_NE(bmp.AddChannel(true, true), nullptr);
    const UChar alpha[] = {10, 0, 0, 0, 200};   // every fourth byte, as from RGBA rows
    // Starts at x = 1 in row 0 and takes two values four bytes apart: alpha[0] = 10 goes to x = 1
    // and alpha[4] = 200 to x = 2. The array's five bytes are just enough for that.
    bmp.SetPixelCnt(1, 0, 2, alpha, 4, COLORMODE_ALPHA);

    // The same bitmap is saved with and without SAVEBIT_ALPHA. Without it the file read back has
    // no alpha channel, and every alpha asked for here is 255, fully opaque.
    for (const bool with_alpha : {true, false}) {
        const Filename file(String(dir + (with_alpha ? "/a.png" : "/b.png")));
        ASSERT_EQ(bmp.Save(file, FILTER_PNG, with_alpha ? SAVEBIT_ALPHA : 0), IMAGERESULT_OK);
        BaseBitmap back;
        ASSERT_EQ(back.Init(file), IMAGERESULT_OK);
        ASSERT_EQ(back.GetBw(), 3);
        ASSERT_EQ(back.GetBh(), 2);
        UInt16 r, g, b;
        back.GetPixel(2, 1, &r, &g, &b);
        EXPECT_EQ((std::vector<UInt16>{r, g, b}), (std::vector<UInt16>{0, 0, 255}));
        back.GetPixel(0, 0, &r, &g, &b);
        // The values are unsigned, so a sum of 0 means that all three are 0.
        EXPECT_EQ(r + g + b, 0);
        EXPECT_EQ(back.GetInternalChannel() != nullptr, with_alpha);
        EXPECT_EQ(back.GetAlphaPixel(1, 0), with_alpha ? 10 : 255);
        EXPECT_EQ(back.GetAlphaPixel(2, 0), with_alpha ? 200 : 255);
    }

    BaseBitmap part;
    // Takes two pixels from (1, 1), so pixel 0 of the part is the green one. The refused copy
    // below would need columns 2 and 3 of an image three wide.
    ASSERT_TRUE(bmp.CopyPartTo(&part, 1, 1, 2, 1));
    UInt16 r, g, b;
    part.GetPixel(0, 0, &r, &g, &b);
    EXPECT_EQ(g, 255);
    EXPECT_FALSE(bmp.CopyPartTo(&part, 2, 0, 2, 1));   // leaves the image

    std::ofstream(dir + "/text.png") << "not an image";
    std::string png = nbx::test::read_file(dir + "/a.png");
    // Half of the file still begins with the PNG signature, so it is recognised as a PNG and fails
    // only as damaged. The text file is turned down by type instead.
    std::ofstream(dir + "/cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
    BaseBitmap bad;
    EXPECT_EQ(bad.Init(Filename(String(dir + "/missing.png"))), IMAGERESULT_NOTEXISTING);
    EXPECT_EQ(bad.Init(Filename(String(dir + "/text.png"))), IMAGERESULT_WRONGTYPE);
    EXPECT_EQ(bad.Init(Filename(String(dir + "/cut.png"))), IMAGERESULT_FILEERROR);
    // The failed loads leave the bitmap empty, with a width of 0.
    EXPECT_EQ(bad.GetBw(), 0);
    EXPECT_EQ(bad.Init(0, 5), IMAGERESULT_OUTOFMEMORY);
}

TEST(Bitmaps, TheBuiltInIconIsARegionOfTheHostSheet) {
    IconData icon;
    ASSERT_TRUE(GetIcon(ICON_XPRESSO_NODE, &icon));
    ASSERT_NE(icon.bmp, nullptr);
    EXPECT_EQ(icon.w, 32);
    EXPECT_EQ(icon.h, 32);
    BaseBitmap own;
    // The icon's rectangle has to lie within the sheet, since CopyPartTo refuses one that leaves
    // the image. The sheet belongs to the host; only the copy is the test's own.
    EXPECT_TRUE(icon.bmp->CopyPartTo(&own, icon.x, icon.y, icon.w, icon.h));
    EXPECT_FALSE(GetIcon(4242, &icon));
}

TEST_F(Shown, LibrariesAndRegistrationsKeepTheFirstAndFreeRefusedObjects) {
    // The host hands out the address of the installed struct, so lib has to stay alive until
    // release_plugin_objects() below.
    C4DLibrary lib, other;
    EXPECT_FALSE(InstallLibrary(1900200, &lib, 1, 4));   // smaller than its header
    EXPECT_TRUE(InstallLibrary(1900200, &lib, 6, 88));
    EXPECT_FALSE(InstallLibrary(1900200, &other, 7, 88));
    // The caller names the size it needs: 88 is met by the installed 88 bytes, while 89 gives
    // null.
    EXPECT_EQ(CheckLib(1900200, 88, nullptr), &lib);
    EXPECT_EQ(CheckLib(1900200, 89, nullptr), nullptr);
    // The test never sets the version; installing wrote the 6 there, and the refused install with
    // 7 left it alone.
    EXPECT_EQ(lib.version, 6);
    C4DLibrary* cache = nullptr;
    EXPECT_EQ(CheckLib(1900200, 8, &cache), &lib);
    EXPECT_EQ(cache, &lib);

    // Static because a local struct's methods cannot use the automatic variables of the function
    // around it.
    static std::atomic<int> freed{0};
    struct Counted : CommandData {
        Int32 state = CMD_ENABLED;
        int* runs = nullptr;
        ~Counted() override { ++freed; }
        Int32 GetState(BaseDocument*) override { return state; }
        Bool Execute(BaseDocument*) override { return ++*runs > 0; }
    };
    int runs = 0;
    auto* first = new Counted();
    first->runs = &runs;
    EXPECT_TRUE(RegisterCommandPlugin(1900201, String("First"), 0, nullptr, String("help"), first));
    // The host takes ownership even of an object it refuses: the second command is deleted at
    // once, which makes freed 1, while the first stays registered.
    EXPECT_FALSE(RegisterCommandPlugin(1900201, String("Second"), 0, nullptr, String(), new Counted()));
    EXPECT_EQ(freed.load(), 1);
    EXPECT_TRUE(CallCommand(1900201));
    // Without CMD_ENABLED in its state the command is not executed, so runs stays at 1.
    first->state = 0;
    EXPECT_FALSE(CallCommand(1900201));
    EXPECT_EQ(runs, 1);

    std::vector<std::string> described;
    for (const auto& r : nbx::host::registrations()) described.push_back(nbx::host::describe(r));
    // Attempts are listed in call order, refused ones included, while lookups by CheckLib leave no
    // entry. The comparison is exact, so an entry left over from another test would also fail it.
    EXPECT_EQ(described, (std::vector<std::string>{
                             "library 1900200 info 0x0 version 1 size 4 -> failed",
                             "library 1900200 info 0x0 version 6 size 88 -> ok",
                             "library 1900200 info 0x0 version 7 size 88 -> failed",
                             "command 1900201 \"First\" info 0x0 help \"help\" -> ok",
                             "command 1900201 \"Second\" info 0x0 -> failed",
                         }));
    // Deletes the registered command and forgets the library; first must not be used after this.
    nbx::host::release_plugin_objects();
    EXPECT_EQ(freed.load(), 2);
    EXPECT_EQ(CheckLib(1900200, 8, nullptr), nullptr);
}

class Worker : public C4DThread {
public:
    // Ends the thread here, not in the base class, because Main() and TestDBreak() use members
    // that are gone by the time the base destructor runs.
    ~Worker() override { End(true); }
    // Polls once a millisecond. TestBreak() turns true after End() or once TestDBreak() does, and
    // saw_break records that the loop was left in that way and not by an exception.
    void Main() override {
        if (throws) throw std::runtime_error("worker failed");
        while (!TestBreak()) std::this_thread::sleep_for(1ms);
        saw_break = true;
    }
    const Char* GetThreadName() override { return "worker"; }
    Bool TestDBreak() override { return stop_by_owner.load(); }
    // A plain bool is enough, as it is set before Start(); the other two flags change while the
    // thread runs and are atomic.
    bool throws = false;
    std::atomic<bool> saw_break{false};
    std::atomic<bool> stop_by_owner{false};
};

TEST_F(Shown, ThreadsEndOnRequestOrByTheirOwnBreakAndExceptionsBecomeFaults) {
    Worker w;
    ASSERT_TRUE(w.Start());
    EXPECT_FALSE(w.Start());   // still running
    EXPECT_EQ(nbx::host::running_threads(), 1);
    // With true, End() waits for Main() to return, so saw_break can be read straight afterwards.
    w.End(true);
    EXPECT_TRUE(w.saw_break.load());
    EXPECT_FALSE(w.IsRunning());
    EXPECT_TRUE(nbx::host::wait_for_threads(1.0));

    // A second run, ended by the owner's own break condition.
    w.saw_break = false;
    // An ended thread object can be started again. saw_break was cleared first, so that it speaks
    // for this run.
    ASSERT_TRUE(w.Start());
    w.stop_by_owner = true;
    // Nobody calls End() this time; the wait succeeds only if the worker notices stop_by_owner by
    // itself within five seconds.
    ASSERT_TRUE(nbx::host::wait_for_threads(5.0));
    EXPECT_TRUE(w.saw_break.load());
    EXPECT_TRUE(shown("[thread] \"worker\" started"));
    EXPECT_TRUE(shown("[thread] \"worker\" ended"));

    // The counter covers the whole process, so the test compares it with its value before the
    // throwing run.
    const int faults = nbx::host::fault_count();
    Worker bad;
    bad.throws = true;
    ASSERT_TRUE(bad.Start());
    bad.End(true);
    EXPECT_EQ(nbx::host::fault_count(), faults + 1);
    EXPECT_TRUE(shown_part("Worker::Main of plug-in 0: worker failed"));
}

class CountingDialog : public GeDialog {
public:
    Bool CreateLayout() override {
        return AddStaticText(1, 0, 0, 0, String("x")) &&
               AddCustomGui(2, CUSTOMGUI_PROGRESSBAR, String(), 0, 0, 0, BaseContainer());
    }
    Bool CoreMessage(Int32 id, const BaseContainer& msg) override {
        messages.push_back({id, msg.GetInt32(BFM_CORE_PAR1)});
        // Once a message has arrived on another thread the flag stays false, whatever follows.
        on_main = on_main && std::this_thread::get_id() == main_thread;
        return true;
    }
    void Timer(const BaseContainer&) override { ++timers; }
    std::vector<std::pair<Int32, Int32>> messages;
    // Taken when the dialog is constructed, so the dialog has to be created on the thread that
    // will run the main loop.
    std::thread::id main_thread = std::this_thread::get_id();
    bool on_main = true;
    int timers = 0;
};

TEST_F(Shown, TheMainLoopDeliversEventsTimersAndHooksOnTheMainThread) {
    CountingDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, 1900300));
    // The events are sent from another thread to show that they are queued and delivered on the
    // main one. Joining before EventAdd() fixes the order expected below.
    std::thread([] {
        SpecialEventAdd(1900301, 5);
        SpecialEventAdd(1900302, 6);
    }).join();
    EventAdd();
    EventAdd();   // one change event for both
    EXPECT_TRUE(nbx::host::wait_for_main_loop_work(0));
    int hooked = 0;
    // The hook receives the address of hooked, so that local has to live as long as a turn may
    // call the hook.
    nbxhost_add_main_loop_hook([](void* n) { ++*static_cast<int*>(n); }, &hooked);
    EXPECT_TRUE(nbx::host::main_loop_turn());
    // The special events come in the order sent, each with its parameter, and the single change
    // event follows with 0.
    EXPECT_EQ(dlg.messages, (std::vector<std::pair<Int32, Int32>>{{1900301, 5}, {1900302, 6}, {EVMSG_CHANGE, 0}}));
    EXPECT_TRUE(dlg.on_main);
    EXPECT_EQ(hooked, 1);
    EXPECT_TRUE(shown("[dialog 1900300] 1 \"x\""));
    // The progress bar's 'stat' container as the simulation window sends it.
    BaseContainer progress(1937006964);
    progress.SetBool(6, true);
    progress.SetBool(1, true);
    progress.SetFloat(3, 0.25);
    EXPECT_TRUE(dlg.SendMessage(2, progress));
    nbx::host::main_loop_turn();
    EXPECT_TRUE(shown("[progress 1900300] 0.25"));

    dlg.SetTimer(20);
    nbx::host::main_loop_turn();   // the first turn starts the interval
    EXPECT_EQ(dlg.timers, 0);
    // Sleeps longer than the 20 ms interval, so the timer is due in the next turn and fires once.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(nbx::host::main_loop_turn());
    EXPECT_EQ(dlg.timers, 1);
    EXPECT_FALSE(nbx::host::main_loop_turn());   // nothing due, nothing queued
    // Closing takes the dialog off the host's list before the local object goes out of scope.
    EXPECT_TRUE(dlg.Close());
    EXPECT_EQ(nbx::host::open_dialogs().size(), 0u);
    nbx::host::release_plugin_objects();
}

TEST_F(Shown, QuestionsGoToTheHostsAnswersAndPluginDataIsKept) {
    Int32 answer = 0;
    // With no answer source the scripted answer reports false, and QuestionDialog likewise counts
    // as not confirmed.
    EXPECT_FALSE(nbxhost_scripted_answer("c", "t", NBXHOST_BUTTON_OK, &answer));   // nobody answers
    EXPECT_FALSE(QuestionDialog(String("Really?")));
    std::vector<std::string> asked;
    // Records every question and says yes only to "Really?", so both outcomes are covered.
    nbx::host::set_answer_source([&](const std::string& caption, const std::string& text, Int32 buttons) {
        asked.push_back(caption + "|" + text + "|" + std::to_string(buttons));
        return text == "Really?" ? Int32(NBXHOST_ANSWER_YES) : Int32(NBXHOST_ANSWER_NO);
    });
    EXPECT_TRUE(QuestionDialog(String("Really?")));
    MessageDialog(String("Note"));
    EXPECT_TRUE(nbxhost_scripted_answer("Cap", "Sure?", NBXHOST_BUTTON_YES_NO, &answer));
    EXPECT_EQ(answer, NBXHOST_ANSWER_NO);
    // A plain message reaches the answer source too, with button code 1, and its reply changes
    // nothing here. QuestionDialog passes an empty caption and the same code 4 as
    // NBXHOST_BUTTON_YES_NO.
    EXPECT_EQ(asked, (std::vector<std::string>{"|Really?|4", "|Note|1", "Cap|Sure?|4"}));

    Int32 v = 0;
    EXPECT_FALSE(ReadPluginInfo(1900400, &v, sizeof v));
    // The four bytes are read back as one Int32; on a little-endian machine 7, 0, 0, 0 is 7. The
    // later write replaces them.
    nbx::host::set_plugin_info(1900400, {7, 0, 0, 0});
    EXPECT_TRUE(ReadPluginInfo(1900400, &v, sizeof v));
    EXPECT_EQ(v, 7);
    const Int32 w = 12;
    EXPECT_TRUE(WritePluginInfo(1900400, &w, sizeof w));
    EXPECT_TRUE(ReadPluginInfo(1900400, &v, sizeof v));
    EXPECT_EQ(v, 12);
}

}  // namespace

namespace {

// A plug-in started in a process whose test host already holds stand-ins for
// its types: its own registrations take their place, nodes made from a
// stand-in live on, and the stand-ins return once the plug-in's types go.
class StandIns : public nbx::host::TestHost {};

struct RealContainer : ObjectData {
    static NodeData* Alloc() { return new RealContainer(); }
};

struct RealCacheList : CustomDataTypeClass {
    Int32 GetId() override { return nbx::host::testing::kCacheListTypeId; }
    CustomDataType* AllocData() override { return new CustomDataType(); }
    void FreeData(CustomDataType* d) override { delete d; }
    Bool CopyData(const CustomDataType*, CustomDataType*, AliasTrans*) override { return true; }
    Int32 Compare(const CustomDataType*, const CustomDataType*) override { return 0; }
    Bool WriteData(const CustomDataType*, HyperFile*) override { return true; }
    Bool ReadData(CustomDataType*, HyperFile*, Int32) override { return true; }
    const Char* GetResourceSym() override { return "NBX_CACHE_LIST"; }
};

TEST_F(StandIns, ThePluginsOwnRegistrationsTakeTheirPlace) {
    using nbx::host::NodeRegistry;
    using nbx::host::testing::kContainerObjectId;
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "objects": [{"name": "C", "type": 1023131}]})");
    ASSERT_TRUE(NodeRegistry::find(kContainerObjectId)->stand_in);

    // Static because the registry keeps this address and returns it from find().
    static RealCacheList cache_list;
    EXPECT_TRUE(RegisterObjectPlugin(kContainerObjectId, String("Fluid Container"), 0, &RealContainer::Alloc,
                                     String(), nullptr, 0));
    EXPECT_TRUE(RegisterCustomDataTypePlugin(String("NBX_CACHE_LIST"), 128, &cache_list, 1));
    nbx::host::testing::register_stand_ins();   // the next test's set-up: no way back
    EXPECT_FALSE(NodeRegistry::find(kContainerObjectId)->stand_in);
    EXPECT_EQ(nbx::host::DataTypeRegistry::find(nbx::host::testing::kCacheListTypeId), &cache_list);

    BaseObject* made = BaseObject::Alloc(kContainerObjectId);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<RealContainer*>(made->GetNodeData<NodeData>()), nullptr);
    BaseObject::Free(made);
    BaseObject* loaded = object(doc, "/C");
    EXPECT_EQ(dynamic_cast<RealContainer*>(loaded->GetNodeData<NodeData>()), nullptr);
    EXPECT_EQ(loaded->GetName(), String("C"));

    nbx::host::kill_all_documents();
    nbx::host::release_plugin_objects();
    nbx::host::testing::register_stand_ins();
    EXPECT_TRUE(NodeRegistry::find(kContainerObjectId)->stand_in);
    EXPECT_NE(nbx::host::DataTypeRegistry::find(nbx::host::testing::kCacheListTypeId), &cache_list);
}

}  // namespace
