#pragma once
// DMA1 of the STM32F042: five channels, requests from the peripherals' request outputs,
// transfers through the bus. A channel fed by periodic requests from memory into a
// register that takes runs (a timer's compare register) is served in bulk when its
// state is looked at; every other channel is served request by request at its time.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bus_port.h"
#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "base/dma_link.h"
#include "base/model_context.h"

namespace sim {

class Dma final : public Device, public DmaRequestSink, private DmaWriter {
 public:
  static constexpr int kChannels = 5;
  static constexpr std::uint32_t kBase = 0x4002'0000;
  static constexpr std::uint32_t kSize = 0x400;

  Dma(const ModelContext& context, BusPort& bus);
  ~Dma() override;

  std::string_view name() const override { return "DMA1"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // Request line of `channel` (1..5); several sources on one channel are ORed.
  void connect_request(int channel, DmaRequestSource& source);
  // A device at [base, base + size) that takes DMA writes with their own times and runs
  // of them (a timer): linked when the board is wired, so the controller never has to
  // ask a device what it is.
  void connect_target(std::uint32_t base, std::uint32_t size, DmaTarget& target);
  // Transfers done by `channel` (1..5) since power-on, up to now.
  std::uint64_t transfers(int channel) const;
  // Brings every channel up to `now`.
  void sync(Time now);
  // Serve every request on its own at its time, never in bulk (the reference the
  // bulk path is checked against).
  void set_reference_mode(bool on);
  // Injected fault: the next transfer of any channel meets a bus error (TEIF, the channel
  // disabled), as a transfer to or from an address that does not answer would.
  void inject_transfer_error();

  // DmaRequestSink
  void source_changing(Time now) override;
  void source_changed(Time now, int channel) override;
  void forced_request(Time now, int channel) override;

 private:
  struct Channel;
  struct TargetWindow {
    std::uint32_t base, size;
    DmaTarget* target;
  };
  // The general register access, beside the interrupt handler's kept out of line in read and write.
  [[gnu::noinline]] Access read_register(std::uint32_t offset, unsigned size, std::uint32_t& value);
  [[gnu::noinline]] Access write_access(std::uint32_t offset, unsigned size, std::uint32_t value);
  DmaTarget* target_at(std::uint32_t address, std::uint32_t& offset) const;
  Channel& channel(int n);
  bool serviceable(const Channel& ch) const;
  bool target_takes_runs(Channel& ch);
  bool any_serviceable() const;
  void query(Channel& ch, Time after, Time until);
  Time next_request(Channel& ch, Time after, Time until);
  bool choose_bulk(Channel& ch);
  bool choose_stream_again(Channel& ch);
  bool may_stream(Channel& ch, bool timed);
  bool choose_stream(Channel& ch, bool timed, Device* device, DmaTarget* target, std::uint32_t offset);
  void snapshot(Channel& ch);
  void serve_one(Channel& ch, Time t);
  void serve_bulk(Channel& ch, Time from, Time to);
  // A steady stream's requests from `first`, every `period`, up to `to`, taken in one run.
  void serve_steady(Channel& ch, Time first, Time period, Time to);
  void deliver(Channel& ch);
  void writer_sync(Time now) override;
  bool sync_steadily(Time now);
  // `light`: only what ISR shows must be up to date; a bulk channel whose next flag lies
  // beyond `now` may stay behind (`ChannelPlan::fall_behind`) until anything else looks at it.
  void advance(Time now, bool light);
  // advance(now, true), with the common case of a quiet spell whose streams are already
  // behind (only the controller's time moves) without a call.
  void light_advance(Time now) {
    if (now < quiet_until_ && now > synced_to_ && !streams_current_ && !syncing_) synced_to_ = now;
    else advance(now, true);
  }
  void catch_up();
  void catch_up_channel(Channel& ch);
  void plan_quiet_spell();
  void open_quiet_spell(std::uint32_t active);
  bool note_flag_times(int channel_index);
  void note_seen_flag(int channel_index);
  void clear_flags(std::uint32_t ifcr);
  void lower_flags(std::uint32_t clear);
  [[gnu::noinline]] void clear_flags_generally(std::uint32_t lowered, std::uint32_t clear);
  std::uint32_t flags_lowering(std::uint32_t lowered);
  void flags_lowered(std::uint32_t watch);
  void end_quiet_spell(Time now);
  bool end_quiet_spell_steadily(Time now);
  void settle_flags_ahead();
  void on_event(Time when);
  Time next_flag_time(const Channel& ch, Time after) const;
  void serve_stepping(Time from, Time to);
  void after_transfers(Channel& ch, std::uint64_t n);
  void transfer_error(Channel& ch, Time t, std::uint32_t address);
  void enable(Channel& ch, Time now);
  void schedule();
  void schedule_requests();
  void update_irq();
  void note_enables();
  static bool has_register(std::uint32_t reg);
  std::uint32_t register_value(std::uint32_t reg) const;
  void write_register(std::uint32_t reg, std::uint32_t value, Time now);

  Clock& clock_;
  ClockTree& clocks_;
  IrqSink& irqs_;
  Diagnostics& diagnostics_;
  BusPort& bus_;
  std::vector<TargetWindow> targets_;  // linked at wiring time
  std::array<std::unique_ptr<Channel>, kChannels> channels_;
  std::uint32_t isr_ = 0;
  std::uint32_t irq_enables_ = 0;  // TCIE, HTIE, TEIE of every channel where ISR has the flags
  Time synced_to_ = 0;
  bool reference_ = false;
  bool error_next_ = false;
  bool syncing_ = false;
  // Before this time a light advance only moves synced_to_ (see plan_quiet_spell); 0: not so.
  Time quiet_until_ = 0;
  bool streams_current_ = false;  // some stream is served up to synced_to_, not behind
  std::uint32_t quiet_active_ = 0;  // in a spell: the channels that move (bit n - 1)
  std::uint32_t quiet_steady_ = 0;  // of those, the circular ones with a count to reload
  // Streams whose flags have risen without serving them, up to flags_to_ (see settle_flags_ahead).
  std::uint32_t flags_ahead_ = 0;
  std::array<Time, kChannels> flags_to_{};
  // In a spell, per channel: when its next flag that is not raised already, that flag with its
  // interrupt enabled, TCIF and HTIF rise.
  std::array<Time, kChannels> flag_due_{}, irq_due_{}, tc_due_{}, ht_due_{};
  std::array<Time, kChannels> cycle_{};  // of a steady stream: the time its flags take to come round
  Time spell_irq_ = kNever;  // the earliest irq_due_ of the active channels when the spell was opened
  // Grows after anything that may have written a target's registers: a target's sync of its
  // writer (before each of its register accesses), a source's change report, a transfer of
  // our own into a target.
  std::uint64_t target_writes_ = 1;
  EventSlot event_;
};

}  // namespace sim
