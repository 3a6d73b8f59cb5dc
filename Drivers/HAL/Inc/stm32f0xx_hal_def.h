// Common types of the driver layer: status values, handle locks, helper macros.
#pragma once

#include "stm32f042x6.h"

enum HAL_StatusTypeDef : uint8_t {
    HAL_OK = 0x00U,
    HAL_ERROR = 0x01U,
    HAL_BUSY = 0x02U,
    HAL_TIMEOUT = 0x03U,
};

enum HAL_LockTypeDef : uint8_t {
    HAL_UNLOCKED = 0x00U,
    HAL_LOCKED = 0x01U,
};

enum FunctionalState : uint8_t {
    DISABLE = 0U,
    ENABLE = 1U,
};

constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFU;

#define UNUSED(x) ((void)(x))

// Links a peripheral handle and a DMA handle both ways.
#define __HAL_LINKDMA(__HANDLE__, __PPP_DMA_FIELD__, __DMA_HANDLE__) \
    do {                                                             \
        (__HANDLE__)->__PPP_DMA_FIELD__ = &(__DMA_HANDLE__);         \
        (__DMA_HANDLE__).Parent = (__HANDLE__);                      \
    } while (0)
