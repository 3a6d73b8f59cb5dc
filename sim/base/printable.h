#pragma once
// Text from an input (a file name, a script line, an option value) as it may go into a
// message on the user's terminal: control bytes, DEL, C1 controls and bytes that are not
// UTF-8 are shown as \xNN (\n, \r, \t as such), so an input can neither cut a message
// short (NUL) nor send the terminal escape sequences. Valid UTF-8 text stays as it is.
#include <string>
#include <string_view>

namespace sim {

std::string printable(std::string_view text);

}  // namespace sim
