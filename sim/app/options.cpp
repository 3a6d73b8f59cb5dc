/*
 * Turns the command line into an Options by looking up each flag in one table and letting that
 * row's function write its field. parse_options() walks the arguments first and checks
 * combinations of flags only afterwards, so the order in which flags are given does not matter to
 * those checks. usage() prints the same table, which keeps the help and the parser in step. Bad
 * input leaves as a UsageError, thrown by the row functions, their small helpers or the checks at
 * the end.
 */
#include "options.h"

#include <charconv>
#include <vector>

#include "base/printable.h"
#include "duration.h"

namespace sim::app {

namespace {

// An empty `value` does double duty: it shortens the help line and tells parse_options() not to
// consume an argument. `apply` is a plain function pointer, so a row's lambda cannot capture
// anything and has to work through its two parameters.
struct Flag {
  std::string_view group;  // heading in --help
  std::string_view name;   // "--duration"
  std::string_view value;  // "DURATION"; empty for a switch
  std::string_view help;
  void (*apply)(Options& options, std::string_view value);
};

// Accepts decimal digits only: from_chars skips no spaces and takes no sign for an unsigned type.
// The end check refuses trailing text such as "12x", and ec covers empty text and overflow. Both
// bounds are inclusive, so callers pass a max that fits the type they cast to.
unsigned long parse_number(std::string_view flag, std::string_view text, unsigned long max,
                           unsigned long min = 0) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
    throw UsageError(std::string(flag) + " wants a whole number " + std::to_string(min) + ".." +
                     std::to_string(max) + ", not '" + printable(text) + "'");
  return value;
}

// Repeating the same flag is harmless; only a change from one explicit pacing to the other throws.
void set_pacing(Options& o, Pacing pacing) {
  if (o.pacing != Pacing::Default && o.pacing != pacing)
    throw UsageError("--fast and --realtime exclude each other");
  o.pacing = pacing;
}

// Options uses an empty string for "not given", so "--script=" would otherwise pass for an
// interactive run.
void require_value(std::string_view flag, std::string_view value) {
  if (value.empty()) throw UsageError(std::string(flag) + " wants a non-empty value");
}

// "DEVICE" or "DEVICE:BAUD"; a colon followed by anything but digits belongs to the path.
void set_serial(Options& o, std::string_view v) {
  require_value("--serial", v);
  // The last colon counts, so "/dev/x:1:9600" gives the device "/dev/x:1" and the rate 9600. A
  // trailing colon with nothing behind it stays in the path.
  const auto colon = v.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < v.size() &&
      v.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    o.serial_baud = static_cast<std::uint32_t>(parse_number("--serial: the rate", v.substr(colon + 1), 4'000'000));
    if (o.serial_baud < 50) throw UsageError("--serial: the rate wants 50..4000000 baud, not '" + std::string(v.substr(colon + 1)) + "'");
    v = v.substr(0, colon);
  }
  // Checked again because ":9600" passes the first check but leaves no device once the rate is cut
  // off.
  require_value("--serial", v);
  o.serial = v;
}

// What a run on a real board can use: the rest acts on the virtual board.
constexpr std::string_view kRealBoardFlags[] = {"--serial", "--script", "--console-out", "--report",
                                                "--line-slack", "--no-menu-first"};

// `given` holds the names from the table, so "--script=F" and "--script F" look the same here.
// Which half applies depends on whether --serial set a device, wherever it stood on the command
// line.
void check_real_board(const Options& o, const std::vector<std::string_view>& given,
                      const std::vector<std::string_view>& positional) {
  const auto allowed = [](std::string_view name) {
    for (const auto f : kRealBoardFlags)
      if (f == name) return true;
    return false;
  };
  if (!o.real_board()) {
    for (const auto name : given)
      if (name == "--line-slack" || name == "--no-menu-first")
        throw UsageError(std::string(name) + " goes with --serial DEVICE");
    return;
  }
  // This is an allow list: a flag newly added to the table is refused with --serial until it is
  // also entered in kRealBoardFlags and in this message.
  for (const auto name : given)
    if (!allowed(name))
      throw UsageError(std::string(name) +
                       " needs the virtual board; with --serial a run takes --script, "
                       "--console-out, --report, --line-slack and --no-menu-first");
  if (!positional.empty())
    throw UsageError("--serial runs the firmware already on the board: no image ('" +
                     std::string(positional[0]) + "')");
  if (!o.batch()) throw UsageError("--serial wants --script FILE");
}

