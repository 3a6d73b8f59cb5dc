#pragma once
// The one line a failed `expect` step leaves, on the virtual board and on a real line alike.
#include <string>
#include <string_view>

#include "script.h"

namespace sim::app {

// What arrived, for a message: "nothing", or the bytes escaped, only the tail when long.
std::string arrived_text(std::string_view bytes);

// "FILE:LINE: expected "text" within 1s, got "..."": `arrived` is what came after the
// previous match (its tail, escaped, when long); `window_note` is added after the window.
std::string expect_failure(const std::string& file, const Step& step, const ExpectStep& expect,
                           std::string_view arrived, std::string_view window_note = {});

}  // namespace sim::app
