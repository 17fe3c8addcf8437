# NIMBA.COM's first bytes: a jump to the start-up around the signature at offset 0x103, which
# is how the programs recognise the driver's segment. The linker script places it first and
# keeps it below the cut; its jump runs only once, at the start.
        .code16

        .section .text.header,"ax",@progbits
        .globl  nimba_signature
        jmp     1f
        nop
nimba_signature:
        .ascii  "NIMBA"
1:      jmp     _start

        .section .note.GNU-stack,"",@progbits
