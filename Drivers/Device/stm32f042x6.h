// Device definitions of the STM32F042x6 (Cortex-M0): register blocks, base addresses,
// bit names, IRQ numbers and the few core helpers (NVIC, SysTick, PRIMASK) the firmware uses.
//
// With SINUVO_HOST defined (host unit tests of the application code) every peripheral
// instance name refers to a host object `sinuvo_host_<NAME>` that the test program defines,
// and the core helpers touch nothing but those objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Each peripheral name, such as TIM3, expands through one macro to a typed pointer: to a fixed
// address on the target, to an ordinary object in a host build. Register structs give that pointer
// its field offsets, and the bit constants are combined into values for those fields. The core
// helpers at the end use the same pointers and take their numbers from IRQn_Type, whose sign
// decides whether the NVIC or the system control block is addressed. Host objects are plain
// memory, so no flag sets or clears itself there and a loop waiting for hardware ends only if the
// test supplies the bit.
#define __CM0_REV 0x0000U
// Two bits give the priorities 0 to 3, with 0 the most urgent. The priority helpers and
// SysTick_Config derive their shifts and the lowest level from this value.
#define __NVIC_PRIO_BITS 2U
#define __Vendor_SysTickConfig 0U

// ---------------------------------------------------------------------------------------
// Interrupt numbers
// ---------------------------------------------------------------------------------------
enum IRQn_Type : int8_t {
    // Core exceptions are negative: the value is the exception number minus 16. NMI is exception
    // 2, so 2 - 16 = -14, and SysTick is exception 15, so -1. Adding 16 gives the word in the
    // vector table, which for IRQ 10 is word 26.
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    SVC_IRQn = -5,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_VDDIO2_IRQn = 1,
    RTC_IRQn = 2,
    FLASH_IRQn = 3,
    RCC_CRS_IRQn = 4,
    EXTI0_1_IRQn = 5,
    EXTI2_3_IRQn = 6,
    EXTI4_15_IRQn = 7,
    TSC_IRQn = 8,
    DMA1_Channel1_IRQn = 9,
    // Channels 2 and 3 share one line, as do 4 and 5, so a handler has to read the DMA's ISR to
    // learn which channel raised it.
    DMA1_Channel2_3_IRQn = 10,
    DMA1_Channel4_5_IRQn = 11,
    ADC1_IRQn = 12,
    TIM1_BRK_UP_TRG_COM_IRQn = 13,
    TIM1_CC_IRQn = 14,
    TIM2_IRQn = 15,
    TIM3_IRQn = 16,
    // The numbers skip 17 and 18 because they are reserved on this device; the vector table holds
    // null entries there to keep later handlers in their slots.
    TIM14_IRQn = 19,
    TIM16_IRQn = 21,
    TIM17_IRQn = 22,
    I2C1_IRQn = 23,
    SPI1_IRQn = 25,
    SPI2_IRQn = 26,
    USART1_IRQn = 27,
    USART2_IRQn = 28,
    CEC_CAN_IRQn = 30,
    USB_IRQn = 31,
};

// Exception handlers named by the vector table. Declared here with C linkage so that the
// application's definitions (which include this header) are the ones the table finds.
extern "C" {
void Reset_Handler(void);
void Default_Handler(void);
void NMI_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
// The startup code gives this handler a weak alias to Default_Handler, an endless loop. A function
// defined under exactly this name replaces it; enabling the interrupt without one stops the
// program in that loop at the first request.
void DMA1_Channel2_3_IRQHandler(void);
void DMA1_Channel4_5_IRQHandler(void);
// Called from reset_sequence after .data and .bss are set up and before the constructors run, so
// it may use globals with constant initialisers but no constructed objects.
void SystemInit(void);
// This is a variable, not a reading of the hardware: code that switches the clock must store the
// new frequency here as well. Its initial value is in place only once the reset code has copied
// .data.
extern uint32_t SystemCoreClock;
// Index it with (CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos and shift the system clock right by
// the entry. Field value 8 gives shift 1, a division by 2; value 12 gives 6, a division by 64,
// since the hardware has no division by 32. APBPrescTable works the same way with the PPRE field.
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];
}

// ---------------------------------------------------------------------------------------
// Register blocks
// ---------------------------------------------------------------------------------------
struct TIM_TypeDef {
    // One layout serves all the timers, but the smaller ones implement only part of it. TIM14, for
    // example, has a single channel, so its CCR2 to CCR4 do not exist.
    volatile uint32_t CR1;    // 0x00
    volatile uint32_t CR2;    // 0x04
    volatile uint32_t SMCR;   // 0x08
    volatile uint32_t DIER;   // 0x0C
    // Flags here are cleared by writing 0, and writing 1 leaves them alone. Storing ~TIM_SR_UIF
    // clears just that flag, whereas a read-modify-write could also wipe a flag that was set
    // between the read and the write.
    volatile uint32_t SR;     // 0x10
    volatile uint32_t EGR;    // 0x14
    volatile uint32_t CCMR1;  // 0x18
    volatile uint32_t CCMR2;  // 0x1C
    volatile uint32_t CCER;   // 0x20
    volatile uint32_t CNT;    // 0x24
    volatile uint32_t PSC;    // 0x28
    volatile uint32_t ARR;    // 0x2C
    volatile uint32_t RCR;    // 0x30
    volatile uint32_t CCR1;   // 0x34
    volatile uint32_t CCR2;   // 0x38
    volatile uint32_t CCR3;   // 0x3C
    volatile uint32_t CCR4;   // 0x40
    volatile uint32_t BDTR;   // 0x44
    volatile uint32_t DCR;    // 0x48
    volatile uint32_t DMAR;   // 0x4C
    volatile uint32_t OR;     // 0x50
};
// A field added, dropped or resized would shift the registers after it without any other error, so
// the offsets are checked at compile time, in host builds too.
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, BDTR) == 0x44);
static_assert(offsetof(TIM_TypeDef, OR) == 0x50);

