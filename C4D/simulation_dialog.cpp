/*
 * Drives the simulation window from the host's main thread: it builds the gadgets, turns clicks
 * into start, stop, abort and continue, and paints the reports of the current run. The callbacks
 * made in the constructor and postRunEnd() touch no gadget themselves; they push closures onto
 * SignalQueue. Progress and end closures carry a run number, and holds() compares it when the
 * closure runs, so a late one from a replaced run has no effect. The device choice takes another
 * path: a pick is stored in one atomic word with a pending mark, which getDevice() reads and
 * clears. The host's entry points go through guard_entry, with the real work in lower-case twins
 * for the longer ones.
 */
#include "C4D/simulation_dialog.h"

#include <algorithm>
#include <cuda_runtime.h>

#include "C4D/c4d_fluid_container.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/c4d_util.h"
#include "C4D/run/simulation_start.h"
#include "C4D/ui/wx_app.h"
#include "Core/io/simulation_cache.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"
#include "Core/util/threads/signal_queue.h"
#include "Core/util/common/text_util.h"

namespace nbx {

namespace {

constexpr Int32 kRenderToPictureViewer = 12099;
constexpr Int32 kStatusMessageId = 1937006964;  // 'stat'
// The mark sits just above the 32 device bits, so device and mark change in a single atomic store
// and a reader cannot pair a new device with an old mark.
constexpr uint64_t kPendingBit = uint64_t(1) << 32;

// The cast through uint32_t matters for the CPU: -1 becomes 0xFFFFFFFF and leaves bit 32 to
// `pending`. Widening the signed value directly would set all the upper bits, and with them the
// mark.
uint64_t pack_device(Int32 device, bool pending) {
    return uint64_t(uint32_t(device)) | (pending ? kPendingBit : 0);
}

std::string str(Int32 id) { return GeLoadString(id).Utf8(); }

// Each two-character escape "\n" of a resource text becomes a line break.
std::string with_line_breaks(std::string text) {
    // The search goes on one past the line break just written. For the four characters a, \, n, b
    // the match is at 1, the text shrinks to three characters and the next search starts at b.
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
        text.replace(at, 2, 1, '\n');
    return text;
}

// release_simulation_dialog() closes the window but neither deletes the object nor clears this
// pointer, so the `this` captured by queued closures stays valid after it.
SimulationDialog* g_dialog = nullptr;

class SimulationDialogCommand : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        return guard_entry("SimulationDialogCommand::Execute()", Bool(false),
                           [] { return open_simulation_window(get_simulation_dialog()); });
    }
    Bool RestoreLayout(void*) override {
        return guard_entry("SimulationDialogCommand::RestoreLayout()", Bool(false), [] {
            // Only makes sure the dialog object exists; the window itself is not opened here.
            get_simulation_dialog();
            return Bool(true);
        });
    }
};

}  // namespace

SimulationDialog* get_simulation_dialog() {
    // The check takes no lock. register_simulation_dialog_command() calls this before it registers
    // the command, so the object exists by the time the command can run.
    if (!g_dialog) g_dialog = new SimulationDialog();
    return g_dialog;
}

void release_simulation_dialog() {
    if (!g_dialog) return;
    // The thread object's destructor aborts the run and waits for it.
    g_dialog->thread.reset();
    g_dialog->Close();
}

