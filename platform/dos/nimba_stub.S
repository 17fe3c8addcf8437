# NIMBA.COM's resident entry stubs, through which the driver interrupt and the FM music
# driver's entry reach the C++ model.
        .code16

        .section .text.nimba_stub,"ax",@progbits
        .globl  nimba_interrupt_stub
        .globl  nimba_entry_stub

# Entered like an interrupt handler (flags pushed, far call, interrupts off) with the caller's
# registers and data segment. The C++ code assumes SS = DS = this segment and uses ESP, so the
# stub switches to its own stack and keeps the caller's registers in fixed places (one call at
# a time: a call that arrives while one is served is refused with detail 1, busy).
nimba_interrupt_stub:
        pushw   %ds
        pushw   %cs
        popw    %ds
        movw    $0, stub_kind
        jmp     stub_common

nimba_entry_stub:
        pushw   %ds
        pushw   %cs
        popw    %ds
        movw    $1, stub_kind

stub_common:
        cmpw    $0, stub_busy
        jne     stub_refuse
        movw    $1, stub_busy
        # The registers of the call, as the model's NimbaRegs lays them out.
        movw    %ax, nimba_stub_regs+0
        movw    %bx, nimba_stub_regs+2
        movw    %cx, nimba_stub_regs+4
        movw    %dx, nimba_stub_regs+6
        movw    %si, nimba_stub_regs+8
        movw    %di, nimba_stub_regs+10
        popw    nimba_stub_regs+12
        movw    $0, nimba_stub_regs+14
        # The caller's full 32-bit registers come back as they were, but for the six results.
        movl    %eax, saved_eax
        movl    %ebx, saved_ebx
        movl    %ecx, saved_ecx
        movl    %edx, saved_edx
        movl    %esi, saved_esi
        movl    %edi, saved_edi
        movl    %ebp, saved_ebp
        movw    %es, saved_es
        movw    %ss, saved_ss
        movl    %esp, saved_esp
        movw    %cs, %ax
        movw    %ax, %ss
        movl    $stub_stack_top, %esp
        movw    %ax, %es
        sti
        cld
        calll   nimba_resident_call
        cli
        movw    saved_ss, %ss
        movl    saved_esp, %esp
        # The carry flag of the answer into the flags image of the IRET frame (IP, CS, flags).
        movw    %sp, %bp
        andw    $0xFFFE, 4(%bp)
        testw   $1, nimba_stub_regs+14
        jz      2f
        orw     $1, 4(%bp)
2:      movw    saved_es, %es
        movl    saved_eax, %eax
        movl    saved_ebx, %ebx
        movl    saved_ecx, %ecx
        movl    saved_edx, %edx
        movl    saved_esi, %esi
        movl    saved_edi, %edi
        movl    saved_ebp, %ebp
        movw    nimba_stub_regs+0, %ax
        movw    nimba_stub_regs+2, %bx
        movw    nimba_stub_regs+4, %cx
        movw    nimba_stub_regs+6, %dx
        movw    nimba_stub_regs+8, %si
        movw    nimba_stub_regs+10, %di
        movw    $0, stub_busy
        # The caller's data segment last: nothing of this segment is read after it.
        movw    nimba_stub_regs+12, %ds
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

        .section .bss.nimba_stub,"aw",@nobits
        .globl  nimba_stub_regs
        .globl  stub_kind
        .p2align 2
nimba_stub_regs:
        .space  16
stub_kind:
        .space  2
stub_busy:
        .space  2
saved_eax:
        .space  4
saved_ebx:
        .space  4
saved_ecx:
        .space  4
saved_edx:
        .space  4
saved_esi:
        .space  4
saved_edi:
        .space  4
saved_ebp:
        .space  4
saved_esp:
        .space  4
saved_es:
        .space  2
saved_ss:
        .space  2
        .p2align 2
stub_stack:
        # The deepest call (a MIDI file load) takes about 500 bytes with DOS and the BIOS clock
        # interrupt on top.
        .space  1024
stub_stack_top:

        .section .note.GNU-stack,"",@progbits
