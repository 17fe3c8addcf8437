# NIMBA.COM's resident entry stubs, through which the driver interrupt, the FM music driver's
# entry and the timer interrupt reach the C++ model.
#include "nimba_stub_layout.h"

        .code16

# Onto the stub's own stack in this segment (SS = DS = ES = CS, as the C++ code assumes), the
# caller's stack pointer kept in saved_ss:saved_esp and its full 32-bit registers and ES pushed
# there; and back. Only one of the entries is ever on that stack: the busy word says which.
        .macro  enter_own_stack
        movw    %ss, saved_ss
        movl    %esp, saved_esp
        pushw   %cs
        popw    %ss
        movl    $stub_stack_top, %esp
        pushal
        pushw   %es
        pushw   %cs
        popw    %es
        .endm

        .macro  leave_own_stack
        popw    %es
        popal
        movw    saved_ss, %ss
        movl    saved_esp, %esp
        .endm

        .section .text.nimba_stub,"ax",@progbits
        .globl  nimba_interrupt_stub
        .globl  nimba_entry_stub
        .globl  nimba_timer_stub

# Entered like an interrupt handler (flags pushed, far call, interrupts off) with the caller's
# registers and data segment. The C++ code assumes SS = DS = this segment and uses ESP, so the
# stub switches to its own stack and keeps the caller's registers in fixed places (one call at
# a time: a call that arrives while one is served is refused with detail 1, busy).
# Each entry tests the busy word before it writes which entry ran, so that a call refused while
# another is served (interrupts are on during the C++ call) cannot change the served call's kind;
# interrupts are off from entry until the busy word is set.
nimba_interrupt_stub:
        pushw   %ds
        pushw   %cs
        popw    %ds
        cmpw    $0, nimba_stub_busy
        jne     stub_refuse
        movw    $STUB_KIND_INTERRUPT, stub_kind
        jmp     stub_common

nimba_entry_stub:
        pushw   %ds
        pushw   %cs
        popw    %ds
        cmpw    $0, nimba_stub_busy
        jne     stub_refuse
        movw    $STUB_KIND_ENTRY, stub_kind

stub_common:
        incw    nimba_stub_busy
        # The registers of the call, as the model's NimbaRegs lays them out.
        movw    %ax, nimba_stub_regs+STUB_REGS_AX
        movw    %bx, nimba_stub_regs+STUB_REGS_BX
        movw    %cx, nimba_stub_regs+STUB_REGS_CX
        movw    %dx, nimba_stub_regs+STUB_REGS_DX
        movw    %si, nimba_stub_regs+STUB_REGS_SI
        movw    %di, nimba_stub_regs+STUB_REGS_DI
        popw    nimba_stub_regs+STUB_REGS_DS
        movw    $0, nimba_stub_regs+STUB_REGS_CARRY
        # Onto the stub's own stack, where the caller's full 32-bit registers wait to come back
        # as they were, but for the six results.
        enter_own_stack
        sti
        cld
        calll   nimba_resident_call
        cli
        leave_own_stack
        # The carry flag of the answer into the flags image of the IRET frame (BP, IP, CS, then
        # the flags); the carry word is 0 or 1.
        pushw   %bp
        movw    %sp, %bp
        andb    $0xFE, 6(%bp)
        movb    nimba_stub_regs+STUB_REGS_CARRY, %al
        orb     %al, 6(%bp)
        popw    %bp
        movw    nimba_stub_regs+STUB_REGS_AX, %ax
        movw    nimba_stub_regs+STUB_REGS_BX, %bx
        movw    nimba_stub_regs+STUB_REGS_CX, %cx
        movw    nimba_stub_regs+STUB_REGS_DX, %dx
        movw    nimba_stub_regs+STUB_REGS_SI, %si
        movw    nimba_stub_regs+STUB_REGS_DI, %di
        movw    $0, nimba_stub_busy
        # The caller's data segment last: nothing of this segment is read after it.
        movw    nimba_stub_regs+STUB_REGS_DS, %ds
        iretw

stub_refuse:
        popw    %ds
        pushw   %bp
        movw    %sp, %bp
        # BP, IP, CS, then the flags image.
        orw     $1, 6(%bp)
        popw    %bp
        movw    $1, %ax
        iretw

# The timer interrupt (IRQ 0, INT 08h) while a card is driven: the model and the card are
# brought up to the clock, unless a call is being served (or a control program holds the
# state): then this tick only counts. So does an interrupt before which nothing is due: the
# C++ side says how many input clocks of the timer pass from the end of the period that runs
# until the due interrupt (nimba_timer_wait), and the interrupts on the way cost only the
# counting here. The PIT (in its rate generator mode) loads the count written during a period
# at that period's end: each interrupt here writes the period after the one the PIT has just
# loaded, the rest of the wait up to nimba_timer_cap clocks, or the model's rate again for
# the periods after the due interrupt. The timer's input clocks are counted period by period,
# and the BIOS's own handler is called each time 65536 of them have passed, which keeps the
# BIOS clock at its pace; the other interrupts are ended here. Interrupts stay off throughout.
nimba_timer_stub:
        pushw   %ds
        pushw   %cs
        popw    %ds
        pushl   %eax
        # The period that ended counts; the one the PIT loaded at its end runs now.
        movl    nimba_timer_divisor, %eax
        addl    %eax, nimba_timer_clocks
        movl    nimba_timer_next, %eax
        movl    %eax, nimba_timer_divisor
        cmpl    $0, nimba_timer_wait
        je      timer_due
        subl    %eax, nimba_timer_wait
        movl    nimba_timer_rate, %eax
        je      1f
        movl    nimba_timer_wait, %eax
        cmpl    nimba_timer_cap, %eax
        jbe     1f
        movl    nimba_timer_cap, %eax
