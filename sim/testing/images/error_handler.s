@ Reaches Error_Handler, which masks interrupts and spins.
        .include "entry.inc"
Reset_Handler:
        movs r0, #5
        bl Error_Handler
        .size Reset_Handler, . - Reset_Handler

        .include "error_handler.inc"

        .include "vectors.inc"
