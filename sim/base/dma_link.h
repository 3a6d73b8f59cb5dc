#pragma once
// How a DMA request source (a timer channel) and a DMA destination (a timer's compare
// register) talk to DMA1 without a call per request: the source describes its request
// times as periodic pieces, the destination takes periodic runs of writes.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock_tree.h"
#include "base/virtual_time.h"

namespace sim {

// Requests at first, first + period, ... while below `end`. period 0: one request.
struct RequestPiece {
  Time first = kNever;
  Time period = 0;
  Time end = kNever;

  // The first request time after `t`, not looking at `end`; kNever when a single request
  // is not after `t`.
  Time first_after(Time t) const {
    if (first > t) return first;
    if (period == 0) return kNever;
    return first + ((t - first) / period + 1) * period;
  }
};

// The DMA side of a request line.
class DmaRequestSink {
 public:
  virtual ~DmaRequestSink() = default;
  // The source is about to change its future requests at `now`: serve everything up to it.
  virtual void source_changing(Time now) = 0;
  // The source on `channel` has changed: ask it again about everything after `now`.
  virtual void source_changed(Time now, int channel) = 0;
  // One request at `now` that is not part of the source's pieces (a software-forced event).
  virtual void forced_request(Time now, int channel) = 0;
};

// A peripheral's request output (one per request, e.g. TIM1 CC1).
class DmaRequestSource {
 public:
  virtual ~DmaRequestSource() = default;
  // Appends the pieces that cover all requests in (after, until], in time order;
  // a piece may reach beyond `until`. Nothing is appended when there is no request.
  virtual void requests(Time after, Time until, std::vector<RequestPiece>& out) = 0;

  void connect(DmaRequestSink& sink, int channel) {
    sink_ = &sink;
    channel_ = channel;
  }

 protected:
  void changing(Time now) {
    if (sink_) sink_->source_changing(now);
  }
  void changed(Time now) {
    if (sink_) sink_->source_changed(now, channel_);
  }
  void forced(Time now) {
    if (sink_) sink_->forced_request(now, channel_);
  }

 private:
  DmaRequestSink* sink_ = nullptr;
  int channel_ = 0;
};

// `count` writes, the j-th at first + j * period, of value(j). The values are the
// channel's source items as read when the run began (already cut to the write size).
struct DmaWriteRun {
  Time first = 0;
  Time period = 0;
  std::uint64_t count = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> values;
  std::uint64_t index0 = 0;

  std::uint32_t value(std::uint64_t j) const { return (*values)[(index0 + j) % values->size()]; }
  Time time(std::uint64_t j) const { return first + j * period; }
  Time last() const { return time(count - 1); }
};

// What writes into a DmaTarget (the DMA controller): asked to bring its writes up to a time.
class DmaWriter {
 public:
  virtual void writer_sync(Time now) = 0;

 protected:
  ~DmaWriter() = default;
};

// The clock gate of a target: whether it runs, without a call.
struct DmaTargetGate {
  const ClockTree* clocks = nullptr;
  Gate gate = Gate::Count;
  bool on() const { return clocks && clocks->gate_on(gate); }
};

// A device that takes DMA writes with their own times and, for some registers,
// whole periodic runs of them.
class DmaTarget {
 public:
  virtual ~DmaTarget() = default;
  // Whether a register takes runs of writes. The answer changes only by a write to the
  // target's registers (which first syncs the writer, or is the writer's own) or by its
  // clock gate (run_gate), so a writer may keep it while neither has happened.
  virtual bool accepts_runs(std::uint32_t offset, unsigned size) const = 0;
  virtual DmaTargetGate run_gate() const = 0;
  // Calls come in time order, never earlier than the target's last answered time.
  virtual void dma_write(Time t, std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  virtual void dma_write_run(std::uint32_t offset, unsigned size, const DmaWriteRun& run) = 0;

  // The DMA controller asks to be brought up to a time before the target answers
  // anything about it (a register access, a pin level).
  void set_writer(DmaWriter& writer) { writer_ = &writer; }

 protected:
  void sync_writers(Time now) {
    if (writer_) writer_->writer_sync(now);
  }

 private:
  DmaWriter* writer_ = nullptr;
};

}  // namespace sim
