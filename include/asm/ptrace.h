// The register frame saved on every kernel entry, lowest address first.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct pt_regs {
	long ebx;
	long ecx;
	long edx;
	long esi;
	long edi;
	long ebp;
	long eax;
	int xds;
	int xes;
	int xfs;
	long orig_eax;
	long eip;
	int xcs;
	long eflags;
	long esp;
	int xss;
};
static_assert(sizeof(struct pt_regs) == 16 * 4, "pt_regs is 16 words");

#define user_mode(regs) ((3 & (regs)->xcs) == 3)
// User mode or virtual-8086 mode (whose cs has any value).
static inline bool user_mode_vm(const struct pt_regs *regs)
{
	return ((regs->xcs & 3) | (regs->eflags & 0x00020000)) >= 3;
}

KAPI void show_regs(struct pt_regs *regs);