struct DMA_TypeDef {
    // Read-only status; flags are cleared by writing 1 to the same bit of IFCR. A plain store to
    // IFCR is enough because zeros there have no effect.
    volatile uint32_t ISR;   // 0x00
    volatile uint32_t IFCR;  // 0x04
};
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x04);

// The struct is 0x10 bytes but the channels lie 0x14 apart, so they cannot be indexed as an array
// of this type; use the channel names or add DMA_CHANNEL_STRIDE to the address. Count and
// addresses may be written only while the channel is disabled.
struct DMA_Channel_TypeDef {
    volatile uint32_t CCR;    // 0x00
    volatile uint32_t CNDTR;  // 0x04
    volatile uint32_t CPAR;   // 0x08
    volatile uint32_t CMAR;   // 0x0C
};
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0x0C);

struct ADC_TypeDef {
    volatile uint32_t ISR;     // 0x00
    volatile uint32_t IER;     // 0x04
    volatile uint32_t CR;      // 0x08
    volatile uint32_t CFGR1;   // 0x0C
    volatile uint32_t CFGR2;   // 0x10
    volatile uint32_t SMPR;    // 0x14
    // Padding that keeps the later registers at their hardware offsets: two words from 0x18 bring
    // TR to 0x20. It must not be removed or accessed.
    uint32_t RESERVED1[2];     // 0x18
    volatile uint32_t TR;      // 0x20
    uint32_t RESERVED2;        // 0x24
    volatile uint32_t CHSELR;  // 0x28
    uint32_t RESERVED3[5];     // 0x2C
    volatile uint32_t DR;      // 0x40
};
static_assert(offsetof(ADC_TypeDef, SMPR) == 0x14);
static_assert(offsetof(ADC_TypeDef, CHSELR) == 0x28);
static_assert(offsetof(ADC_TypeDef, DR) == 0x40);

// A separate block, because the register lies far above the others: 0x40012400 + 0x308 =
// 0x40012708, the value of ADC_BASE.
struct ADC_Common_TypeDef {
    volatile uint32_t CCR;  // 0x308 from the ADC base
};

struct USART_TypeDef {
    volatile uint32_t CR1;   // 0x00
    volatile uint32_t CR2;   // 0x04
    volatile uint32_t CR3;   // 0x08
    volatile uint32_t BRR;   // 0x0C
    volatile uint32_t GTPR;  // 0x10
    volatile uint32_t RTOR;  // 0x14
    volatile uint32_t RQR;   // 0x18
    // Read-only status. Error flags are cleared through ICR, while reading RDR clears RXNE and
    // writing TDR clears TXE.
    volatile uint32_t ISR;   // 0x1C
    volatile uint32_t ICR;   // 0x20
    volatile uint32_t RDR;   // 0x24
    volatile uint32_t TDR;   // 0x28
};
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);

struct GPIO_TypeDef {
    volatile uint32_t MODER;    // 0x00
    volatile uint32_t OTYPER;   // 0x04
    volatile uint32_t OSPEEDR;  // 0x08
    volatile uint32_t PUPDR;    // 0x0C
    volatile uint32_t IDR;      // 0x10
    volatile uint32_t ODR;      // 0x14
    // Writing 1 to bits 0 to 15 sets the pin and to bits 16 to 31 resets it, while zeros change
    // nothing. One store therefore changes chosen pins without a read-modify-write of ODR that an
    // interrupt could disturb. In a host build the store stays in this field and ODR does not
    // follow.
    volatile uint32_t BSRR;     // 0x18
    volatile uint32_t LCKR;     // 0x1C
    // Four bits per pin: AFR[0] covers pins 0 to 7 and AFR[1] pins 8 to 15. Pin 9 is in AFR[1],
    // bits 4 to 7.
    volatile uint32_t AFR[2];   // 0x20
    volatile uint32_t BRR;      // 0x28
};
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

struct RCC_TypeDef {
    volatile uint32_t CR;        // 0x00
    volatile uint32_t CFGR;      // 0x04
    volatile uint32_t CIR;       // 0x08
    volatile uint32_t APB2RSTR;  // 0x0C
    volatile uint32_t APB1RSTR;  // 0x10
    volatile uint32_t AHBENR;    // 0x14
    volatile uint32_t APB2ENR;   // 0x18
    volatile uint32_t APB1ENR;   // 0x1C
    volatile uint32_t BDCR;      // 0x20
    volatile uint32_t CSR;       // 0x24
    volatile uint32_t AHBRSTR;   // 0x28
    volatile uint32_t CFGR2;     // 0x2C
    volatile uint32_t CFGR3;     // 0x30
    volatile uint32_t CR2;       // 0x34
};
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, CR2) == 0x34);

struct FLASH_TypeDef {
    volatile uint32_t ACR;      // 0x00
    volatile uint32_t KEYR;     // 0x04
    volatile uint32_t OPTKEYR;  // 0x08
    volatile uint32_t SR;       // 0x0C
    volatile uint32_t CR;       // 0x10
    volatile uint32_t AR;       // 0x14
    uint32_t RESERVED;          // 0x18
    volatile uint32_t OBR;      // 0x1C
    volatile uint32_t WRPR;     // 0x20
};
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C);

