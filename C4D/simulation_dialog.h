#pragma once
// The single simulation window: it shows the run's frame, times, progress,
// grid, memory and cache size, lets the user pick the compute device and
// the run mode, and owns the thread object of the current run. Progress,
// title and the end of a run reach it from the simulation thread through
// the main-thread closure queue; the device choice is the one value the
// simulation thread reads directly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/util/system/system_util.h"
#include "c4d.h"

namespace nbx {

class C4DSimulationThread;

// Gadgets of the window.
constexpr Int32 SIMDLG_PROGRESS = 100100;
constexpr Int32 SIMDLG_DEVICE = 100101;
constexpr Int32 SIMDLG_START = 100102;
constexpr Int32 SIMDLG_CONTINUE = 100103;
constexpr Int32 SIMDLG_FRAME = 100104;
constexpr Int32 SIMDLG_ELAPSED = 100105;
constexpr Int32 SIMDLG_STATUS = 100106;
constexpr Int32 SIMDLG_ROW_TIMES = 100107;
constexpr Int32 SIMDLG_ROW_GRID = 100108;
constexpr Int32 SIMDLG_MEMORY = 100109;
constexpr Int32 SIMDLG_GRID = 100110;
constexpr Int32 SIMDLG_CACHE = 100111;
constexpr Int32 SIMDLG_RENDER_AFTER = 100114;
constexpr Int32 SIMDLG_FOLLOW = 100115;
constexpr Int32 SIMDLG_MODE = 100120;

constexpr Int32 ID_SIMULATION_DIALOG = 1023906;
// Plug-in data blocks: the chosen device item and the last run mode.
constexpr Int32 PLUGININFO_DEVICE = 1023994;
constexpr Int32 PLUGININFO_MODE = 1023851;

class SimulationDialog : public GeDialog {
public:
    // A progress report of run number `run` (see runNumber).
    using ProgressCallback = std::function<void(uint64_t run, std::shared_ptr<SimProgressMonitor>)>;
    using EndCallback = std::function<void()>;
    using TitleCallback = std::function<void(const std::string&)>;

    SimulationDialog();
    ~SimulationDialog() override;

    Bool CreateLayout() override;
    Bool CoreMessage(Int32 id, const BaseContainer& msg) override;
    Bool Command(Int32 id, const BaseContainer& msg) override;
    Bool AskClose() override;
    // Remembers the window's size for the next opening.
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override;

    void resetDisplay();
    void resetButtons();
    // The device the user picked (-1 the CPU); `changed`, when given, says
    // whether it was picked since the last call. From any thread.
    Int32 getDevice(bool* changed);
    void setDevice(Int32 device, bool pending);
    Int32 getMode();

    // Main thread.
    void updateStatus(std::shared_ptr<SimProgressMonitor> monitor);
    void setTitle(const std::string& name);
    void showFailure();
    // The end of run number `run`, on the main thread: the idle display,
    // the render command after a finished run when asked for, and the
    // handle dropped (unless the run was interactive). The reports and the
    // end of a run that a newer one replaced meanwhile change nothing: the
    // window shows the newer run.
    void onFinished(uint64_t run);
    void onStopped(uint64_t run);
    // From the thread that ends the run: queues onFinished or onStopped.
    void postRunEnd(uint64_t run, bool finished);

    // The current run's thread object and its number (counted per start).
    std::shared_ptr<C4DSimulationThread> thread;
    uint64_t runNumber = 0;
    // The window has shown the current run's frame count.
    bool countShown = false;
    bool hasActiveThread();
    // "Frame stopping after 12F": the last frame the current run stores
    // when a stop comes now.
    std::string stopNotice() const;

    std::shared_ptr<ProgressCallback> progressCallback;
    std::shared_ptr<TitleCallback> titleCallback;
    std::shared_ptr<EndCallback> failureCallback;

    bool follow = true;

    // Where the window opens (-1: the host chooses) and its size; the
    // window's last place and size when it was closed.
    Int32 posX = -1, posY = -1;
    Int32 width = 400, height = 120;
    // Opening starts a new GPU peak.
    void resetGpuPeak();

private:
    // The entries' bodies; the entries keep every exception from the host.
    Bool createLayout();
    Bool command(Int32 id);
    Bool askClose();

    // Whether `run` is the run the dialog holds.
    bool holds(uint64_t run) const { return thread && run == runNumber; }
    void dropThread(uint64_t run);

    String title;
    BaseContainer statusMessage;
    // The device (low 32 bits, signed) and the pending mark (bit 32), read
    // and written together.
    std::atomic<uint64_t> deviceState{0};
    int64_t gpuPeak = 0;
    int32_t gpuPeakFrame = INT32_MIN;
};

// The single dialog, made on first use.
SimulationDialog* get_simulation_dialog();
// Ends a run still going and closes the window; at plug-in end.
void release_simulation_dialog();
bool open_simulation_window(SimulationDialog* dialog);
void fill_device_list(SimulationDialog* dialog);
bool register_simulation_dialog_command();

}  // namespace nbx
