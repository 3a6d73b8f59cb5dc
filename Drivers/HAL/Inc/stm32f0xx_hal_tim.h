// Timers: time base, output compare, PWM, master mode, break and dead time.
#pragma once

#include "stm32f0xx_hal_dma.h"

// The hardware counts Prescaler + 1 clocks per step and, counting up, Period + 1 steps per cycle.
// At 48 MHz, Prescaler 47 and Period 999 give 48,000,000 / 48 / 1000 = 1 kHz.
struct TIM_Base_InitTypeDef {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    // An update event comes every RepetitionCounter + 1 periods, so 0 means each period. Only
    // timers that have a repetition counter use it.
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
};

struct TIM_OC_InitTypeDef {
    uint32_t OCMode;
    // The compare value. In PWM mode 1, counting up, the output is active while the counter is
    // below it: with Period 999, a Pulse of 250 gives 25 % and 1000 gives a constantly active
    // output.
    uint32_t Pulse;
    // The polarity constants are the bits of channel 1 in CCER; for another channel they must be
    // shifted by its channel number. Active low on channel 3 becomes 0x2 << 8 = 0x200.
    uint32_t OCPolarity;
    uint32_t OCNPolarity;
    uint32_t OCFastMode;
    uint32_t OCIdleState;
    uint32_t OCNIdleState;
};

struct TIM_ClockConfigTypeDef {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
};

struct TIM_MasterConfigTypeDef {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
};

struct TIM_BreakDeadTimeConfigTypeDef {
    uint32_t OffStateRunMode;
    uint32_t OffStateIDLEMode;
    // The hardware accepts a lock level once after reset and then write-protects part of the timer
    // set-up until the next reset, so the other settings have to be final by then.
    uint32_t LockLevel;
    // A raw register code, not a time. Up to 127 it counts single dead-time clock periods; from
    // 128 on the upper bits choose coarser steps, so the delay no longer grows linearly with the
    // value.
    uint32_t DeadTime;
    uint32_t BreakState;
    uint32_t BreakPolarity;
    uint32_t BreakFilter;
    uint32_t AutomaticOutput;
};

enum HAL_TIM_StateTypeDef : uint8_t {
    HAL_TIM_STATE_RESET = 0x00U,
    HAL_TIM_STATE_READY = 0x01U,
    HAL_TIM_STATE_BUSY = 0x02U,
    HAL_TIM_STATE_TIMEOUT = 0x03U,
    HAL_TIM_STATE_ERROR = 0x04U,
};

enum HAL_TIM_ActiveChannel : uint8_t {
    HAL_TIM_ACTIVE_CHANNEL_1 = 0x01U,
    HAL_TIM_ACTIVE_CHANNEL_2 = 0x02U,
    HAL_TIM_ACTIVE_CHANNEL_3 = 0x04U,
    HAL_TIM_ACTIVE_CHANNEL_4 = 0x08U,
    HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00U,
};

// The TIM_DMA_ID_ values are indexes into hdma of the timer handle, not register bits. The highest
// is 6, hence the array size of 7; a new index needs a larger array.
constexpr uint32_t TIM_DMA_ID_UPDATE = 0U;
constexpr uint32_t TIM_DMA_ID_CC1 = 1U;
constexpr uint32_t TIM_DMA_ID_CC2 = 2U;
constexpr uint32_t TIM_DMA_ID_CC3 = 3U;
constexpr uint32_t TIM_DMA_ID_CC4 = 4U;
constexpr uint32_t TIM_DMA_ID_COMMUTATION = 5U;
constexpr uint32_t TIM_DMA_ID_TRIGGER = 6U;

struct TIM_HandleTypeDef {
    TIM_TypeDef* Instance;
    HAL_TIM_ActiveChannel Channel;
    HAL_LockTypeDef Lock;
    // Has to be RESET (0) at the first Init call, because the low-level hooks run only from that
    // state.
    volatile HAL_TIM_StateTypeDef State;
    TIM_Base_InitTypeDef Init;
    DMA_HandleTypeDef* hdma[7];
};

