#pragma once
// Which script steps a serial line can carry: it sends bytes and breaks, waits and
// reads, all in real time. The rest acts on the virtual board only.
#include <optional>
#include <string>

#include "app/script.h"

namespace sim::serial {

// Why `action` cannot run on a real board; nullopt when it can.
std::optional<std::string> needs_virtual_board(const app::Action& action);

// Throws app::ScriptError "FILE:LINE: ..." at the first step a real board cannot run.
void check_line_script(const app::Script& script);

}  // namespace sim::serial
