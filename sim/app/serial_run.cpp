/*
 * Plays a script on a real serial device and returns the exit status. The script is loaded and
 * checked and the output files are prepared before the port is opened. A line error during the run
 * becomes a result instead of leaving the function, so the port is still restored and the console
 * and report files are still completed.
 */
#include "serial_run.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/printable.h"
#include "exit_status.h"
#include "report.h"
#include "run_files.h"
#include "console/terminal.h"
#include "serial/line_run.h"
#include "serial/line_steps.h"

namespace sim::app {

using serial::LineError;
using serial::LineResult;
using serial::LineRun;
using serial::SerialPort;

namespace {

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "sinuvo-sim: %s\n", printable(message).c_str());
  return code;
}

}  // namespace

int run_on_serial_line(const Options& options) {
  const Script script = load_script(options.script);
  serial::check_line_script(script);

  RunFiles files = prepare_run_files(options, true);

  console::install_signal_handlers();
  std::optional<SerialPort> port;
  try {
    port.emplace(options.serial, options.serial_baud);
  } catch (const LineError& e) {
    return fail(kExitUsage, e.what());
  }
  // A rate more than 1 percent off, such as over 1152 baud at 115200, only prints a notice: the
  // value fail() returns is dropped and the run goes on.
  if (const double off = std::abs(static_cast<double>(port->rate()) - options.serial_baud) / options.serial_baud;
      off > 0.01)
    fail(0, port->shown_path() + ": the driver set " + std::to_string(port->rate()) + " baud for " +
                std::to_string(options.serial_baud));

  // The console is shown as it arrives and, with --console-out, kept as well.
  LineRun run(*port, {options.line_slack, options.menu_first}, {stdout, files.console ? files.console->stream() : nullptr});
  LineResult result;
  try {
    result = run.run(script);
  } catch (const LineError& e) {
    result = {kExitUsage, e.what()};
  }
  port->restore();
  std::fflush(stdout);

  int code = result.exit_code;
  // Each file is attempted even if the other failed. A failure is printed, but it changes the exit
  // status only when that is still 0, so an earlier cause is kept.
  const auto complete = [&code](auto&& step) {
    try {
      step();
    } catch (const std::runtime_error& e) {
      fail(kExitUsage, e.what());
      if (code == 0) code = kExitUsage;
    }
  };
  if (files.console) complete([&] { files.console->commit(); });
  if (files.report) complete([&] {
    nlohmann::json report = run.report();
    // The status of the run itself; a failure to complete the console file just before shows only
    // in `code`.
    report["exit_status"] = result.exit_code;
    write_report(*files.report, report);
  });
  if (!result.message.empty()) fail(result.exit_code, result.message);
  return code;
}

}  // namespace sim::app
