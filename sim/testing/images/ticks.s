@ SysTick every 1 ms at the 8 MHz reset clock, counted in `ticks`; IRQ 10 pended once
@ by software and counted in `dma_irqs`. The foreground spins.
        .include "entry.inc"
Reset_Handler:
        ldr r0, =0xE000E010     @ SysTick
        ldr r1, =7999
        str r1, [r0, #4]        @ RVR: 8000 cycles
        movs r1, #0
        str r1, [r0, #8]        @ CVR
        movs r1, #7
        str r1, [r0, #0]        @ CSR: core clock, interrupt, enable
        ldr r0, =0xE000E100
        ldr r1, =(1 << 10)
        str r1, [r0]            @ ISER: IRQ 10
        ldr r0, =0xE000E200
        str r1, [r0]            @ ISPR: pend IRQ 10
1:      b 1b
        .size Reset_Handler, . - Reset_Handler
        .ltorg

        .thumb_func
        .global SysTick_Handler
        .type SysTick_Handler, %function
SysTick_Handler:
        ldr r0, =ticks
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        bx lr
        .size SysTick_Handler, . - SysTick_Handler
        .ltorg

        .thumb_func
        .global DMA1_Channel2_3_IRQHandler
        .type DMA1_Channel2_3_IRQHandler, %function
DMA1_Channel2_3_IRQHandler:
        ldr r0, =dma_irqs
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        bx lr
        .size DMA1_Channel2_3_IRQHandler, . - DMA1_Channel2_3_IRQHandler
        .ltorg

        .bss
        .align 2
        .global ticks
ticks:  .space 4
        .global dma_irqs
dma_irqs: .space 4

        .include "vectors.inc"