SimulationDialog::SimulationDialog() : statusMessage(kStatusMessageId) {
    Int32 item = 0;
    // The stored value is the combo box item, where 0 is the CPU and item i + 1 is CUDA device i.
    // Subtracting 1 gives the device: 0 becomes -1, 3 becomes 2. Without a stored value the CPU is
    // used.
    const Int32 device = ReadPluginInfo(PLUGININFO_DEVICE, &item, sizeof item) ? item - 1 : -1;
    deviceState.store(pack_device(device, false));
    // The closure holds its own reference to the monitor, which keeps it alive until the main
    // thread gets to it. The run number is tested then, not when the report is queued, because a
    // new run may start in between.
    progressCallback = std::make_shared<ProgressCallback>([this](uint64_t run, std::shared_ptr<SimProgressMonitor> m) {
        SignalQueue::instance()->push([this, run, m] {
            if (holds(run)) updateStatus(m);
        });
    });
    titleCallback = std::make_shared<TitleCallback>([this](const std::string& name) {
        // The name is captured by value, since the caller's string may be gone when the closure
        // runs.
        SignalQueue::instance()->push([this, name] { setTitle(name); });
    });
    failureCallback = std::make_shared<EndCallback>([this] {
        SignalQueue::instance()->push([this] { showFailure(); });
    });
}

SimulationDialog::~SimulationDialog() = default;

Bool SimulationDialog::CreateLayout() {
    return guard_entry("SimulationDialog::CreateLayout()", Bool(false), [this] { return createLayout(); });
}

Bool SimulationDialog::createLayout() {
    // setTitle() keeps its text in `title`, so a layout built again later shows the last title
    // that was set.
    SetTitle(title);
    GroupBegin(100010, 63, 1, 0);
    GroupSpace(4, 4);
    GroupBorderSpace(4, 4, 4, 4);
    // The two text rows have named ids because updateStatus() asks for a new layout of each after
    // changing its texts.
    GroupBegin(SIMDLG_ROW_TIMES, 56, 3, 1);
    AddStaticText(SIMDLG_FRAME, 40, 0, 0, String("? / ?"));
    AddStaticText(SIMDLG_ELAPSED, 32, 0, 0, String("00:00:00"));
    AddStaticText(SIMDLG_STATUS, 48);
    GroupEnd();
    AddCustomGui(SIMDLG_PROGRESS, CUSTOMGUI_PROGRESSBAR, String(), 59, 0x4b0000, 0x30000, BaseContainer());
    GroupBegin(SIMDLG_ROW_GRID, 56, 3, 1);
    AddStaticText(SIMDLG_GRID, 40);
    AddStaticText(SIMDLG_MEMORY, 40, 0, 0, GeLoadString(10034));
    AddStaticText(SIMDLG_CACHE, 48, 0, 0, GeLoadString(10036));
    GroupEnd();
    GroupBegin(100117, 0, 3, 1);
    AddComboBox(SIMDLG_DEVICE, 56);
    AddCheckbox(SIMDLG_RENDER_AFTER, 56, 0, 0, GeLoadString(10041));
    AddCheckbox(SIMDLG_FOLLOW, 48, 0, 0, GeLoadString(10060));
    GroupEnd();
    GroupBegin(100118, 56, 3, 1);
    AddComboBox(SIMDLG_MODE, 56);
    AddButton(SIMDLG_START, 56, 0, 0, GeLoadString(10020));
    AddButton(SIMDLG_CONTINUE, 56, 0, 0, GeLoadString(10084));
    GroupEnd();
    GroupEnd();

    // Needs the device combo box created above, and also sets the device choice, not just the
    // list.
    fill_device_list(this);
    SetBool(SIMDLG_FOLLOW, follow);
    AddChild(SIMDLG_MODE, 0, GeLoadString(10136));
    AddChild(SIMDLG_MODE, 1, GeLoadString(10137));
    AddChild(SIMDLG_MODE, 2, GeLoadString(10138));
    Int32 mode = 0;
    // A missing block means mode 0, and the clamp below brings a stored value outside the list
    // back into it, for example 7 to 2.
    if (!ReadPluginInfo(PLUGININFO_MODE, &mode, sizeof mode)) mode = 0;
    SetInt32(SIMDLG_MODE, std::clamp<Int32>(mode, 0, 2));
    // Must follow the mode selection: resetButtons() reads that gadget to decide whether
    // continuing is offered.
    resetButtons();
    return true;
}

