@ Does nothing, forever: a board whose peripherals a test drives through the debugger.
        .syntax unified
        .cpu cortex-m0
        .thumb

        .section .isr_vector, "a"
        .word 0x20001800
        .word Reset_Handler

        .text
        .thumb_func
        .global Reset_Handler
        .type Reset_Handler, %function
Reset_Handler:
        movs r0, #7
        nop
        ldr r1, =0x20000100
        str r0, [r1]
        .global after_store
after_store:
        nop
1:      b 1b
        .size Reset_Handler, . - Reset_Handler
        .ltorg
