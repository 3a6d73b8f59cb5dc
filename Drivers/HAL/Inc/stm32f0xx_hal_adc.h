// Analog-to-digital converter: set-up, calibration, single polled conversions.
#pragma once

#include "stm32f0xx_hal_dma.h"

// HAL_ADC_Init moves these fields into the registers with little checking. Resolution and
// DataAlign are ORed into CFGR1 as they stand, and the on/off fields are shifted to their bits, so
// a flag must be exactly 0 or 1: a 2 in ContinuousConvMode would land on bit 14, the auto-wait
// bit.
struct ADC_InitTypeDef {
    uint32_t ClockPrescaler;
    uint32_t Resolution;
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    // Goes into no register. HAL_ADC_PollForConversion reads it to choose the flag it waits for:
    // EOC for ADC_EOC_SINGLE_CONV, EOSEQ for any other value.
    uint32_t EOCSelection;
    uint32_t LowPowerAutoWait;
    uint32_t LowPowerAutoPowerOff;
    uint32_t ContinuousConvMode;
    uint32_t DiscontinuousConvMode;
    uint32_t ExternalTrigConv;
    // Takes effect only when ExternalTrigConv is not ADC_SOFTWARE_START.
    uint32_t ExternalTrigConvEdge;
    uint32_t DMAContinuousRequests;
    uint32_t Overrun;
    // 0 leaves SMPR as it is; any other code is masked to its low three bits.
    uint32_t SamplingTimeCommon;
};

struct ADC_ChannelConfTypeDef {
    uint32_t Channel;
    // Compared only with ADC_RANK_NONE, which deselects the channel. Any other value selects it
    // and gives it no place in an order.
    uint32_t Rank;
    // The converter has one sampling time for all channels, so the value of the last channel
    // selected applies to every one.
    uint32_t SamplingTime;
};

struct ADC_HandleTypeDef {
    ADC_TypeDef* Instance;
    HAL_LockTypeDef Lock;
    // Must be HAL_ADC_STATE_RESET (0) before the first HAL_ADC_Init, or the low-level hook is
    // skipped.
    volatile uint32_t State;
    ADC_InitTypeDef Init;
    DMA_HandleTypeDef* DMA_Handle;
    volatile uint32_t ErrorCode;
};

// State bits (several can be set at once).
constexpr uint32_t HAL_ADC_STATE_RESET = 0x000U;
constexpr uint32_t HAL_ADC_STATE_READY = 0x001U;
constexpr uint32_t HAL_ADC_STATE_BUSY_INTERNAL = 0x002U;
constexpr uint32_t HAL_ADC_STATE_TIMEOUT = 0x004U;
constexpr uint32_t HAL_ADC_STATE_ERROR_INTERNAL = 0x010U;
constexpr uint32_t HAL_ADC_STATE_ERROR_CONFIG = 0x020U;
constexpr uint32_t HAL_ADC_STATE_REG_BUSY = 0x100U;
constexpr uint32_t HAL_ADC_STATE_REG_EOC = 0x200U;

constexpr uint32_t HAL_ADC_ERROR_NONE = 0x00U;
constexpr uint32_t HAL_ADC_ERROR_INTERNAL = 0x01U;

constexpr uint32_t ADC_CLOCK_ASYNC_DIV1 = 0x00000000U;
constexpr uint32_t ADC_CLOCK_SYNC_PCLK_DIV2 = 0x40000000U;
constexpr uint32_t ADC_CLOCK_SYNC_PCLK_DIV4 = 0x80000000U;
constexpr uint32_t ADC_RESOLUTION_12B = 0x00U;
constexpr uint32_t ADC_RESOLUTION_10B = 0x08U;
constexpr uint32_t ADC_RESOLUTION_8B = 0x10U;
constexpr uint32_t ADC_RESOLUTION_6B = 0x18U;
constexpr uint32_t ADC_DATAALIGN_RIGHT = 0x00U;
constexpr uint32_t ADC_DATAALIGN_LEFT = ADC_CFGR1_ALIGN;
constexpr uint32_t ADC_SCAN_DIRECTION_FORWARD = 0x01U;
constexpr uint32_t ADC_SCAN_DIRECTION_BACKWARD = 0x02U;
constexpr uint32_t ADC_EOC_SINGLE_CONV = ADC_ISR_EOC;
constexpr uint32_t ADC_EOC_SEQ_CONV = ADC_ISR_EOSEQ;
// One more than the whole EXTSEL mask: 448 + 1 = 449. Bit 0 lies outside the field, so the value
// cannot equal a real trigger selection.
constexpr uint32_t ADC_SOFTWARE_START = ADC_CFGR1_EXTSEL + 1U;
constexpr uint32_t ADC_EXTERNALTRIGCONVEDGE_NONE = 0x000U;
constexpr uint32_t ADC_EXTERNALTRIGCONVEDGE_RISING = 0x400U;
constexpr uint32_t ADC_EXTERNALTRIGCONVEDGE_FALLING = 0x800U;
constexpr uint32_t ADC_EXTERNALTRIGCONVEDGE_RISINGFALLING = 0xC00U;
constexpr uint32_t ADC_OVR_DATA_OVERWRITTEN = 0x00U;
constexpr uint32_t ADC_OVR_DATA_PRESERVED = 0x01U;
static_assert(ADC_SOFTWARE_START == 449U);

constexpr uint32_t ADC_CHANNEL_0 = 0U;
constexpr uint32_t ADC_CHANNEL_1 = 1U;
constexpr uint32_t ADC_CHANNEL_2 = 2U;
constexpr uint32_t ADC_CHANNEL_3 = 3U;
constexpr uint32_t ADC_CHANNEL_4 = 4U;
constexpr uint32_t ADC_CHANNEL_5 = 5U;
constexpr uint32_t ADC_CHANNEL_6 = 6U;
constexpr uint32_t ADC_CHANNEL_7 = 7U;
constexpr uint32_t ADC_CHANNEL_9 = 9U;
constexpr uint32_t ADC_RANK_CHANNEL_NUMBER = 0x1000U;
constexpr uint32_t ADC_RANK_NONE = 0x1001U;

// Sampling-time codes; the low three bits are the SMPR value. 0 is no valid code.
constexpr uint32_t ADC_SAMPLETIME_1CYCLE_5 = 0x10000000U;
constexpr uint32_t ADC_SAMPLETIME_7CYCLES_5 = 1U;
constexpr uint32_t ADC_SAMPLETIME_13CYCLES_5 = 2U;
constexpr uint32_t ADC_SAMPLETIME_28CYCLES_5 = 3U;
constexpr uint32_t ADC_SAMPLETIME_41CYCLES_5 = 4U;
constexpr uint32_t ADC_SAMPLETIME_55CYCLES_5 = 5U;
constexpr uint32_t ADC_SAMPLETIME_71CYCLES_5 = 6U;
constexpr uint32_t ADC_SAMPLETIME_239CYCLES_5 = 7U;

// Both limits are in ticks. The wait ends only when more than 2 ticks have passed, so at 1 ms per
// tick a failure is reported at the third tick.
constexpr uint32_t ADC_ENABLE_TIMEOUT = 2U;
constexpr uint32_t ADC_CALIBRATION_TIMEOUT = 2U;

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
// Has to run before the first HAL_ADC_Start, which switches the converter on; calibration refuses
// a converter that is on.
HAL_StatusTypeDef HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout);
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
}
