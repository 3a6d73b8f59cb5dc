#include "hal_internal.h"

namespace {

constexpr uint32_t config_bits = DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_PINC | DMA_CCR_MINC | DMA_CCR_PSIZE |
                                 DMA_CCR_MSIZE | DMA_CCR_PL | DMA_CCR_MEM2MEM;

// Channel n's flags sit 4 * (n - 1) bits up; its registers 20 * (n - 1) bytes up. Dividing
// by 5 through a multiply saves the division routine.
constexpr uint32_t flag_shift(uint32_t register_offset) { return (register_offset * 205U) >> 10; }
static_assert(flag_shift(0) == 0 && flag_shift(DMA_CHANNEL_STRIDE) == 4 && flag_shift(4 * DMA_CHANNEL_STRIDE) == 16);

}  // namespace

extern "C" {
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    const DMA_InitTypeDef& init = hdma->Init;
    hdma->State = HAL_DMA_STATE_BUSY;
    // Written whole: the channel is left disabled with no interrupt enabled.
    hdma->Instance->CCR = (init.Direction | init.PeriphInc | init.MemInc | init.PeriphDataAlignment |
                           init.MemDataAlignment | init.Mode | init.Priority) &
                          config_bits;
    hdma->ChannelIndex = flag_shift(reinterpret_cast<uintptr_t>(hdma->Instance) -
                                    reinterpret_cast<uintptr_t>(DMA1_Channel1));
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    hdma->State = HAL_DMA_STATE_READY;
    hdma->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

// Starts one transfer of DataLength items with the transfer-complete and transfer-error
// interrupts (half-transfer too when a callback wants it). The handle stays locked and busy
// until the transfer completes; a circular transfer keeps it busy for good.
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                   uint32_t DataLength) {
    if (!try_lock(hdma->Lock)) return HAL_BUSY;
    if (hdma->State != HAL_DMA_STATE_READY) {
        hdma->Lock = HAL_UNLOCKED;
        return HAL_BUSY;
    }
    hdma->State = HAL_DMA_STATE_BUSY;
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;

    DMA_Channel_TypeDef& ch = *hdma->Instance;
    clear_bits(ch.CCR, DMA_CCR_EN);
    DMA1->IFCR = DMA_FLAGS_CHANNEL1 << hdma->ChannelIndex;
    ch.CNDTR = DataLength;
    const bool to_peripheral = (hdma->Init.Direction & DMA_CCR_DIR) != 0U;
    ch.CPAR = to_peripheral ? DstAddress : SrcAddress;
    ch.CMAR = to_peripheral ? SrcAddress : DstAddress;
    const uint32_t half = hdma->XferHalfCpltCallback != nullptr ? DMA_CCR_HTIE : 0U;
    modify_bits(ch.CCR, DMA_CCR_HTIE, DMA_CCR_TCIE | DMA_CCR_TEIE | half);
    set_bits(ch.CCR, DMA_CCR_EN);
    return HAL_OK;
}

// Serves one event per call, half transfer first. A channel's flags in ISR sit at the same
// bit positions as their interrupt enables in CCR.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    DMA_Channel_TypeDef& ch = *hdma->Instance;
    const uint32_t ccr = ch.CCR;
    const uint32_t events = (DMA1->ISR >> hdma->ChannelIndex) & ccr;
    const bool circular = (ccr & DMA_CCR_CIRC) != 0U;
    static_assert(DMA_ISR_HTIF1 == DMA_CCR_HTIE && DMA_ISR_TCIF1 == DMA_CCR_TCIE && DMA_ISR_TEIF1 == DMA_CCR_TEIE);

    void (*callback)(DMA_HandleTypeDef*) = nullptr;
    if ((events & DMA_ISR_HTIF1) != 0U) {
        if (!circular) clear_bits(ch.CCR, DMA_CCR_HTIE);
        DMA1->IFCR = DMA_IFCR_CHTIF1 << hdma->ChannelIndex;
        callback = hdma->XferHalfCpltCallback;
    } else if ((events & DMA_ISR_TCIF1) != 0U) {
        if (!circular) {
            clear_bits(ch.CCR, DMA_CCR_TEIE | DMA_CCR_TCIE);
            hdma->State = HAL_DMA_STATE_READY;
        }
        DMA1->IFCR = DMA_IFCR_CTCIF1 << hdma->ChannelIndex;
        hdma->Lock = HAL_UNLOCKED;
        callback = hdma->XferCpltCallback;
    } else if ((events & DMA_ISR_TEIF1) != 0U) {
        // The hardware has already disabled the channel; nothing restarts it here.
        clear_bits(ch.CCR, DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE);
        DMA1->IFCR = DMA_IFCR_CGIF1 << hdma->ChannelIndex;
        hdma->ErrorCode = HAL_DMA_ERROR_TE;
        hdma->State = HAL_DMA_STATE_READY;
        hdma->Lock = HAL_UNLOCKED;
        callback = hdma->XferErrorCallback;
    }
    if (callback != nullptr) callback(hdma);
}
}
