#pragma once
#include "options.h"

namespace sim::app {

// sinuvo-sim --serial DEVICE --script FILE: the whole run on a real board, from loading
// the script to the report; returns the exit status. A bad script throws ScriptError
// before the device is touched.
int run_on_serial_line(const Options& options);

}  // namespace sim::app
