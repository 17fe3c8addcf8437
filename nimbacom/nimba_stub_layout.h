/* What NIMBA.COM's entry stubs (nimba_stub.S) and the C++ code around them agree on: where the
   stubs keep the caller's registers in nimba_stub_regs (a NimbaRegs) and which stub ran. Plain
   macros, so that the assembly includes this file too; nimba_host.h checks them against the
   struct. */
#pragma once

#define STUB_REGS_AX 0
#define STUB_REGS_BX 2
#define STUB_REGS_CX 4
#define STUB_REGS_DX 6
#define STUB_REGS_SI 8
#define STUB_REGS_DI 10
#define STUB_REGS_DS 12
#define STUB_REGS_CARRY 14
#define STUB_REGS_SIZE 16

#define STUB_KIND_INTERRUPT 0
#define STUB_KIND_ENTRY 1

/* The EMS hook's entry in the paragraph that begins its block (see nimba_stub.S): behind the
   driver's name, which lies at 0Ah. */
#define EMS_HOOK_OFFSET 0x12
