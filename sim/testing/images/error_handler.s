@ Reaches Error_Handler, which masks interrupts and spins.
        .syntax unified
        .cpu cortex-m0
        .thumb
        .text
        .thumb_func
        .global Reset_Handler
        .type Reset_Handler, %function
Reset_Handler:
        movs r0, #5
        bl Error_Handler
        .size Reset_Handler, . - Reset_Handler

        .thumb_func
        .global Error_Handler
        .type Error_Handler, %function
Error_Handler:
        cpsid i
1:      b 1b
        .size Error_Handler, . - Error_Handler

        .include "vectors.inc"
