#include "C4D/run/simulation_start.h"

#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "C4D/c4d_fluid_container.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/c4d_util.h"
#include "C4D/ui/prefs_dialog.h"
#include "C4D/simulation_dialog.h"
#include "C4D/objects/volume_tag.h"
#include "C4D/ui/wx_app.h"
#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"
#include "nbxhost_ext.h"

namespace nbx {

namespace {

constexpr Int32 kXParticlesLibrary = 1055351;
constexpr Int32 kXParticlesEmitter = 1027133;
constexpr Int32 kRenderFrameRate = 5020;

std::string str(Int32 id) { return GeLoadString(id).Utf8(); }

std::string with_line_breaks(std::string text) {
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
        text.replace(at, 2, 1, '\n');
    return text;
}

// The X-Particles library answers with a non-empty text when it is there;
// without it, emitters of its kind emit nothing, so the user is asked once.
bool emitters_accepted(BaseDocument* doc) {
    if (CheckLib(kXParticlesLibrary, 0, nullptr)) return true;
    bool asked = false, accepted = true;
    for_each_volume_tag(doc, [&](BaseTag* tag) {
        BaseObject* op = tag->GetObject();
        if (asked || !op || op->GetType() != kXParticlesEmitter) return;
        asked = true;
        accepted = ask_user(str(10145), with_line_breaks(str(10144)), 3) == kAnswerOk;
    });
    return accepted;
}

}  // namespace

bool start_simulation(SimulationDialog* dialog, BaseDocument* doc, bool continueRun, Int32 mode) {
    if (!open_simulation_window(dialog)) return false;
    dialog->resetDisplay();
    if (dialog->hasActiveThread()) {
        if (ask_user(str(10028), str(10029), 12) != kAnswerYes) return false;
        stop_simulation(dialog, true);
        dialog->thread->End(true);
    }
    const bool interactive = mode == RUN_MODE_INTERACTIVE;
    const bool upres = mode == RUN_MODE_UPRES;
    const Int32 threadMode = interactive ? 2 : 0;
    WritePluginInfo(PLUGININFO_MODE, &mode, sizeof mode);

    C4DFluidContainer* container = find_fluid_container(doc);
    if (!container) {
        show_message(str(10043), str(10044));
        return false;
    }
    if (!upres && container->warnIfCacheLocked()) return false;
    std::shared_ptr<SimulationCache> cache;
    container->simulationCache(cache, false);
    if (upres) {
        // An upres refines the velocity of its source: without a single
        // source frame holding it (no cache folder yet, none with frames, or
        // a folder that cannot be listed) it would make frames of smoke that
        // never moves.
        bool has_velocity = false;
        std::string refused;
        try {
            has_velocity = cache && cache->has_velocity_cache(&refused);
        } catch (const std::exception& e) {
            log_message(std::string("Cannot list the cache folder for upres: ") + e.what(), 3);
        }
        // A folder reached through a link the run would not follow is
        // not this scene's: the user is told of the link, not of its frames.
        if (!refused.empty()) {
            show_message(str(10108), "Cannot read the cache folder " + quoted_path(cache->cache_dir()) +
                                         " for upres: " + refused);
            return false;
        }
        if (!has_velocity) {
            show_message(str(10088), str(10089));
            return false;
        }
    } else if (!interactive && !continueRun && !may_simulate_into(cache)) {
        return false;
    }
    if (RenderData* rd = doc->GetActiveRenderData()) {
        const float rate = static_cast<float>(rd->GetDataInstance()->GetFloat(kRenderFrameRate, doc->GetFps()));
        if (rate != static_cast<float>(doc->GetFps())) show_message(str(10119), str(10118));
    }
    if (!emitters_accepted(doc)) return false;

    if (dialog->getMode() != mode) dialog->SetInt32(SIMDLG_MODE, mode);
    dialog->SetString(SIMDLG_START, GeLoadString(10021));
    dialog->SetString(SIMDLG_CONTINUE, GeLoadString(10019));
    dialog->Enable(SIMDLG_CONTINUE, dialog->getMode() == 0);
    dialog->Enable(SIMDLG_MODE, false);

    // The previous thread object goes first, and wholly: its destructor
    // joins its run and frees the run's copy of the scene, whose container
    // looks at the dialog's handle as it goes. An assignment over the last
    // handle would destroy it while the handle is half replaced, and the
    // container's look would destroy it a second time.
    dialog->thread.reset();
    auto thread = std::make_shared<C4DSimulationThread>(container, threadMode, threadMode, interactive ? 1 : 0,
                                                        continueRun, upres);
    dialog->thread = thread;
    const uint64_t run = ++dialog->runNumber;
    dialog->countShown = false;
    thread->progressListeners.push_back([cb = dialog->progressCallback, run](std::shared_ptr<SimProgressMonitor> m) {
        (*cb)(run, std::move(m));
    });
    // The end of a run reaches the dialog on the main thread: the handlers
    // change gadgets and may drop the thread object, which must not happen
    // on its own thread.
    thread->finishedListeners.push_back([dialog, run] { dialog->postRunEnd(run, true); });
    thread->stoppedListeners.push_back([dialog, run] { dialog->postRunEnd(run, false); });
    return thread->start();
}

void stop_simulation(SimulationDialog* dialog, bool force) {
    if (dialog->hasActiveThread()) {
        C4DSimulationThread& run = *dialog->thread;
        if (force || run.stopAfterFrame.load(std::memory_order_relaxed)) {
            // A run that had kept its last frame abandons nothing: the host
            // hears it before it says what the stop lost.
            if (!run.abortRun()) nbxhost_report_no_frame_in_progress();
            return;
        }
        dialog->SetString(SIMDLG_FRAME, String(dialog->stopNotice()));
        dialog->LayoutChanged(SIMDLG_ROW_TIMES);
        run.requestStop();
        return;
    }
    dialog->resetDisplay();
    dialog->SetString(SIMDLG_STATUS, GeLoadString(10031));
}

bool may_simulate_into(const std::shared_ptr<SimulationCache>& cache) {
    if (!cache) return true;
    // Whatever stands under the autosave's name tells that a run used the
    // folder: the run's own file, a link to an autosave kept elsewhere, a
    // link whose file has gone. Only the name is looked at; what it names
    // is never opened, so a link to a named pipe holds nothing up.
    boost::system::error_code ec;
    const boost::filesystem::file_status st =
        boost::filesystem::symlink_status(cache->cache_dir() / "Autosave.c4d", ec);
    if (ec || !boost::filesystem::exists(st)) return true;
    const BaseContainer* prefs = GetWorldContainerInstance()->GetContainerInstance(kPrefsId);
    if (prefs && !prefs->GetBool(kPrefsAskBeforeReuse, false)) return true;
    // A folder without a frame holds nothing to lose (a run that ended
    // before it stored one leaves its record and autosave): no question
    // stops a job from mending it. One that cannot be listed may hold
    // frames: the question stays.
    try {
        if (cache->frame_numbers().empty()) return true;
    } catch (const std::exception&) {
    }
    std::string text = str(10086);
    const size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, quoted_path(cache->cache_dir()));
    return ask_user(str(10085), text, 12) == kAnswerYes;
}

bool may_continue_with(const std::string& changes) {
    std::string text = with_line_breaks(str(10151));
    const size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, changes);
    return ask_user(str(10150), text, 12) == kAnswerYes;
}

void ask_continue_simulation(SimulationDialog*, const std::string& warning, bool* answer) {
    std::string text = with_line_breaks(str(10099));
    const size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, warning);
    const int a = ask_user(str(10098), text, 28);
    if (answer) *answer = a == kAnswerYes;
}

}  // namespace nbx