struct SYSCFG_TypeDef {
    volatile uint32_t CFGR1;      // 0x00
    uint32_t RESERVED;            // 0x04
    volatile uint32_t EXTICR[4];  // 0x08
    volatile uint32_t CFGR2;      // 0x18
};
static_assert(offsetof(SYSCFG_TypeDef, CFGR2) == 0x18);

struct SysTick_Type {
    volatile uint32_t CTRL;   // 0x00
    volatile uint32_t LOAD;   // 0x04
    volatile uint32_t VAL;    // 0x08
    volatile uint32_t CALIB;  // 0x0C
};

struct NVIC_Type {
    // One word covers all 32 interrupt lines. In the set and clear registers a written 1 acts and
    // a 0 is ignored, so the helpers store a single bit without reading first.
    volatile uint32_t ISER[1];  // 0x000
    uint32_t RESERVED0[31];
    volatile uint32_t ICER[1];  // 0x080
    uint32_t RESERVED1[31];
    volatile uint32_t ISPR[1];  // 0x100
    uint32_t RESERVED2[31];
    volatile uint32_t ICPR[1];  // 0x180
    // The gap runs from 0x184 to 0x300, which is 0x17C bytes or 95 words.
    uint32_t RESERVED3[95];
    // Eight words of four priority bytes each, for IRQ 0 to 31.
    volatile uint32_t IP[8];    // 0x300
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IP) == 0x300);

struct SCB_Type {
    volatile uint32_t CPUID;  // 0x00
    volatile uint32_t ICSR;   // 0x04
    uint32_t RESERVED0;       // 0x08, no VTOR on this core
    volatile uint32_t AIRCR;  // 0x0C
    volatile uint32_t SCR;    // 0x10
    volatile uint32_t CCR;    // 0x14
    uint32_t RESERVED1;       // 0x18
    volatile uint32_t SHP[2]; // 0x1C SHPR2, 0x20 SHPR3
    volatile uint32_t SHCSR;  // 0x24
};
static_assert(offsetof(SCB_Type, SHP) == 0x1C);

// ---------------------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------------------
constexpr uint32_t FLASH_BASE = 0x08000000U;
constexpr uint32_t SRAM_BASE = 0x20000000U;
constexpr uint32_t PERIPH_BASE = 0x40000000U;

constexpr uint32_t TIM2_BASE = 0x40000000U;
constexpr uint32_t TIM3_BASE = 0x40000400U;
constexpr uint32_t TIM14_BASE = 0x40002000U;
constexpr uint32_t USART2_BASE = 0x40004400U;
constexpr uint32_t PWR_BASE = 0x40007000U;
constexpr uint32_t SYSCFG_BASE = 0x40010000U;
constexpr uint32_t ADC1_BASE = 0x40012400U;
constexpr uint32_t ADC_BASE = 0x40012708U;
constexpr uint32_t TIM1_BASE = 0x40012C00U;
constexpr uint32_t TIM16_BASE = 0x40014400U;
constexpr uint32_t TIM17_BASE = 0x40014800U;
constexpr uint32_t DMA1_BASE = 0x40020000U;
constexpr uint32_t DMA1_Channel1_BASE = DMA1_BASE + 0x08U;
// Channel n starts at 0x08 + (n - 1) * 0x14, so channel 2 is at 0x1C and channel 5 at 0x58.
constexpr uint32_t DMA1_Channel2_BASE = DMA1_BASE + 0x1CU;
constexpr uint32_t DMA1_Channel3_BASE = DMA1_BASE + 0x30U;
constexpr uint32_t DMA1_Channel4_BASE = DMA1_BASE + 0x44U;
constexpr uint32_t DMA1_Channel5_BASE = DMA1_BASE + 0x58U;
constexpr uint32_t RCC_BASE = 0x40021000U;
// The flash controller's registers, as opposed to FLASH_BASE, where the flash contents are mapped.
// The FLASH pointer uses this one.
constexpr uint32_t FLASH_R_BASE = 0x40022000U;
constexpr uint32_t GPIOA_BASE = 0x48000000U;
constexpr uint32_t GPIOB_BASE = 0x48000400U;
constexpr uint32_t SysTick_BASE = 0xE000E010U;
constexpr uint32_t NVIC_BASE = 0xE000E100U;
constexpr uint32_t SCB_BASE = 0xE000ED00U;

// Distance between two DMA channel blocks; a channel's flags in ISR/IFCR sit 4 bits apart.
constexpr uint32_t DMA_CHANNEL_STRIDE = 0x14U;

// The compare registers the sine streams write into.
constexpr uint32_t TIM3_CCR1_ADDRESS = TIM3_BASE + offsetof(TIM_TypeDef, CCR1);
// Kept as integers because a DMA channel's CPAR takes a number, and because a pointer made by
// reinterpret_cast cannot be a constant expression. They hold the target's addresses in a host
// build as well, not those of the host objects.
constexpr uint32_t TIM14_CCR1_ADDRESS = TIM14_BASE + offsetof(TIM_TypeDef, CCR1);
static_assert(TIM3_CCR1_ADDRESS == 0x40000434U && TIM14_CCR1_ADDRESS == 0x40002034U);

