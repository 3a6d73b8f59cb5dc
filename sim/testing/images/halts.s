@ Stops a debugger meets: a BKPT, then the firmware's fatal-error loop.
        .syntax unified
        .cpu cortex-m0
        .thumb

        .section .isr_vector, "a"
        .word 0x20001800
        .word Reset_Handler
        .word Fault_Handler            @ NMI
        .word Fault_Handler            @ HardFault

        .text
        .thumb_func
        .global Reset_Handler
        .type Reset_Handler, %function
Reset_Handler:
        movs r0, #1
        bkpt #0x42
        movs r0, #2
        bl Error_Handler
        .size Reset_Handler, . - Reset_Handler

        .include "error_handler.inc"

        .thumb_func
        .global Fault_Handler
        .type Fault_Handler, %function
Fault_Handler:
        b Fault_Handler
        .size Fault_Handler, . - Fault_Handler