bool open_simulation_window(SimulationDialog* dialog) {
    // An asynchronous dialog does not block: Open() returns while the window stays up, so the
    // calls below act on the open window.
    if (!dialog->Open(DLG_TYPE_ASYNC, ID_SIMULATION_DIALOG, dialog->posX, dialog->posY, dialog->width,
                      dialog->height)) {
        log_message("Failed to open simulation window", 3);
        return false;
    }
    dialog->SetTimer(100);
    dialog->resetGpuPeak();
    if (!dialog->hasActiveThread()) dialog->resetButtons();
    return true;
}

void fill_device_list(SimulationDialog* dialog) {
    // Starts from the CPU without a pending mark. That choice stands if a CUDA query throws or the
    // stored item fits no listed device.
    dialog->setDevice(-1, false);
    dialog->AddChild(SIMDLG_DEVICE, 0, String(str(10115) + " " + cpu_label()));
    try {
        int count = 0;
        if (cudaError_t e = cudaGetDeviceCount(&count)) check_cuda_error(e, "C4D\\simulation_dialog", 324, false);
        if (count == 0) log_message("No CUDA Devices available", 1);
        for (int i = 0; i < count; ++i) {
            cudaDeviceProp prop{};
            if (cudaError_t e = cudaGetDeviceProperties(&prop, i))
                check_cuda_error(e, "C4D\\simulation_dialog", 331, false);
            dialog->AddChild(SIMDLG_DEVICE, i + 1, String(str(10116) + " " + std::to_string(i) + ": " + prop.name));
        }
        Int32 item = 0;
        // Items run from 0 to `count`. With two devices 0, 1 and 2 are accepted, while a stored 3,
        // left from a machine with more devices, is ignored.
        if (ReadPluginInfo(PLUGININFO_DEVICE, &item, sizeof item) && item <= count && item >= 0) {
            dialog->SetInt32(SIMDLG_DEVICE, item);
            // Marked pending, so the next getDevice() reports the restored choice as a change.
            dialog->setDevice(item - 1, true);
        }
    } catch (const CUDAException&) {
        // The items listed so far stay.
    }
}

void SimulationDialog::setDevice(Int32 device, bool pending) { deviceState.store(pack_device(device, pending)); }

Int32 SimulationDialog::getDevice(bool* changed) {
    // Reading the word and clearing the mark are one atomic step: a pick made at the same moment
    // is either returned here or keeps its mark for the next call. The mark is cleared even when
    // `changed` is null, so such a call uses up the notice.
    const uint64_t state = deviceState.fetch_and(~kPendingBit);
    if (changed) *changed = (state & kPendingBit) != 0;
    // The narrowing drops the mark, and the signed cast turns 0xFFFFFFFF back into -1.
    return static_cast<Int32>(static_cast<uint32_t>(state));
}

Int32 SimulationDialog::getMode() {
    Int32 mode = 0;
    return GetInt32(SIMDLG_MODE, mode) ? mode : 0;
}

bool SimulationDialog::hasActiveThread() { return thread && thread->isActive(); }

void SimulationDialog::resetButtons() {
    SetString(SIMDLG_START, GeLoadString(10020));
    SetString(SIMDLG_CONTINUE, GeLoadString(10084));
    Int32 mode = 0;
    // A mode that cannot be read counts as mode 0, the same fallback as in getMode(). Continuing
    // is offered in mode 0 only; the mode case of command() applies the same condition.
    const bool mode0 = !GetInt32(SIMDLG_MODE, mode) || mode == 0;
    Enable(SIMDLG_CONTINUE, mode0 && continue_enabled());
    Enable(SIMDLG_MODE, true);
}

// Writes the idle status text, so a caller that wants another status, such as onStopped(), has to
// set it after this call.
void SimulationDialog::resetDisplay() {
    resetButtons();
    Enable(SIMDLG_RENDER_AFTER, true);
    Enable(SIMDLG_FOLLOW, true);
    SetString(SIMDLG_MEMORY, String(str(10034) + " " + format_si(0, "B", 2)));
    SetString(SIMDLG_GRID, String());
    SetString(SIMDLG_STATUS, GeLoadString(10030));
    LayoutChanged(SIMDLG_ROW_GRID);
}

