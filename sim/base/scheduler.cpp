#include "scheduler.h"

namespace sim {

EventSlot::EventSlot(Scheduler& scheduler, std::string name, int priority, Callback callback)
    : scheduler_(scheduler), name_(std::move(name)), priority_(priority),
      callback_(std::move(callback)) {}

EventSlot::~EventSlot() { scheduler_.remove(this); }

void EventSlot::disarm() {
  if (when_ == kNever) return;
  scheduler_.disarm(this);
}

inline bool Scheduler::before(const EventSlot& a, const EventSlot& b) {
  if (a.when_ != b.when_) return a.when_ < b.when_;
  if (a.priority_ != b.priority_) return a.priority_ < b.priority_;
  return a.sequence_ < b.sequence_;
}

void Scheduler::rescan() {
  EventSlot* best = nullptr;
  tie_ = false;
  for (EventSlot* s : armed_) {
    if (!best || before(*s, *best)) {
      tie_ = best && best->when_ == s->when_ && best->priority_ == s->priority_;
      best = s;
    } else if (s->when_ == best->when_ && s->priority_ == best->priority_) {
      tie_ = true;
    }
  }
  earliest_ = best;
  next_time_ = best ? best->when_ : kNever;
}

// Only the earliest slot moving away needs a scan; any other change compares with it. The
// earliest moving earlier stays the earliest, and so does the earliest armed again for its
// own time when no other slot shares that time and priority (its new arm order then puts it
// behind no one).
void Scheduler::arm(EventSlot* slot, Time when) {
  if (when == kNever) {
    disarm(slot);
    slot->sequence_ = next_sequence_++;
    return;
  }
  const Time was = slot->when_;
  if (was == kNever) {
    slot->armed_at_ = armed_.size();
    armed_.push_back(slot);
  }
  slot->when_ = when;
  slot->sequence_ = next_sequence_++;
  if (slot == earliest_) {
    if (when < was) {
      next_time_ = when;
      tie_ = false;
    } else if (when != was || tie_) {
      rescan();
    }
  } else if (!earliest_ || before(*slot, *earliest_)) {
    earliest_ = slot;
    next_time_ = when;
    tie_ = false;
  } else if (when == earliest_->when_ && slot->priority_ == earliest_->priority_) {
    tie_ = true;
  }
}

void Scheduler::disarm(EventSlot* slot) {
  if (slot->when_ == kNever) return;
  slot->when_ = kNever;
  EventSlot* last = armed_.back();
  armed_[slot->armed_at_] = last;
  last->armed_at_ = slot->armed_at_;
  armed_.pop_back();
  if (slot == earliest_) rescan();
}

void Scheduler::remove(EventSlot* slot) { disarm(slot); }

void Scheduler::run_due(Time now) {
  while (next_time_ <= now) {
    EventSlot* slot = earliest_;
    const Time when = slot->when_;
    disarm(slot);
    ++fired_;
    slot->callback_(when);
  }
}

}  // namespace sim
