@ Masks interrupts and spins in a loop no symbol names as a halt: nothing can ever
@ leave it, so fast-forward may jump to the end of any run.
        .include "entry.inc"
Reset_Handler:
        cpsid i
        movs r0, #0
1:      adds r0, r0, #0
        b 1b
        .size Reset_Handler, . - Reset_Handler

        .include "vectors.inc"