Bool SimulationDialog::Command(Int32 id, const BaseContainer&) {
    return guard_entry("SimulationDialog::Command()", Bool(true), [&] { return command(id); });
}

Bool SimulationDialog::command(Int32 id) {
    switch (id) {
        case SIMDLG_DEVICE: {
            Int32 item = 0;
            if (!GetInt32(SIMDLG_DEVICE, item)) item = 0;
            // The item is saved, not the device number; the constructor and fill_device_list()
            // both subtract 1 when reading it back.
            WritePluginInfo(PLUGININFO_DEVICE, &item, sizeof item);
            setDevice(item - 1, true);
            break;
        }
        case SIMDLG_START:
            // One button both starts and stops; whether a run is active decides which.
            if (hasActiveThread()) stop_simulation(this, false);
            else start_simulation(this, GetActiveDocument(), false, getMode());
            break;
        case SIMDLG_CONTINUE:
            // While a run is active this button aborts it instead of continuing. The status text
            // comes last because resetDisplay() overwrites it.
            if (hasActiveThread()) {
                thread->abortRun();
                resetDisplay();
                SetString(SIMDLG_STATUS, GeLoadString(10031));
            } else if (continue_enabled()) {
                start_simulation(this, GetActiveDocument(), true, getMode());
            }
            break;
        case SIMDLG_FOLLOW: {
            Bool v = follow;
            // If the gadget cannot be read, the previous setting stays.
            if (GetBool(SIMDLG_FOLLOW, v)) follow = v;
            break;
        }
        case SIMDLG_MODE: Enable(SIMDLG_CONTINUE, getMode() == 0 && continue_enabled()); break;
        default: break;
    }
    return true;
}

Bool SimulationDialog::CoreMessage(Int32 id, const BaseContainer&) {
    return guard_entry("SimulationDialog::CoreMessage()", Bool(true), [&] {
        // A change in the scene can alter whether continuing is possible, so the buttons are
        // worked out again, but not while a run is using them.
        if (id == EVMSG_CHANGE && !hasActiveThread()) resetButtons();
        return Bool(true);
    });
}

// A failed answer keeps the window open: closing it could drop a run.
Bool SimulationDialog::AskClose() {
    return guard_entry("SimulationDialog::AskClose()", Bool(true), [this] { return askClose(); });
}

// Returning true keeps the window open. With a run active, anything but a yes does so; a yes stops
// the run before the window closes.
Bool SimulationDialog::askClose() {
    if (hasActiveThread()) {
        if (ask_user(str(10028), str(10029), 12) != kAnswerYes) return true;
        stop_simulation(this, false);
    }
    Int32 x = 0, y = 0;
    // The point (0, 0) goes in as the window's own corner and comes out in screen coordinates,
    // ready for the next Open().
    if (Local2Screen(&x, &y)) {
        posX = x;
        posY = y;
    } else {
        posX = posY = -1;
    }
    SetTimer(0);
    return false;
}

Int32 SimulationDialog::Message(const BaseContainer& msg, BaseContainer& result) {
    guard_entry("SimulationDialog::Message()", [&] {
        if (msg.GetId() != BFM_ADJUSTSIZE) return;
        // The current size serves as the default, so a message without one of the values leaves
        // that one unchanged.
        width = msg.GetInt32(BFM_ADJUSTSIZE_WIDTH, width);
        height = msg.GetInt32(BFM_ADJUSTSIZE_HEIGHT, height);
    });
    return GeDialog::Message(msg, result);
}

std::string SimulationDialog::stopNotice() const {
    const int64_t frame = thread ? thread->stopKeepsFrame() : 0;
    return str(10024) + " " + str(10083) + " " + std::to_string(frame) + "F";
}