#ifdef SINUVO_HOST
// Declarations only: a test that reaches one of these through code it links must define it, or
// linking fails.
extern TIM_TypeDef sinuvo_host_TIM1, sinuvo_host_TIM2, sinuvo_host_TIM3, sinuvo_host_TIM14,
    sinuvo_host_TIM16, sinuvo_host_TIM17;
extern DMA_TypeDef sinuvo_host_DMA1;
extern DMA_Channel_TypeDef sinuvo_host_DMA1_Channel1, sinuvo_host_DMA1_Channel2,
    sinuvo_host_DMA1_Channel3, sinuvo_host_DMA1_Channel4, sinuvo_host_DMA1_Channel5;
extern ADC_TypeDef sinuvo_host_ADC1;
extern ADC_Common_TypeDef sinuvo_host_ADC;
extern USART_TypeDef sinuvo_host_USART2;
extern GPIO_TypeDef sinuvo_host_GPIOA, sinuvo_host_GPIOB;
extern RCC_TypeDef sinuvo_host_RCC;
extern FLASH_TypeDef sinuvo_host_FLASH;
extern SYSCFG_TypeDef sinuvo_host_SYSCFG;
extern SysTick_Type sinuvo_host_SysTick;
extern NVIC_Type sinuvo_host_NVIC;
extern SCB_Type sinuvo_host_SCB;
// Pasting with ## uses the argument as written, so TIM1 yields sinuvo_host_TIM1 and is not
// expanded first. The type and base arguments are ignored here; the declared object supplies the
// type.
#define SINUVO_PERIPH(type, name, base) (&sinuvo_host_##name)
#else
#define SINUVO_PERIPH(type, name, base) (reinterpret_cast<type*>(base))
#endif

#define TIM1 SINUVO_PERIPH(TIM_TypeDef, TIM1, TIM1_BASE)
#define TIM2 SINUVO_PERIPH(TIM_TypeDef, TIM2, TIM2_BASE)
#define TIM3 SINUVO_PERIPH(TIM_TypeDef, TIM3, TIM3_BASE)
#define TIM14 SINUVO_PERIPH(TIM_TypeDef, TIM14, TIM14_BASE)
#define TIM16 SINUVO_PERIPH(TIM_TypeDef, TIM16, TIM16_BASE)
#define TIM17 SINUVO_PERIPH(TIM_TypeDef, TIM17, TIM17_BASE)
#define DMA1 SINUVO_PERIPH(DMA_TypeDef, DMA1, DMA1_BASE)
#define DMA1_Channel1 SINUVO_PERIPH(DMA_Channel_TypeDef, DMA1_Channel1, DMA1_Channel1_BASE)
#define DMA1_Channel2 SINUVO_PERIPH(DMA_Channel_TypeDef, DMA1_Channel2, DMA1_Channel2_BASE)
#define DMA1_Channel3 SINUVO_PERIPH(DMA_Channel_TypeDef, DMA1_Channel3, DMA1_Channel3_BASE)
#define DMA1_Channel4 SINUVO_PERIPH(DMA_Channel_TypeDef, DMA1_Channel4, DMA1_Channel4_BASE)
#define DMA1_Channel5 SINUVO_PERIPH(DMA_Channel_TypeDef, DMA1_Channel5, DMA1_Channel5_BASE)
#define ADC1 SINUVO_PERIPH(ADC_TypeDef, ADC1, ADC1_BASE)
// The name argument is ADC, so the host object is sinuvo_host_ADC and not one named after
// ADC1_COMMON.
#define ADC1_COMMON SINUVO_PERIPH(ADC_Common_TypeDef, ADC, ADC_BASE)
#define USART2 SINUVO_PERIPH(USART_TypeDef, USART2, USART2_BASE)
#define GPIOA SINUVO_PERIPH(GPIO_TypeDef, GPIOA, GPIOA_BASE)
#define GPIOB SINUVO_PERIPH(GPIO_TypeDef, GPIOB, GPIOB_BASE)
#define RCC SINUVO_PERIPH(RCC_TypeDef, RCC, RCC_BASE)
#define FLASH SINUVO_PERIPH(FLASH_TypeDef, FLASH, FLASH_R_BASE)
#define SYSCFG SINUVO_PERIPH(SYSCFG_TypeDef, SYSCFG, SYSCFG_BASE)
#define SysTick SINUVO_PERIPH(SysTick_Type, SysTick, SysTick_BASE)
#define NVIC SINUVO_PERIPH(NVIC_Type, NVIC, NVIC_BASE)
#define SCB SINUVO_PERIPH(SCB_Type, SCB, SCB_BASE)

// ---------------------------------------------------------------------------------------
// Bits: RCC
// ---------------------------------------------------------------------------------------
constexpr uint32_t RCC_CR_HSION = 1U << 0;
// Set by hardware once the oscillator is stable. Software turns the oscillator on, waits for this
// bit, and only then selects it as the system clock; the other RDY bits follow the same pattern.
constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
constexpr uint32_t RCC_CR_HSEON = 1U << 16;
constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
constexpr uint32_t RCC_CR_PLLON = 1U << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;

