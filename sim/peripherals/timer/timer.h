#pragma once
// TIM1, TIM2, TIM3 and TIM14 of the STM32F042: one model, shaped by data. The counter
// is kept as a function of time and brought up to date ("synced") when something looks
// at it; only interrupts that will rise get a scheduled event. Channel 1 drives a pin
// through GPIO and answers for past pin levels without per-edge events.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/pins.h"
#include "base/registers.h"
#include "base/scheduler.h"
#include "base/dma_link.h"
#include "base/model_context.h"

namespace sim {

struct TimerShape {
  std::string_view name;
  Gate gate;
  std::uint32_t base;
  unsigned counter_bits;  // 16 or 32
  unsigned channels;      // 4, or 1 on TIM14
  bool advanced;          // repetition counter, break and dead time, complementary outputs
  bool has_master;        // CR2, SMCR, CCMR2, DCR, DMAR, direction and centre modes, OPM
  bool has_dma;           // DMA request enables in DIER
  int irq_update;         // line of UIF (and the trigger/COM/break flags)
  int irq_cc;             // line of the CCxIF flags
};

inline constexpr TimerShape kTim1{.name = "TIM1", .gate = Gate::Tim1, .base = 0x4001'2C00,
                                  .counter_bits = 16, .channels = 4, .advanced = true,
                                  .has_master = true, .has_dma = true, .irq_update = 13,
                                  .irq_cc = 14};
inline constexpr TimerShape kTim2{.name = "TIM2", .gate = Gate::Tim2, .base = 0x4000'0000,
                                  .counter_bits = 32, .channels = 4, .advanced = false,
                                  .has_master = true, .has_dma = true, .irq_update = 15,
                                  .irq_cc = 15};
inline constexpr TimerShape kTim3{.name = "TIM3", .gate = Gate::Tim3, .base = 0x4000'0400,
                                  .counter_bits = 16, .channels = 4, .advanced = false,
                                  .has_master = true, .has_dma = true, .irq_update = 16,
                                  .irq_cc = 16};
inline constexpr TimerShape kTim14{.name = "TIM14", .gate = Gate::Tim14, .base = 0x4000'2000,
                                   .counter_bits = 16, .channels = 1, .advanced = false,
                                   .has_master = false, .has_dma = false, .irq_update = 19,
                                   .irq_cc = 19};

// The DMA request outputs of a timer.
enum class TimerRequest : std::uint8_t { Update, Cc1, Cc2, Cc3, Cc4 };

class Timer final : public Device, public PinDriver, public PinHistory, public DmaTarget {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Timer(const TimerShape& shape, const ModelContext& context);
  ~Timer() override;