void SimulationDialog::resetGpuPeak() {
    gpuPeak = 0;
    // A value no ordinary frame has, so the next report sees a different frame and begins its own
    // peak.
    gpuPeakFrame = INT32_MIN;
}

void SimulationDialog::updateStatus(std::shared_ptr<SimProgressMonitor> m) {
    if (!thread || !m) return;
    C4DSimulationThread& run = *thread;
    // Only looks at the mark; clearing it is left to getDevice(). While a pick is pending the
    // combo box is not set back to the run's present device, which would hide the user's choice.
    bool pending = (deviceState.load() & kPendingBit) != 0;
    const int device = thread_device(run.simulationThreadId);
    if (!pending) SetInt32(SIMDLG_DEVICE, device + 1);

    // std::clamp needs its lower bound not above its upper one, so `last` is raised to `first`
    // when the range is reversed.
    const int32_t first = m->first_frame, last = std::max(m->last_frame, m->first_frame);
    const int32_t done = std::clamp(m->done_frame, first, last);
    const bool stopping =
        run.stopAfterFrame.load(std::memory_order_relaxed) && !run.abortNow.load(std::memory_order_relaxed);
    // The run's first report shows its count even where a stop came before
    // it: the count tells the frames the range held before the run, which a
    // continue goes on after; the notice follows.
    if (!stopping || !countShown) {
        // An interactive run has no end: it goes on past the range's last
        // frame, and its count with it.
        const int32_t shown = run.interactive ? std::max(m->done_frame, first) : done;
        // Both ends count, hence the + 1: with first 10, shown 14 and last 19 the text reads 5/10.
        // The 64-bit arithmetic avoids overflow at extreme frame numbers.
        std::string frame = str(10024) + " " + std::to_string(int64_t(shown) - first + 1);
        if (!run.interactive) frame += "/" + std::to_string(int64_t(last) - first + 1);
        frame += " (" + std::to_string(m->frame_steps) + "sub " +
                 format_duration(m->frame_seconds, 28) + ")";
        SetString(SIMDLG_FRAME, String(frame));
        countShown = true;
    }
    if (stopping) SetString(SIMDLG_FRAME, String(stopNotice()));

    size_t free_bytes = 0, total_bytes = 0;
    if (device >= 0) {
        try {
            // cudaMemGetInfo() reports on the calling thread's current device, so the run's device
            // has to be selected first.
            if (cudaError_t e = cudaSetDevice(device)) check_cuda_error(e, "C4D\\simulation_dialog", 496, false);
            if (cudaError_t e = cudaMemGetInfo(&free_bytes, &total_bytes))
                check_cuda_error(e, "C4D\\simulation_dialog", 497, false);
        } catch (const CUDAException&) {
            // Zero totals leave the peak as it is and drop the GPU part of the memory text.
            free_bytes = total_bytes = 0;
        }
    }
    if (m->current_frame != gpuPeakFrame) {
        gpuPeak = 0;
        gpuPeakFrame = m->current_frame;
    }
    // Keeps the highest use seen within one frame. If 8 GB in total has 5 GB free, then 6 GB, the
    // peak stays at 3 GB. The figure covers the whole device, including memory held by other
    // programs.
    gpuPeak = std::max<int64_t>(gpuPeak, int64_t(total_bytes) - int64_t(free_bytes));
    std::string memory = str(10034) + " " + format_si(uint64_t(std::max<int64_t>(cpu_field_pool()->bytes(), 0)), "B", 2);
    if (total_bytes)
        memory += " (" + format_si(uint64_t(gpuPeak), "B", 2) + "/" + format_si(total_bytes, "B", 2) + " GPU)";
    SetString(SIMDLG_MEMORY, String(memory));
    if (C4DFluidContainer* c = run.userContainer()) {
        if (std::shared_ptr<SimulationCache> cache = c->heldCache()) {
            cache->update_cache_disk_size();
            SetString(SIMDLG_CACHE, String(str(10036) + " " + format_si(uint64_t(cache->cache_disk_size()), "B", 2)));
        }
    }
    const Int3 g = m->grid_size;
    // The product is widened first: 2048 x 2048 x 1024 cells are 2^32, too many for 32 bits.
    SetString(SIMDLG_GRID, String("Grid: " + std::to_string(g.x) + "x" + std::to_string(g.y) + "x" + std::to_string(g.z) +
                                  "=" + format_si(uint64_t(int64_t(g.x) * g.y * g.z), "V", 2)));
    LayoutChanged(SIMDLG_ROW_GRID);

    const double elapsed = m->timer.elapsed();
    SetString(SIMDLG_ELAPSED, String(str(10025) + " " + format_duration(elapsed, 55)));
    // This is the expected total time, not the time left: with 60 frames to go at 2 s each and 90
    // s elapsed it shows 210 s. An interactive run has no last frame to estimate from.
    SetString(SIMDLG_STATUS,
              run.interactive ? String()
                              : String(str(10026) + " " +
                                       format_duration(double(int64_t(last) - done) * m->seconds_per_frame + elapsed,
                                                       55)));
    LayoutChanged(SIMDLG_ROW_TIMES);

    const double progress = run.interactive ? 0.0 : m->progress.to_double();
    if (!run.interactive && follow) {
        if (BaseDocument* doc = GetActiveDocument()) {
            const Int32 fps = doc->GetFps();
            // The document time is set only when the frame differs, so repeated reports of one
            // frame cause no further host events. `done` is clamped, which keeps the time inside
            // the run's range.
            if (doc->GetTime().GetFrame(fps) != done) {
                doc->SetTime(BaseTime(done, fps));
                EventAdd(2);
            }
        }
    }
    statusMessage.SetBool(6, true);
    statusMessage.SetBool(1, true);
    statusMessage.SetFloat(3, static_cast<float>(progress));
    SendMessage(SIMDLG_PROGRESS, statusMessage);
}