// Names without a value suffix are field masks, used to clear the field before a new value is ORed
// in. RCC_CFGR_SW_HSI48 happens to equal this mask because it fills both bits.
constexpr uint32_t RCC_CFGR_SW = 3U << 0;
constexpr uint32_t RCC_CFGR_SW_HSI = 0U;
constexpr uint32_t RCC_CFGR_SW_HSI48 = 3U;
// Reports the clock actually in use, while SW only requests one. After a switch to HSI48, wait
// until (CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos reads 3, that is 0xC >> 2.
constexpr uint32_t RCC_CFGR_SWS = 3U << 2;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2U;
constexpr uint32_t RCC_CFGR_HPRE = 0xFU << 4;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4U;
constexpr uint32_t RCC_CFGR_PPRE = 7U << 8;
constexpr uint32_t RCC_CFGR_PPRE_Pos = 8U;

// A peripheral's registers do not accept writes until its clock is enabled, so these enable bits
// come first in any set-up.
constexpr uint32_t RCC_AHBENR_DMAEN = 1U << 0;
constexpr uint32_t RCC_AHBENR_SRAMEN = 1U << 2;
constexpr uint32_t RCC_AHBENR_FLITFEN = 1U << 4;
constexpr uint32_t RCC_AHBENR_GPIOAEN = 1U << 17;
constexpr uint32_t RCC_AHBENR_GPIOBEN = 1U << 18;

// In the boot loader case reset_sequence assigns this bit to the whole of APB2ENR, which turns off
// the other APB2 peripheral clocks before it writes SYSCFG.
constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1U << 0;
constexpr uint32_t RCC_APB2ENR_ADCEN = 1U << 9;
constexpr uint32_t RCC_APB2ENR_TIM1EN = 1U << 11;
constexpr uint32_t RCC_APB2ENR_TIM16EN = 1U << 17;
constexpr uint32_t RCC_APB2ENR_TIM17EN = 1U << 18;

constexpr uint32_t RCC_APB1ENR_TIM2EN = 1U << 0;
constexpr uint32_t RCC_APB1ENR_TIM3EN = 1U << 1;
constexpr uint32_t RCC_APB1ENR_TIM14EN = 1U << 8;
constexpr uint32_t RCC_APB1ENR_USART2EN = 1U << 17;
constexpr uint32_t RCC_APB1ENR_PWREN = 1U << 28;

constexpr uint32_t RCC_CR2_HSI14ON = 1U << 0;
constexpr uint32_t RCC_CR2_HSI14RDY = 1U << 1;
constexpr uint32_t RCC_CR2_HSI14DIS = 1U << 2;
constexpr uint32_t RCC_CR2_HSI14TRIM = 0x1FU << 3;
constexpr uint32_t RCC_CR2_HSI14TRIM_Pos = 3U;
constexpr uint32_t RCC_CR2_HSI48ON = 1U << 16;
constexpr uint32_t RCC_CR2_HSI48RDY = 1U << 17;

// ---------------------------------------------------------------------------------------
// Bits: FLASH, SYSCFG
// ---------------------------------------------------------------------------------------
constexpr uint32_t FLASH_ACR_LATENCY = 7U << 0;
// Above 24 MHz the flash needs one wait state in the LATENCY field, set before the clock is raised
// and removed only after it is lowered.
constexpr uint32_t FLASH_ACR_PRFTBE = 1U << 4;
constexpr uint32_t FLASH_ACR_PRFTBS = 1U << 5;

// Zero maps main flash at address 0. This core has no vector table offset register and fetches its
// vectors from there, so reset_sequence clears CFGR1 when the word at address 4 begins with 0x1F.
// A vector in main flash, 0x0800xxxx, shifts down to 0x08 and leaves the mapping alone.
constexpr uint32_t SYSCFG_CFGR1_MEM_MODE = 3U << 0;

// ---------------------------------------------------------------------------------------
// Bits: GPIO
// ---------------------------------------------------------------------------------------
constexpr uint32_t GPIO_MODER_MODER0 = 3U;
// Mask for pin 0; shift it by four times the pin number within the AFR word. For pin 5 that is 0xF
// << 20, while the two-bit MODER mask would move by 10.
constexpr uint32_t GPIO_AFRL_AFRL0 = 0xFU;

// ---------------------------------------------------------------------------------------
// Bits: timers
// ---------------------------------------------------------------------------------------
constexpr uint32_t TIM_CR1_CEN = 1U << 0;
constexpr uint32_t TIM_CR1_UDIS = 1U << 1;
constexpr uint32_t TIM_CR1_URS = 1U << 2;
constexpr uint32_t TIM_CR1_OPM = 1U << 3;
constexpr uint32_t TIM_CR1_DIR = 1U << 4;
constexpr uint32_t TIM_CR1_CMS = 3U << 5;
// With preload on, a new ARR value waits for the next update event, so the running period is not
// cut short or overrun.
constexpr uint32_t TIM_CR1_ARPE = 1U << 7;
constexpr uint32_t TIM_CR1_CKD = 3U << 8;

// Moves the compare channels' DMA requests from the compare match to the update event.
constexpr uint32_t TIM_CR2_CCDS = 1U << 3;
constexpr uint32_t TIM_CR2_MMS = 7U << 4;
constexpr uint32_t TIM_CR2_OIS1 = 1U << 8;
constexpr uint32_t TIM_CR2_OIS1N = 1U << 9;

constexpr uint32_t TIM_SMCR_SMS = 7U << 0;
// Trigger mode: the selected trigger starts the counter but does not reset it.
constexpr uint32_t TIM_SMCR_SMS_TRIGGER = 6U << 0;
constexpr uint32_t TIM_SMCR_OCCS = 1U << 3;
constexpr uint32_t TIM_SMCR_TS = 7U << 4;
constexpr uint32_t TIM_SMCR_MSM = 1U << 7;
constexpr uint32_t TIM_SMCR_ETF = 0xFU << 8;
constexpr uint32_t TIM_SMCR_ETPS = 3U << 12;
constexpr uint32_t TIM_SMCR_ECE = 1U << 14;
constexpr uint32_t TIM_SMCR_ETP = 1U << 15;

