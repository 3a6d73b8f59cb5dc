@ The waiting patterns of the firmware: a tick-based delay, a wait on a free-running
@ counter, a status poll with interrupts masked, a delay whose loop calls a function
@ with a stack frame, WFI, and a final spin. SysTick at 1 ms of the 8 MHz reset clock.
    .syntax unified
    .cpu cortex-m0
    .thumb

    .equ uwTick, 0x20000000
    .equ counter, 0x20000004

    .section .text
    .global Reset_Handler
vectors:
    .word 0x20001800
    .word reset + 1
    .rept 13
    .word fault + 1
    .endr
    .word systick + 1

    .thumb_func
Reset_Handler:
reset:
    ldr r0, =0xE000E010
    ldr r1, =7999
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
    movs r4, #0
1:  movs r0, #3
    bl delay
    ldr r1, =counter
    ldr r2, [r1]
    adds r2, #1
    str r2, [r1]
    adds r4, #1
    cmp r4, #5
    bne 1b

    @ SysTick's current value moves on its own: this loop cannot be skipped.
    ldr r0, =0xE000E018
2:  ldr r1, [r0]
    cmp r1, #100
    bhi 2b

    @ Poll ICSR for a pending SysTick with interrupts masked.
    cpsid i
    ldr r0, =0xE000ED04
    ldr r2, =(1 << 26)
3:  ldr r1, [r0]
    tst r1, r2
    beq 3b
    cpsie i

    movs r0, #2
    bl delay_framed

    wfi
    ldr r1, =counter
    ldr r2, [r1]
    adds r2, #100
    str r2, [r1]
halt:
    b halt

    .thumb_func
delay:
    push {r4, r5, lr}
    mov r5, r0
    bl get_tick
    mov r4, r0
1:  bl get_tick
    subs r0, r0, r4
    cmp r0, r5
    bcc 1b
    pop {r4, r5, pc}

    .thumb_func
get_tick:
    ldr r3, =uwTick
    ldr r0, [r3]
    bx lr

    .thumb_func
delay_framed:
    push {r4, r5, lr}
    mov r5, r0
    bl get_tick_framed
    mov r4, r0
1:  bl get_tick_framed
    subs r0, r0, r4
    cmp r0, r5
    bcc 1b
    pop {r4, r5, pc}

    .thumb_func
get_tick_framed:
    push {r4, lr}
    ldr r4, =uwTick
    ldr r0, [r4]
    pop {r4, pc}

    .thumb_func
systick:
    ldr r0, =uwTick
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
fault:
    bkpt #3

    .ltorg