// Rows appear in --help in this order, and rows of one group must stay together because usage()
// prints a heading whenever the group changes. The functions run in command-line order, so a
// repeated flag that assigns its field overrides the earlier value.
const Flag kFlags[] = {
    {"Run", "--script", "FILE",
     "batch mode: run the steps in FILE (wait, send, pot, expect), then stop",
     [](Options& o, std::string_view v) { require_value("--script", v); o.script = v; }},
    {"Run", "--duration", "TIME",
     "stop after TIME of virtual time (ns, us, ms, s); with --script: run on to TIME",
     [](Options& o, std::string_view v) {
       std::string error;
       o.duration = parse_duration(v, &error);
       if (!o.duration) throw UsageError("--duration: " + error);
     }},
    {"Run", "--fast", "", "do not pace to real time (the default with --script)",
     [](Options& o, std::string_view) { set_pacing(o, Pacing::Fast); }},
    {"Run", "--realtime", "", "pace to real time (the default without --script)",
     [](Options& o, std::string_view) { set_pacing(o, Pacing::Realtime); }},
    {"Run", "--pot", "CODE", "trimmer position at power-on, ADC code 0..4095 (default 2048)",
     [](Options& o, std::string_view v) {
       // The limit of 4095 also makes the narrowing to 16 bits lossless.
       o.trimmer = static_cast<std::uint16_t>(parse_number("--pot", v, 4095));
     }},
    {"Board", "--boot-system-memory", "",
     "start as the bootloader leaves the chip: system memory mapped at 0",
     [](Options& o, std::string_view) { o.board.boot_from_system_memory = true; }},
    {"Board", "--inject", "FAULT[@TIME]",
     "make the board show FAULT from virtual TIME on (default 0); repeatable; faults below",
     [](Options& o, std::string_view v) {
       const std::size_t at = v.find('@');
       // Without an '@', `at` is npos and substr takes the whole text, so the plain form needs no
       // case of its own.
       const std::string_view name = v.substr(0, at);
       const auto fault = fault_named(name);
       if (!fault)
         throw UsageError("--inject: unknown fault '" + std::string(name) + "' (" + fault_names() + ")");
       Time when = 0;
       if (at != std::string_view::npos) {
         std::string error;
         const auto t = parse_duration(v.substr(at + 1), &error);
         if (!t) throw UsageError("--inject " + std::string(name) + "@: " + error);
         when = *t;
       }
       // Appends instead of assigning, so repeated flags add up in the order given, the same fault
       // twice included.
       o.inject.push_back({*fault, when});
     }},
    {"Board", "--no-fast-forward", "",
     "execute every polling loop instruction by instruction (same results, slower)",
     [](Options& o, std::string_view) { o.board.fast_forward = false; }},
    {"Output", "--console-out", "FILE",
     "write the raw bytes the firmware sends to FILE (with --script: instead of stdout)",
     [](Options& o, std::string_view v) { require_value("--console-out", v); o.console_out = v; }},
    {"Output", "--report", "FILE", "write a JSON summary of the run to FILE",
     [](Options& o, std::string_view v) { require_value("--report", v); o.report = v; }},
    {"Output", "--vcd", "FILE", "write PA2 (console TX), PA6 and PA7 to FILE as a Value Change Dump",
     [](Options& o, std::string_view v) { require_value("--vcd", v); o.observe.vcd = v; }},
    {"Output", "--wav", "FILE", "write both outputs behind their filter to FILE (16-bit stereo WAV, 48 kHz)",
     [](Options& o, std::string_view v) { require_value("--wav", v); o.observe.wav = v; }},
    {"Output", "--plot", "FILE", "plot both outputs and their spectra to FILE (.svg or .png)",
     [](Options& o, std::string_view v) { require_value("--plot", v); o.observe.plot = v; }},
    {"Output", "--audio", "", "play both outputs live on the host's audio (left PA6, right PA7)",
     [](Options& o, std::string_view) { o.observe.audio = true; }},
    {"Output", "--filter-corner", "HZ", "corner of the RC low-pass behind each output pin (default 20000)",
     [](Options& o, std::string_view v) {
       // The minimum of 1 keeps a corner of 0 Hz out.
       o.observe.corner_hz = static_cast<double>(parse_number("--filter-corner", v, 1'000'000, 1));
     }},
    {"Output", "--diagnostics", "",
     "print what the board reports (unmodelled registers, guest errors) as it happens",
     [](Options& o, std::string_view) { o.diagnostics = true; }},
    {"Output", "--record", "FILE",
     "write every input of the run (keys, trimmer, resets) to FILE as a --script that replays it",
     [](Options& o, std::string_view v) { require_value("--record", v); o.record = v; }},
    {"Clients", "--gdb", "PORT",
     "serve GDB's remote protocol on PORT (0: any free port), on 127.0.0.1 only",
     [](Options& o, std::string_view v) {
       // Port 0 still fills the optional, which keeps "any free port" distinct from no --gdb at
       // all.
       o.gdb_port = static_cast<std::uint16_t>(parse_number("--gdb", v, 65535));
     }},
    {"Clients", "--gdb-address", "ADDR", "listen for the debugger on ADDR instead (e.g. 0.0.0.0)",
     [](Options& o, std::string_view v) { require_value("--gdb-address", v); o.gdb_address = v; }},
    {"Clients", "--gdb-wait", "", "hold the core at reset until the debugger resumes it",
     [](Options& o, std::string_view) { o.gdb_wait = true; }},
    {"Clients", "--gdb-step-irqs", "", "let interrupts be taken during a single step (masked by default)",
     [](Options& o, std::string_view) { o.gdb_step_irqs = true; }},
    {"Clients", "--pty", "", "put the console on a new pseudo-terminal for picocom, screen, socat...",
     [](Options& o, std::string_view) { o.pty = true; }},
    {"Clients", "--web", "[ADDR:]PORT",
     "serve the bench page on http://ADDR:PORT/ (127.0.0.1; the next port when taken)",
     [](Options& o, std::string_view v) {
       // Searching from the right keeps the colons of an IPv6 address together: "[::1]:8080"
       // splits into "[::1]" and "8080", and the brackets are then stripped to leave "::1". A bare
       // "8080" has no colon and leaves the default address alone.
       const auto colon = v.rfind(':');
       if (colon != std::string_view::npos) {
         std::string_view address = v.substr(0, colon);
         if (address.size() > 2 && address.front() == '[' && address.back() == ']')
           address = address.substr(1, address.size() - 2);
         // Refuses ":8080", where a colon promises an address that is not there.
         require_value("--web ADDRESS", address);
         o.web_address = address;
         v = v.substr(colon + 1);
       }
       o.web_port = static_cast<std::uint16_t>(parse_number("--web", v, 65535));
     }},
    {"Real board", "--serial", "DEVICE[:BAUD]",
     "run the script on a real board through DEVICE (default 112500 baud 8N1); no image",
     [](Options& o, std::string_view v) { set_serial(o, v); }},
    {"Real board", "--line-slack", "TIME",
     "with --serial: added to each expect's window for the adapter's latency (default 50ms)",
     [](Options& o, std::string_view v) {
       std::string error;
       const auto slack = parse_duration(v, &error);
       if (!slack) throw UsageError("--line-slack: " + error);
       o.line_slack = *slack;
     }},
    {"Real board", "--no-menu-first", "",
     "with --serial: start the script at once, without first bringing the board to its menu",
     [](Options& o, std::string_view) { o.menu_first = false; }},
    {"", "--help", "", "show this text",
     [](Options& o, std::string_view) { o.help = true; }},
};

