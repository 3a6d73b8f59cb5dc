/*
 * Replaces the HAL drivers on the host, so that the firmware runs without a board. Most calls
 * append an entry to one shared Recorder, and the configuration calls also copy the structure they
 * receive, where tests read it later. Input comes from scripted queues of received bytes and ADC
 * readings, and time is a counter that jumps instead of waiting. reset() has to run before each
 * firmware run, because the recorder, the host registers and the firmware's handles outlive it. A
 * run normally ends with a ScriptEnd exception once the receive script is used up.
 */
#include "hal_standin.h"

#include <cstring>
#include <utility>

namespace standin {
namespace {

// A runaway loop in the code under test ends the run instead of hanging the test.
constexpr std::size_t kCallLimit = 2'000'000;

// Clears raw bytes, so it suits only plain register blocks and handles without constructors or
// owned memory.
template <typename T>
void zero(T& object) {
    std::memset(static_cast<void*>(&object), 0, sizeof object);
}

// Appends one entry, so the order of the log is the order of the calls. The limit is tested before
// the append, and the exception unwinds through the firmware to the test that started it.
void log(std::string fn, std::string unit, uint32_t value = 0, std::string bytes = {}) {
    Recorder& r = recorder();
    if (r.calls.size() >= kCallLimit) throw ScriptEnd{};
    r.calls.push_back(Call{std::move(fn), std::move(unit), value, std::move(bytes)});
}

std::string irq_name(IRQn_Type irq) { return "IRQ" + std::to_string(static_cast<int>(irq)); }

}  // namespace

// The object is created on first use, so it is ready whatever order the files' globals are
// initialised in. Callers share it by reference.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// Starts a new run: the log and records of the previous one are dropped and both scripts are
// loaded. The rx entries are ints so that the silence marker can stand among the byte values.
void reset(std::vector<int> rx, std::vector<uint16_t> adc) {
    recorder() = Recorder{};
    recorder().rx.assign(rx.begin(), rx.end());
    recorder().adc.assign(adc.begin(), adc.end());

    zero(sinuvo_host_TIM1);
    zero(sinuvo_host_TIM2);
    zero(sinuvo_host_TIM3);
    zero(sinuvo_host_TIM14);
    zero(sinuvo_host_RCC);
    zero(sinuvo_host_GPIOA);

    // Zeroing the handles also returns their state fields to the HAL's reset state. Without this,
    // a second run in the same process would skip the set-up hooks.
    zero(hadc);
    zero(htim1);
    zero(htim2);
    zero(htim3);
    zero(htim14);
    zero(hdma_tim1_ch1);
    zero(hdma_tim2_ch1);
    zero(huart2);
    // These firmware globals keep their values between runs; the retune test, for one, leaves
    // TIM1_Ticks at 93.
    TIM1_Ticks = 1;
    TIM2_Ticks = 1;
}

// Identifies a peripheral by address, giving logs and map keys a stable name. Instances not in the
// table all come back as "?", so their records would share one entry; a newly used peripheral
// needs a row here.
std::string unit_name(const void* instance) {
    const std::pair<const void*, const char*> kUnits[] = {
        {TIM1, "TIM1"},
        {TIM2, "TIM2"},
        {TIM3, "TIM3"},
        {TIM14, "TIM14"},
        {DMA1_Channel2, "DMA1_Channel2"},
        {DMA1_Channel5, "DMA1_Channel5"},
        {ADC1, "ADC1"},
        {USART2, "USART2"},
        {GPIOA, "GPIOA"},
    };
    for (const auto& [address, name] : kUnits) {
        if (address == instance) return name;
    }
    return "?";
}

}  // namespace standin

using standin::log;
using standin::recorder;
using standin::unit_name;

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
    log("HAL_Init", "");
    // The hook is called after the entry is logged, so its own calls follow HAL_Init in the log.
    HAL_MspInit();
    return HAL_OK;
}

// Ticks are not logged. The counter moves here, in HAL_Delay and on a scripted silence; reading it
// leaves it unchanged, so a loop that only polls the time would not see it advance.
void HAL_IncTick(void) { ++recorder().tick; }
uint32_t HAL_GetTick(void) { return recorder().tick; }

void HAL_Delay(uint32_t Delay) {
    log("HAL_Delay", "", Delay);
    // Returns at once and jumps one tick past the request, as the HAL guarantees at least the full
    // delay: a delay of 10 moves the counter by 11.
    recorder().tick += Delay + 1;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    log("HAL_RCC_OscConfig", "RCC");
    // Stored by value, because the caller's structure may be a local variable that is gone when
    // the test looks.
    recorder().osc = *RCC_OscInitStruct;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    log("HAL_RCC_ClockConfig", "RCC", FLatency);
    recorder().clk = *RCC_ClkInitStruct;
    recorder().flash_latency = FLatency;
    return HAL_OK;
}

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    log("HAL_GPIO_Init", unit_name(GPIOx), GPIO_Init->Pin);
    // Keyed by pin mask alone; the port appears only in the log. A second set-up with the same
    // mask replaces the first.
    recorder().gpio[GPIO_Init->Pin] = *GPIO_Init;
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    // Both priorities are folded into one sum, so a logged 0 means top priority in each, while
    // another value does not tell them apart.
    log("HAL_NVIC_SetPriority", standin::irq_name(IRQn), PreemptPriority + SubPriority);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) { log("HAL_NVIC_EnableIRQ", standin::irq_name(IRQn)); }

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    log("HAL_DMA_Init", unit_name(hdma->Instance));
    recorder().dma_init[unit_name(hdma->Instance)] = hdma->Init;
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                   uint32_t DataLength) {
    // The count is the value; source and destination addresses go into the text.
    log("HAL_DMA_Start_IT", unit_name(hdma->Instance), DataLength,
        std::to_string(SrcAddress) + ">" + std::to_string(DstAddress));
    // No data is moved and no interrupt follows, so the handle stays busy until it is initialised
    // again or reset.
    hdma->State = HAL_DMA_STATE_BUSY;
    return HAL_OK;
}

