// The host's report of a run, as it follows the simulation window: the
// window here is a stand-in with the gadgets the plug-in's window has, and
// its updates come in the order and the forms the plug-in sends them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "c4d.h"
#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"
#include "platform/host/nbxhost/run_report.h"

namespace nbx::host {
namespace {

constexpr Int32 kFrameText = 100104, kProgressBar = 100100, kDeviceCombo = 100101, kMemoryText = 100109,
                kGridText = 100110;

// The gadgets of the simulation window the report reads.
class SimulationWindow : public GeDialog {
public:
    Bool CreateLayout() override {
        AddStaticText(kFrameText, 0);
        AddCustomGui(kProgressBar, CUSTOMGUI_PROGRESSBAR, String(), 0, 0, 0, BaseContainer());
        AddComboBox(kDeviceCombo, 0);
        AddChild(kDeviceCombo, 0, String("CPU"));
        AddStaticText(kMemoryText, 0);
        AddStaticText(kGridText, 0);
        return true;
    }
    // One update of the window, as the plug-in makes it from a progress
    // report: the frame text, the memory, the grid and the progress bar,
    // which holds the run's fraction in single precision.
    void update(const std::string& frame, double progress) {
        SetString(kFrameText, String(frame));
        SetString(kMemoryText, String("Memory: 1.00MB"));
        SetString(kGridText, String("Grid: 10x10x10=1.00KV"));
        BaseContainer bar(1);
        bar.SetBool(1, true);
        bar.SetFloat(3, static_cast<float>(progress));
        SendMessage(kProgressBar, bar);
    }
    // The window's reset as the run ends.
    void reset() { SetString(kGridText, String()); }
};

struct ReportedLines {
    std::vector<std::string> lines;
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(l.substr(kind.size() + 1));
        return out;
    }
};

// A report that watches the window as the host has it do.
class RunReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The window's raw updates are the report's input, not the test's output.
        set_output_sink([](const std::string&, const std::string&, const std::string&) {});
        ASSERT_TRUE(window.Open(DLG_TYPE_ASYNC, kSimulationWindow));
        set_gadget_watcher([this](GeDialog& dialog, Int32 gadget) {
            if (report) report->gadget_changed(dialog, gadget, 0.0);
        });
    }
    void TearDown() override {
        set_gadget_watcher(nullptr);
        window.Close();
        set_output_sink(nullptr);
    }
    // A new report, as of a new host.
    void start_report() {
        out.lines.clear();
        report = std::make_unique<RunReport>(
            [this](const std::string& kind, const std::string& text) { out.lines.push_back(kind + " " + text); });
    }
    ReportedLines out;
    std::unique_ptr<RunReport> report;
    SimulationWindow window;
};

