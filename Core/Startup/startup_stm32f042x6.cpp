// Reset entry and exception vectors of the STM32F042x6.
#include <stdint.h>

#include "stm32f042x6.h"

extern "C" {
// Provided by the linker script.
extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__preinit_array_start[])(void);
extern void (*__init_array_end[])(void);

// The application's entry, reached under its assembler name: C++ code may not call main.
int application_main(void) __asm__("main");
[[noreturn]] void reset_sequence(void);

void Default_Handler(void) {
    for (;;) {
        asm volatile("");
    }
}

// System handlers the application may leave out.
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel2_3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel4_5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

// The stack pointer is loaded again even though the core took it from word 0, because a
// boot loader that jumps here may not have done so.
__attribute__((naked, noreturn)) void Reset_Handler(void) {
    asm volatile(
        "ldr r0, =_estack\n"
        "mov sp, r0\n"
        "bl reset_sequence\n"
        ".ltorg\n");
}

// Plain word loops: the library's copy and fill must not be called before memory is set up.
__attribute__((used, noreturn, optimize("no-tree-loop-distribute-patterns"))) void reset_sequence(void) {
    // Started through the system-memory boot loader (its reset vector is at 0x1FFFxxxx in
    // the memory mapped at 0): map main flash there instead.
    uint32_t reset_vector;
    asm volatile("ldr %0, [%1]" : "=r"(reset_vector) : "r"(0x00000004U) : "memory");
    if ((reset_vector >> 24) == 0x1FU) {
        RCC->APB2ENR = RCC_APB2ENR_SYSCFGEN;
        SYSCFG->CFGR1 = 0x00000000U;
    }

    const uint32_t* from = &_sidata;
    for (uint32_t* to = &_sdata; to < &_edata;) *to++ = *from++;
    for (uint32_t* to = &_sbss; to < &_ebss;) *to++ = 0U;

    SystemInit();
    // The linker script places the pre-initialisation table right before the constructors.
    for (auto** f = __preinit_array_start; f < __init_array_end; ++f) (*f)();

    application_main();
    for (;;) {
        asm volatile("");
    }
}

using Vector = void (*)(void);

struct VectorTable {
    const uint32_t* initial_stack;
    Vector handlers[47];
};

#define RESERVED nullptr
#define IRQ_UNUSED Default_Handler

extern const VectorTable g_pfnVectors;
__attribute__((section(".isr_vector"), used)) const VectorTable g_pfnVectors = {
    &_estack,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        RESERVED, RESERVED, RESERVED, RESERVED, RESERVED, RESERVED, RESERVED,  // 4-10
        SVC_Handler,
        RESERVED, RESERVED,  // 12, 13
        PendSV_Handler,
        SysTick_Handler,
        // IRQ 0-9: WWDG, PVD_VDDIO2, RTC, FLASH, RCC_CRS, EXTI0_1, EXTI2_3, EXTI4_15, TSC, DMA1_Channel1
        IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED,
        IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED,
        DMA1_Channel2_3_IRQHandler,  // IRQ 10
        DMA1_Channel4_5_IRQHandler,  // IRQ 11
        // IRQ 12-16: ADC1, TIM1_BRK_UP_TRG_COM, TIM1_CC, TIM2, TIM3
        IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED,
        RESERVED, RESERVED,  // IRQ 17, 18
        IRQ_UNUSED,          // IRQ 19 TIM14
        RESERVED,            // IRQ 20
        // IRQ 21-23: TIM16, TIM17, I2C1
        IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED,
        RESERVED,  // IRQ 24
        // IRQ 25-28: SPI1, SPI2, USART1, USART2
        IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED, IRQ_UNUSED,
        RESERVED,  // IRQ 29
        // IRQ 30, 31: CEC_CAN, USB
        IRQ_UNUSED, IRQ_UNUSED,
    },
};
static_assert(sizeof(VectorTable) == 48 * 4);
}
