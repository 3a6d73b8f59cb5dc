// Virtual seconds per wall second of the whole board running the real firmware:
// the standard scenario in one piece, then each of its phases alone so a slow one
// shows where the time goes.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "app/hooks.h"
#include "app/options.h"
#include "app/script.h"
#include "app/session.h"
#include "board/board.h"
#include "core/cpu.h"
#include "image/elf_image.h"

namespace {

using namespace sim;
using namespace sim::app;

const ElfImage& firmware() {
  static const ElfImage image = ElfImage::load(SINUVO_FIRMWARE_ELF);
  return image;
}

// A board with the firmware and a session without console output or hooks.
struct Rig {
  explicit Rig(bool fast_forward = true) : board({.fast_forward = fast_forward}) {
    board.load(firmware());
    options.script = "bench";
    session = std::make_unique<Session>(board, options, hooks, nullptr);
  }
  void run(const std::string& script_text) {
    const RunResult r = session->run_script(parse_script(script_text, "bench"));
    if (r.exit_code != 0) throw std::runtime_error(r.message);
  }
  Options options;
  RunHooks hooks;
  Board board;
  std::unique_ptr<Session> session;
};

// The host's retired user-space instructions of this thread, from the processor's own
// counter; unavailable (a virtual machine without one, perf_event_paranoid 3) it says
// why once, and the host figures are left out. Under valgrind --tool=callgrind
// --collect-atstart=no the timed parts alone are collected instead.
class HostInstructions {
 public:
  HostInstructions() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd_ < 0) {
      std::fprintf(stderr, "board_bench: no host instruction counter (perf_event_open: %s); "
                   "host instructions per phase: see bench/board/README.md (callgrind)\n", std::strerror(errno));
      return;
    }
    std::uint64_t probe = 0;
    if (::read(fd_, &probe, sizeof probe) != sizeof probe) {
      std::fprintf(stderr, "board_bench: the host instruction counter cannot be read\n");
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HostInstructions() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostInstructions(const HostInstructions&) = delete;
  HostInstructions& operator=(const HostInstructions&) = delete;

  bool available() const { return fd_ >= 0; }
  std::uint64_t now() const {
    std::uint64_t v = 0;
    if (fd_ >= 0 && ::read(fd_, &v, sizeof v) != sizeof v) v = 0;
    return v;
  }

 private:
  int fd_ = -1;
};

const HostInstructions& host_instructions() {
  static const HostInstructions counter;
  return counter;
}

// What the board has done so far: the counters are told as the difference from `from`.
struct Counts {
  std::uint64_t instructions = 0, executed = 0, dma = 0, exceptions = 0, host = 0;
  static Counts of(Board& board) {
    const BoardStats s = board.stats();
    Counts c;
    c.instructions = s.instructions;
    c.executed = s.instructions - board.cpu().skipped_instructions();
    for (const auto n : s.dma_transfers) c.dma += n;
    for (const auto& [name, n] : s.exceptions) c.exceptions += n;
    c.host = host_instructions().now();
    return c;
  }
};

void report(benchmark::State& state, double virtual_seconds, double wall_seconds, Board& board,
            const Counts& from = {}) {
  state.counters["virtual_s"] = virtual_seconds;
  state.counters["x_realtime"] = virtual_seconds / wall_seconds;
  const Counts now = Counts::of(board);
  state.counters["Minstr"] = static_cast<double>(now.instructions - from.instructions) / 1e6;
  // Instructions the core interpreted rather than fast-forwarded.
  state.counters["Mexec"] = static_cast<double>(now.executed - from.executed) / 1e6;
  state.counters["Mdma"] = static_cast<double>(now.dma - from.dma) / 1e6;
  state.counters["exceptions"] = static_cast<double>(now.exceptions - from.exceptions);
  if (!host_instructions().available()) return;
  // Where the host's time goes without a profiler: per interrupt (everything of the phase
  // over its exceptions) and per interpreted guest instruction.
  const auto host = static_cast<double>(now.host - from.host);
  const auto exceptions = static_cast<double>(now.exceptions - from.exceptions);
  const auto executed = static_cast<double>(now.executed - from.executed);
  state.counters["host_Minstr"] = host / 1e6;
  if (exceptions > 0) state.counters["host_per_exception"] = host / exceptions;
  if (executed > 0) state.counters["host_per_exec"] = host / executed;
}

// The scenario as the README states the goal for: >= 100x real time.
void StandardScenario(benchmark::State& state) {
  if (!std::filesystem::exists(SINUVO_FIRMWARE_ELF)) {
    state.SkipWithError("no firmware image");
    return;
  }
  const Script script = load_script(SINUVO_BENCH_DIR "/standard.txt");
  for (auto _ : state) {
    Rig rig(state.range(0) != 0);
    const Counts from = Counts::of(rig.board);
    CALLGRIND_TOGGLE_COLLECT;
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = rig.session->run_script(script);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("standard");
    if (r.exit_code != 0) {
      state.SkipWithError(r.message.c_str());
      return;
    }
    state.SetIterationTime(wall);
    report(state, to_seconds(rig.board.now()), wall, rig.board, from);
  }
}
BENCHMARK(StandardScenario)->Arg(1)->ArgName("fast_forward")->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct Phase {
  const char* name;   // of the callgrind dump after it
  const char* setup;  // brings the firmware to the phase, not timed
  const char* timed;
};

constexpr Phase kIdle{"idle", "expect \"e - exit\\n\\r\" within 1s\n", "wait 5s\n"};
constexpr Phase kManual{"manual", "expect \"e - exit\\n\\r\" within 1s\nsend \"r\"\n"
                        "expect \"00150 Hz\\r\" within 1s\n",
                        "wait 5s\n"};
constexpr Phase kSweep{"sweep", "expect \"e - exit\\n\\r\" within 1s\n", "send \"s\"\nwait 5200ms\n"};
constexpr Phase kTwoChannel10k{
    "two_channel_10k", "expect \"e - exit\\n\\r\" within 1s\nsend \"d\"\nexpect \"00150 Hz\\r\" within 1s\n"
    "repeat 985\nsend \"+\"\nexpect \" Hz\\r\" within 50ms\nend\n"
    "send \"n\"\nexpect \" Hz\\r\" within 50ms\n"
    "repeat 985\nsend \"+\"\nexpect \" Hz\\r\" within 50ms\nend\n"
    "expect \"frekvence2:     10000 Hz\\r\" within 600ms\n",
    "wait 5s\n"};
constexpr Phase kKeyRamp{"key_ramp", "expect \"e - exit\\n\\r\" within 1s\nsend \"d\"\n"
                         "expect \"00150 Hz\\r\" within 1s\n",
                         "repeat 985\nsend \"+\"\nexpect \" Hz\\r\" within 50ms\nend\n"};

void PhaseBench(benchmark::State& state, const Phase& phase) {
  if (!std::filesystem::exists(SINUVO_FIRMWARE_ELF)) {
    state.SkipWithError("no firmware image");
    return;
  }
  for (auto _ : state) {
    Rig rig;
    rig.run(phase.setup);
    const Time start = rig.board.now();
    const Counts from = Counts::of(rig.board);
    CALLGRIND_TOGGLE_COLLECT;
    const auto t0 = std::chrono::steady_clock::now();
    rig.run(phase.timed);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(phase.name);
    state.SetIterationTime(wall);
    report(state, to_seconds(rig.board.now() - start), wall, rig.board, from);
  }
}
BENCHMARK_CAPTURE(PhaseBench, idle_5s, kIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PhaseBench, manual_5s, kManual)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PhaseBench, sweep, kSweep)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PhaseBench, key_ramp_985, kKeyRamp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PhaseBench, two_channel_10k_5s, kTwoChannel10k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
