#include "scheduler.h"

#include <algorithm>
#include <tuple>

namespace sim {

EventSlot::EventSlot(Scheduler& scheduler, std::string name, int priority, Callback callback)
    : scheduler_(scheduler), name_(std::move(name)), priority_(priority),
      callback_(std::move(callback)) {
  scheduler_.add(this);
}

EventSlot::~EventSlot() { scheduler_.remove(this); }

void EventSlot::arm(Time when) {
  when_ = when;
  sequence_ = scheduler_.next_sequence_++;
  scheduler_.changed(this);
}

void EventSlot::disarm() {
  if (when_ == kNever) return;
  when_ = kNever;
  scheduler_.changed(this);
}

void Scheduler::add(EventSlot* slot) { slots_.push_back(slot); }

void Scheduler::remove(EventSlot* slot) {
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  if (earliest_ == slot) rescan();
}

bool Scheduler::before(const EventSlot& a, const EventSlot& b) {
  return std::tie(a.when_, a.priority_, a.sequence_) < std::tie(b.when_, b.priority_, b.sequence_);
}

void Scheduler::rescan() {
  EventSlot* best = nullptr;
  for (EventSlot* s : slots_) {
    if (s->when_ == kNever) continue;
    if (!best || before(*s, *best)) best = s;
  }
  earliest_ = best;
  next_time_ = best ? best->when_ : kNever;
}

// Only the earliest slot moving away needs a scan; any other change compares with it.
void Scheduler::changed(EventSlot* slot) {
  if (slot == earliest_) {
    rescan();
  } else if (slot->when_ != kNever && (!earliest_ || before(*slot, *earliest_))) {
    earliest_ = slot;
    next_time_ = slot->when_;
  }
}

void Scheduler::run_due(Time now) {
  while (next_time_ <= now) {
    EventSlot* slot = earliest_;
    const Time when = slot->when_;
    slot->when_ = kNever;
    rescan();
    ++fired_;
    slot->callback_(when);
  }
}

}  // namespace sim
