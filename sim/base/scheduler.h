#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "virtual_time.h"

namespace sim {

class Scheduler;

// A device's own timed event. A device owns a few slots and re-arms them; the
// scheduler never allocates per event. Ties are broken by (time, priority, arm
// order), so a run is the same on every machine.
class EventSlot {
 public:
  using Callback = std::function<void(Time now)>;
  EventSlot(Scheduler& scheduler, std::string name, int priority, Callback callback);
  ~EventSlot();
  EventSlot(const EventSlot&) = delete;
  EventSlot& operator=(const EventSlot&) = delete;

  inline void arm(Time when);
  void disarm();
  bool armed() const { return when_ != kNever; }
  Time when() const { return when_; }
  const std::string& name() const { return name_; }

 private:
  friend class Scheduler;
  Scheduler& scheduler_;
  std::string name_;
  int priority_;
  Callback callback_;
  Time when_ = kNever;
  std::uint64_t sequence_ = 0;
  std::size_t armed_at_ = 0;  // index in the scheduler's armed list while armed
};

class Scheduler {
 public:
  // Earliest armed slot, kNever when none.
  Time next_time() const { return next_time_; }
  // Fires every slot due at or before `now`, in (time, priority, arm order);
  // a callback may re-arm its own or other slots, also for `now` itself.
  void run_due(Time now);
  // Slots fired so far: grows with every event, so whoever needs to know that no event
  // ran over a stretch of time compares two readings.
  std::uint64_t fired() const { return fired_; }

 private:
  friend class EventSlot;
  void arm(EventSlot* slot, Time when);
  void disarm(EventSlot* slot);
  void remove(EventSlot* slot);
  static bool before(const EventSlot& a, const EventSlot& b);

  void insert(EventSlot* slot);
  void take_out(EventSlot* slot);
  void settle() {
    earliest_ = armed_count_ > 0 ? armed_[armed_count_ - 1] : nullptr;
    next_time_ = earliest_ ? earliest_->when_ : kNever;
  }
  // Whether the slot after the earliest shares its time and priority.
  bool tie() const {
    const EventSlot* next = armed_count_ > 1 ? armed_[armed_count_ - 2] : nullptr;
    return next && next->when_ == earliest_->when_ && next->priority_ == earliest_->priority_;
  }

  // The armed slots, in firing order from the back: a board owns a score of slots, of which
  // a handful are armed at a time, so keeping them in order moves a few, and the slot that
  // fires comes off the end with no search for the next. There is room for every slot, so
  // arming never allocates.
  std::vector<EventSlot*> armed_;
  std::size_t armed_count_ = 0;
  EventSlot* earliest_ = nullptr;  // the last armed
  Time next_time_ = kNever;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t fired_ = 0;
};

// The earliest slot armed again sooner, or for its own time while no other slot shares that
// time and priority, stays the earliest (what Scheduler::arm does for it, without the call):
// a device re-arming its pending event as its state moves mostly does this.
inline void EventSlot::arm(Time when) {
  if (this == scheduler_.earliest_ && when <= when_ && (when < when_ || !scheduler_.tie())) {
    if (when < when_) scheduler_.next_time_ = when;
    when_ = when;
    sequence_ = scheduler_.next_sequence_++;
    return;
  }
  // An idle slot armed sooner than everything armed goes at the end (as a slot re-arming
  // itself from its own firing mostly does).
  if (when_ == kNever && when < scheduler_.next_time_) {
    armed_at_ = scheduler_.armed_count_++;
    scheduler_.armed_[armed_at_] = this;
    scheduler_.earliest_ = this;
    scheduler_.next_time_ = when;
    when_ = when;
    sequence_ = scheduler_.next_sequence_++;
    return;
  }
  scheduler_.arm(this, when);
}

}  // namespace sim
