@ Masks interrupts and polls a RAM word until someone else writes it, then stops at a
@ BKPT: a loop with interrupts masked that is not endless, since RAM can change under it.
        .include "entry.inc"
Reset_Handler:
        cpsid i
        ldr r1, =0x20000100
1:      ldr r0, [r1]
        cmp r0, #0
        beq 1b
        bkpt #1
        .ltorg
        .size Reset_Handler, . - Reset_Handler

        .include "vectors.inc"
