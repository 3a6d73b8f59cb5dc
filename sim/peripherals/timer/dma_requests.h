#pragma once
// The chip's DMA request map for the timers: which DMA1 channel each timer request is
// wired to. Several requests on one channel are ORed. The board and the test rigs wire
// their timers from this one table.
#include "peripherals/timer/timer.h"

namespace sim {

struct TimerDmaRequest {
  const TimerShape* timer;
  TimerRequest request;
  int channel;  // 1..5
};

inline constexpr TimerDmaRequest kTimerDmaRequests[] = {
    {&kTim1, TimerRequest::Cc1, 2},    {&kTim2, TimerRequest::Update, 2},
    {&kTim3, TimerRequest::Cc3, 2},    {&kTim1, TimerRequest::Cc2, 3},
    {&kTim2, TimerRequest::Cc2, 3},    {&kTim3, TimerRequest::Cc4, 3},
    {&kTim3, TimerRequest::Update, 3}, {&kTim1, TimerRequest::Cc4, 4},
    {&kTim2, TimerRequest::Cc4, 4},    {&kTim3, TimerRequest::Cc1, 4},
    {&kTim1, TimerRequest::Cc3, 5},    {&kTim1, TimerRequest::Update, 5},
    {&kTim2, TimerRequest::Cc1, 5},    {&kTim2, TimerRequest::Cc3, 1},
};

}  // namespace sim