  std::string_view name() const override { return shape_.name; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  const TimerShape& shape() const { return shape_; }
  // ARR as software last set it, for observers: brought up to now like a read, but no
  // access flags for the core and no reports.
  std::uint32_t peek_auto_reload();
  DmaRequestSource& dma_request(TimerRequest which);

  // Called when software sets EGR.UG, with the auto-reload value in effect afterwards.
  void on_software_update(std::function<void(Time now, std::uint32_t arr)> listener);
  // How long channel 1's output was enabled (CEN and CC1E) up to `now`.
  double output_on_seconds(Time now) const;
  // Brings the counter, flags and outputs up to `now`.
  void sync(Time now);

  // PinDriver: channel 1's output.
  bool level_at(Time t) override;
  void edges_between(Time from, Time to, const std::function<void(Time, bool)>& edge) override;
  void periods_between(Time from, Time to, PinSink& sink) override;
  // PinHistory
  void history_needed_from(Time t) override;

  // DmaTarget
  bool accepts_runs(std::uint32_t offset, unsigned size) const override;
  DmaTargetGate run_gate() const override;
  void dma_write(Time t, std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void dma_write_run(std::uint32_t offset, unsigned size, const DmaWriteRun& run) override;

 private:
  struct Config;  // the registers that shape counting and output
  struct State;   // the counter and what moves with it
  class Request;
  struct Write;
  struct Epoch;
  struct Pass;
  friend class Request;
  enum class Purpose : std::uint8_t { Sync, Seek, Pins };
  // Where replayed pin levels go: edges to `fn`, or edges and runs of equal carrier
  // periods to `runs`; neither while seeking.
  struct EdgeSink {
    const std::function<void(Time, bool)>* fn;
    bool level;
    PinSink* runs = nullptr;
    void put(Time t, bool l) {
      if (l == level) return;
      level = l;
      if (runs) runs->edge(t, l);
      else if (fn) (*fn)(t, l);
    }
  };

  std::uint32_t counter_mask() const;
  // What comes from outside up to `now` (a clock switch, the DMA's writes into the
  // registers), then the counter: the two halves of sync.
  void take_inputs(Time now);
  void count_to(Time now);
  // Whether writing `value` into `reg` would leave every register, the counter and the
  // compare history as they are and report nothing.
  bool write_changes_nothing(std::uint32_t reg, std::uint32_t value, Time now) const;
  bool gate_on() const { return clocks_.gate_on(shape_.gate); }
  void apply_cycle_change();
  bool has_register(std::uint32_t reg) const;
  std::uint32_t register_value(std::uint32_t reg) const;
  void access_write(std::uint32_t offset, unsigned size, std::uint32_t value, Time now);
  void write_register(std::uint32_t reg, std::uint32_t value, Time now);
  void software_update(Time now);
  void force_compare(int ch, Time now);
  void unmodelled(Time now, const std::string& what);
  void rebased(Time now);
  std::uint32_t preload_value(int ch, Time t, bool inclusive) const;
  // Channel 1's periods from `start` (`count` of them, each `period` long), the first with
  // `value` latched before it, told to `sink` as runs of periods that latch the same
  // value. The compare history's runs of writes give each update's value with one step
  // per value written (per update where the writes come faster), no division per value.
  // Returns the value the update ending the last period latches; `level` becomes the
  // level the runs leave the pin at.
  struct CarrierShape {
    Time start, period, unit;
    std::uint32_t arr;
  };
  std::uint32_t carrier_runs(const CarrierShape& shape, std::uint64_t count, std::uint32_t value,
                             PinSink& sink, bool& level) const;
  void replay_pins(Time from, Time to, const std::function<void(Time, bool)>* fn, PinSink* runs);
  void record(int ch, const Write& w);
  void prune();

  Pass pass_of(const State& s, const Config& c) const;
  // How many counts from `s` reach the first overflow or compare match.
  std::uint64_t counts_to_event(const State& s, const Config& c) const;
  void match(State& s, const Config& c, int ch) const;
  // An update event: the preloaded registers into the shadows in effect (compare writes at
  // `t` itself count with `writes_at_t`), the counter from its wrap value.
  void load_shadows(State& s, const Config& c, Time t, bool writes_at_t) const;
  bool overflow(State& s, const Config& c, Time t) const;
  bool stable(const State& s, const Config& c, int ch) const;
  bool can_jump(const State& s, const Config& c, Purpose purpose, int ch) const;
  void jump(State& s, const Config& c, std::uint64_t k) const;
  void advance(State& s, const Config& c, Time to, EdgeSink* edge, Purpose purpose,
               int ch) const;
  bool carrier_periods(State& s, const Config& c, Time to, EdgeSink& edge) const;
  bool output_enabled(const Config& c) const;
  bool reference(const State& s, const Config& c, int ch) const;
  bool output_level(const State& s, const Config& c) const;
  Time scan_events(State s, const Config& c, int ch, bool at_update, Time after, Time until,
                   std::vector<RequestPiece>& out) const;
  void pieces(TimerRequest which, Time after, Time until, std::vector<RequestPiece>& out);
  void schedule();
  void update_irq();
  // The requests (bit i: TimerRequest i) that ask for transfers under `dier`: only their
  // sinks hear of a change, since a request that asks for none has nothing that can change.
  std::uint32_t live_requests(std::uint32_t dier) const;
  void notify_changing(Time now, std::uint32_t requests);
  void notify_changed(Time now, std::uint32_t requests);

  const TimerShape shape_;
  RegisterIndex registers_;  // this shape's register table
  Clock& clock_;
  ClockTree& clocks_;
  IrqSink& irqs_;
  Diagnostics& diagnostics_;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<State> state_;
  std::unique_ptr<State> anchor_;
  std::unique_ptr<Config> anchor_cfg_;
  std::array<std::deque<Write>, 4> history_;
  std::array<std::uint32_t, 4> history_base_{};
  // The earliest second entry of any channel's history: nothing can be pruned before it.
  Time prunable_from_ = kNever;
  std::array<bool, 4> dma_fed_{};  // compare registers the DMA writes
  std::array<std::unique_ptr<Request>, 5> requests_;
  std::vector<std::function<void(Time, std::uint32_t)>> update_listeners_;
  // Pin history, kept only while a watcher asks for it.
  bool keep_history_ = false;
  std::unique_ptr<State> pin_state_;
  std::unique_ptr<Config> pin_cfg_;
  std::deque<Epoch> epochs_;
  Time pin_time_ = 0;
  bool pin_level_ = false;
  // Output-enabled time of channel 1.
  Time on_since_ = kNever;
  Time on_total_ = 0;
  bool cycle_change_pending_ = false;
  Time switch_time_ = 0;
  EventSlot cycle_event_;
  EventSlot irq_event_;
};

}  // namespace sim
