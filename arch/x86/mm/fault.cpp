// Page faults (vector 14): kernel-directory entries of the vmalloc area are
// copied into the faulting address space on demand; user faults are served
// by the memory manager, growing stacks on the way, or end in SIGSEGV or
// SIGBUS; kernel faults on user addresses resume at their exception-table
// fix-up; anything else is an oops.
#include <kavix/kprobes.h>
#include <kavix/kernel.h>
#include <kavix/kdebug.h>
#include <kavix/extable.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/mm.h>
#include <kavix/bootmem.h>
#include <kavix/preempt.h>
#include <kavix/printk.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/processor.h>
#include <asm/siginfo.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/desc.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>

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

KAPI void force_sig_info_fault(int si_signo, int si_code, unsigned long address, struct task_struct *tsk)
{
	siginfo_t info = {};
	info.si_signo = si_signo;
	info.si_errno = 0;
	info.si_code = si_code;
	info.si_addr = (void *)address;
	force_sig_info(si_signo, &info, tsk);
}

// ---- the AMD prefetch erratum ---------------------------------------------------------

// The linear address and limit of the faulting instruction; 0 when its code
// segment rules it out.
static unsigned long get_segment_eip(struct pt_regs *regs, unsigned long *eip_limit)
{
	unsigned long eip = (unsigned long)regs->eip;
	unsigned seg = regs->xcs & 0xffff;

	if (regs->eflags & X86_EFLAGS_VM) {
		*eip_limit = seg * 16 + 0xffff;
		return seg * 16 + (eip & 0xffff);
	}
	// The flat kernel and user code selectors.
	if ((seg & 0xec) == 0x60) {
		*eip_limit = user_mode(regs) ? TASK_SIZE : 0xffffffffUL;
		return eip;
	}

	struct desc_struct desc;
	if (seg & (1 << 2)) {
		// An LDT selector: the table may change under us.
		struct mm_struct *mm = current->mm;
		if (!mm)
			return 0;
		mutex_lock(&mm->context.lock);
		if ((int)(seg >> 3) >= mm->context.size) {
			mutex_unlock(&mm->context.lock);
			return 0;
		}
		desc = ((struct desc_struct *)mm->context.ldt)[seg >> 3];
		mutex_unlock(&mm->context.lock);
	} else {
		desc = get_cpu_gdt_table(smp_processor_id())[seg >> 3];
	}
	// Present code segment, eip within its limit.
	if ((desc.b & (0x9000 | 0x0800)) != 0x9800)
		return 0;
	unsigned long limit = (desc.a & 0xffff) | (desc.b & 0xf0000);
	if (desc.b & (1 << 23))
		limit = (limit << 12) | 0xfff;
	if (eip > limit)
		return 0;
	unsigned long base = get_desc_base(&desc);
	unsigned long seg_limit = base + limit;
	if (seg_limit < *eip_limit && seg_limit >= base)
		*eip_limit = seg_limit;
	return eip + base;
}

static int read_code_byte(unsigned long addr, unsigned char *byte)
{
	return __copy_from_user_ll_nozero(byte, (const void *)addr, 1) != 0;
}

KAPI int __is_prefetch(struct pt_regs *regs, unsigned long addr)
{
	unsigned long limit = user_mode(regs) ? TASK_SIZE : 0xffffffffUL;
	unsigned long instr = get_segment_eip(regs, &limit);
	if (!instr)
		return 0;
	unsigned long max_instr = instr + 15;
	if (user_mode(regs) && instr >= TASK_SIZE)
		return 0;
	int prefetch = 0;
	while (instr < max_instr && instr < limit) {
		unsigned char opcode;
		if (read_code_byte(instr, &opcode))
			break;
		instr++;
		unsigned char hi = opcode & 0xf0, lo = opcode & 0x0f;
		bool scan_more = false;
		switch (hi) {
		case 0x20:
		case 0x30:
			// Segment overrides: 0x26, 0x2e, 0x36, 0x3e.
			scan_more = (lo & 7) == 0x6;
			break;
		case 0x60:
			// fs, gs, operand and address size.
			scan_more = lo >= 4 && lo <= 7;
			break;
		case 0xf0:
			// lock, repne, rep.
			scan_more = lo == 0 || lo == 2 || lo == 3;
			break;
		case 0x00: {
			if (opcode != 0x0f || instr >= limit)
				break;
			unsigned char next;
			if (read_code_byte(instr, &next))
				break;
			prefetch = next == 0x0d || next == 0x18;
			break;
		}
		default:
			break;
		}
		if (!scan_more)
			break;
	}
	return prefetch;
}

