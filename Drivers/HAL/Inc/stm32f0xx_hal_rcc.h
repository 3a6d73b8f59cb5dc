// Clock tree: oscillators, system clock switch, bus dividers, peripheral clock enables.
#pragma once

#include "stm32f0xx_hal_def.h"

// RCC_PLL_NONE is 0 and differs from RCC_PLL_OFF, so a zero-initialised structure carries "none"
// and not a request to switch the PLL off.
struct RCC_PLLInitTypeDef {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
    uint32_t PREDIV;
};

struct RCC_OscInitTypeDef {
    // A mask of RCC_OSCILLATORTYPE_ bits, so one structure can name several oscillators: HSI14 and
    // HSI48 together are 0x10 | 0x20 = 0x30.
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t HSI14State;
    uint32_t HSI14CalibrationValue;
    uint32_t HSI48State;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
    // A mask as well: 0x1 | 0x2 | 0x4 = 0x7 names the system, AHB and APB clocks in one call.
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
};

constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x00U;
constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x01U;
constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x02U;
constexpr uint32_t RCC_OSCILLATORTYPE_LSE = 0x04U;
constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x08U;
constexpr uint32_t RCC_OSCILLATORTYPE_HSI14 = 0x10U;
constexpr uint32_t RCC_OSCILLATORTYPE_HSI48 = 0x20U;

constexpr uint32_t RCC_HSI14_OFF = 0U;
constexpr uint32_t RCC_HSI14_ON = 1U;
// The middle of the five-bit trim range 0 to 31.
constexpr uint32_t RCC_HSI14CALIBRATION_DEFAULT = 16U;
constexpr uint32_t RCC_HSI48_OFF = 0U;
constexpr uint32_t RCC_HSI48_ON = 1U;

constexpr uint32_t RCC_PLL_NONE = 0U;
constexpr uint32_t RCC_PLL_OFF = 1U;
constexpr uint32_t RCC_PLL_ON = 2U;

constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1U;
constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2U;
constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4U;

// The same numbers as the SW field of CFGR, so their order must not change.
constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0U;
constexpr uint32_t RCC_SYSCLKSOURCE_HSE = 1U;
constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 2U;
constexpr uint32_t RCC_SYSCLKSOURCE_HSI48 = 3U;

// AHB and APB dividers as their CFGR field values.
constexpr uint32_t RCC_SYSCLK_DIV1 = 0x00U;
// The field codes are not the divisors: 0x90 holds code 9 in bits 7:4 and divides by 4. The APB
// codes start at bit 8, so both dividers fit in one word: 0x80 | 0x400 = 0x480 halves the clock
// twice.
constexpr uint32_t RCC_SYSCLK_DIV2 = 0x80U;
constexpr uint32_t RCC_SYSCLK_DIV4 = 0x90U;
constexpr uint32_t RCC_HCLK_DIV1 = 0x000U;
constexpr uint32_t RCC_HCLK_DIV2 = 0x400U;
constexpr uint32_t RCC_HCLK_DIV4 = 0x500U;

// Wait states for flash reads. This family needs one wait state above 24 MHz, so a 48 MHz system
// clock calls for FLASH_LATENCY_1.
constexpr uint32_t FLASH_LATENCY_0 = 0U;
constexpr uint32_t FLASH_LATENCY_1 = 1U;

// Nominal frequencies in Hz; the real RC oscillators deviate from them by their tolerance.
constexpr uint32_t HSI_VALUE = 8000000U;
constexpr uint32_t HSI48_VALUE = 48000000U;
constexpr uint32_t HSI14_VALUE = 14000000U;

constexpr uint32_t HSI14_TIMEOUT_VALUE = 2U;
constexpr uint32_t HSI48_TIMEOUT_VALUE = 2U;
// In ticks, like the two limits above: 5 seconds at the default 1 ms tick.
constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000U;

// A clock enable sets its bit, then reads the register back once so that the clock is
// running before the peripheral's registers are written.
inline void hal_rcc_clock_enable(volatile uint32_t& enable_register, uint32_t bit) {
    // Keeps the enable bits of the other peripherals. Enabling a clock that already runs changes
    // nothing, so several set-up routines may enable the same port.
    enable_register = enable_register | bit;
    // The volatile reference forces this read to happen although its value is thrown away.
    const uint32_t settled = enable_register;
    (void)settled;
}

// Each macro pairs a bit with the bus register it belongs to. The same bit position means another
// peripheral in another register, so a new entry has to take both from the same bus.
#define __HAL_RCC_DMA1_CLK_ENABLE() hal_rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_DMAEN)
#define __HAL_RCC_GPIOA_CLK_ENABLE() hal_rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() hal_rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_ADC1_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_ADCEN)
#define __HAL_RCC_TIM1_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_TIM1EN)
#define __HAL_RCC_TIM16_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_TIM16EN)
#define __HAL_RCC_TIM17_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_TIM17EN)
#define __HAL_RCC_TIM2_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_TIM2EN)
#define __HAL_RCC_TIM3_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_TIM3EN)
#define __HAL_RCC_TIM14_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_TIM14EN)
#define __HAL_RCC_USART2_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_USART2EN)
#define __HAL_RCC_PWR_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_PWREN)

extern "C" {
// An oscillator has to be running before HAL_RCC_ClockConfig can select it as the system clock, so
// this call comes first.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
}