constexpr uint32_t TIM_COUNTERMODE_UP = 0x00U;
constexpr uint32_t TIM_COUNTERMODE_DOWN = TIM_CR1_DIR;
// Bits 6:5 choose the centre-aligned mode, while counting down is bit 4 alone. In centre-aligned
// mode the hardware controls the direction itself.
constexpr uint32_t TIM_COUNTERMODE_CENTERALIGNED1 = 0x20U;
constexpr uint32_t TIM_COUNTERMODE_CENTERALIGNED2 = 0x40U;
constexpr uint32_t TIM_COUNTERMODE_CENTERALIGNED3 = 0x60U;

// Divides the timer clock for dead time and input filters, not for the counter. At 48 MHz, DIV4
// makes one dead-time clock period 4 / 48 MHz, about 83 ns.
constexpr uint32_t TIM_CLOCKDIVISION_DIV1 = 0x000U;
constexpr uint32_t TIM_CLOCKDIVISION_DIV2 = 0x100U;
constexpr uint32_t TIM_CLOCKDIVISION_DIV4 = 0x200U;

constexpr uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0x00U;
constexpr uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = TIM_CR1_ARPE;

constexpr uint32_t TIM_CLOCKSOURCE_INTERNAL = 0x1000U;

constexpr uint32_t TIM_TRGO_RESET = 0x00U;
constexpr uint32_t TIM_TRGO_ENABLE = 0x10U;
constexpr uint32_t TIM_TRGO_UPDATE = 0x20U;
constexpr uint32_t TIM_TRGO_OC1 = 0x30U;

constexpr uint32_t TIM_MASTERSLAVEMODE_ENABLE = TIM_SMCR_MSM;
constexpr uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0x00U;

constexpr uint32_t TIM_OCMODE_TIMING = 0x00U;
constexpr uint32_t TIM_OCMODE_ACTIVE = 0x10U;
constexpr uint32_t TIM_OCMODE_INACTIVE = 0x20U;
constexpr uint32_t TIM_OCMODE_TOGGLE = 0x30U;
constexpr uint32_t TIM_OCMODE_FORCED_INACTIVE = 0x40U;
constexpr uint32_t TIM_OCMODE_FORCED_ACTIVE = 0x50U;
// PWM2 is the inverse of PWM1: the output is inactive where PWM1 is active, for the same compare
// value.
constexpr uint32_t TIM_OCMODE_PWM1 = 0x60U;
constexpr uint32_t TIM_OCMODE_PWM2 = 0x70U;

constexpr uint32_t TIM_OCPOLARITY_HIGH = 0x00U;
constexpr uint32_t TIM_OCPOLARITY_LOW = TIM_CCER_CC1P;
constexpr uint32_t TIM_OCNPOLARITY_HIGH = 0x00U;
constexpr uint32_t TIM_OCNPOLARITY_LOW = TIM_CCER_CC1NP;
constexpr uint32_t TIM_OCFAST_DISABLE = 0x00U;
constexpr uint32_t TIM_OCFAST_ENABLE = TIM_CCMR1_OC1FE;
constexpr uint32_t TIM_OCIDLESTATE_SET = TIM_CR2_OIS1;
constexpr uint32_t TIM_OCIDLESTATE_RESET = 0x00U;
constexpr uint32_t TIM_OCNIDLESTATE_SET = TIM_CR2_OIS1N;
constexpr uint32_t TIM_OCNIDLESTATE_RESET = 0x00U;

// Channel numbers double as the bit offset of the channel's bits in CCER.
constexpr uint32_t TIM_CHANNEL_1 = 0x00U;
constexpr uint32_t TIM_CHANNEL_2 = 0x04U;
constexpr uint32_t TIM_CHANNEL_3 = 0x08U;
constexpr uint32_t TIM_CHANNEL_4 = 0x0CU;
// Neither an offset nor an index: 0x3C >> 2 = 15 lies far beyond the four compare registers, so it
// must not reach __HAL_TIM_SET_COMPARE.
constexpr uint32_t TIM_CHANNEL_ALL = 0x3CU;

