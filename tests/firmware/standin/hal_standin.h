// A recording stand-in for the driver layer, so that the application's own code runs on the
// host: every driver call is logged with its unit and main argument, console input and
// trimmer readings come from a script, and the run ends when the script is used up.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "main.h"

namespace standin {

struct Call {
    std::string fn;    // driver operation, e.g. "HAL_TIM_Base_Init"
    std::string unit;  // peripheral it acts on, e.g. "TIM2", "DMA1_Channel5", "IRQ10"
    uint32_t value;    // the argument that matters: period, delay, timeout, count, priority
    std::string bytes; // bytes sent by a transmit, the byte taken by a receive
};

// Thrown by a console read once the script holds no more input: it ends the endless loop.
struct ScriptEnd {};

// One console read: a byte the operator typed, or silence for the whole timeout.
constexpr int kSilence = -1;

struct Recorder {
    std::vector<Call> calls;
    std::deque<int> rx;
    std::deque<uint16_t> adc;  // one reading per conversion; the last one repeats
    uint16_t adc_value = 0;
    uint32_t tick = 0;

    // Copies of the set-up records as the driver received them, by unit.
    RCC_OscInitTypeDef osc{};
    RCC_ClkInitTypeDef clk{};
    uint32_t flash_latency = 0;
    ADC_InitTypeDef adc_init{};
    ADC_ChannelConfTypeDef adc_channel{};
    UART_InitTypeDef uart_init{};
    UART_AdvFeatureInitTypeDef uart_adv{};
    std::map<std::string, TIM_Base_InitTypeDef> tim_base;
    std::map<std::string, TIM_ClockConfigTypeDef> tim_clock;
    std::map<std::string, TIM_MasterConfigTypeDef> tim_master;
    std::map<std::string, TIM_OC_InitTypeDef> tim_channel;
    TIM_BreakDeadTimeConfigTypeDef tim1_bdtr{};
    std::map<std::string, DMA_InitTypeDef> dma_init;
    std::map<uint32_t, GPIO_InitTypeDef> gpio;  // by pin mask
};

Recorder& recorder();

// Clears the log, the host peripherals and the application's globals to their reset state.
void reset(std::vector<int> rx, std::vector<uint16_t> adc = {});

std::string unit_name(const void* instance);

}  // namespace standin

// The application's entry, renamed for the host build.
int firmware_main();
