@ Records what the reset code's boot-space check sees: the word at 0x00000004 and the
@ stack pointer it was started with; then stops at a BKPT.
        .include "entry.inc"
Reset_Handler:
        movs r0, #0
        ldr r1, [r0, #4]
        ldr r2, =seen_vector
        str r1, [r2]
        mov r3, sp
        str r3, [r2, #4]
        bkpt #0
        .size Reset_Handler, . - Reset_Handler
        .ltorg

        .bss
        .align 2
        .global seen_vector
seen_vector: .space 4
        .global seen_sp
seen_sp: .space 4

        .include "vectors.inc"
