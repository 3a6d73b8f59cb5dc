@ A wait whose loop calls a helper that leaves by backward branches closing no loop (its
@ exits jump back to a shared return, as compiled code often does). SysTick every 50 us
@ (reload 399 at 8 MHz) counts a tick in RAM; the loop waits for tick 200, then bkpt.
        .include "entry.inc"
        .equ tick, 0x20000000
Reset_Handler:
        ldr r0, =0xE000E010
        ldr r1, =399
        str r1, [r0, #4]
        movs r1, #0
        str r1, [r0, #8]
        movs r1, #7
        str r1, [r0]
        ldr r0, =tick
        movs r2, #200
wait:   bl reached
        cmp r3, #0
        beq wait
        bkpt #1

not_yet: movs r3, #0
done:   bx lr
@ r3 = 1 once the tick at [r0] has reached r2.
reached: ldr r3, [r0]
        cmp r3, r2
        blo not_yet
        movs r3, #1
        b done

        .thumb_func
        .type SysTick_Handler, %function
SysTick_Handler:
        ldr r0, =tick
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        bx lr
        .ltorg

        .include "vectors.inc"