// Records the call without running the handle's callbacks.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) { log("HAL_DMA_IRQHandler", unit_name(hdma->Instance)); }

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
    log("HAL_ADC_Init", unit_name(hadc->Instance));
    recorder().adc_init = hadc->Init;
    // As in the HAL, the hook runs only on the first initialisation, since the state becomes ready
    // just below. The timer and UART versions follow the same pattern, which is what makes a
    // repeated set-up cheap.
    if (hadc->State == HAL_ADC_STATE_RESET) HAL_ADC_MspInit(hadc);
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
    log("HAL_ADC_ConfigChannel", unit_name(hadc->Instance), sConfig->Channel);
    recorder().adc_channel = *sConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef* hadc) {
    log("HAL_ADCEx_Calibration_Start", unit_name(hadc->Instance));
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc) {
    log("HAL_ADC_Start", unit_name(hadc->Instance));
    standin::Recorder& r = recorder();
    // Each start takes the next scripted reading, and when the script is empty the last one is
    // repeated: readings 100 and 200 give 100, 200, 200 and so on.
    if (!r.adc.empty()) {
        r.adc_value = r.adc.front();
        r.adc.pop_front();
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout) {
    log("HAL_ADC_PollForConversion", unit_name(hadc->Instance), Timeout);
    return HAL_OK;
}

// Reads the latched value without consuming it, so repeated reads after one start agree.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc) {
    log("HAL_ADC_GetValue", unit_name(hadc->Instance), recorder().adc_value);
    return recorder().adc_value;
}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    const std::string unit = unit_name(htim->Instance);
    // The period goes into the log as well, since the map below keeps only the latest set-up of
    // each timer.
    log("HAL_TIM_Base_Init", unit, htim->Init.Period);
    recorder().tim_base[unit] = htim->Init;
    if (htim->State == HAL_TIM_STATE_RESET) HAL_TIM_Base_MspInit(htim);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

// Logs only. The base record, the handle's state and the hooks are left to HAL_TIM_Base_Init.
HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim) {
    log("HAL_TIM_OC_Init", unit_name(htim->Instance), htim->Init.Period);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    log("HAL_TIM_PWM_Init", unit_name(htim->Instance), htim->Init.Period);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig) {
    log("HAL_TIM_ConfigClockSource", unit_name(htim->Instance));
    recorder().tim_clock[unit_name(htim->Instance)] = *sClockSourceConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
    log("HAL_TIM_OC_ConfigChannel", unit_name(htim->Instance), Channel);
    // Shared with the PWM version and keyed by timer, not by channel, so the last channel
    // configured on a timer is the one kept.
    recorder().tim_channel[unit_name(htim->Instance)] = *sConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
    log("HAL_TIM_PWM_ConfigChannel", unit_name(htim->Instance), Channel);
    recorder().tim_channel[unit_name(htim->Instance)] = *sConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig) {
    log("HAL_TIMEx_MasterConfigSynchronization", unit_name(htim->Instance));
    recorder().tim_master[unit_name(htim->Instance)] = *sMasterConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* sBreakDeadTimeConfig) {
    log("HAL_TIMEx_ConfigBreakDeadTime", unit_name(htim->Instance));
    recorder().tim1_bdtr = *sBreakDeadTimeConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_Start(TIM_HandleTypeDef* htim, uint32_t Channel) {
    log("HAL_TIM_OC_Start", unit_name(htim->Instance), Channel);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel) {
    log("HAL_TIM_PWM_Start", unit_name(htim->Instance), Channel);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t Channel) {
    log("HAL_TIM_PWM_Stop", unit_name(htim->Instance), Channel);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    log("HAL_UART_Init", unit_name(huart->Instance));
    recorder().uart_init = huart->Init;
    recorder().uart_adv = huart->AdvancedInit;
    // The settings are recorded before the hook runs, so they show what the caller passed in.
    if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
    // The value is the timeout, and the text is exactly Size bytes, copied now because the caller
    // may reuse its buffer.
    log("HAL_UART_Transmit", unit_name(huart->Instance), Timeout,
        std::string(reinterpret_cast<const char*>(pData), Size));
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size, uint32_t Timeout) {
    standin::Recorder& r = recorder();
    // An empty script is the way out of the firmware's key loop: the exception ends the run, and
    // this last receive leaves no log entry.
    if (r.rx.empty()) throw standin::ScriptEnd{};
    const int next = r.rx.front();
    r.rx.pop_front();
    // One script entry stands for one byte, so a request of another size cannot be served and ends
    // the run.
    if (Size != 1) throw standin::ScriptEnd{};
    if (next == standin::kSilence) {
        log("HAL_UART_Receive", unit_name(huart->Instance), Timeout);
        // A silence moves time past the timeout, so 100 advances the counter by 101, and the
        // caller's buffer is left untouched.
        r.tick += Timeout + 1;
        return HAL_TIMEOUT;
    }
    pData[0] = static_cast<uint8_t>(next);
    log("HAL_UART_Receive", unit_name(huart->Instance), Timeout, std::string(1, static_cast<char>(next)));
    return HAL_OK;
}

}  // extern "C"
