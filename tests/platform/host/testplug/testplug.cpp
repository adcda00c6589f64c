// A plug-in for the host layer's tests: it records the calls it receives
// on the host console ("testplug: ...") and does, on plug-in messages sent
// by the tests, what the tests look at: threads, faults, closures from
// other threads, questions, dialogs and core messages; and a value whose
// own reader refuses what its writer wrote, for the save's read-back.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "C4D/ui/wx_app.h"
#include "Core/util/threads/signal_queue.h"
#include "c4d.h"

namespace {

constexpr Int32 kMsgThread = 1900001;      // C4DThread::End(true) after Main saw TestBreak
constexpr Int32 kMsgThrow = 1900002;       // an exception escapes PluginMessage
constexpr Int32 kMsgClosure = 1900003;     // a closure pushed from another thread
constexpr Int32 kMsgQuestion = 1900004;    // ask_user
constexpr Int32 kMsgStartWx = 1900006;     // init_wx
constexpr Int32 kMsgDialog = 1900007;      // open a dialog
constexpr Int32 kMsgCoreEvent = 1900008;   // SpecialEventAdd from another thread
constexpr Int32 kMsgLateClosure = 1900009; // a thread that pushes a closure after a while
constexpr Int32 kCmdThrows = 1900010;
constexpr Int32 kCmdOk = 1900011;
constexpr Int32 kCmdOneWay = 1900012;    // puts a one-way value into the active document
constexpr Int32 kOneWayType = 1900030;   // its data type
constexpr Int32 kOneWayParam = 1900031;  // where the document holds it
constexpr Int32 kDialogId = 1900020;
constexpr Int32 kCoreId = 1900021;

std::thread::id g_main;

void record(const std::string& text) { GePrint(String("testplug: " + text)); }

const char* yes(bool b) { return b ? "yes" : "no"; }

class BreakThread : public C4DThread {
public:
    ~BreakThread() override { End(true); }
    void Main() override {
        while (!TestBreak()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        record("main saw break");
    }
    const Char* GetThreadName() override { return "testplug worker"; }
};

class ThrowingCommand : public CommandData {
public:
    Bool Execute(BaseDocument*) override { throw std::runtime_error("boom in Execute"); }
};

class OkCommand : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        record("command executed");
        return true;
    }
};

// A value written as a number its reader refuses (a negative count), as a
// plug-in's writer and reader that disagree would.
struct OneWayValue : CustomDataType {
    Int32 count = -1;
};

class OneWayType : public CustomDataTypeClass {
public:
    Int32 GetId() override { return kOneWayType; }
    CustomDataType* AllocData() override { return new OneWayValue(); }
    void FreeData(CustomDataType* data) override { delete static_cast<OneWayValue*>(data); }
    Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans*) override {
        *static_cast<OneWayValue*>(dst) = *static_cast<const OneWayValue*>(src);
        return true;
    }
    Int32 Compare(const CustomDataType* a, const CustomDataType* b) override {
        const Int32 x = static_cast<const OneWayValue*>(a)->count, y = static_cast<const OneWayValue*>(b)->count;
        return x == y ? 0 : x < y ? -1 : 1;
    }
    Bool WriteData(const CustomDataType* data, HyperFile* hf) override {
        return hf->WriteInt32(static_cast<const OneWayValue*>(data)->count);
    }
    Bool ReadData(CustomDataType* data, HyperFile* hf, Int32) override {
        Int32 count = 0;
        if (!hf->ReadInt32(&count) || count < 0) return false;
        static_cast<OneWayValue*>(data)->count = count;
        return true;
    }
    const Char* GetResourceSym() override { return "TESTPLUG_ONE_WAY"; }
};

class OneWayCommand : public CommandData {
public:
    Bool Execute(BaseDocument* doc) override {
        if (!doc) return false;
        doc->GetDataInstance()->SetData(kOneWayParam, GeData(kOneWayType, OneWayValue()));
        return true;
    }
};

class RecordingDialog : public GeDialog {
public:
    Bool CreateLayout() override {
        SetTitle(String("testplug"));
        AddStaticText(100, 0, 0, 0, String("ready"));
        AddCheckbox(101, 0, 0, 0, String("flag"));
        return true;
    }
    Bool Command(Int32 id, const BaseContainer&) override {
        Bool b = false;
        GetBool(101, b);
        record("dialog command " + std::to_string(id) + " flag " + yes(b));
        SetString(100, String(b ? "on" : "off"));
        return true;
    }
    Bool CoreMessage(Int32 id, const BaseContainer& msg) override {
        if (id == kCoreId)
            record("core message " + std::to_string(msg.GetInt32(BFM_CORE_PAR1)) + " on main thread " +
                   yes(std::this_thread::get_id() == g_main));
        return true;
    }
};

RecordingDialog* g_dialog = nullptr;

// Works a little, then leaves a closure for the main thread.
class LateThread : public C4DThread {
public:
    ~LateThread() override { End(true); }
    void Main() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        nbx::SignalQueue::instance()->push([] { record("late closure"); });
    }
    const Char* GetThreadName() override { return "testplug late"; }
};
LateThread* g_late = nullptr;

}  // namespace

Bool PluginStart() {
    g_main = std::this_thread::get_id();
    record("start " + GeGetPluginPath().GetString().Utf8());
    RegisterCommandPlugin(kCmdThrows, String("Throwing command"), 0, nullptr, String(), new ThrowingCommand());
    RegisterCommandPlugin(kCmdOk, String("Recording command"), 0, nullptr, String(), new OkCommand());
    static OneWayType one_way;
    RegisterCustomDataTypePlugin(String("TESTPLUG_ONE_WAY"), CUSTOMDATATYPE_INFO_STANDARD, &one_way, 0);
    RegisterCommandPlugin(kCmdOneWay, String("One-way value"), 0, nullptr, String(), new OneWayCommand());
    return true;
}

void PluginEnd() {
    record("end");
    delete g_dialog;
    g_dialog = nullptr;
    delete g_late;
    g_late = nullptr;
    nbx::shutdown_wx();
}

Bool PluginMessage(Int32 id, void*) {
    switch (id) {
        case kMsgThread: {
            BreakThread t;
            t.Start();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            t.End(true);
            record(std::string("end returned, running ") + yes(t.IsRunning()));
            return true;
        }
        case kMsgThrow:
            throw std::runtime_error("boom in PluginMessage");
        case kMsgClosure: {
            std::thread([] {
                nbx::SignalQueue::instance()->push(
                    [] { record(std::string("closure on main thread ") + yes(std::this_thread::get_id() == g_main)); });
            }).join();
            return true;
        }
        case kMsgQuestion:
            record("answer " + std::to_string(nbx::ask_user("Overwrite", "Overwrite the cache?", 4 | 16)));
            return true;
        case kMsgStartWx:
            record(std::string("wx ") + yes(nbx::init_wx()));
            return true;
        case kMsgDialog:
            if (!g_dialog) g_dialog = new RecordingDialog();
            return g_dialog->Open(DLG_TYPE_ASYNC, kDialogId);
        case kMsgLateClosure:
            if (!g_late) g_late = new LateThread();
            return g_late->Start();
        case kMsgCoreEvent:
            std::thread([] { SpecialEventAdd(kCoreId, 7); }).join();
            return true;
        default:
            record("message " + std::to_string(id));
            return true;
    }
}
