        .syntax unified
        .cpu cortex-m0
        .thumb
        .text
        .thumb_func
        .global Reset_Handler
        .type Reset_Handler, %function
Reset_Handler:
        movs r0, #1
        bkpt #0x42
1:      b 1b
        .size Reset_Handler, . - Reset_Handler

        .include "vectors.inc"
