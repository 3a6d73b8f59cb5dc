// The scheduler keeps its earliest slot up to date on every change instead of scanning;
// these tests hold it to the plain rule: fire in (time, priority, arm order).
#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <random>
#include <tuple>
#include <vector>

namespace sim {
namespace {

struct Fired {
  int slot;
  Time when;
  bool operator==(const Fired&) const = default;
};

// Slots that log their firing and, if told so, re-arm slots from inside the callback.
struct Rig {
  explicit Rig(int n, std::vector<int> priorities = {}) {
    for (int i = 0; i < n; ++i)
      slots.push_back(make(i, i < static_cast<int>(priorities.size()) ? priorities[static_cast<std::size_t>(i)] : 0));
  }
  std::unique_ptr<EventSlot> make(int i, int priority) {
    return std::make_unique<EventSlot>(scheduler, "s" + std::to_string(i), priority, [this, i](Time when) {
      fired.push_back({i, when});
      if (on_fire) on_fire(i, when);
    });
  }
  Scheduler scheduler;
  std::vector<std::unique_ptr<EventSlot>> slots;
  std::vector<Fired> fired;
  std::function<void(int, Time)> on_fire;
};

TEST(Scheduler, TiesGoByPriorityThenArmOrder) {
  Rig rig(4, {1, 0, 0, 1});
  rig.slots[3]->arm(10);
  rig.slots[2]->arm(10);
  rig.slots[0]->arm(10);
  rig.slots[1]->arm(10);
  rig.slots[1]->arm(10);  // re-armed: now the last of its priority
  EXPECT_EQ(rig.scheduler.next_time(), 10u);
  rig.scheduler.run_due(10);
  EXPECT_EQ(rig.fired, (std::vector<Fired>{{2, 10}, {1, 10}, {3, 10}, {0, 10}}));
  EXPECT_EQ(rig.scheduler.next_time(), kNever);
}

TEST(Scheduler, EarliestMovingAwayOrGoingShowsTheNext) {
  Rig rig(3);
  rig.slots[0]->arm(5);
  rig.slots[1]->arm(7);
  rig.slots[2]->arm(9);
  rig.slots[0]->arm(8);  // the earliest moves later
  EXPECT_EQ(rig.scheduler.next_time(), 7u);
  rig.slots[1]->disarm();
  EXPECT_EQ(rig.scheduler.next_time(), 8u);
  rig.slots[0].reset();  // destroyed while armed
  EXPECT_EQ(rig.scheduler.next_time(), 9u);
  rig.slots[2]->disarm();
  EXPECT_EQ(rig.scheduler.next_time(), kNever);
}

TEST(Scheduler, CallbackMayArmForNowAndForOthers) {
  Rig rig(2);
  rig.on_fire = [&](int i, Time when) {
    if (i == 0 && when == 4) rig.slots[1]->arm(4);  // same instant, still fired in this run
    if (i == 1 && when == 4) rig.slots[0]->arm(6);
  };
  rig.slots[0]->arm(4);
  rig.scheduler.run_due(5);
  EXPECT_EQ(rig.fired, (std::vector<Fired>{{0, 4}, {1, 4}}));
  EXPECT_EQ(rig.scheduler.next_time(), 6u);
}

// Random arms, disarms and runs against a reference that sorts every armed slot; with
// `from_callbacks`, firing slots also arm themselves and others again, and slots are made
// anew while others are armed.
class SchedulerTraffic : public ::testing::TestWithParam<bool> {};

TEST_P(SchedulerTraffic, MatchesAFullSort) {
  const bool from_callbacks = GetParam();
  constexpr int kSlots = 7;
  std::mt19937 rng(12345);
  const std::vector<int> priorities{0, 1, 0, 2, 1, 0, 1};
  Rig rig(kSlots, priorities);
  struct Ref {
    Time when = kNever;
    int priority = 0;
    std::uint64_t order = 0;
  };
  std::vector<Ref> ref(kSlots);
  for (std::size_t i = 0; i < ref.size(); ++i) ref[i].priority = priorities[i];
  std::uint64_t order = 0;
  Time now = 0;
  std::vector<Fired> expected;
  auto ref_earliest = [&]() {
    int best = -1;
    for (int i = 0; i < kSlots; ++i) {
      const Ref& r = ref[static_cast<std::size_t>(i)];
      if (r.when == kNever) continue;
      const Ref& b = ref[static_cast<std::size_t>(best < 0 ? i : best)];
      if (best < 0 || std::tie(r.when, r.priority, r.order) < std::tie(b.when, b.priority, b.order)) best = i;
    }
    return best;
  };
  // What a firing slot arms, the same rule for the rig and the reference.
  auto rule = [&](int i, Time when, auto&& arm) {
    if ((when + static_cast<Time>(i)) % 3 == 0) arm(i, when + 1 + static_cast<Time>(i % 3));
    if ((when + static_cast<Time>(i)) % 5 == 0) arm((i + 2) % kSlots, when + 1);
  };
  auto ref_arm = [&](int i, Time when) {
    ref[static_cast<std::size_t>(i)].when = when;
    ref[static_cast<std::size_t>(i)].order = ++order;
  };
  if (from_callbacks)
    rig.on_fire = [&](int i, Time when) {
      rule(i, when, [&](int j, Time t) { rig.slots[static_cast<std::size_t>(j)]->arm(t); });
    };
  for (int step = 0; step < 20000; ++step) {
    const int i = static_cast<int>(rng() % kSlots);
    Ref& r = ref[static_cast<std::size_t>(i)];
    if (from_callbacks && rng() % 50 == 0) {
      rig.slots[static_cast<std::size_t>(i)] = rig.make(i, priorities[static_cast<std::size_t>(i)]);
      r.when = kNever;
      continue;
    }
    switch (rng() % 4) {
      case 0:
      case 1: {
        const Time when = now + rng() % 6;  // many equal times
        rig.slots[static_cast<std::size_t>(i)]->arm(when);
        r.when = when;
        r.order = ++order;
        break;
      }
      case 2:
        rig.slots[static_cast<std::size_t>(i)]->disarm();
        r.when = kNever;
        break;
      default: {
        now += rng() % 4;
        rig.scheduler.run_due(now);
        for (int e = ref_earliest(); e >= 0 && ref[static_cast<std::size_t>(e)].when <= now; e = ref_earliest()) {
          const Time when = ref[static_cast<std::size_t>(e)].when;
          expected.push_back({e, when});
          ref[static_cast<std::size_t>(e)].when = kNever;
          if (from_callbacks) rule(e, when, ref_arm);
        }
        break;
      }
    }
    const int e = ref_earliest();
    ASSERT_EQ(rig.scheduler.next_time(), e < 0 ? kNever : ref[static_cast<std::size_t>(e)].when) << "step " << step;
  }
  EXPECT_EQ(rig.fired, expected);
  EXPECT_GT(expected.size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Arms, SchedulerTraffic, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AlsoFromCallbacks" : "FromOutside"; });

}  // namespace
}  // namespace sim
