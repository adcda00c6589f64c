#include "C4D/run/simulation_commands.h"

#include "C4D/c4d_util.h"
#include "C4D/simulation_dialog.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/run/simulation_start.h"
#include "Core/util/system/entry_guard.h"
#include "c4d.h"
#include "nbxhost_ext.h"

namespace nbx {

namespace {

class OpenSimDialogTool : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        return guard_entry("OpenSimDialogTool::Execute()", Bool(false),
                           [] { return open_simulation_window(get_simulation_dialog()); });
    }
};

// Simulate, interactive and upres differ only in the mode they start.
template <Int32 Mode>
class StartTool : public CommandData {
public:
    Bool Execute(BaseDocument* doc) override {
        return guard_entry({"StartTool::Execute()", "The simulation could not be started"}, Bool(false),
                           [&] { return start_simulation(get_simulation_dialog(), doc, false, Mode); });
    }
};

class StopSimTool : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        return guard_entry("StopSimTool::Execute()", Bool(false), [] {
            stop_simulation(get_simulation_dialog(), false);
            return Bool(true);
        });
    }
    Int32 GetState(BaseDocument*) override {
        return guard_entry("StopSimTool::GetState()", Int32(0),
                           [] { return get_simulation_dialog()->hasActiveThread() ? CMD_ENABLED : Int32(0); });
    }
};

// A run going on has emptied the state it writes at its end, and its own
// frames beside it are no earlier run's to go on from: the continue waits
// for it to end.
bool continue_while_no_run() { return !get_simulation_dialog()->hasActiveThread() && continue_enabled(); }

class ContinueTool : public CommandData {
public:
    Bool Execute(BaseDocument* doc) override {
        return guard_entry({"ContinueTool::Execute()", "The simulation could not be continued"}, Bool(false),
                           [&] { return start_simulation(get_simulation_dialog(), doc, true, RUN_MODE_SIMULATE); });
    }
    Int32 GetState(BaseDocument*) override {
        return guard_entry("ContinueTool::GetState()", Int32(0),
                           [] { return continue_while_no_run() ? CMD_ENABLED : Int32(0); });
    }
    String GetDisabledHelp(BaseDocument* doc) override {
        return guard_entry("ContinueTool::GetDisabledHelp()", String(), [&] {
            if (!find_fluid_container(doc)) return GeLoadString(10044);
            if (continue_while_no_run()) return String();
            // A run going on has emptied the state it will write at its end.
            SimulationDialog* dialog = get_simulation_dialog();
            if (dialog->hasActiveThread())
                return GeLoadString(dialog->thread->stopAfterFrame.load(std::memory_order_relaxed) ? 10148 : 10149);
            // A run's frames with something else in the state's place: a
            // failure to say, never "nothing to continue", after which a
            // script's host would simulate over those frames.
            const std::string in_the_way = restart_state_not_a_file();
            if (!in_the_way.empty()) return String(in_the_way);
            // Nothing to go on from: a script's host may simulate from the
            // first frame instead.
            nbxhost_report_nothing_to_continue();
            return GeLoadString(last_run_left_no_restart_state() ? 10147 : 10146);
        });
    }
};

bool register_command(Int32 id, Int32 name_id, const char* icon_file, CommandData* (*make)()) {
    return register_named_command(id, name_id, icon_file, make);
}

template <typename T>
CommandData* make() {
    return new T();
}

}  // namespace

bool register_open_sim_dialog_tool() {
    return register_command(1027729, 10117, "icon_sim_window.png", &make<OpenSimDialogTool>);
}
bool register_simulation_tool() {
    return register_command(1023994, 10042, "icon_start.png", &make<StartTool<RUN_MODE_SIMULATE>>);
}
bool register_interactive_sim_tool() {
    return register_command(1023852, 10139, "icon_start.png", &make<StartTool<RUN_MODE_INTERACTIVE>>);
}
bool register_upres_tool() {
    return register_command(1027554, 10108, "icon_upres.png", &make<StartTool<RUN_MODE_UPRES>>);
}
bool register_stop_sim_tool() {
    return register_command(1025073, 10140, "icon_continue.png", &make<StopSimTool>);
}
bool register_continue_tool() {
    return register_command(1027553, 10107, "icon_continue.png", &make<ContinueTool>);
}

bool register_sim_tools() {
    return register_open_sim_dialog_tool() && register_simulation_tool() && register_interactive_sim_tool() &&
           register_upres_tool() && register_stop_sim_tool() && register_continue_tool();
}

}  // namespace nbx