// Names must match in full; abbreviations are not tried. "-h" is handled by a second lookup, which
// ends because the table has a --help row. The result points into the static table and is null for
// an unknown name.
const Flag* find_flag(std::string_view name) {
  for (const Flag& f : kFlags)
    if (f.name == name) return &f;
  if (name == "-h") return find_flag("--help");
  return nullptr;
}

}  // namespace

Options parse_options(std::span<const std::string_view> args) {
  Options options;
  bool only_positional = false;
  std::vector<std::string_view> positional;
  std::vector<std::string_view> given;  // flag names, for what a real board can take
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument and a lone "-" count as positional, and so does everything after "--",
    // which allows an image whose name starts with a dash.
    if (only_positional || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string_view name = arg;
    // Optional, so that "--script=" (a value, but empty) differs from "--script" (the value is the
    // next argument).
    std::optional<std::string_view> value;
    // The first '=' splits, so "--script=a=b.txt" names the file "a=b.txt".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Flag* flag = find_flag(name);
    if (!flag) throw UsageError("unknown option '" + printable(name) + "'");
    given.push_back(flag->name);
    if (flag->value.empty()) {
      // "--fast=" is refused too, since even an empty value is engaged.
      if (value) throw UsageError(std::string(name) + " takes no value");
      flag->apply(options, {});
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size())
        throw UsageError(std::string(name) + " wants a value (" + std::string(flag->value) + ")");
      // The next argument is taken whatever it looks like: "--script --fast" reads a file called
      // "--fast". Advancing i keeps the loop from parsing it again.
      value = args[++i];
    }
    flag->apply(options, *value);
  }
  // Comes before the checks on combinations, so "--help --gdb-wait" still shows the text. Unknown
  // options and bad values have already thrown in the loop.
  if (options.help) return options;
  check_real_board(options, given, positional);
  // The check above has refused an image and the debugger flags for a real board, so the rest
  // concerns the virtual one.
  if (options.real_board()) return options;
  if (!options.gdb_port && (options.gdb_wait || options.gdb_step_irqs || !options.gdb_address.empty()))
    throw UsageError("--gdb-address, --gdb-wait and --gdb-step-irqs go with --gdb PORT");
  if (positional.empty()) return options;  // the installed or the build tree's image
  if (positional.size() > 1)
    throw UsageError("one image only, got '" + printable(positional[0]) + "' and '" +
                     printable(positional[1]) + "'");
  options.image = positional[0];
  return options;
}

