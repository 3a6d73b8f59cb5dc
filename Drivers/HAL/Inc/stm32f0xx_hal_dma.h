// DMA channels.
#pragma once

#include "stm32f0xx_hal_def.h"

// The constants for these fields already sit at their CCR bit positions and do not overlap, so
// they combine by OR: memory to peripheral, memory increment and circular mode give 0x10 | 0x80 |
// 0x20 = 0xB0.
struct DMA_InitTypeDef {
    uint32_t Direction;
    uint32_t PeriphInc;
    uint32_t MemInc;
    uint32_t PeriphDataAlignment;
    uint32_t MemDataAlignment;
    uint32_t Mode;
    uint32_t Priority;
};

enum HAL_DMA_StateTypeDef : uint8_t {
    HAL_DMA_STATE_RESET = 0x00U,
    HAL_DMA_STATE_READY = 0x01U,
    HAL_DMA_STATE_BUSY = 0x02U,
    HAL_DMA_STATE_TIMEOUT = 0x03U,
};

// The byte-wide fields come first, where Thumb byte accesses reach them directly.
struct DMA_HandleTypeDef {
    DMA_Channel_TypeDef* Instance;
    HAL_LockTypeDef Lock;
    volatile HAL_DMA_StateTypeDef State;
    DMA_InitTypeDef Init;
    // Set by __HAL_LINKDMA to the owning peripheral handle. A callback receives only the DMA
    // handle and gets back to the peripheral through this pointer, cast to the type that was
    // linked.
    void* Parent;
    void (*XferCpltCallback)(DMA_HandleTypeDef* hdma);
    void (*XferHalfCpltCallback)(DMA_HandleTypeDef* hdma);
    void (*XferErrorCallback)(DMA_HandleTypeDef* hdma);
    volatile uint32_t ErrorCode;
    uint32_t ChannelIndex;  // bit position of the channel's flags in ISR and IFCR
};

constexpr uint32_t DMA_PERIPH_TO_MEMORY = 0x00U;
constexpr uint32_t DMA_MEMORY_TO_PERIPH = DMA_CCR_DIR;
constexpr uint32_t DMA_MEMORY_TO_MEMORY = DMA_CCR_MEM2MEM;
constexpr uint32_t DMA_PINC_ENABLE = DMA_CCR_PINC;
constexpr uint32_t DMA_PINC_DISABLE = 0x00U;
constexpr uint32_t DMA_MINC_ENABLE = DMA_CCR_MINC;
constexpr uint32_t DMA_MINC_DISABLE = 0x00U;
constexpr uint32_t DMA_PDATAALIGN_BYTE = 0x000U;
constexpr uint32_t DMA_PDATAALIGN_HALFWORD = 0x100U;
constexpr uint32_t DMA_PDATAALIGN_WORD = 0x200U;
// Memory widths use bits 11:10 and peripheral widths bits 9:8, so the two sets are not
// interchangeable: a half-word is 0x400 here but 0x100 there.
constexpr uint32_t DMA_MDATAALIGN_BYTE = 0x000U;
constexpr uint32_t DMA_MDATAALIGN_HALFWORD = 0x400U;
constexpr uint32_t DMA_MDATAALIGN_WORD = 0x800U;
constexpr uint32_t DMA_NORMAL = 0x00U;
constexpr uint32_t DMA_CIRCULAR = DMA_CCR_CIRC;
constexpr uint32_t DMA_PRIORITY_LOW = 0x0000U;
constexpr uint32_t DMA_PRIORITY_MEDIUM = 0x1000U;
constexpr uint32_t DMA_PRIORITY_HIGH = 0x2000U;
constexpr uint32_t DMA_PRIORITY_VERY_HIGH = 0x3000U;
static_assert(DMA_CIRCULAR == 0x20U && DMA_MEMORY_TO_PERIPH == 0x10U && DMA_MINC_ENABLE == 0x80U);

// The error codes are separate bits, so one word can hold several at once.
constexpr uint32_t HAL_DMA_ERROR_NONE = 0x00U;
constexpr uint32_t HAL_DMA_ERROR_TE = 0x01U;
constexpr uint32_t HAL_DMA_ERROR_NO_XFER = 0x04U;
constexpr uint32_t HAL_DMA_ERROR_TIMEOUT = 0x20U;

extern "C" {
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
// Addresses travel as 32-bit integers, so pointers need a cast. The channel's hardware counter is
// 16 bits wide and counts items, not bytes: 100 half-words count as 100.
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                   uint32_t DataLength);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
}
