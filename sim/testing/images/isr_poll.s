@ A polling loop interrupted every 50 us (SysTick, reload 399 at 8 MHz). The loop waits
@ for any of three things to become non-zero: a RAM flag, the status word of a device at
@ 0x40000000 (the test maps one there) and r5. The handler counts its runs; on the run
@ whose number the test put in `release_at` it does what `how` says: 1 sets the flag,
@ 2 writes 1 to the device, 3 sets r5 (a register the handler should have kept), 4 points
@ the interrupted code's r0 (in the stacked frame) at a second flag, 0 nothing.
@ Every other run changes nothing the loop reads.
        .include "entry.inc"
        .equ flag, 0x20000000
        .equ runs, 0x20000004
        .equ release_at, 0x20000008
        .equ how, 0x2000000C
        .equ flag2, 0x20000010
        .equ device, 0x40000000
Reset_Handler:
        ldr r0, =0xE000E010
        ldr r1, =399
        str r1, [r0, #4]
        movs r1, #0
        str r1, [r0, #8]
        movs r1, #7
        str r1, [r0]
        movs r5, #0
        ldr r0, =flag
        ldr r6, =device
poll:   ldr r1, [r0]
        ldr r2, [r6]
        orrs r1, r2
        orrs r1, r5
        beq poll
        bkpt #1

        .thumb_func
        .type SysTick_Handler, %function
SysTick_Handler:
        ldr r0, =runs
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        ldr r2, =release_at
        ldr r2, [r2]
        cmp r1, r2
        bne 1f
        ldr r2, =how
        ldr r2, [r2]
        movs r1, #1
        cmp r2, #1
        bne 2f
        ldr r0, =flag
        str r1, [r0]
2:      cmp r2, #2
        bne 3f
        ldr r0, =device
        str r1, [r0]
3:      cmp r2, #3
        bne 4f
        movs r5, #1
4:      cmp r2, #4
        bne 1f
        ldr r0, =flag2
        mov r3, sp
        str r0, [r3]
1:      bx lr
        .ltorg

        .include "vectors.inc"