void SimulationDialog::setTitle(const std::string& name) {
    title = String(str(10018) + " \"" + name + "\"");
    SetTitle(title);
}

void SimulationDialog::showFailure() {
    std::string text = str(10133);
    const size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, log_file_text());
    ask_user(str(10132), with_line_breaks(text), 1);
}

void SimulationDialog::postRunEnd(uint64_t run, bool finished) {
    SignalQueue::instance()->push([this, run, finished] { finished ? onFinished(run) : onStopped(run); });
}

void SimulationDialog::dropThread(uint64_t run) {
    // Its destructor waits for the simulation thread to leave its body.
    if (holds(run) && !thread->interactive) thread.reset();
}

void SimulationDialog::onFinished(uint64_t run) {
    if (!holds(run)) return;
    resetDisplay();
    Bool render = false;
    if (!thread->interactive && GetBool(SIMDLG_RENDER_AFTER, render) && render) {
        // The render command works on the active document, so the run's own document is made
        // active first.
        if (BaseDocument* doc = thread->getDocument()) SetActiveDocument(doc);
        CallCommand(kRenderToPictureViewer);
    }
    // Comes last, because the lines above still read the thread object.
    dropThread(run);
}

void SimulationDialog::onStopped(uint64_t run) {
    if (!holds(run)) return;
    resetDisplay();
    // Replaces the idle text that resetDisplay() has just written.
    SetString(SIMDLG_STATUS, GeLoadString(10031));
    dropThread(run);
}

bool register_simulation_dialog_command() {
    get_simulation_dialog();
    return RegisterCommandPlugin(ID_SIMULATION_DIALOG, String("Nimbrel Simulation Dialog"), PLUGINFLAG_HIDE, nullptr,
                                 String(), new SimulationDialogCommand());
}

}  // namespace nbx
