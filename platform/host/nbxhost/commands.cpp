// The names of the commands a step presses.

#include "commands.h"

#include "host.h"

namespace nbx::host {

// One table of words and command ids serves both directions: the list prints it whole, and the
// reverse lookup scans it by id, where the alphabetically first name wins if two share one.
const std::map<std::string, Int32>& command_aliases() {
    static const std::map<std::string, Int32> aliases = {
        {"simulate", 1023994}, {"interactive", kInteractiveCommand}, {"upres", kUpresCommand},
        {"continue", 1027553}, {"stop", kStopCommand},               {"sim-window", 1027729},
        {"preview", 1025022},  {"help", 1024833},                    {"update", 1024925},
    };
    return aliases;
}

std::string command_alias_list() {
    std::string s;
    // The separator is added only once s holds text, so no comma leads the list.
    for (const auto& [name, id] : command_aliases()) s += (s.empty() ? "" : ", ") + name + " (" + std::to_string(id) + ")";
    return s;
}

std::string command_name(Int32 id) {
    for (const auto& [name, alias] : command_aliases())
        if (alias == id) return name + " (" + std::to_string(id) + ")";
    return std::to_string(id);
}

}  // namespace nbx::host
