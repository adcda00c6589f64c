#pragma once
// The names the step `command` takes besides a command id: the plug-in's
// commands a script presses most, by what they do. The usage lists them
// and the step resolves them, from this one table.

#include <map>
#include <string>

#include "nbxsdk/types.h"

namespace nbx::host {

// Each name with the id of the command it presses, in the names' order.
const std::map<std::string, Int32>& command_aliases();

// "continue (1027553), help (1024833), ...": every name with its id.
std::string command_alias_list();

// "continue (1027553)" for a command that has a name, else its id alone: as
// the lines name a command.
std::string command_name(Int32 id);

}  // namespace nbx::host