static int is_prefetch(struct pt_regs *regs, unsigned long addr, unsigned long error_code)
{
	if (unlikely(boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 6)) {
		// Two-level page tables have no NX bit: bit 4 of the error code
		// never marks an instruction fetch here.
		return __is_prefetch(regs, addr);
	}
	return 0;
}

// ---- the vmalloc area -------------------------------------------------------------

// Copies the reference directory's entry for address into pgd; null when
// the kernel has no mapping there either.
static pmd_t *vmalloc_sync_one(pgd_t *pgd, unsigned long address)
{
	unsigned index = pgd_index(address);
	pmd_t *pmd = pmd_offset(pgd + index, address);
	pmd_t *pmd_k = pmd_offset(swapper_pg_dir + index, address);
	if (!pmd_present(*pmd_k))
		return nullptr;
	if (!pmd_present(*pmd)) {
		set_pmd(pmd, *pmd_k);
		arch_flush_lazy_mmu_mode();
	} else {
		BUG_ON(pmd_page(*pmd) != pmd_page(*pmd_k));
	}
	return pmd_k;
}

static int vmalloc_fault(unsigned long address)
{
	pgd_t *pgd = (pgd_t *)__va(read_cr3() & PAGE_MASK);
	pmd_t *pmd_k = vmalloc_sync_one(pgd, address);
	if (!pmd_k)
		return -1;
	pte_t *pte_k = pte_offset_kernel(pmd_k, address);
	if (!pte_present(*pte_k))
		return -1;
	return 0;
}

// Every directory gets the kernel's vmalloc-area entries now.
KAPI void vmalloc_sync_all(void)
{
	static unsigned long insync[PTRS_PER_PGD / (8 * sizeof(unsigned long))];
	static unsigned long start = TASK_SIZE;
	for (unsigned long address = start; address >= TASK_SIZE; address += PGDIR_SIZE) {
		unsigned long slot = pgd_index(address);
		if (test_bit(slot, insync))
			continue;
		bool all = true;
		{
			SpinIrqSaveGuard guard(&pgd_lock);
			struct page *page;
			list_for_each_entry(page, &pgd_list, lru) {
				if (!vmalloc_sync_one((pgd_t *)page_address(page), address)) {
					// The kernel itself has nothing there yet.
					BUG_ON(page != list_first_entry(&pgd_list, struct page, lru));
					all = false;
					break;
				}
			}
		}
		if (all)
			set_bit(slot, insync);
		if (address == start && test_bit(slot, insync))
			start = address + PGDIR_SIZE;
	}
}

// ---- the handler ------------------------------------------------------------------

// The largest push below the stack pointer: 32 words after an enter of
// 65535 bytes.
#define STACK_SLACK (65536 + 32 * sizeof(unsigned long))

static void bad_area_user(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code)
{
	struct task_struct *tsk = current;
	local_irq_enable();
	if (is_prefetch(regs, address, error_code))
		return;
	if (show_unhandled_signals && tsk->sighand->action[SIGSEGV - 1].sa.sa_handler == SIG_DFL &&
	    printk_ratelimit()) {
		printk("%s%s[%d]: segfault at %08lx eip %08lx esp %08lx error %lx\n",
		       tsk->pid > 1 ? KERN_INFO : KERN_EMERG, tsk->comm, tsk->pid, address, regs->eip, regs->esp,
		       error_code);
	}
	tsk->thread.cr2 = address;
	tsk->thread.error_code = error_code | (address >= TASK_SIZE);
	tsk->thread.trap_no = 14;
	force_sig_info_fault(SIGSEGV, si_code, address, tsk);
}

static void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (fixup_exception(regs))
		return;
	if (is_prefetch(regs, address, error_code))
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
	struct task_struct *tsk = current;
	tsk->thread.cr2 = address;
	tsk->thread.trap_no = 14;
	tsk->thread.error_code = error_code;
	// die() raises the count again for its own report and leaves through
	// do_exit, never returning here, so our raise is handed back first: a
	// system that lives on after the oops must not keep printk busting its
	// locks and holding back the log readers' wake-ups. No bust_spinlocks(0)
	// here: reaching zero wakes the readers, which a fault under the run
	// queue's lock cannot afford.
	oops_in_progress--;
	die("Oops", regs, error_code);
	do_exit(SIGKILL);
}

