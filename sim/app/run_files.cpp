/*
 * Settles the output files of a run: the paths are checked against each other first, and only then
 * are the optional console and report files opened.
 */
#include "run_files.h"

#include "files/distinct_files.h"

namespace sim::app {

RunFiles prepare_run_files(const Options& options, bool console_on_stdout) {
  std::vector<files::NamedFile> outputs = options.output_files();
  if (console_on_stdout) outputs.push_back({"stdout", "/dev/stdout"});
  RunFiles run_files;
  try {
    files::check_distinct(options.input_files(), outputs);
    if (!options.console_out.empty())
      run_files.console = std::make_unique<files::OutputFile>("--console-out " + options.console_out,
                                                              options.console_out);
    if (!options.report.empty())
      run_files.report = std::make_unique<files::OutputFile>("--report " + options.report, options.report);
  } catch (const UsageError&) {
    // Stands before the std::runtime_error clause so that a UsageError passes through unchanged
    // instead of being wrapped again.
    throw;
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  return run_files;
}

}  // namespace sim::app
