        .include "entry.inc"
Reset_Handler:
        movs r0, #1
        bkpt #0x42
1:      b 1b
        .size Reset_Handler, . - Reset_Handler

        .include "vectors.inc"