constexpr uint32_t TIM_DIER_UIE = 1U << 0;
constexpr uint32_t TIM_DIER_CC1IE = 1U << 1;
constexpr uint32_t TIM_DIER_UDE = 1U << 8;
constexpr uint32_t TIM_DIER_CC1DE = 1U << 9;
constexpr uint32_t TIM_DIER_CC2DE = 1U << 10;
constexpr uint32_t TIM_DIER_CC3DE = 1U << 11;
constexpr uint32_t TIM_DIER_CC4DE = 1U << 12;

constexpr uint32_t TIM_SR_UIF = 1U << 0;
constexpr uint32_t TIM_SR_CC1IF = 1U << 1;

// Forces an update that loads the preloaded registers, PSC among them, at once. It also sets UIF
// unless URS or UDIS is set, so clear the flag afterwards if the update interrupt is about to be
// enabled.
constexpr uint32_t TIM_EGR_UG = 1U << 0;
constexpr uint32_t TIM_EGR_CC1G = 1U << 1;

constexpr uint32_t TIM_CCMR1_CC1S = 3U << 0;
constexpr uint32_t TIM_CCMR1_OC1FE = 1U << 2;
// With preload on, a value written to CCR1 takes effect at the next update event, so a duty change
// cannot disturb the pulse in progress.
constexpr uint32_t TIM_CCMR1_OC1PE = 1U << 3;
constexpr uint32_t TIM_CCMR1_OC1M = 7U << 4;
constexpr uint32_t TIM_CCMR1_OC1CE = 1U << 7;

constexpr uint32_t TIM_CCER_CC1E = 1U << 0;
constexpr uint32_t TIM_CCER_CC1P = 1U << 1;
constexpr uint32_t TIM_CCER_CC1NE = 1U << 2;
constexpr uint32_t TIM_CCER_CC1NP = 1U << 3;
constexpr uint32_t TIM_CCER_CC2E = 1U << 4;
constexpr uint32_t TIM_CCER_CC3E = 1U << 8;
constexpr uint32_t TIM_CCER_CC4E = 1U << 12;
// Evaluates to 0x1111. ANDed with CCER it tells whether any main output is still enabled; the next
// mask, 0x444, does so for the complementary outputs, which channel 4 lacks.
constexpr uint32_t TIM_CCER_CCxE_MASK = TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC3E | TIM_CCER_CC4E;
constexpr uint32_t TIM_CCER_CCxNE_MASK = (1U << 2) | (1U << 6) | (1U << 10);

constexpr uint32_t TIM_BDTR_DTG = 0xFFU << 0;
// Can be written once after reset; a non-zero level then freezes other timer settings until the
// next reset, so it belongs in the final BDTR write.
constexpr uint32_t TIM_BDTR_LOCK = 3U << 8;
constexpr uint32_t TIM_BDTR_OSSI = 1U << 10;
constexpr uint32_t TIM_BDTR_OSSR = 1U << 11;
constexpr uint32_t TIM_BDTR_BKE = 1U << 12;
constexpr uint32_t TIM_BDTR_BKP = 1U << 13;
constexpr uint32_t TIM_BDTR_AOE = 1U << 14;
// On timers that have a BDTR, the channel outputs stay off until this is set, whatever CCER says.
// Hardware clears it on a break event.
constexpr uint32_t TIM_BDTR_MOE = 1U << 15;

// ---------------------------------------------------------------------------------------
// Bits: DMA (channel 1; channel n's flags are 4 * (n - 1) higher)
// ---------------------------------------------------------------------------------------
constexpr uint32_t DMA_ISR_GIF1 = 1U << 0;
constexpr uint32_t DMA_ISR_TCIF1 = 1U << 1;
constexpr uint32_t DMA_ISR_HTIF1 = 1U << 2;
constexpr uint32_t DMA_ISR_TEIF1 = 1U << 3;
constexpr uint32_t DMA_IFCR_CGIF1 = 1U << 0;
constexpr uint32_t DMA_IFCR_CTCIF1 = 1U << 1;
constexpr uint32_t DMA_IFCR_CHTIF1 = 1U << 2;
constexpr uint32_t DMA_IFCR_CTEIF1 = 1U << 3;
// All four flags of channel 1. For channel 3 the shift is 4 * (3 - 1) = 8, giving 0xF00.
constexpr uint32_t DMA_FLAGS_CHANNEL1 = 0xFU;

constexpr uint32_t DMA_CCR_EN = 1U << 0;
constexpr uint32_t DMA_CCR_TCIE = 1U << 1;
constexpr uint32_t DMA_CCR_HTIE = 1U << 2;
constexpr uint32_t DMA_CCR_TEIE = 1U << 3;
constexpr uint32_t DMA_CCR_DIR = 1U << 4;
// Reloads CNDTR and the start addresses at the end of each pass, so the transfer repeats without
// software. It cannot be combined with MEM2MEM.
constexpr uint32_t DMA_CCR_CIRC = 1U << 5;
constexpr uint32_t DMA_CCR_PINC = 1U << 6;
constexpr uint32_t DMA_CCR_MINC = 1U << 7;
// Coded 0, 1 or 2 for 8, 16 or 32 bits, so a 16-bit peripheral access is 1U << 8. MSIZE uses the
// same code at bit 10.
constexpr uint32_t DMA_CCR_PSIZE = 3U << 8;
constexpr uint32_t DMA_CCR_MSIZE = 3U << 10;
constexpr uint32_t DMA_CCR_PL = 3U << 12;
constexpr uint32_t DMA_CCR_MEM2MEM = 1U << 14;