constexpr uint32_t TIM_OSSR_ENABLE = TIM_BDTR_OSSR;
constexpr uint32_t TIM_OSSR_DISABLE = 0x00U;
constexpr uint32_t TIM_OSSI_ENABLE = TIM_BDTR_OSSI;
constexpr uint32_t TIM_OSSI_DISABLE = 0x00U;
constexpr uint32_t TIM_LOCKLEVEL_OFF = 0x000U;
constexpr uint32_t TIM_LOCKLEVEL_1 = 0x100U;
constexpr uint32_t TIM_LOCKLEVEL_2 = 0x200U;
constexpr uint32_t TIM_LOCKLEVEL_3 = 0x300U;
constexpr uint32_t TIM_BREAK_ENABLE = TIM_BDTR_BKE;
constexpr uint32_t TIM_BREAK_DISABLE = 0x00U;
constexpr uint32_t TIM_BREAKPOLARITY_LOW = 0x00U;
constexpr uint32_t TIM_BREAKPOLARITY_HIGH = TIM_BDTR_BKP;
// With this bit set, the hardware switches the outputs on again at the next update event once the
// break input is inactive. Without it they stay off after a break until software enables them.
constexpr uint32_t TIM_AUTOMATICOUTPUT_ENABLE = TIM_BDTR_AOE;
constexpr uint32_t TIM_AUTOMATICOUTPUT_DISABLE = 0x00U;
static_assert(TIM_CLOCKSOURCE_INTERNAL == 0x1000U && TIM_BREAKPOLARITY_HIGH == 0x2000U);
static_assert(TIM_OCMODE_PWM1 == 0x60U && TIM_AUTORELOAD_PRELOAD_ENABLE == 0x80U);

// Request-enable bits for DIER, to be used with the two macros below. They are not the TIM_DMA_ID_
// indexes: the update request is index 0 but has its own bit here.
constexpr uint32_t TIM_DMA_UPDATE = TIM_DIER_UDE;
constexpr uint32_t TIM_DMA_CC1 = TIM_DIER_CC1DE;
constexpr uint32_t TIM_DMA_CC2 = TIM_DIER_CC2DE;
constexpr uint32_t TIM_DMA_CC3 = TIM_DIER_CC3DE;
constexpr uint32_t TIM_DMA_CC4 = TIM_DIER_CC4DE;

// Evaluates the handle argument twice, so it must have no side effects. The other bits of DIER
// keep their values.
#define __HAL_TIM_ENABLE_DMA(__HANDLE__, __DMA__) \
    ((__HANDLE__)->Instance->DIER = (__HANDLE__)->Instance->DIER | (__DMA__))
#define __HAL_TIM_DISABLE_DMA(__HANDLE__, __DMA__) \
    ((__HANDLE__)->Instance->DIER = (__HANDLE__)->Instance->DIER & ~(__DMA__))
// Treats CCR1 to CCR4 as an array, which relies on their lying next to each other as 32-bit words.
// TIM_CHANNEL_3 is 0x08, and 0x08 >> 2 = 2 reaches CCR3.
#define __HAL_TIM_SET_COMPARE(__HANDLE__, __CHANNEL__, __COMPARE__) \
    ((&(__HANDLE__)->Instance->CCR1)[(__CHANNEL__) >> 2] = (__COMPARE__))
#define __HAL_TIM_GET_COUNTER(__HANDLE__) ((__HANDLE__)->Instance->CNT)

extern "C" {
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* sBreakDeadTimeConfig);
HAL_StatusTypeDef HAL_TIM_OC_Start(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t Channel);

// Low-level hooks, called from the Init operations while the handle is in RESET state.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_OC_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim);
// Called by the application's own set-up routines after the channel set-up.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);
}
