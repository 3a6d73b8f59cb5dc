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
#include "batch_worker.h"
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
  explicit VcdWriter(const std::string& path);
  ~VcdWriter() override;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Edges gather in batches that a thread of the writer's own turns into lines, so the
  // run goes on meanwhile; the lines come out in the order the edges came in.
  void on_edge(const PinEdge& edge) override { on_edges({&edge, 1}); }
  void on_edges(std::span<const PinEdge> edges) override;

  // Instead of edges in order: each pin's edges and runs of equal PWM periods, in order
  // within the pin, as a port tells them pin by pin. The thread spells the runs out into
  // edges (one whose level the pin already has is dropped) and writes each window's
  // edges in time order, the lower pin first at equal times.
  void pin_edges(std::span<const PinEdge> edges);
  void pin_periods(std::uint8_t pin, const PinPeriods& run);
  // Consecutive runs of one pin at once (empty ones are skipped).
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
  // A pin's run of periods as the pin told it, or an edge: count 0, to level `high` > 0
  // at `start`. So the port's runs are taken as they are.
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
  void hand_over();
  void write(const Batch& batch);
  void write_edges(std::span<const PinEdge> edges);
  void write_pins(const std::array<std::vector<Item>, 3>& pins);
  void stop_worker();
  void complete(Time end);

  char* write_time(char* out, Time t);
  char* write_decimal(char* out, std::uint64_t value);
  void flush();
  void stop_lines();
  static int slot(std::uint8_t pin);

  // Lines gather in pieces of 64 KB, which a thread of their own writes to the file (a
  // million edges a run, each its own stdio call, cost more than the rest of the
  // writing, and the writes themselves take the system a while).
  static constexpr std::size_t kBuffer = 1 << 16;
  static constexpr std::size_t kLongestLines = 40;  // a time line and a change line
  struct Chunk {
    std::unique_ptr<char[]> bytes;  // kBuffer of them once used
    std::size_t used = 0;
    bool empty() const { return used == 0; }
    void clear() { used = 0; }
  };
  Chunk chunk_;  // being filled
  char* buffer_;  // chunk_'s bytes
  std::size_t used_ = 0;
  std::unique_ptr<BatchWorker<Chunk>> lines_;  // started by the first full piece; writes to file_

  static constexpr std::size_t kBatch = 8192;  // edges or pin items handed over at once
  Batch batch_;  // not yet handed to the worker
  std::unique_ptr<BatchWorker<Batch>> worker_;  // started with the first batch; alone with the members below until stopped
  std::unique_ptr<files::OutputFile> output_;
  std::FILE* file_ = nullptr;  // output_'s stream while open
  bool taking_ = true;  // what is told is kept: neither finished nor finishing
  // begin_finish's step on a thread of its own: alone with the members above until waited for.
  std::future<void> finishing_;
  bool levels_[3] = {};
  bool told_[3] = {};  // each pin's level as it last told it (of a run: at its end)
  bool time_written_ = false;
  Time last_time_ = 0;
  std::uint64_t edges_ = 0;
  std::uint64_t high_value_ = ~std::uint64_t{0};  // the digits above the last eight, last written
  char high_digits_[16];  // up to 12 digits for any 64-bit time
  std::size_t high_length_ = 0;
};

}  // namespace sim::observe
