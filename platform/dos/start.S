# Start-up of a .COM program: CS = DS = ES = SS = the PSP, execution begins at offset 0x100.
        .code16
        .section .text.entry,"ax",@progbits
        .globl _start
_start:
        cld
        # DOS gives a .COM program all free memory; it keeps its one 64 KiB segment and hands the
        # rest back, so that the driver it calls can take memory (ES is the PSP here).
        movw    $0x1000, %bx
        movb    $0x4a, %ah
        int     $0x21
        # The C++ code addresses its stack through ESP: its high word must be zero.
        movzwl  %sp, %esp
        # DOS does not clear the memory behind the image.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        calll   dos_main
        # The status in AL.
        movb    $0x4c, %ah
        int     $0x21

        .section .note.GNU-stack,"",@progbits
