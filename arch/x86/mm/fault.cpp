// Page faults. Scaffolding: this is the minimal handler until the memory-
// management fault code exists. A kernel fault inside a user-memory access
// resumes at its exception-table fix-up; any other fault is reported and
// ends in an oops. Nothing is ever mapped in on demand yet.
#include <kavix/kernel.h>
#include <kavix/kdebug.h>
#include <kavix/extable.h>
#include <kavix/sched.h>
#include <kavix/bootmem.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/processor.h>
#include <asm/siginfo.h>
#include <asm/page.h>

// No vmalloc area is mapped yet, so every directory already agrees on it.
KAPI void vmalloc_sync_all(void) {}

// The directory entry and, for a table in low memory, the table entry
// through which the address was translated.
static void dump_translation(unsigned long address)
{
	const unsigned long *pgd = (const unsigned long *)__va(read_cr3() & PAGE_MASK);
	unsigned long pde = pgd[address >> 22];

	printk("*pde = %08lx ", pde);
	if ((pde & 0x1) && !(pde & 0x80) && (pde >> PAGE_SHIFT) < max_low_pfn) {
		const unsigned long *pt = (const unsigned long *)__va(pde & PAGE_MASK);
		printk("*pte = %0*Lx ", (int)(sizeof(unsigned long) * 2),
		       (unsigned long long)pt[(address >> PAGE_SHIFT) & 1023]);
	}
	printk("\n");
}

KAPI void do_page_fault(struct pt_regs *regs, long error_code)
{
	// An interrupt gate: CR2 is still this fault's address.
	unsigned long address = read_cr2();
	struct thread_struct *thread = task_fault_record(current);

	if (user_mode(regs) || (regs->eflags & X86_EFLAGS_VM)) {
		siginfo_t info = {};
		thread->cr2 = address;
		thread->error_code = error_code | (address >= PAGE_OFFSET);
		thread->trap_no = 14;
		info.si_signo = SIGSEGV;
		info.si_code = SEGV_MAPERR;
		info.si_addr = (void *)address;
		force_sig_info(SIGSEGV, &info, current);
		return;
	}

	if (fixup_exception(regs))
		return;

	bust_spinlocks(1);
	if (oops_may_print()) {
		if (address < PAGE_SIZE)
			printk(KERN_ALERT "BUG: unable to handle kernel NULL pointer dereference");
		else
			printk(KERN_ALERT "BUG: unable to handle kernel paging request");
		printk(" at virtual address %08lx\n", address);
		printk(KERN_ALERT "printing eip: %08lx ", regs->eip);
		dump_translation(address);
	}
	thread->cr2 = address;
	thread->trap_no = 14;
	thread->error_code = error_code;
	die("Oops", regs, error_code);
	bust_spinlocks(0);
	do_exit(SIGKILL);
}
