@ A load from an address where nothing is mapped: a HardFault, taken by the spinning
@ HardFault_Handler (or, with -DLOCKUP, by one that faults again: lockup).
        .include "entry.inc"
Reset_Handler:
        ldr r0, =0x60000000
        ldr r1, [r0]
1:      b 1b
        .size Reset_Handler, . - Reset_Handler
        .ltorg

        .ifdef LOCKUP
        .thumb_func
        .global HardFault_Handler
        .type HardFault_Handler, %function
HardFault_Handler:
        ldr r0, =0x60000000
        ldr r1, [r0]
        b HardFault_Handler
        .size HardFault_Handler, . - HardFault_Handler
        .ltorg
        .endif

        .include "vectors.inc"
