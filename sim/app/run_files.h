#pragma once
// The files of one run of sinuvo-sim, settled before anything is written: no output on an
// input or on another output, then --console-out and --report created beside their names
// (the observers make theirs when their hook is built). A run that then fails to start
// leaves every previous file as it was.
#include <memory>

#include "files/output_file.h"
#include "options.h"

namespace sim::app {

struct RunFiles {
  std::unique_ptr<files::OutputFile> console;  // --console-out
  std::unique_ptr<files::OutputFile> report;   // --report
};

// `console_on_stdout`: the firmware's bytes go to stdout, which then counts as an output
// too. Throws UsageError with a one-line message.
RunFiles prepare_run_files(const Options& options, bool console_on_stdout);

}  // namespace sim::app
