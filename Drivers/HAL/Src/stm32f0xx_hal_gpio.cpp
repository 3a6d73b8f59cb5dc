#include "hal_internal.h"

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t mode = GPIO_Init->Mode & 3U;
    for (uint32_t pin = 0; pin < 16U; ++pin) {
        if ((GPIO_Init->Pin & (1U << pin)) == 0U) continue;
        const uint32_t shift2 = pin * 2U;
        // The alternate function is chosen before the pin is handed to it.
        if (mode == GPIO_MODE_AF_PP) {
            const uint32_t shift4 = (pin & 7U) * 4U;
            modify_bits(GPIOx->AFR[pin >> 3], GPIO_AFRL_AFRL0 << shift4, (GPIO_Init->Alternate & 0xFU) << shift4);
        }
        if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
            modify_bits(GPIOx->OSPEEDR, 3U << shift2, (GPIO_Init->Speed & 3U) << shift2);
            modify_bits(GPIOx->OTYPER, 1U << pin, ((GPIO_Init->Mode >> 4) & 1U) << pin);
        }
        modify_bits(GPIOx->MODER, GPIO_MODER_MODER0 << shift2, mode << shift2);
        modify_bits(GPIOx->PUPDR, 3U << shift2, (GPIO_Init->Pull & 3U) << shift2);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    GPIOx->BSRR = PinState == GPIO_PIN_SET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16;
}
}