// Unset paths are left out, so an empty name does not enter the comparison with the outputs.
std::vector<files::NamedFile> Options::input_files() const {
  std::vector<files::NamedFile> inputs;
  if (!image.empty()) inputs.push_back({"the image", image});
  if (!script.empty()) inputs.push_back({"--script", script});
  return inputs;
}

std::vector<files::NamedFile> Options::output_files() const {
  std::vector<files::NamedFile> outputs;
  const auto add = [&outputs](const char* flag, const std::string& path) {
    if (!path.empty()) outputs.push_back({flag, path});
  };
  add("--console-out", console_out);
  add("--report", report);
  add("--vcd", observe.vcd);
  add("--wav", observe.wav);
  add("--plot", observe.plot);
  add("--record", record);
  return outputs;
}

// Starts at 1 to skip the program name. The views point into argv, which must stay valid during
// the parse.
Options parse_options(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_options(args);
}

std::string usage() {
  std::string text =
      "usage: sinuvo-sim [options] IMAGE.elf\n"
      "       sinuvo-sim --serial DEVICE[:BAUD] --script FILE [--console-out FILE] [--report FILE]\n"
      "Runs a firmware image on the virtual sinuvo board. Without --script the console is\n"
      "this terminal, paced to real time; Ctrl-A h lists the keys. With --serial the script\n"
      "drives a real board's console instead, in real time.\n";
  // No group is called "-", so the first row prints its heading. The unnamed group of --help gets
  // a blank line but no heading.
  std::string_view group = "-";
  for (const Flag& f : kFlags) {
    if (f.group != group) {
      group = f.group;
      text += "\n";
      if (!group.empty()) text += std::string(group) + ":\n";
    }
    std::string left = "  " + std::string(f.name);
    if (!f.value.empty()) left += " " + std::string(f.value);
    // Help starts at column 26: "  --pot CODE" has 12 characters and gets 14 spaces. A left part
    // of 26 or more would touch the help, so that moves to the next line.
    if (left.size() < 26) left.resize(26, ' ');
    else left += "\n" + std::string(26, ' ');
    text += left + std::string(f.help) + "\n";
  }
  text += "\nFaults for --inject and the script step inject, as the silicon would show them:\n";
  // Listed from fault_list(), so a fault added there shows up here without an edit.
  for (const FaultInfo& f : fault_list()) {
    std::string left = "  " + std::string(f.name);
    left.resize(26, ' ');
    text += left + std::string(f.effect) + "\n";
  }
  text +=
      "\nExit status: 0 done, 1 an expect step failed, 2 bad arguments, image or script,\n"
      "3 the firmware halted (Error_Handler, a hang, a fault handler, lockup, BKPT), 4 internal\n"
      "error, 128+N stopped by signal N.\n";
  return text;
}

}  // namespace sim::app
