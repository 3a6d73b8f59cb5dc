#pragma once
// USART2 as the console port: 8N1 frames at BRR bus clocks per bit, TX through a shift
// register with exact TXE/TC timing and the PA2 line as a lazy pin driver, RX from frames
// the host queues at chosen times, with overrun, framing errors and breaks.
//
// Timing: a frame's length is fixed when it starts (BRR x the bus cycle of that moment).
// TX: setting TE sends one idle frame first; TXE rises as soon as TDR moves to the shift
// register, TC at the end of a stop bit with TDR empty. RX: the byte reaches RDR (RXNE,
// with FE for a low stop bit, NF for a noisy frame) at the middle of the stop bit; IDLE rises when the line
// has stayed high for a whole frame after the last stop bit. Overrun: see on_rx_event.
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/pins.h"
#include "base/scheduler.h"
#include "base/registers.h"
#include "base/model_context.h"

namespace sim {

class Usart final : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x4000'4400, kSize = 0x400;
  static constexpr int kIrq = 28;
  static constexpr unsigned kFrameBits = 10;  // start, 8 data, stop
  // The line rate the host uses while BRR is still 0: 112412 baud, BRR 427 at 48 MHz.
  static constexpr Time kDefaultBitTime = 427 * kCycle48MHz;
  // Past frames are kept for lazy pin queries from the time the port still needs them on;
  // this many at most when nobody says (about six seconds of continuous output).
  static constexpr std::size_t kTxHistory = 1 << 16;

  explicit Usart(const ModelContext& context);

  std::string_view name() const override { return "USART2"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;  // ISR only

  // TX line (PA2 through AF1): idle high, start bit low, data LSB first, stop bit high.
  PinDriver& tx_pin() { return tx_pin_; }
  PinHistory& tx_pin_history() { return tx_pin_; }
  // Called for every byte sent, at the end of its stop bit.
  void on_transmit(std::function<void(Time end_of_stop_bit, std::uint8_t byte)> listener) {
    transmit_listeners_.push_back(std::move(listener));
  }

  // RX, host side. A frame starts at `start` (not before the previous frame has ended) and
  // lasts ten bit times at the USART's current rate.
  void host_send(std::uint8_t byte, Time start);
  void host_send_framing_error(std::uint8_t byte, Time start);  // its stop bit is low
  void host_send_noisy(std::uint8_t byte, Time start);       // NF with the byte, as noise does
  void host_send_break(Time start);                             // a whole frame of zeros
  Time host_line_free_at() const;                               // end of the last queued frame
  std::size_t host_frames_queued() const { return rx_queue_.size(); }  // not yet sampled
  Time bit_time() const;  // ticks per bit at the current BRR and bus clock
  // Injected faults, outlasting resets: TEACK or REACK never follows TE or RE any more.
  void inject_teack_stuck() {
    teack_stuck_ = true;
    update_acks();
  }
  void inject_reack_stuck() {
    reack_stuck_ = true;
    update_acks();
  }

 private:
  // Every read but the whole-word ISR poll, out of line so that the poll stays short.
  [[gnu::noinline]] Access read_register(std::uint32_t offset, unsigned size, std::uint32_t& value);
  [[gnu::noinline]] bool peek_part(std::uint32_t offset, unsigned size, std::uint32_t& value) const;
  struct TxFrame {
    Time start, bit;      // bit: ticks per bit
    std::uint16_t bits;   // line levels, LSB first, kFrameBits of them
    bool idle;            // the idle frame after TE rises: no edges, no byte
    Time cut;             // the USART was disabled here: the line went idle (kNever: not cut)
    Time end() const { return start + bit * kFrameBits; }
  };
  struct RxFrame {
    Time start, bit;
    std::uint8_t byte;
    bool framing_error;
    bool noise;           // the majority vote on some bit was not unanimous
    Time sample() const;  // the middle of the stop bit: where the byte is taken
    Time end() const { return start + bit * kFrameBits; }
  };
  class TxPin final : public PinDriver, public PinHistory {
   public:
    explicit TxPin(Usart& usart) : usart_(usart) {}
    bool level_at(Time t) override;
    void edges_between(Time from, Time to, const std::function<void(Time, bool)>& edge) override;
    void history_needed_from(Time t) override;

   private:
    Usart& usart_;
  };

  bool enabled() const;
  void load_tdr(Time now);
  void start_frame(Time now, std::uint16_t data, bool idle);
  void on_tx_end(Time now);
  void abort_tx(Time now);
  void prune_history();
  void queue_rx(RxFrame frame);
  void arm_rx();
  void on_rx_event(Time now);
  void update_irq();
  std::uint32_t isr() const;
  void update_acks();

  Clock& clock_;
  const ClockTree& clocks_;
  IrqSink& irq_;
  RegisterBank regs_;
  EventSlot tx_end_, rx_event_;
  TxPin tx_pin_;
  std::vector<std::function<void(Time, std::uint8_t)>> transmit_listeners_;

  // TX: the frame in the shift register (if tx_busy_), the byte waiting in TDR.
  std::deque<TxFrame> tx_frames_;  // history and the current frame, in time order
  Time history_from_ = 0;          // frames ending at or before this are forgotten
  bool tx_busy_ = false;
  bool tdr_full_ = false;
  std::uint16_t tdr_ = 0;

  // RX: frames on the line not yet sampled, and the line's state.
  std::deque<RxFrame> rx_queue_;
  bool rx_started_ = false;  // the front frame's start bit has begun
  Time rx_line_free_ = 0;
  Time idle_at_ = kNever;  // when IDLE rises unless another frame starts first
  std::uint16_t rdr_ = 0;
  bool teack_stuck_ = false, reack_stuck_ = false;
  std::uint32_t acks_ = 0;  // TEACK and REACK as CR1 and the faults above make them, for isr()
};

}  // namespace sim
