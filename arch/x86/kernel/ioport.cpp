// Direct port access for privileged programs: a port range through the
// thread's I/O permission bitmap (ioperm), or every port through the I/O
// privilege level (iopl).
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <asm/atomic.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

// Sets (value 1: deny) or clears (grant) extent bits from base.
static void set_bitmap(unsigned long *bitmap, unsigned int base, unsigned int extent, int new_value)
{
	for (unsigned int i = base; i < base + extent; i++) {
		unsigned long mask = 1UL << (i % 32);
		if (new_value)
			bitmap[i / 32] |= mask;
		else
			bitmap[i / 32] &= ~mask;
	}
}

// A processor trusts the copy it holds whenever that copy's owner comes
// back to it. Once a thread's bitmap changes, or the thread goes and its
// record may be reused by another, no processor may still name it: it
// would grant the ports of the old bitmap. Called by the thread itself, so
// no processor is switching to it; a processor that names another owner
// keeps it.
KAPI void io_bitmap_disown(struct thread_struct *t)
{
	int cpu;
	for_each_possible_cpu(cpu)
		(void)cmpxchg(&per_cpu(init_tss, cpu).io_bitmap_owner, t, (struct thread_struct *)nullptr);
}

// The ports are the machine's: a container's root keeps CAP_SYS_RAWIO
// for what its device records allow, never raw port access.
static bool may_use_ports(void) { return capable(CAP_SYS_RAWIO) && ve_is_super(get_exec_env()); }

KAPI long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	struct thread_struct *t = &current->thread;
	if ((from + num <= from) || (from + num > IO_BITMAP_BITS))
		return -EINVAL;
	if (turn_on && !may_use_ports())
		return -EPERM;

	// The first use: every port starts denied.
	if (!t->io_bitmap_ptr) {
		unsigned long *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap_ptr = bitmap;
		set_thread_flag(TIF_IO_BITMAP);
	}
	set_bitmap(t->io_bitmap_ptr, (unsigned int)from, (unsigned int)num, !turn_on);

	// Only the words up to the last one with a granted port need copying.
	unsigned int max_long = 0;
	for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
		if (t->io_bitmap_ptr[i] != ~0UL)
			max_long = i;
	t->io_bitmap_max = (max_long + 1) * sizeof(unsigned long);

	// The TSS copy is refreshed on the next port access, here and on every
	// processor the thread ran on before.
	io_bitmap_disown(t);
	per_cpu(init_tss, smp_processor_id()).x86_tss.io_bitmap_base = LAZY_IO_BITMAP_OFFSET;
	return 0;
}

// Takes the frame: the new level goes into the saved flags.
KAPI long sys_iopl(struct pt_regs frame)
{
	struct pt_regs *regs = &frame;
	unsigned int level = (unsigned int)regs->ebx;
	unsigned int old = (unsigned int)(regs->eflags >> 12) & 3;
	if (level > 3)
		return -EINVAL;
	if (level > old && !may_use_ports())
		return -EPERM;
	struct thread_struct *t = &current->thread;
	t->iopl = (unsigned long)level << 12;
	regs->eflags = (regs->eflags & ~0x3000L) | (long)t->iopl;
	PVOP_VCALL(pv_cpu_ops.set_iopl_mask, (unsigned)t->iopl);
	return 0;
}
