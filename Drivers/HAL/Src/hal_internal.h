// Helpers shared by the driver sources; not part of the API.
#pragma once

#include "stm32f0xx_hal.h"

inline void set_bits(volatile uint32_t& reg, uint32_t bits) { reg = reg | bits; }
inline void clear_bits(volatile uint32_t& reg, uint32_t bits) { reg = reg & ~bits; }
inline void modify_bits(volatile uint32_t& reg, uint32_t clear, uint32_t set) { reg = (reg & ~clear) | set; }

// Takes a handle's lock; false when it was already taken (the caller answers HAL_BUSY).
inline bool try_lock(HAL_LockTypeDef& lock) {
    if (lock == HAL_LOCKED) return false;
    lock = HAL_LOCKED;
    return true;
}

// The one bounded wait of the driver layer: spins until (reg & mask) == want. Gives up
// with HAL_TIMEOUT once more than `timeout` ticks have passed since `start` (unsigned
// difference, so the wrap of the tick counter is harmless); HAL_MAX_DELAY never expires.
HAL_StatusTypeDef hal_wait_bits(const volatile uint32_t& reg, uint32_t mask, uint32_t want, uint32_t start,
                                uint32_t timeout);
