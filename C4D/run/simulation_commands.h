#pragma once
// The six simulation commands of menus, palettes and shortcuts: open the
// simulation window, simulate, simulate interactively, upres, stop and
// continue. Each acts on the single simulation dialog.

namespace nbx {

bool register_open_sim_dialog_tool();
bool register_simulation_tool();
bool register_interactive_sim_tool();
bool register_upres_tool();
bool register_stop_sim_tool();
bool register_continue_tool();
// The six in that order; false at the first that fails.
bool register_sim_tools();

}  // namespace nbx