1:      cmpl    nimba_timer_next, %eax
        je      timer_chain
        movl    %eax, nimba_timer_next
        outb    %al, $0x40
        movb    %ah, %al
        outb    %al, $0x40
        jmp     timer_chain
timer_due:
        cmpw    $0, nimba_stub_busy
        jne     timer_chain
        incw    nimba_stub_busy
        # No call is served: the stub's stack and saved stack pointer are free.
        enter_own_stack
        cld
        calll   nimba_timer_tick
        leave_own_stack
        movw    $0, nimba_stub_busy
timer_chain:
        cmpl    $0x10000, nimba_timer_clocks
        jb      timer_end
        subl    $0x10000, nimba_timer_clocks
        popl    %eax
        # The BIOS handler ends the interrupt itself and returns with IRET.
        pushfw
        lcallw  *nimba_timer_old
        popw    %ds
        iretw
timer_end:
        movb    $0x20, %al
        outb    %al, $0x20
        popl    %eax
        popw    %ds
        iretw

# The XMS driver's entry leads here once NIMBA has hooked it, by the driver's convention for
# hooks: its first five bytes, a short jump over three NOPs, become a far jump to this code, which
# begins the same way so that a later hook can follow it. Each call counts in nimba_xms_busy
# while it runs in the driver, so that the timer knows when extended memory may be reached.
        .globl  nimba_xms_hook
nimba_xms_hook:
        jmp     1f
        nop
        nop
        nop
1:      incw    %cs:nimba_xms_busy
        lcallw  *%cs:nimba_xms_next
        decw    %cs:nimba_xms_busy
        lretw

# Int 67h leads here once NIMBA has hooked the EMS driver: each call counts in nimba_ems_busy
# while it runs in the handler the vector had before, which is called as an interrupt. The
# caller gets back the handler's registers and flags, but for its own interrupt and trap flags.
# Programs find an EMS driver by its name at offset 0Ah of its vector's segment, so the hook
# begins a paragraph of its own: the vector names that paragraph's segment, in which the name
# lies at 0Ah and the hook's code at EMS_HOOK_OFFSET; its variables follow it there.
        .p2align 4
nimba_ems_block:
        .space  10
        .ascii  "EMMXXXX0"
        .globl  nimba_ems_hook
nimba_ems_hook:
        .if     nimba_ems_hook - nimba_ems_block - EMS_HOOK_OFFSET
        .error  "the EMS hook's code must follow the name"
        .endif
        incw    %cs:nimba_ems_busy - nimba_ems_block
        pushfw
        lcallw  *%cs:nimba_ems_next - nimba_ems_block
        pushw   %bp
        movw    %sp, %bp
        pushfw
        decw    %cs:nimba_ems_busy - nimba_ems_block
        pushw   %ax
        # The handler's flags (at BP-2) into the IRET frame (BP, IP, CS, then the flags).
        movw    -2(%bp), %ax
        andw    $0xFCFF, %ax
        andw    $0x0300, 6(%bp)
        orw     %ax, 6(%bp)
        popw    %ax
        movw    %bp, %sp
        popw    %bp
        iretw
        .globl  nimba_ems_busy
        .globl  nimba_ems_next
nimba_ems_next:
        .word   0, 0
nimba_ems_busy:
        .word   0

        .section .bss.nimba_stub,"aw",@nobits
        .globl  nimba_xms_busy
        .globl  nimba_xms_next
nimba_xms_next:
        .space  4
nimba_xms_busy:
        .space  2
        .globl  nimba_stub_regs
        .globl  stub_kind
        .globl  nimba_stub_busy
        .globl  nimba_timer_divisor
        .globl  nimba_timer_clocks
        .globl  nimba_timer_old
        .globl  nimba_timer_next
        .globl  nimba_timer_wait
        .globl  nimba_timer_rate
        .globl  nimba_timer_cap
        .p2align 2
nimba_stub_regs:
        .space  STUB_REGS_SIZE
# The PIT count of the period that runs, the input clocks counted since the BIOS handler last
# ran, and that handler's address (offset, then segment, as LCALLW reads it).
nimba_timer_divisor:
        .space  4
nimba_timer_clocks:
        .space  4
nimba_timer_old:
        .space  4
# The count the PIT loads at the end of the period that runs; the input clocks from then until
# the interrupt that brings the model up to the clock; the model's rate; the longest period
# that an interrupt on the way writes.
nimba_timer_next:
        .space  4
nimba_timer_wait:
        .space  4
nimba_timer_rate:
        .space  4
nimba_timer_cap:
        .space  4
stub_kind:
        .space  2
nimba_stub_busy:
        .space  2
saved_esp:
        .space  4
saved_ss:
        .space  2
        .p2align 2
stub_stack:
        # The deepest chain of calls that g++'s call graph allows (-fstack-usage with
        # -fcallgraph-info) takes 458 bytes: 34 of saved registers and 424 of C++ frames, from a
        # driver call that brings the music up to the clock, through the MIDI merge that the
        # player runs where it plays a file as it is, down to a copy out of an EMS page (a chain
        # that runs only in part: a file the player merges never lies in extended or expanded
        # memory; the deepest that runs is about 100 bytes shorter). A DOS call comes 286
        # bytes deep at most (a music load opening its file), and DOS pushes about 24 bytes more
        # before it takes its own stack (234 bytes in all were seen used in DOSBox). The rest,
        # at least 54 bytes, is left for the hardware interrupts that come on top: the timer's
        # stub and the BIOS's own handlers with their hooks.
        .space  512
stub_stack_top:

        .section .note.GNU-stack,"",@progbits