// ---------------------------------------------------------------------------------------
// Bits: ADC
// ---------------------------------------------------------------------------------------
constexpr uint32_t ADC_ISR_ADRDY = 1U << 0;
// The ADC flags are cleared by writing 1, so store only the flag meant; ORing into ISR would clear
// the others that are set.
constexpr uint32_t ADC_ISR_EOSMP = 1U << 1;
constexpr uint32_t ADC_ISR_EOC = 1U << 2;
constexpr uint32_t ADC_ISR_EOSEQ = 1U << 3;
constexpr uint32_t ADC_ISR_OVR = 1U << 4;

constexpr uint32_t ADC_CR_ADEN = 1U << 0;
constexpr uint32_t ADC_CR_ADDIS = 1U << 1;
constexpr uint32_t ADC_CR_ADSTART = 1U << 2;
constexpr uint32_t ADC_CR_ADSTP = 1U << 4;
// Starts calibration, which requires ADEN to be 0; hardware clears the bit when it is finished.
// The U suffix matters, as bit 31 does not fit a signed int.
constexpr uint32_t ADC_CR_ADCAL = 1U << 31;

constexpr uint32_t ADC_CFGR1_DMAEN = 1U << 0;
// Chooses circular DMA requests and has to agree with DMA_CCR_CIRC. In one-shot mode the ADC stops
// requesting after the last transfer.
constexpr uint32_t ADC_CFGR1_DMACFG = 1U << 1;
constexpr uint32_t ADC_CFGR1_SCANDIR = 1U << 2;
constexpr uint32_t ADC_CFGR1_RES = 3U << 3;
constexpr uint32_t ADC_CFGR1_ALIGN = 1U << 5;
constexpr uint32_t ADC_CFGR1_EXTSEL = 7U << 6;
constexpr uint32_t ADC_CFGR1_EXTEN = 3U << 10;
constexpr uint32_t ADC_CFGR1_OVRMOD = 1U << 12;
constexpr uint32_t ADC_CFGR1_CONT = 1U << 13;
constexpr uint32_t ADC_CFGR1_WAIT = 1U << 14;
constexpr uint32_t ADC_CFGR1_AUTOFF = 1U << 15;
constexpr uint32_t ADC_CFGR1_DISCEN = 1U << 16;

constexpr uint32_t ADC_CFGR2_CKMODE = 3U << 30;
constexpr uint32_t ADC_SMPR_SMP = 7U << 0;

// ---------------------------------------------------------------------------------------
// Bits: USART
// ---------------------------------------------------------------------------------------
constexpr uint32_t USART_CR1_UE = 1U << 0;
constexpr uint32_t USART_CR1_RE = 1U << 2;
constexpr uint32_t USART_CR1_TE = 1U << 3;
constexpr uint32_t USART_CR1_PS = 1U << 9;
constexpr uint32_t USART_CR1_PCE = 1U << 10;
// Word length is split over M1 and M0: 00 is 8 bits, 01 is 9 and 10 is 7. The parity bit counts as
// part of the word, so eight data bits with parity need M0 set.
constexpr uint32_t USART_CR1_M0 = 1U << 12;
constexpr uint32_t USART_CR1_OVER8 = 1U << 15;
constexpr uint32_t USART_CR1_M1 = 1U << 28;

constexpr uint32_t USART_CR2_CLKEN = 1U << 11;
constexpr uint32_t USART_CR2_STOP = 3U << 12;
constexpr uint32_t USART_CR2_LINEN = 1U << 14;

constexpr uint32_t USART_CR3_IREN = 1U << 1;
constexpr uint32_t USART_CR3_HDSEL = 1U << 3;
constexpr uint32_t USART_CR3_SCEN = 1U << 5;
constexpr uint32_t USART_CR3_RTSE = 1U << 8;
constexpr uint32_t USART_CR3_CTSE = 1U << 9;
constexpr uint32_t USART_CR3_ONEBIT = 1U << 11;

constexpr uint32_t USART_ISR_PE = 1U << 0;
constexpr uint32_t USART_ISR_FE = 1U << 1;
constexpr uint32_t USART_ISR_NF = 1U << 2;
// Stays set until ORECF is written to ICR; reading RDR does not clear it.
constexpr uint32_t USART_ISR_ORE = 1U << 3;
constexpr uint32_t USART_ISR_RXNE = 1U << 5;
constexpr uint32_t USART_ISR_TC = 1U << 6;
constexpr uint32_t USART_ISR_TXE = 1U << 7;
constexpr uint32_t USART_ISR_TEACK = 1U << 21;
constexpr uint32_t USART_ISR_REACK = 1U << 22;

constexpr uint32_t USART_ICR_PECF = 1U << 0;
constexpr uint32_t USART_ICR_FECF = 1U << 1;
constexpr uint32_t USART_ICR_NCF = 1U << 2;
constexpr uint32_t USART_ICR_ORECF = 1U << 3;
constexpr uint32_t USART_ICR_TCCF = 1U << 6;

