#pragma once
// GPIOA of the STM32F042: configuration registers, output latch, pin levels, the
// alternate functions that let a peripheral drive a pin, and the edges of watched pins.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/pins.h"
#include "base/model_context.h"

namespace sim {

class Gpio final : public Device {
 public:
  static constexpr int kPins = 16;
  static constexpr std::uint32_t kBase = 0x4800'0000;
  static constexpr std::uint32_t kSize = 0x400;

  explicit Gpio(const ModelContext& context);

  std::string_view name() const override { return "GPIOA"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // `driver` drives `pin` while the pin is in alternate-function mode with AF `af`.
  // A driver that keeps past levels (a timer, the USART's TX line) is attached with its
  // history, so the port can tell it how far back it may still ask.
  void attach_alternate(int pin, int af, PinDriver& driver, PinHistory* history = nullptr);
  // The level an external circuit puts on `pin` (seen when the pin is an input).
  void set_input_level(int pin, bool level);
  // Pin level at `t`; for a watched pin any time since the last flush, otherwise now.
  bool level_at(int pin, Time t);

  // Record the edges of `pin` from now on.
  void watch(int pin);
  // Delivers the edges of all watched pins up to `upto`, in time order (pins in
  // ascending order at equal times).
  void flush_edges(Time upto, PinObserver& observer);

 private:
  struct Source {
    enum class Kind : std::uint8_t { Fixed, Driver } kind = Kind::Fixed;
    bool level = false;
    PinDriver* driver = nullptr;
    bool operator==(const Source&) const = default;
  };
  struct Change {
    Time time;
    Source source;
  };
  struct Watched {
    bool on = false;
    Time flushed_to = 0;
    bool level = false;
    Source source;                 // in effect at flushed_to
    std::vector<Change> changes;   // since flushed_to
    std::vector<PinEdge> pending;  // edges of the flush under way
  };
  struct Alternate {
    int af = -1;
    PinDriver* driver = nullptr;
    PinHistory* history = nullptr;  // the driver, when it keeps past levels
  };

  unsigned mode(int pin) const { return (moder_ >> (2 * pin)) & 3u; }
  unsigned af(int pin) const;
  bool pull_level(int pin) const;
  Source source_of(int pin) const;
  bool level_of(const Source& s, int pin, Time t);
  void config_changed(Time now);
  void release_history(Time now);

  Clock& clock_;
  ClockTree& clocks_;
  Diagnostics& diagnostics_;

  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0;
  std::uint32_t afrl_ = 0, afrh_ = 0;
  std::uint32_t lckr_ = 0, lock_step_ = 0;
  bool locked_ = false;
  std::uint32_t inputs_ = 0;          // levels set from outside
  std::uint32_t driven_inputs_ = 0;    // pins with a level set from outside
  std::array<std::vector<Alternate>, kPins> alternates_;
  std::array<Watched, kPins> watched_;
  // Flushes visit only these pins: a port has 16, a scope watches three.
  std::uint32_t watched_pins_ = 0;   // watched_[p].on
  std::uint32_t history_pins_ = 0;   // an alternate of the pin keeps past levels
  std::array<Source, kPins> current_;
};

}  // namespace sim
