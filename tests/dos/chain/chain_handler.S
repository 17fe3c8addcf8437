# The chaining TSR's handler: it passes every call on to the handler that the vector led to
# before, as a program that hooks a vector in front of another does.
        .code16
        .section .text.chain_handler,"ax",@progbits
        .globl chain_handler
        .globl chain_old
chain_handler:
        ljmpw   *%cs:chain_old
# The vector as it was, offset then segment: where the far jump goes.
chain_old:
        .word   0, 0

        .section .note.GNU-stack,"",@progbits