// ---------------------------------------------------------------------------------------
// Bits: core
// ---------------------------------------------------------------------------------------
constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1U << 0;
constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1U << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1U << 2;
// Reading CTRL clears this flag, so a single read has to serve both the test and any other use of
// the register.
constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1U << 16;
constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0xFFFFFFU;

// ---------------------------------------------------------------------------------------
// Core helpers
// ---------------------------------------------------------------------------------------
#ifdef SINUVO_HOST
inline void __disable_irq() {}
inline void __enable_irq() {}
// Reads as enabled even after __disable_irq, so host code that saves and restores the mask takes
// the path for interrupts that were on.
inline uint32_t __get_PRIMASK() { return 0; }
inline void __NOP() {}
inline void __DSB() {}
inline void __ISB() {}
#else
// The memory clobber keeps the compiler from moving loads and stores across the instruction, out
// of the protected section.
__attribute__((always_inline)) inline void __disable_irq() { asm volatile("cpsid i" ::: "memory"); }
// Enables unconditionally. A section that may be entered with interrupts already off must read
// __get_PRIMASK first and call this only if the result was 0.
__attribute__((always_inline)) inline void __enable_irq() { asm volatile("cpsie i" ::: "memory"); }
__attribute__((always_inline)) inline uint32_t __get_PRIMASK() {
    uint32_t value;
    asm volatile("mrs %0, primask" : "=r"(value));
    return value;
}
__attribute__((always_inline)) inline void __NOP() { asm volatile("nop"); }
__attribute__((always_inline)) inline void __DSB() { asm volatile("dsb 0xF" ::: "memory"); }
__attribute__((always_inline)) inline void __ISB() { asm volatile("isb 0xF" ::: "memory"); }
#endif

// A plain store, since zeros in ISER do nothing: IRQ 11 writes 0x800 and leaves the other lines as
// they were. Negative numbers are ignored, because core exceptions have no enable bit here.
inline void NVIC_EnableIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISER[0] = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}
// Stops the line from being served but keeps its pending state, so a waiting request runs when the
// line is enabled again unless NVIC_ClearPendingIRQ is called first.
inline void NVIC_DisableIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICER[0] = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}
inline uint32_t NVIC_GetEnableIRQ(IRQn_Type irq) {
    return irq >= 0 ? (NVIC->ISER[0] >> (static_cast<uint32_t>(irq) & 0x1FU)) & 1U : 0U;
}
inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISPR[0] = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}
// Clears only the NVIC's latch. While the peripheral's own flag still asserts the line, the
// request becomes pending again, so clear that flag first.
inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICPR[0] = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}

// Priority bytes live in word-only registers on this core, so they are updated by a
// 32-bit read-modify-write; only the top __NVIC_PRIO_BITS of each byte exist.
inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    // Reduces a negative number to its low byte: SysTick, -1, becomes 0xFF, whose low four bits
    // are its exception number, 15.
    const uint32_t n = static_cast<uint32_t>(static_cast<int32_t>(irq)) & 0xFFU;
    const uint32_t shift = (n & 3U) * 8U;
    // Priority 3 becomes 3 << 6 = 0xC0. Keep the argument within 0 to 3: 4 << 6 is 0x100, which
    // the mask turns into 0, the most urgent level.
    const uint32_t value = ((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU) << shift;
    // For SysTick (15 - 8) >> 2 = 1 selects SHPR3, and the shift is 3 * 8 = 24. Among the core
    // exceptions only SVC, PendSV and SysTick may be passed; NMI and HardFault have fixed
    // priorities, and their numbers below 8 would wrap the index.
    volatile uint32_t& reg = irq >= 0 ? NVIC->IP[n >> 2] : SCB->SHP[((n & 0xFU) - 8U) >> 2];
    // Three other priorities share the word and are written back as read, so nothing else may
    // change them between the read and the write.
    reg = (reg & ~(0xFFU << shift)) | value;
}
// Finds the byte as NVIC_SetPriority does and shifts it back down, so 0xC0 reads as 3.
inline uint32_t NVIC_GetPriority(IRQn_Type irq) {
    const uint32_t n = static_cast<uint32_t>(static_cast<int32_t>(irq)) & 0xFFU;
    const uint32_t shift = (n & 3U) * 8U;
    const uint32_t reg = irq >= 0 ? NVIC->IP[n >> 2] : SCB->SHP[((n & 0xFU) - 8U) >> 2];
    return ((reg >> shift) & 0xFFU) >> (8U - __NVIC_PRIO_BITS);
}

// Returns 0 on success, 1 when the reload does not fit the 24-bit counter.
inline uint32_t SysTick_Config(uint32_t ticks) {
    // Nothing has been written when this returns 1, so a running timer keeps its old settings. The
    // largest accepted count is 16777216, about 0.35 s at 48 MHz.
    if (ticks == 0U || ticks - 1U > SysTick_LOAD_RELOAD_Msk) return 1U;
    // The counter passes through zero, so a period of N clocks needs N - 1: 48000 ticks, 1 ms at
    // 48 MHz, store 47999.
    SysTick->LOAD = ticks - 1U;
    // Gives SysTick the lowest priority, 3, on each call; a caller that wants another level must
    // set it afterwards.
    NVIC_SetPriority(SysTick_IRQn, (1U << __NVIC_PRIO_BITS) - 1U);
    // Writing VAL clears the counter, so the first period starts from the new reload value and not
    // from a leftover count. The timer is enabled only after this.
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0U;
}
