# The probe's test handler, entered like an interrupt handler. It changes every register in a
# known way (CX becomes the data segment it was entered with), sets the carry flag when bit 0 of
# AX came in set, and returns with IRET.
        .code16
        .section .text.probe_handler,"ax",@progbits
        .globl probe_handler
probe_handler:
        pushw   %bp
        movw    %sp, %bp
        # The flags image of the IRET frame: at BP+6 (BP, IP, CS lie below it).
        andw    $0xFFFE, 6(%bp)
        testw   $1, %ax
        jz      1f
        orw     $1, 6(%bp)
1:      incw    %ax
        notw    %bx
        movw    %ds, %cx
        xorw    $0x5555, %dx
        addw    %si, %si
        decw    %di
        popw    %bp
        iretw

        .section .note.GNU-stack,"",@progbits
