// sinuvo-sim: runs a firmware image on the virtual board, interactively on this
// terminal or from a script.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "base/diagnostics.h"
#include "base/printable.h"
#include "board/board.h"
#include "console/terminal.h"
#include "hooks.h"
#include "image/elf_image.h"
#include "options.h"
#include "report.h"
#include "script.h"
#include "serial_run.h"
#include "session.h"

namespace {

int fail(int code, const std::string& message) {
  // The parts that came from inputs are escaped where the message is made; this catches
  // whatever else reached it (a system message quoting a path, say).
  std::cerr << "sinuvo-sim: " << sim::printable(message) << "\n";
  return code;
}

class File {
 public:
  File(const std::string& path, const char* mode) : f_(std::fopen(path.c_str(), mode)) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return f_; }
  bool close() {
    if (!f_) return true;
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE* f_;
};

int run(const sim::app::Options& options) {
  using namespace sim;
  using namespace sim::app;

  Script script;
  if (options.batch()) script = load_script(options.script);
  const ElfImage image = ElfImage::load(options.image);

  std::unique_ptr<File> console_file;
  if (!options.console_out.empty()) {
    console_file = std::make_unique<File>(options.console_out, "wb");
    if (!console_file->get())
      return fail(kExitUsage, options.console_out + ": cannot write: " + std::strerror(errno));
  }
  // Batch runs print the firmware's bytes on stdout unless they go to a file;
  // the interactive console always shows them.
  std::FILE* console_out = console_file ? console_file->get() : stdout;
  if (!options.batch()) console_out = options.pty ? nullptr : stdout;  // --pty: the client has it

  console::install_signal_handlers();
  Board board(options.board);
  if (options.diagnostics)
    board.diagnostics().set_sink([](const Diagnostic& d) {
      std::fprintf(stderr, "\r[%.9f s] %s\r\n", to_seconds(d.time), printable(d.message).c_str());
    });
  board.load(image);
  board.set_trimmer(options.trimmer);
  for (const Options::Injection& i : options.inject) board.inject(i.fault, i.at);

  RunHooks hooks = make_hooks(options);
  try {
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
    if (!options.batch() && console_file) {
      const std::string& bytes = session.received();
      std::fwrite(bytes.data(), 1, bytes.size(), console_file->get());
    }
  }
  const double wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::fflush(stdout);

  try {
    for (auto& hook : hooks) hook->finish(board);
    if (console_file && !console_file->close())
      throw std::runtime_error(options.console_out + ": cannot write: " + std::strerror(errno));
    if (!options.report.empty()) {
      auto report = make_report(board.stats(), board.halt(), wall_seconds);
      report["diagnostics"] = board.diagnostics().count();
      if (board.halt() != Halt::Running) {
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08x", board.halt_pc());
        report["halt_pc"] = pc;
        report["halt_symbol"] = board.halt_symbol();
      }
      for (auto& hook : hooks) hook->add_to_report(report);
      write_report(options.report, report);
    }
  } catch (const std::runtime_error& e) {
    if (!result.message.empty()) fail(result.exit_code, result.message);
    return fail(result.exit_code != 0 ? result.exit_code : kExitUsage, e.what());
  }
  if (!result.message.empty()) fail(result.exit_code, result.message);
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
