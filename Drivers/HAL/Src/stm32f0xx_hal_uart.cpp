#include "hal_internal.h"

namespace {

constexpr uint32_t receive_errors = USART_ISR_ORE | USART_ISR_FE | USART_ISR_NF;

__attribute__((noinline)) HAL_StatusTypeDef end_transfer(UART_HandleTypeDef* huart, HAL_StatusTypeDef status) {
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    huart->Lock = HAL_UNLOCKED;
    return status;
}

}  // namespace

extern "C" {
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) { (void)huart; }

// Asynchronous mode with 16-fold oversampling; the optional features (oversampling by 8,
// the advanced-feature block) are refused rather than half done.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT ||
        huart->Init.OverSampling != UART_OVERSAMPLING_16) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    const UART_InitTypeDef& init = huart->Init;
    USART_TypeDef* usart = huart->Instance;
    // Whole-register writes with UE = 0: every mode not asked for (LIN, synchronous clock,
    // smart card, half duplex, IrDA) and every interrupt is off.
    usart->CR1 = init.WordLength | init.Parity | init.Mode;
    usart->CR2 = init.StopBits;
    usart->CR3 = init.HwFlowCtl | init.OneBitSampling;
    const uint32_t brr = uart_div_sampling16(HAL_RCC_GetPCLK1Freq(), init.BaudRate);
    if (brr < UART_BRR_MIN || brr > UART_BRR_MAX) return HAL_ERROR;
    usart->BRR = brr;
    set_bits(usart->CR1, USART_CR1_UE);

    huart->ErrorCode = HAL_UART_ERROR_NONE;
    // Wait for the transmitter and receiver that are on to acknowledge (TEACK and REACK sit
    // 18 and 20 bits above TE and RE).
    const uint32_t acks = ((init.Mode & USART_CR1_TE) << 18) | ((init.Mode & USART_CR1_RE) << 20);
    static_assert((USART_CR1_TE << 18) == USART_ISR_TEACK && (USART_CR1_RE << 20) == USART_ISR_REACK);
    if (hal_wait_bits(usart->ISR, acks, acks, HAL_GetTick(), HAL_UART_TIMEOUT_VALUE) != HAL_OK) return HAL_TIMEOUT;
    return end_transfer(huart, HAL_OK);
}

// Sends Size bytes and returns once the last one has left the line; Timeout bounds the
// whole call.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout) {
    if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == nullptr || Size == 0U) return HAL_ERROR;
    if (!try_lock(huart->Lock)) return HAL_BUSY;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const uint32_t start = HAL_GetTick();
    USART_TypeDef* usart = huart->Instance;
    const uint8_t* const end = pData + Size;
    for (;;) {
        // Room for each byte in turn, then the end of the last frame.
        const bool last_sent = pData == end;
        const uint32_t flag = last_sent ? USART_ISR_TC : USART_ISR_TXE;
        const HAL_StatusTypeDef status = hal_wait_bits(usart->ISR, flag, flag, start, Timeout);
        if (status != HAL_OK || last_sent) return end_transfer(huart, status);
        usart->TDR = *pData++;
    }
}

// Receives Size bytes; on a timeout the bytes not yet received are left untouched. Overrun,
// framing and noise flags are cleared whenever they are seen and reception goes on: a
// receiver left with ORE set would otherwise stop taking frames.
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size, uint32_t Timeout) {
    if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == nullptr || Size == 0U) return HAL_ERROR;
    if (!try_lock(huart->Lock)) return HAL_BUSY;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    const uint32_t start = HAL_GetTick();
    USART_TypeDef* usart = huart->Instance;
    // With parity on, the top bit of the 8-bit frame is the parity bit.
    const uint32_t mask = huart->Init.Parity != UART_PARITY_NONE ? 0x7FU : 0xFFU;
    HAL_StatusTypeDef status = HAL_OK;
    for (const uint8_t* end = pData + Size; pData != end && status == HAL_OK;) {
#ifndef SINUVO_KEEP_RX_ERROR_FLAGS  // defined only for a test image that shows what this line prevents
        if ((usart->ISR & receive_errors) != 0U) usart->ICR = USART_ICR_ORECF | USART_ICR_FECF | USART_ICR_NCF;
#endif
        status = hal_wait_bits(usart->ISR, USART_ISR_RXNE, USART_ISR_RXNE, start, Timeout);
        if (status == HAL_OK) *pData++ = static_cast<uint8_t>(usart->RDR & mask);
    }
    return end_transfer(huart, status);
}
}
