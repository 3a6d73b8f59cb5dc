/*
 * Keeps armed slots sorted with the next to fire at the back, and runs them as time advances.
 * Arming and disarming shift pointers in armed_, then settle refreshes the cached earliest slot
 * and time. Each slot reserves one place on construction and gives it back on destruction, so the
 * scheduler must outlive its slots.
 */
#include "scheduler.h"

namespace sim {

EventSlot::EventSlot(Scheduler& scheduler, std::string name, int priority, Callback callback)
    : scheduler_(scheduler), name_(std::move(name)), priority_(priority),
      callback_(std::move(callback)) {
  scheduler_.armed_.push_back(nullptr);  // its room in the armed list
}

EventSlot::~EventSlot() {
  scheduler_.remove(this);
  scheduler_.armed_.pop_back();
}

void EventSlot::disarm() {
  if (when_ == kNever) return;
  scheduler_.disarm(this);
}

inline bool Scheduler::before(const EventSlot& a, const EventSlot& b) {
  if (a.when_ != b.when_) return a.when_ < b.when_;
  if (a.priority_ != b.priority_) return a.priority_ < b.priority_;
  return a.sequence_ < b.sequence_;
}

// Behind `slot` (towards the back) go the slots that fire before it.
void Scheduler::insert(EventSlot* slot) {
  // With 9, 7, 5 armed, inserting 8 shifts 5 and 7 up, giving 9, 8, 7, 5.
  std::size_t at = armed_count_++;
  for (; at > 0 && before(*armed_[at - 1], *slot); --at) {
    armed_[at] = armed_[at - 1];
    armed_[at]->armed_at_ = at;
  }
  armed_[at] = slot;
  slot->armed_at_ = at;
}

void Scheduler::take_out(EventSlot* slot) {
  for (std::size_t at = slot->armed_at_; at + 1 < armed_count_; ++at) {
    armed_[at] = armed_[at + 1];
    armed_[at]->armed_at_ = at;
  }
  --armed_count_;
}

void Scheduler::arm(EventSlot* slot, Time when) {
  if (when == kNever) {
    disarm(slot);
    slot->sequence_ = next_sequence_++;
    return;
  }
  if (slot->when_ != kNever) take_out(slot);
  slot->when_ = when;
  slot->sequence_ = next_sequence_++;
  insert(slot);
  settle();
}

void Scheduler::disarm(EventSlot* slot) {
  if (slot->when_ == kNever) return;
  take_out(slot);
  slot->when_ = kNever;
  settle();
}

void Scheduler::remove(EventSlot* slot) { disarm(slot); }

void Scheduler::run_due(Time now) {
  while (next_time_ <= now) {
    EventSlot* slot = earliest_;
    const Time when = slot->when_;
    // The earliest slot is at the back, so lowering the count removes it. The slot is idle and the
    // cache settled before the callback runs, which lets the callback arm this slot again.
    --armed_count_;
    slot->when_ = kNever;
    settle();
    ++fired_;
    slot->callback_(when);
  }
}

}  // namespace sim
