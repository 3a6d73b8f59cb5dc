// sinuvo-sim: runs a firmware image on the virtual board, interactively on this
// terminal or from a script.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>

#include "base/diagnostics.h"
#include "base/printable.h"
#include "board/board.h"
#include "default_image.h"
#include "console/terminal.h"
#include "hooks.h"
#include "image/elf_image.h"
#include "options.h"
#include "report.h"
#include "run_files.h"
#include "script.h"
#include "serial_run.h"
#include "session.h"

namespace {

// The sanitizers look for leaks when the process ends, so their builds free everything
// first; the others leave memory to the system.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFreeBeforeExit = true;
#else
constexpr bool kFreeBeforeExit = false;
#endif

int fail(int code, const std::string& message) {
  // The parts that came from inputs are escaped where the message is made; this catches
  // whatever else reached it (a system message quoting a path, say).
  std::cerr << "sinuvo-sim: " << sim::printable(message) << "\n";
  return code;
}

int run(const sim::app::Options& options) {
  using namespace sim;
  using namespace sim::app;

  Script script;
  if (options.batch()) script = load_script(options.script);
  const ElfImage image = ElfImage::load(options.image);

  // Batch runs print the firmware's bytes on stdout unless they go to a file; the
  // interactive console always shows them (with --pty the client has them).
  const bool console_on_stdout = options.batch() ? options.console_out.empty() : !options.pty;
  RunFiles files = prepare_run_files(options, console_on_stdout);
  std::FILE* console_out = console_on_stdout ? stdout : options.batch() ? files.console->stream() : nullptr;

  console::install_signal_handlers();
  Board board(options.board);
  if (options.diagnostics)
    board.diagnostics().set_sink([](const Diagnostic& d) {
      std::fprintf(stderr, "\r[%.9f s] %s\r\n", to_seconds(d.time), printable(d.message).c_str());
    });
  board.load(image);
  board.set_trimmer(options.trimmer);
  for (const Options::Injection& i : options.inject) board.inject(i.fault, i.at);

  RunHooks hooks;
  try {
    hooks = make_hooks(options);
    for (auto& hook : hooks) hook->attach(board);
  } catch (const std::runtime_error& e) {  // an output file that cannot be written, a busy port
    return fail(kExitUsage, e.what());
  }

  const auto wall_start = std::chrono::steady_clock::now();
  RunResult result;
  {
    Session session(board, options, hooks, console_out);
    if (options.batch()) result = session.run_script(script);
    else result = session.run_interactive();
    if (!options.batch() && files.console) {
      const std::string& bytes = session.received();
      std::fwrite(bytes.data(), 1, bytes.size(), files.console->stream());
    }
  }
  const double wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  // Whatever ended the run, every output is completed and put in place: they show why.
  std::string file_error;
  const auto complete = [&file_error](auto&& step) {
    try {
      step();
    } catch (const std::runtime_error& e) {
      if (file_error.empty()) file_error = e.what();
    }
  };
  for (auto& hook : hooks) complete([&] { hook->finish(board); });
  nlohmann::json report;
  bool report_made = false;
  if (files.report) complete([&] {
    report = make_report(board.stats(), board.halt(), wall_seconds);
    report["diagnostics"] = board.diagnostics().count();
    if (board.halt() != Halt::Running) {
      char pc[16];
      std::snprintf(pc, sizeof pc, "0x%08x", board.halt_pc());
      report["halt_pc"] = pc;
      report["halt_symbol"] = board.halt_symbol();
    }
    for (auto& hook : hooks) hook->add_to_report(report);
    report_made = true;
  });
  // The hooks are done with. While the files below are synced to disk, the hooks are torn
  // down beside them (threads joined, memory handed back), which would otherwise come after
  // the last sync, in the process's exit.
  std::future<void> torn_down;
  if (files.console || files.report) torn_down = tear_down_beside(std::move(hooks));
  if (files.console) complete([&] { files.console->commit(); });
  if (report_made) complete([&] { write_report(*files.report, report); });
  if (torn_down.valid()) torn_down.get();
  if (!result.message.empty()) fail(result.exit_code, result.message);
  if (!file_error.empty()) return fail(result.exit_code != 0 ? result.exit_code : kExitUsage, file_error);
  if (result.exit_code == 128 + SIGPIPE && result.message.empty()) console::end_by_broken_pipe();
  hooks.clear();
  // Every file is complete, synced and in place, the hooks are gone and all is said: what
  // is left (the board, the image) is memory, which the system takes back with its pages at
  // exit, without the destructors' walk over every block.
  if (options.batch() && !kFreeBeforeExit) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(result.exit_code);
  }
  return result.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  sim::app::Options options;
  try {
    options = sim::app::parse_options(argc, argv);
  } catch (const sim::app::UsageError& e) {
    return fail(sim::app::kExitUsage, std::string(e.what()) + " (see --help)");
  }
  if (options.help) {
    std::cout << sim::app::usage();
    return 0;
  }
  if (options.image.empty() && !options.real_board()) {
    const auto image = sim::app::find_default_image();
    if (!image)
      return fail(sim::app::kExitUsage, "no image given, and none at " + sim::app::default_image_places() +
                                            " (sinuvo-sim [options] IMAGE.elf)");
    std::cerr << "sinuvo-sim: no image given: running the " << image->origin << " " << image->path.string() << "\n";
    options.image = image->path.string();
  }
  try {
    if (options.real_board()) return sim::app::run_on_serial_line(options);
    return run(options);
  } catch (const sim::app::UsageError& e) {
    return fail(sim::app::kExitUsage, e.what());
  } catch (const sim::app::ScriptError& e) {
    return fail(sim::app::kExitUsage, e.what());
  } catch (const sim::ImageError& e) {
    return fail(sim::app::kExitUsage, e.what());
  } catch (const std::exception& e) {
    return fail(4, std::string("internal error: ") + e.what());
  }
}
