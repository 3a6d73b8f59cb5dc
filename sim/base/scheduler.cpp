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
  scheduler_.changed();
}

void EventSlot::disarm() {
  if (when_ == kNever) return;
  when_ = kNever;
  scheduler_.changed();
}

void Scheduler::add(EventSlot* slot) { slots_.push_back(slot); }

void Scheduler::remove(EventSlot* slot) {
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  changed();
}

EventSlot* Scheduler::earliest() const {
  EventSlot* best = nullptr;
  for (EventSlot* s : slots_) {
    if (s->when_ == kNever) continue;
    if (!best || std::tie(s->when_, s->priority_, s->sequence_) <
                     std::tie(best->when_, best->priority_, best->sequence_))
      best = s;
  }
  return best;
}

void Scheduler::changed() {
  const EventSlot* e = earliest();
  next_time_ = e ? e->when_ : kNever;
}

void Scheduler::run_due(Time now) {
  while (next_time_ <= now) {
    EventSlot* slot = earliest();
    const Time when = slot->when_;
    slot->when_ = kNever;
    changed();
    slot->callback_(when);
  }
}

}  // namespace sim
