# NIMBA.COM's first bytes: a jump to the start-up around the signature at offset 0x103, which
# is how the programs recognise the driver's segment. The resident image's linker script
# (nimba.ld) places it first; its jump runs only once, at the start, into the install part, whose
# entry lies right behind the resident image.
        .code16

        .section .text.header,"ax",@progbits
        .globl  nimba_header
        .globl  nimba_signature
nimba_header:
        jmp     1f
        nop
nimba_signature:
        .ascii  "NIMBA"
1:      jmp     __resident_end

        .section .note.GNU-stack,"",@progbits
