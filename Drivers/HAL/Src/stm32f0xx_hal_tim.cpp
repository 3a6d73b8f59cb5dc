#include "hal_internal.h"

namespace {

// The timers this driver serves are TIM1, TIM2, TIM3 and TIM14. TIM1 is the advanced timer
// (repetition counter, complementary outputs, break and dead time, main output enable);
// TIM14 counts up only and has no slave controller, master mode or centre-aligned mode.
bool is_advanced(const TIM_TypeDef* tim) { return tim == TIM1; }
bool has_slave_controller(const TIM_TypeDef* tim) { return tim != TIM14; }

void set_time_base(TIM_TypeDef* tim, const TIM_Base_InitTypeDef& init) {
    uint32_t cr1 = tim->CR1;
    if (has_slave_controller(tim)) cr1 = (cr1 & ~(TIM_CR1_DIR | TIM_CR1_CMS)) | init.CounterMode;
    cr1 = (cr1 & ~(TIM_CR1_CKD | TIM_CR1_ARPE)) | init.ClockDivision | init.AutoReloadPreload;
    tim->CR1 = cr1;
    tim->ARR = init.Period;
    tim->PSC = init.Prescaler;
    if (is_advanced(tim)) tim->RCR = init.RepetitionCounter;
    // Load PSC and ARR into the counter at once and restart it from 0.
    tim->EGR = TIM_EGR_UG;
}

// The Init operations share one flow; only the low-level hook differs.
HAL_StatusTypeDef init_time_base(TIM_HandleTypeDef* htim, void (*msp_init)(TIM_HandleTypeDef*)) {
    if (htim == nullptr) return HAL_ERROR;
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        msp_init(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    set_time_base(htim->Instance, htim->Init);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

// Output compare on channel 1, the only channel the firmware configures.
void config_output_channel(TIM_TypeDef* tim, const TIM_OC_InitTypeDef& oc, bool pwm) {
    clear_bits(tim->CCER, TIM_CCER_CC1E);
    uint32_t clear = TIM_CCMR1_OC1M | TIM_CCMR1_CC1S;
    uint32_t set = oc.OCMode;
    if (pwm) {
        clear |= TIM_CCMR1_OC1FE;
        set |= TIM_CCMR1_OC1PE | oc.OCFastMode;
    }
    modify_bits(tim->CCMR1, clear, set);
    if (is_advanced(tim)) {
        modify_bits(tim->CCER, TIM_CCER_CC1P | TIM_CCER_CC1NP | TIM_CCER_CC1NE, oc.OCPolarity | oc.OCNPolarity);
        modify_bits(tim->CR2, TIM_CR2_OIS1 | TIM_CR2_OIS1N, oc.OCIdleState | oc.OCNIdleState);
    } else {
        modify_bits(tim->CCER, TIM_CCER_CC1P, oc.OCPolarity);
    }
    tim->CCR1 = oc.Pulse;
}

HAL_StatusTypeDef config_channel_locked(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel,
                                        bool pwm) {
    if (Channel != TIM_CHANNEL_1) return HAL_ERROR;
    if (!try_lock(htim->Lock)) return HAL_BUSY;
    config_output_channel(htim->Instance, *sConfig, pwm);
    htim->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

}  // namespace

extern "C" {
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) { (void)htim; }
__attribute__((weak)) void HAL_TIM_OC_MspInit(TIM_HandleTypeDef* htim) { (void)htim; }
__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim) { (void)htim; }

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, HAL_TIM_Base_MspInit); }
HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, HAL_TIM_OC_MspInit); }
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, HAL_TIM_PWM_MspInit); }

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig) {
    if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL || !has_slave_controller(htim->Instance)) {
        return HAL_ERROR;
    }
    if (!try_lock(htim->Lock)) return HAL_BUSY;
    // Slave mode off, so the prescaler counts the internal clock.
    clear_bits(htim->Instance->SMCR,
               TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE | TIM_SMCR_ETP);
    htim->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig) {
    if (!has_slave_controller(htim->Instance)) return HAL_ERROR;
    if (!try_lock(htim->Lock)) return HAL_BUSY;
    modify_bits(htim->Instance->CR2, TIM_CR2_MMS, sMasterConfig->MasterOutputTrigger);
    modify_bits(htim->Instance->SMCR, TIM_SMCR_MSM, sMasterConfig->MasterSlaveMode);
    htim->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
    return config_channel_locked(htim, sConfig, Channel, false);
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
    return config_channel_locked(htim, sConfig, Channel, true);
}

HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* sBreakDeadTimeConfig) {
    if (!is_advanced(htim->Instance)) return HAL_ERROR;
    if (!try_lock(htim->Lock)) return HAL_BUSY;
    const TIM_BreakDeadTimeConfigTypeDef& c = *sBreakDeadTimeConfig;
    // Written whole, which also clears MOE. This chip's TIM1 has no break filter.
    htim->Instance->BDTR = (c.DeadTime | c.LockLevel | c.OffStateIDLEMode | c.OffStateRunMode | c.BreakState |
                            c.BreakPolarity | c.AutomaticOutput) &
                           ~TIM_BDTR_MOE & 0xFFFFU;
    htim->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_Start(TIM_HandleTypeDef* htim, uint32_t Channel) {
    TIM_TypeDef* tim = htim->Instance;
    set_bits(tim->CCER, TIM_CCER_CC1E << Channel);
    if (is_advanced(tim)) set_bits(tim->BDTR, TIM_BDTR_MOE);
    // In trigger mode the trigger, not software, starts the counter.
    if (!has_slave_controller(tim) || (tim->SMCR & TIM_SMCR_SMS) != TIM_SMCR_SMS_TRIGGER) {
        set_bits(tim->CR1, TIM_CR1_CEN);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel) { return HAL_TIM_OC_Start(htim, Channel); }

HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t Channel) {
    TIM_TypeDef* tim = htim->Instance;
    clear_bits(tim->CCER, TIM_CCER_CC1E << Channel);
    // The counter and the main output stay on while any other channel still uses them.
    if ((tim->CCER & (TIM_CCER_CCxE_MASK | TIM_CCER_CCxNE_MASK)) == 0U) {
        if (is_advanced(tim)) clear_bits(tim->BDTR, TIM_BDTR_MOE);
        clear_bits(tim->CR1, TIM_CR1_CEN);
    }
    return HAL_OK;
}
}