// A stopped run counts the frames it stored. The window shows each update
// as the stop stands when it is shown: the updates of frames stored before
// the stop came may show its notice too, so the count the window showed last
// lags by more than the frame in progress. The notice names the frame the
// run stops after; the progress bar's last value, a single-precision
// fraction, falls just short of that frame's end for many of them (41 of
// 976 parts is 40.99999...).
TEST_F(RunReportTest, AStoppedRunCountsTheFramesItStoredWhateverTheWindowShowedLast) {
    const struct {
        const char* what;
        int first, last;   // the range
        int counted;       // frames the window counted before the notices
        int stops_after;   // the frame the run stored last
        bool numbered;     // the plug-in said the run's frames
        // The run failed after the frame it stopped after (its restart
        // state could not be written), and the plug-in said what it stored.
        bool failed_after = false;
    } cases[] = {
        {"two frames under the notice, from frame 24", 24, 1000, 40, 65, true},
        {"two frames under the notice, from frame 0", 0, 1000, 37, 38, true},
        {"one frame under the notice, a range below 0", -4, 3, 3, -1, true},
        {"two frames under the notice, without the frame numbers", 24, 1000, 40, 65, false},
        // The stop stopped nothing: the run is whole, not stopped.
        {"the range's last frame under the notice", 0, 3, 2, 3, true},
        {"a failure after the frame under the notice", 0, 48, 1, 1, true, true},
        {"a failure after two frames under the notice", 0, 1000, 2, 4, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_report();
        const int total = c.last - c.first + 1;
        // Another run's report leaves the run without numbers.
        nbxhost_report_run(c.first, c.numbered ? c.last : c.last + 1, "");
        report->starting("simulate", 0.0);
        const auto frame_end = [&](int frame) { return double(frame - c.first) / double(c.last - c.first); };
        for (int k = 1; k <= c.counted; ++k)
            window.update("Frame " + std::to_string(k) + "/" + std::to_string(total) + " (1sub 0.1s)",
                          frame_end(c.first + k - 1));
        for (int frame = c.first + c.counted; frame <= c.stops_after; ++frame)
            window.update("Frame stopping after " + std::to_string(frame) + "F", frame_end(frame));
        if (c.failed_after) {
            nbxhost_report_failure("Simulation failed: the restart state could not be written");
            nbxhost_report_run_end(c.stops_after, false, 0);
        }
        window.reset();
        report->print_summary({}, "");

        const int stored = c.stops_after - c.first + 1;
        ASSERT_FALSE(out.of("summary").empty()) << ::testing::PrintToString(out.lines);
        const std::string said = out.of("summary")[0];
        const std::string numbers = c.numbered ? " (" + std::to_string(c.first) + " to " +
                                                     std::to_string(c.stops_after) + " of " +
                                                     std::to_string(c.first) + " to " + std::to_string(c.last) + ")"
                                               : "";
        EXPECT_EQ(said.rfind("simulate:    " + std::to_string(stored) + " frames" + numbers + " in ", 0), 0u) << said;
        EXPECT_EQ(said.find(", stopped") != std::string::npos, c.stops_after < c.last) << said;
        EXPECT_EQ(out.of("frame").size(), size_t(stored)) << ::testing::PrintToString(out.lines);
    }
}

// The summary lists the cache folders with their frames after a run that
// stores frames there; after an interactive run, which stores none, a
// folder's frames would be another run's.
TEST_F(RunReportTest, TheSummaryListsTheCacheFoldersOnlyAfterARunThatStoresFrames) {
    const std::string folder = ::testing::TempDir();
    const struct {
        const char* kind;
        const char* stored_in;  // the folder the plug-in said the run stores in
        const char* count;      // the window's count after the frame number
        bool listed;
    } cases[] = {
        {"interactive", "", "", false},
        {"simulate", folder.c_str(), "/3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        start_report();
        nbxhost_report_run(0, 2, c.stored_in);
        report->starting(c.kind, 0.0);
        for (int k = 1; k <= 3; ++k)
            window.update("Frame " + std::to_string(k) + c.count + " (1sub 0.1s)", 0.5 * (k - 1));
        window.reset();
        report->print_summary({folder}, "");
        const std::vector<std::string> summary = out.of("summary");
        ASSERT_FALSE(summary.empty()) << ::testing::PrintToString(out.lines);
        EXPECT_EQ(summary[0].rfind(std::string(c.kind) + ":", 0), 0u) << summary[0];
        bool listed = false;
        for (const std::string& line : summary) listed = listed || line.rfind("frames:      " + folder, 0) == 0;
        EXPECT_EQ(listed, c.listed) << ::testing::PrintToString(summary);
    }
}

// The frames a wait counts are the latest run's own: a command that starts
// another run counts none of the run before, even before the window shows
// the new run, and a continue counts from its first frame after those
// stored before it.
TEST_F(RunReportTest, TheFramesReportedAreTheLatestRunsOwn) {
    start_report();
    nbxhost_report_run(0, 9, "");
    report->starting("simulate", 0.0);
    for (int k = 1; k <= 3; ++k) window.update("Frame " + std::to_string(k) + "/10 (1sub 0.1s)", k / 9.0);
    EXPECT_EQ(report->frames_reported(), 3);
    window.reset();
    report->starting("continue", 0.0);
    EXPECT_EQ(report->frames_reported(), 0) << "the run before's frames";
    nbxhost_report_run(0, 9, "");
    window.update("Frame 4/10 (1sub 0.1s)", 3 / 9.0);
    EXPECT_EQ(report->frames_reported(), 0) << "the frames stored before the continue";
    window.update("Frame 5/10 (1sub 0.1s)", 4 / 9.0);
    EXPECT_EQ(report->frames_reported(), 1);
}

// Whether the run the plug-in prepared last emptied its folder's restart
// state is what the plug-in said, whatever the folder holds when the host
// asks (the path may name another folder by then, or one whose state
// someone else emptied); a new report says nothing of the one before.
TEST_F(RunReportTest, TheRestartStateIsEmptiedWhereThePluginSaysSo) {
    const std::string folder = ::testing::TempDir() + "emptied_state";
    std::filesystem::create_directories(folder);
    const struct {
        const char* what;
        bool said;
        const char* state;  // the folder's restart state's bytes
    } cases[] = {
        {"said, the state empty", true, ""},
        {"said, a state there again", true, "state"},
        {"not said, the state empty", false, ""},
        {"not said, a state there", false, "state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_report();
        std::ofstream(folder + "/LastSimState.bcf", std::ios::binary | std::ios::trunc) << c.state;
        nbxhost_report_run(0, 2, folder.c_str());
        if (c.said) nbxhost_report_restart_state_emptied();
        EXPECT_EQ(report->restart_state_emptied(), c.said);
    }
    nbxhost_report_run(0, 2, folder.c_str());
    EXPECT_FALSE(report->restart_state_emptied()) << "said of the run before";
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nbx::host
