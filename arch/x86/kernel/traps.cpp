// Exceptions and traps. Scaffolding: the early interrupt table of the boot
// entry stays in force until trap_init installs the real handlers, and the
// register and stack reports arrive with the oops report.
#include <kavix/kernel.h>
#include <kavix/start_kernel.h>
#include <asm/ptrace.h>
#include <asm/bug.h>

KAPI void trap_init(void) {}

KAPI void show_regs(struct pt_regs *regs) {}

KAPI void dump_stack(void) {}

// A check site is a ud2 instruction in kernel space.
KAPI int is_valid_bugaddr(unsigned long eip)
{
	if (eip < 0xC0000000UL)
		return 0;
	return *(const unsigned short *)eip == 0x0b0f;
}
