#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/pins.h"
#include "base/virtual_time.h"
#include "ordered_pool.h"
#include "files/output_file.h"

namespace sim::observe {

// Streams the watched pins to a Value Change Dump as the edges arrive; memory stays
// constant however long the run. Times are written in picoseconds: a tick (1/336 MHz,
// 2976.19 ps) has no exact decimal timescale, so each time is ticks * 62500 / 21
// rounded to the nearest picosecond with integer arithmetic (error at most 0.5 ps,
// order and distinctness of edges preserved).
class VcdWriter : public PinObserver {
 public:
  // Writes beside `path` until finish() puts the file in place. Throws
  // std::runtime_error naming the file and the reason when it cannot be created.
  // `batch`: edges or pin items handed to the formatting threads at once.
  explicit VcdWriter(const std::string& path, std::size_t batch = kBatch);
  ~VcdWriter() override;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Edges gather in batches that threads of the writer's own turn into lines, so the run
  // goes on meanwhile; the lines come out in the order the edges came in.
  void on_edge(const PinEdge& edge) override { on_edges({&edge, 1}); }
  void on_edges(std::span<const PinEdge> edges) override;

  // Instead of edges in order: each pin's edges and runs of equal PWM periods, in order
  // within the pin, as a port tells them pin by pin. The threads spell the runs out into
  // edges (one whose level the pin already has is dropped) and writes each window's
  // edges in time order, the lower pin first at equal times.
  void pin_edges(std::span<const PinEdge> edges);
  void pin_periods(std::uint8_t pin, const PinPeriods& run);
  // Consecutive runs of one pin at once (an empty one is none).
  void pin_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs);
  // Every pin has been told up to some time, and nothing after it yet.
  void end_window();
  // Writes the end time of the run so viewers show its whole length and puts the file
  // in place. Throws std::runtime_error when the file could not be written completely.
  void finish(Time end);
  // The same on a thread of its own, so the caller completes other files meanwhile
  // (writing out what is left and syncing take a while); finish(end) then waits for it
  // and reports. Nothing more may be told after it.
  void begin_finish(Time end);

  static std::uint64_t picoseconds(Time t);
  // After finish().
  std::uint64_t edges_written() const { return edges_; }

 private:
  // A pin's run of periods as the pin told it, or an edge: count 0 and period 0, to level
  // `high` > 0 at `start` (a run of no periods is none). So the port's runs are taken as
  // they are, in one copy.
  using Item = PinPeriods;
  struct Batch {
    std::vector<PinEdge> edges;           // in the order to write them
    std::array<std::vector<Item>, 3> pins;  // by slot, each in the pin's order
    std::size_t size() const { return edges.size() + pins[0].size() + pins[1].size() + pins[2].size(); }
    bool empty() const { return size() == 0; }
    void clear() {
      edges.clear();
      for (auto& p : pins) p.clear();
    }
  };
  // What the lines of one batch depend on from those before it.
  struct Carry {
    bool levels[3] = {};  // each pin's level as last written
    bool told[3] = {};    // each pin's level as it last told it (of a run: at its end)
    Time last = 0;        // the time last written
    bool operator==(const Carry&) const = default;
  };
  // A batch with what the lines before it are expected to leave.
  struct Job {
    Batch batch;
    Carry start;
    void clear() { batch.clear(); }
  };
  // A batch's lines, and what they leave for the next.
  struct Lines {
    std::unique_ptr<char[]> bytes;  // `size` of them, the first `used` written
    std::size_t size = 0, used = 0;
    std::uint64_t edges = 0;
    Carry end;
    // The digits above the last eight of a time, last written (cached: neighbouring
    // times share them).
    std::uint64_t high_value = ~std::uint64_t{0};
    char high_digits[16];  // up to 12 digits for any 64-bit time
    std::size_t high_length = 0;
  };
  static Carry after(Carry carry, const Batch& batch);
  static void format(const Batch& batch, const Carry& start, Lines& lines);
  static void format_edges(std::span<const PinEdge> edges, Carry& carry, Lines& lines);
  static void format_pins(const std::array<std::vector<Item>, 3>& pins, Carry& carry, Lines& lines);
  static char* write_decimal(Lines& lines, char* out, std::uint64_t value);
  void hand_over();
  void take(const Job& job, Lines& lines);
  void write_out(const Lines& lines);
  void complete(Time end);
  static int slot(std::uint8_t pin);

  // Lines longer than one thread makes them as fast as a run gives their edges: batches
  // are formatted by a few threads at once, each from what the batches before it are
  // expected to leave, and written in order by one more, which formats a batch again
  // where that expectation was wrong (a run cut at a batch's end, an edge dropped).
  static constexpr std::size_t kFormatters = 2;
  static constexpr std::size_t kBatch = 2048;  // edges or pin items handed over at once
  std::size_t batch_limit_;
  Job job_;  // not yet handed over
  Carry expected_;  // what the batches handed over are expected to leave
  std::unique_ptr<OrderedPool<Job, Lines>> pool_;  // started with the first batch; alone with the members below until stopped
  std::unique_ptr<files::OutputFile> output_;
  std::FILE* file_ = nullptr;  // output_'s stream while open
  Carry written_;  // what the lines in the file leave
  std::uint64_t edges_ = 0;
  bool taking_ = true;  // what is told is kept: neither finished nor finishing
  // begin_finish's step on a thread of its own: alone with the members above until waited for.
  std::future<void> finishing_;
};

}  // namespace sim::observe
