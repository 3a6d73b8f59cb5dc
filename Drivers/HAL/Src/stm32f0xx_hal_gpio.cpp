/*
 * Configures the selected pins of a port one at a time, then reads or drives pins by mask.
 * HAL_GPIO_Init uses read-modify-write on registers the pins share, while HAL_GPIO_WritePin needs
 * one store.
 */
#include "hal_internal.h"

namespace {

// Replaces the field of `width_mask` at `shift` with `value`.
__attribute__((noinline)) void put_field(volatile uint32_t& reg, uint32_t width_mask, uint32_t shift, uint32_t value) {
    reg = (reg & ~(width_mask << shift)) | ((value & width_mask) << shift);
}

}  // namespace

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t mode = GPIO_Init->Mode & 3U;
    for (uint32_t pin = 0; pin < 16U; ++pin) {
        if ((GPIO_Init->Pin & (1U << pin)) == 0U) continue;
        // The alternate function is chosen before the pin is handed to it.
        if (mode == GPIO_MODE_AF_PP) put_field(GPIOx->AFR[pin >> 3], 0xFU, (pin & 7U) * 4U, GPIO_Init->Alternate);
        if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
            put_field(GPIOx->OSPEEDR, 3U, pin * 2U, GPIO_Init->Speed);
            // Bit 4 of Mode selects open drain; put_field masks off the bits above it.
            put_field(GPIOx->OTYPER, 1U, pin, GPIO_Init->Mode >> 4);
        }
        put_field(GPIOx->MODER, 3U, pin * 2U, mode);
        put_field(GPIOx->PUPDR, 3U, pin * 2U, GPIO_Init->Pull);
    }
}
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // The low half of BSRR sets pins and the high half resets them: mask 0x0020 resets through
    // 0x00200000, and zero bits leave other pins alone.
    GPIOx->BSRR = PinState == GPIO_PIN_SET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16;
}
}
