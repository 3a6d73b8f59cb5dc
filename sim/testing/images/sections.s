@ A minimal image laid out like the firmware: vectors and code in flash, .data copied
@ from its load image in flash, .bss in RAM.
    .syntax unified
    .cpu cortex-m0
    .thumb

    .section .isr_vector, "a"
    .word _estack
    .word Reset_Handler

    .text
    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    ldr r0, =counter
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bkpt #0
    .size Reset_Handler, . - Reset_Handler

    .data
    .global Wave
    .type Wave, %object
Wave:
    .word 0x11223344, 0x55667788
    .size Wave, . - Wave

    .bss
    .global counter
    .type counter, %object
counter:
    .space 4
    .size counter, 4
