#pragma once
// The observers of sinuvo-sim's outputs as a run hook: --vcd, --wav, --plot, --audio and
// the measured segments in --report and in the terminal's title.
#include <memory>

#include "app/hooks.h"
#include "app/options.h"

namespace sim::app {

// The hook the options ask for, or null when they ask for nothing it does. Throws
// UsageError when an output file cannot be created.
std::unique_ptr<RunHook> make_observe_hook(const Options& options);

}  // namespace sim::app
