# SBPROBE's timer handler: counts each timer interrupt, then goes on to the handler that was
# there before (NIMBA.COM's or the BIOS's), which ends the interrupt.
        .code16
        .section .text.sbprobe_timer,"ax",@progbits
        .globl  sbprobe_timer
sbprobe_timer:
        incl    %cs:sbprobe_irqs
        ljmpw   *%cs:sbprobe_old_timer

        .section .bss.sbprobe_timer,"aw",@nobits
        .globl  sbprobe_irqs
        .globl  sbprobe_old_timer
        .p2align 2
sbprobe_irqs:
        .space  4
# Offset, then segment, as a far jump reads it.
sbprobe_old_timer:
        .space  4

        .section .note.GNU-stack,"",@progbits
