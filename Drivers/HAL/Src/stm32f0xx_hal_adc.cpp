/*
 * Runs the ADC by direct register access for conversions that are started by software and polled
 * for their end. The handle brings the settings in and carries state and error code out; its lock
 * is held only within a call. The working order is initialise, calibrate while the converter is
 * still off, select channels, then start, poll and read for each result. The first start switches
 * the converter on and nothing here switches it off, so calibration is refused from then on. Flag
 * waits go through hal_wait_bits and are bounded by ticks.
 */
#include "hal_internal.h"

namespace {

// The on/off fields hold ENABLE (1) or DISABLE (0) and move straight to their bits.
uint32_t cfgr1_from(const ADC_InitTypeDef& init) {
    // Continuous mode alone, with 12 bits, right alignment and data preserved, gives 1 << 13 =
    // 0x2000.
    uint32_t cfgr1 = init.Resolution | init.DataAlign | (init.DMAContinuousRequests << 1) |
                     (init.ContinuousConvMode << 13) | (init.LowPowerAutoWait << 14) |
                     (init.LowPowerAutoPowerOff << 15) | (init.DiscontinuousConvMode << 16);
    if (init.ScanConvMode == ADC_SCAN_DIRECTION_BACKWARD) cfgr1 |= ADC_CFGR1_SCANDIR;
    if (init.Overrun == ADC_OVR_DATA_OVERWRITTEN) cfgr1 |= ADC_CFGR1_OVRMOD;
    // Masking the software-start value would give 449 & 448 = 448, a real trigger selection, so
    // both trigger fields stay 0 in that case.
    if (init.ExternalTrigConv != ADC_SOFTWARE_START) {
        cfgr1 |= (init.ExternalTrigConv & ADC_CFGR1_EXTSEL) | (init.ExternalTrigConvEdge & ADC_CFGR1_EXTEN);
    }
    return cfgr1;
}

// Replaces the whole state instead of adding a bit, and frees the lock, so a caller that holds it
// can return the result directly. The state is then no longer RESET, so a later HAL_ADC_Init does
// not run the hook again.
HAL_StatusTypeDef fail(ADC_HandleTypeDef* hadc) {
    hadc->State = HAL_ADC_STATE_ERROR_INTERNAL;
    hadc->ErrorCode = HAL_ADC_ERROR_INTERNAL;
    hadc->Lock = HAL_UNLOCKED;
    return HAL_ERROR;
}

}  // namespace

extern "C" {
__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) { (void)hadc; }

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
    if (hadc == nullptr) return HAL_ERROR;
    // The hook runs before the first register access below, because the converter's clock has to
    // be on by then. A repeated initialisation skips it.
    if (hadc->State == HAL_ADC_STATE_RESET) {
        hadc->Lock = HAL_UNLOCKED;
        HAL_ADC_MspInit(hadc);
    }
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & ADC_CR_ADSTART) != 0U) return fail(hadc);

    const ADC_InitTypeDef& init = hadc->Init;
    // The clock mode may change only while the converter is off.
    if ((adc->CR & ADC_CR_ADEN) == 0U) adc->CFGR2 = init.ClockPrescaler & ADC_CFGR2_CKMODE;
    const uint32_t cfgr1 = cfgr1_from(init);
    adc->CFGR1 = cfgr1;
    if (init.SamplingTimeCommon != 0U) adc->SMPR = init.SamplingTimeCommon & ADC_SMPR_SMP;
    // Reads the setting back, so that a write the converter did not take ends in an error instead
    // of READY.
    if (adc->CFGR1 != cfgr1) return fail(hadc);

    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
    if (!try_lock(hadc->Lock)) return HAL_BUSY;
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & ADC_CR_ADSTART) != 0U) return fail(hadc);
    // Channel 9 gives 0x200. The mask keeps the shift below 32, beyond which it would be
    // undefined.
    const uint32_t bit = 1U << (sConfig->Channel & 0x1FU);
    if (sConfig->Rank != ADC_RANK_NONE) {
        // Selections add up: channel 0 and then channel 1 leave 0x3, and a start converts both. To
        // convert one channel alone, the other must first be deselected with ADC_RANK_NONE.
        set_bits(adc->CHSELR, bit);
        adc->SMPR = sConfig->SamplingTime & ADC_SMPR_SMP;
    } else {
        clear_bits(adc->CHSELR, bit);
    }
    hadc->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

// Runs with the converter off and DMA requests off, as the calibration requires.
HAL_StatusTypeDef HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef* hadc) {
    if (!try_lock(hadc->Lock)) return HAL_BUSY;
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & ADC_CR_ADEN) != 0U) return fail(hadc);
    // Remembers whether DMA was enabled. The value is restored before the status is checked, so a
    // timed-out calibration leaves the setting unchanged too.
    const uint32_t dma = adc->CFGR1 & ADC_CFGR1_DMAEN;
    clear_bits(adc->CFGR1, ADC_CFGR1_DMAEN);
    set_bits(adc->CR, ADC_CR_ADCAL);
    // The hardware clears ADCAL itself when calibration ends, hence the wait for 0.
    const HAL_StatusTypeDef status = hal_wait_bits(adc->CR, ADC_CR_ADCAL, 0U, HAL_GetTick(), ADC_CALIBRATION_TIMEOUT);
    set_bits(adc->CFGR1, dma);
    if (status != HAL_OK) return fail(hadc);
    hadc->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

// Switches the converter on at its first use, then starts one conversion.
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc) {
    ADC_TypeDef* adc = hadc->Instance;
    // Answers before the lock or the state is touched, so a running conversion is not disturbed.
    if ((adc->CR & ADC_CR_ADSTART) != 0U) return HAL_BUSY;
    if (!try_lock(hadc->Lock)) return HAL_BUSY;
    if ((adc->CR & ADC_CR_ADEN) == 0U) {
        // Writing 1 clears the flag. It must happen before ADEN is set, or an old ready flag would
        // end the wait below at once.
        adc->ISR = ADC_ISR_ADRDY;
        set_bits(adc->CR, ADC_CR_ADEN);
        if (hal_wait_bits(adc->ISR, ADC_ISR_ADRDY, ADC_ISR_ADRDY, HAL_GetTick(), ADC_ENABLE_TIMEOUT) != HAL_OK) {
            return fail(hadc);
        }
    }
    hadc->State = HAL_ADC_STATE_REG_BUSY;
    // Clears old end flags before the start; otherwise the next poll would take the previous
    // conversion's flag for the new one.
    adc->ISR = ADC_ISR_EOC | ADC_ISR_EOSEQ | ADC_ISR_OVR;
    hadc->Lock = HAL_UNLOCKED;
    set_bits(adc->CR, ADC_CR_ADSTART);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout) {
    ADC_TypeDef* adc = hadc->Instance;
    const uint32_t end = hadc->Init.EOCSelection == ADC_EOC_SINGLE_CONV ? ADC_ISR_EOC : ADC_ISR_EOSEQ;
    if (hal_wait_bits(adc->ISR, end, end, HAL_GetTick(), Timeout) != HAL_OK) {
        // The timeout bit joins the busy bit, 0x100 | 0x004 = 0x104. The conversion is not
        // stopped, so a later poll can still succeed.
        hadc->State = hadc->State | HAL_ADC_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    hadc->State = HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC;
    adc->ISR = ADC_ISR_EOC | ADC_ISR_EOSEQ;
    return HAL_OK;
}

// Meaningful after a poll has returned HAL_OK. With 12 bits and right alignment the result is 0 to
// 4095.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc) { return hadc->Instance->DR; }
}