// A fault in a probe's handler or single-stepped copy is the probe's first.
static inline bool notify_page_fault(struct pt_regs *regs)
{
	return !user_mode_vm(regs) && kprobe_running() && kprobe_fault_handler(regs, 14);
}

KAPI void __kprobes do_page_fault(struct pt_regs *regs, long error_code_signed)
{
	unsigned long error_code = (unsigned long)error_code_signed;
	// An interrupt gate: CR2 is still this fault's address.
	unsigned long address = read_cr2();
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	int si_code = SEGV_MAPERR;

	if (unlikely(address >= TASK_SIZE)) {
		// A not-present kernel access from kernel mode may be a vmalloc
		// mapping this directory has not seen yet.
		if (!(error_code & 0x0000000d) && vmalloc_fault(address) >= 0)
			return;
		if (notify_page_fault(regs))
			return;
		if (user_mode_vm(regs))
			goto bad_area_nosemaphore;
		no_context(regs, error_code, address);
		return;
	}

	if (notify_page_fault(regs))
		return;

	// The fault may sleep: restore the interrupted context's interrupts.
	if (regs->eflags & (X86_EFLAGS_IF | X86_EFLAGS_VM))
		local_irq_enable();

	// In interrupt or atomic context, or without an address space, there is
	// nothing to fault in.
	if ((preempt_count() & ~PREEMPT_ACTIVE) || !mm)
		goto bad_area_nosemaphore;

	// A kernel fault outside the user-copy routines (no fix-up) would
	// deadlock here if it came from code holding mmap_sem: take it only
	// when waiting is safe.
	if (!down_read_trylock(&mm->mmap_sem)) {
		if (!user_mode_vm(regs) && !search_exception_tables((unsigned long)regs->eip))
			goto bad_area_nosemaphore;
		down_read(&mm->mmap_sem);
	}

	{
		struct vm_area_struct *vma = find_vma(mm, address);
		if (!vma)
			goto bad_area;
		if (vma->vm_start > address) {
			if (!(vma->vm_flags & VM_GROWSDOWN))
				goto bad_area;
			if ((error_code & 4) && address + STACK_SLACK < (unsigned long)regs->esp)
				goto bad_area;
			if (expand_stack(vma, address))
				goto bad_area;
		}

		si_code = SEGV_ACCERR;
		int write = 0;
		switch (error_code & 3) {
		default: // write to a present page
		case 2:  // write to a missing page
			if (!(vma->vm_flags & VM_WRITE))
				goto bad_area;
			write = 1;
			break;
		case 1: // read of a present page: a protection fault
			goto bad_area;
		case 0: // read of a missing page
			if (!(vma->vm_flags & (VM_READ | VM_EXEC | VM_WRITE)))
				goto bad_area;
		}

		int fault = handle_mm_fault(mm, vma, address, write);
		if (unlikely(fault & VM_FAULT_ERROR)) {
			up_read(&mm->mmap_sem);
			if (fault & VM_FAULT_OOM) {
				// No message: the task simply dies.
				if (user_mode_vm(regs)) {
					force_sig(SIGKILL, tsk);
					return;
				}
				no_context(regs, error_code, address);
				return;
			}
			if (fault & VM_FAULT_SIGBUS) {
				if (!user_mode_vm(regs)) {
					no_context(regs, error_code, address);
					return;
				}
				if (is_prefetch(regs, address, error_code))
					return;
				tsk->thread.cr2 = address;
				tsk->thread.error_code = error_code;
				tsk->thread.trap_no = 14;
				force_sig_info_fault(SIGBUS, BUS_ADRERR, address, tsk);
				return;
			}
			BUG();
		}
		if (fault & VM_FAULT_MAJOR)
			tsk->maj_flt++;
		else
			tsk->min_flt++;

		// The screen pages of a vm86 program are tracked.
		if (regs->eflags & X86_EFLAGS_VM) {
			unsigned long bit = (address - 0xA0000) >> PAGE_SHIFT;
			if (bit < 32)
				tsk->thread.screen_bitmap |= 1UL << bit;
		}
		up_read(&mm->mmap_sem);
		return;
	}

bad_area:
	up_read(&mm->mmap_sem);
bad_area_nosemaphore:
	if (user_mode_vm(regs)) {
		bad_area_user(regs, error_code, address, si_code);
		return;
	}
	no_context(regs, error_code, address);
}
