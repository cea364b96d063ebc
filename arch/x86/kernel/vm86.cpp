// Virtual-8086 mode: a 32-bit program runs real-mode code through vm86old
// and vm86. The kernel runs it with the program's 16-bit registers, emulates
// the instructions that touch the interrupt flag against a virtual flag,
// reflects software interrupts through the real-mode vector table, and
// returns to the 32-bit caller with a reason code whenever the program must
// act itself. Interrupt lines 3-15 can be forwarded to the program as
// signals.
//
// The vm86 call's kernel record lives on its own kernel stack: esp0 points
// just above its register part, so every entry from vm86 mode saves the
// registers exactly there, and the 32-bit frame of the call stays above it.
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/mm.h>
#include <kavix/interrupt.h>
#include <kavix/capability.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <kavix/smp.h>
#include <kavix/bitops.h>
#include <asm/vm86.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/asm-offsets.h>
#include <asm/traps.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <asm/siginfo.h>
#include <asm/bug.h>

// The frame of an entry from vm86 mode: the ordinary frame, then the four
// segment registers the processor pushes above it.
struct kernel_vm86_regs {
	struct pt_regs pt;
	unsigned short es, __esh;
	unsigned short ds, __dsh;
	unsigned short fs, __fsh;
	unsigned short gs, __gsh;
};

struct kernel_vm86_struct {
	struct kernel_vm86_regs regs;
	// esp0 points here while in vm86 mode.
	unsigned long flags;
	unsigned long screen_bitmap;
	unsigned long cpu_type;
	struct revectored_struct int_revectored;
	struct revectored_struct int21_revectored;
	struct vm86plus_info_struct vm86plus;
	struct pt_regs *regs32; // the 32-bit frame of the vm86 call
};

// The user record's registers are copied in two parts around the fourth
// unused selector word, which has no place in the kernel frame.
#define VM86_REGS_SIZE1 __builtin_offsetof(struct kernel_vm86_regs, pt.orig_eax)
#define VM86_REGS_SIZE2 (sizeof(struct kernel_vm86_regs) - VM86_REGS_SIZE1)
static_assert(VM86_REGS_SIZE1 == 40 && VM86_REGS_SIZE2 == 40);
static_assert(__builtin_offsetof(struct vm86_regs, orig_eax) == 44);

#define KVM86 ((struct kernel_vm86_struct *)regs)
#define VMPI KVM86->vm86plus

#define VEFLAGS (current->thread.v86flags)
#define set_flags(X, n, mask) ((X) = ((X) & ~(mask)) | ((n) & (mask)))

#define TF_MASK 0x00000100
#define IF_MASK 0x00000200
#define IOPL_MASK 0x00003000
#define NT_MASK 0x00004000
#define VM_MASK 0x00020000
#define AC_MASK 0x00040000
#define VIF_MASK 0x00080000
#define VIP_MASK 0x00100000
#define ID_MASK 0x00200000

#define BIOSSEG 0x0f000

// The 16-bit instruction and stack pointers in the low halves of the
// frame's words.
static inline unsigned short get_ip(const struct kernel_vm86_regs *regs) { return (unsigned short)regs->pt.eip; }
static inline unsigned short get_sp(const struct kernel_vm86_regs *regs) { return (unsigned short)regs->pt.esp; }
static inline void set_ip(struct kernel_vm86_regs *regs, unsigned short v) { regs->pt.eip = (regs->pt.eip & ~0xffffL) | v; }
static inline void set_sp(struct kernel_vm86_regs *regs, unsigned short v) { regs->pt.esp = (regs->pt.esp & ~0xffffL) | v; }
static inline unsigned char AH(struct kernel_vm86_regs *regs) { return (unsigned char)(regs->pt.eax >> 8); }

static unsigned long copy_vm86_regs_to_user(struct vm86_regs *user, const struct kernel_vm86_regs *regs)
{
	unsigned long ret = copy_to_user(user, regs, VM86_REGS_SIZE1);
	ret += copy_to_user(&user->orig_eax, &regs->pt.orig_eax, VM86_REGS_SIZE2);
	return ret;
}

// Copies the registers and then extra bytes of what follows them.
static unsigned long copy_vm86_regs_from_user(struct kernel_vm86_regs *regs, const struct vm86_regs *user,
					      unsigned extra)
{
	unsigned long ret = copy_from_user(regs, user, VM86_REGS_SIZE1);
	ret += copy_from_user(&regs->pt.orig_eax, &user->orig_eax, VM86_REGS_SIZE2 + extra);
	return ret;
}

KAPI struct pt_regs *save_v86_state(struct kernel_vm86_regs *regs)
{
	struct task_struct *tsk = current;
	local_irq_enable();
	if (!tsk->thread.vm86_info) {
		printk("no vm86_info: BAD\n");
		do_exit(SIGSEGV);
	}
	set_flags(regs->pt.eflags, VEFLAGS, VIF_MASK | tsk->thread.v86mask);
	unsigned long tmp = copy_vm86_regs_to_user(&tsk->thread.vm86_info->regs, regs);
	tmp += put_user(tsk->thread.screen_bitmap, &tsk->thread.vm86_info->screen_bitmap) ? 1 : 0;
	if (tmp) {
		printk("vm86: could not access userspace vm86_info\n");
		do_exit(SIGSEGV);
	}

	{
		IrqSaveGuard irqs; // stands for disabled preemption: this CPU's TSS
		struct tss_struct *tss = &per_cpu(init_tss, smp_processor_id());
		tsk->thread.esp0 = tsk->thread.saved_esp0;
		tsk->thread.sysenter_cs = __KERNEL_CS;
		load_esp0(tss, &tsk->thread);
		tsk->thread.saved_esp0 = 0;
	}
	struct pt_regs *ret = KVM86->regs32;
	ret->xfs = (int)tsk->thread.saved_fs;
	__asm__ __volatile__("movl %k0, %%gs" : : "r"(tsk->thread.saved_gs));
	return ret;
}

// Back to the 32-bit caller with a reason in eax.
static void __noreturn return_to_32bit(struct kernel_vm86_regs *regs16, int retval)
{
	struct pt_regs *regs32 = save_v86_state(regs16);
	regs32->eax = retval;
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "movl %1, %%ebp\n\t"
			     "jmp resume_userspace"
			     :
			     : "r"(regs32), "r"(current_thread_info()));
	__builtin_unreachable();
}

// The screen pages of a vm86 program fault on writes, so that the pages it
// touched can be told.
static void mark_screen_rdonly(struct mm_struct *mm)
{
	down_write(&mm->mmap_sem);
	pmd_t *pmd = pmd_offset(pgd_offset(mm, 0xA0000), 0xA0000);
	if (!pmd_none(*pmd)) {
		if (unlikely(pmd_bad(*pmd))) {
			pmd_clear_bad(pmd);
		} else {
			spinlock_t *ptl;
			pte_t *pte = pte_offset_map_lock(mm, pmd, 0xA0000, &ptl);
			for (int i = 0; i < 32; i++) {
				if (pte_present(pte[i]))
					set_pte(&pte[i], pte_wrprotect(pte[i]));
			}
			pte_unmap_unlock(pte, ptl);
		}
	}
	up_write(&mm->mmap_sem);
	flush_tlb_mm(mm);
}

static void __noreturn do_sys_vm86(struct kernel_vm86_struct *info, struct task_struct *tsk)
{
	// The vm86 code gets no segment registers of the 32-bit world.
	info->regs.pt.xds = 0;
	info->regs.pt.xes = 0;
	info->regs.pt.xfs = 0;

	VEFLAGS = info->regs.pt.eflags;
	info->regs.pt.eflags &= SAFE_MASK;
	info->regs.pt.eflags |= info->regs32->eflags & ~SAFE_MASK;
	info->regs.pt.eflags |= VM_MASK;

	switch (info->cpu_type) {
	case CPU_286:
		tsk->thread.v86mask = 0;
		break;
	case CPU_386:
		tsk->thread.v86mask = NT_MASK | IOPL_MASK;
		break;
	case CPU_486:
		tsk->thread.v86mask = AC_MASK | NT_MASK | IOPL_MASK;
		break;
	default:
		tsk->thread.v86mask = ID_MASK | AC_MASK | NT_MASK | IOPL_MASK;
		break;
	}

	info->regs32->eax = 0;
	tsk->thread.saved_esp0 = tsk->thread.esp0;
	tsk->thread.saved_fs = (unsigned)info->regs32->xfs;
	__asm__ __volatile__("movl %%gs, %0" : "=r"(tsk->thread.saved_gs));

	{
		IrqSaveGuard irqs;
		struct tss_struct *tss = &per_cpu(init_tss, smp_processor_id());
		tsk->thread.esp0 = (unsigned long)&info->flags;
		// sysenter must fault in vm86 mode.
		if (cpu_has_sep)
			tsk->thread.sysenter_cs = 0;
		load_esp0(tss, &tsk->thread);
	}

	tsk->thread.screen_bitmap = info->screen_bitmap;
	if (info->flags & VM86_SCREEN_BITMAP)
		mark_screen_rdonly(tsk->mm);
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "movl %1, %%ebp\n\t"
			     "movl %2, %%gs\n\t"
			     "jmp resume_userspace"
			     :
			     : "r"(&info->regs), "r"(task_thread_info(tsk)), "r"(0));
	__builtin_unreachable();
}

KAPI long sys_vm86old(struct pt_regs regs)
{
	struct vm86_struct *v86 = (struct vm86_struct *)regs.ebx;
	struct kernel_vm86_struct info;
	struct task_struct *tsk = current;

	if (tsk->thread.saved_esp0)
		return -EPERM;
	if (copy_vm86_regs_from_user(&info.regs, &v86->regs,
				     __builtin_offsetof(struct kernel_vm86_struct, vm86plus) -
					     __builtin_offsetof(struct kernel_vm86_struct, flags)))
		return -EFAULT;
	memset(&info.vm86plus, 0, sizeof(info.vm86plus));
	info.regs32 = &regs;
	tsk->thread.vm86_info = v86;
	do_sys_vm86(&info, tsk);
}

static int do_vm86_irq_handling(int subfunction, int irqnumber);

KAPI long sys_vm86(struct pt_regs regs)
{
	struct kernel_vm86_struct info;
	struct task_struct *tsk = current;
	struct vm86plus_struct *v86;

	switch (regs.ebx) {
	case VM86_REQUEST_IRQ:
	case VM86_FREE_IRQ:
	case VM86_GET_IRQ_BITS:
	case VM86_GET_AND_RESET_IRQ:
		return do_vm86_irq_handling((int)regs.ebx, (int)regs.ecx);
	case VM86_PLUS_INSTALL_CHECK:
		return 0;
	}

	if (tsk->thread.saved_esp0)
		return -EPERM;
	v86 = (struct vm86plus_struct *)regs.ecx;
	if (copy_vm86_regs_from_user(&info.regs, &v86->regs,
				     __builtin_offsetof(struct kernel_vm86_struct, regs32) -
					     __builtin_offsetof(struct kernel_vm86_struct, flags)))
		return -EFAULT;
	info.regs32 = &regs;
	info.vm86plus.is_vm86pus = 1;
	tsk->thread.vm86_info = (struct vm86_struct *)v86;
	do_sys_vm86(&info, tsk);
}

// ---- the virtual interrupt flag ---------------------------------------------------------

static inline void set_IF(struct kernel_vm86_regs *regs)
{
	VEFLAGS |= VIF_MASK;
	if (VEFLAGS & VIP_MASK)
		return_to_32bit(regs, VM86_STI);
}

static inline void clear_IF(struct kernel_vm86_regs *) { VEFLAGS &= ~VIF_MASK; }
static inline void clear_TF(struct kernel_vm86_regs *regs) { regs->pt.eflags &= ~TF_MASK; }
static inline void clear_AC(struct kernel_vm86_regs *regs) { regs->pt.eflags &= ~AC_MASK; }

// Flags popped by the vm86 code: the emulated bits go to the virtual flags,
// the safe ones to the real ones, IF to the virtual interrupt flag.
static inline void set_vflags_long(unsigned long flags, struct kernel_vm86_regs *regs)
{
	set_flags(VEFLAGS, flags, current->thread.v86mask);
	set_flags(regs->pt.eflags, (long)flags, SAFE_MASK);
	if (flags & IF_MASK)
		set_IF(regs);
	else
		clear_IF(regs);
}

static inline void set_vflags_short(unsigned short flags, struct kernel_vm86_regs *regs)
{
	// Only the low half of the virtual flags is affected.
	set_flags(VEFLAGS, (unsigned long)flags, current->thread.v86mask & 0xffff);
	set_flags(regs->pt.eflags, (long)flags, SAFE_MASK);
	if (flags & IF_MASK)
		set_IF(regs);
	else
		clear_IF(regs);
}

// The flags the vm86 code sees: IF from the virtual flag, IOPL 3.
static inline unsigned long get_vflags(struct kernel_vm86_regs *regs)
{
	unsigned long flags = (unsigned long)regs->pt.eflags & RETURN_MASK;
	if (VEFLAGS & VIF_MASK)
		flags |= IF_MASK;
	flags |= IOPL_MASK;
	return flags | (VEFLAGS & current->thread.v86mask);
}

static inline int is_revectored(int nr, const struct revectored_struct *bitmap)
{
	return (bitmap->__map[nr / 32] >> (nr % 32)) & 1;
}

// ---- the vm86 stack and code, 16-bit addressing -------------------------------------------

// Each access faults safely; a fault makes the caller give up.
static bool vm86_put16(unsigned long base, unsigned short &sp, unsigned short v)
{
	sp -= 2;
	return put_user(v, (unsigned short *)(base + sp)) == 0;
}
static bool vm86_put32(unsigned long base, unsigned short &sp, unsigned long v)
{
	sp -= 4;
	return put_user(v, (unsigned long *)(base + sp)) == 0;
}
static bool vm86_get16(unsigned long base, unsigned short &sp, unsigned short *v)
{
	int err = get_user(*v, (unsigned short *)(base + sp));
	sp += 2;
	return err == 0;
}
static bool vm86_get32(unsigned long base, unsigned short &sp, unsigned long *v)
{
	int err = get_user(*v, (unsigned long *)(base + sp));
	sp += 4;
	return err == 0;
}
static bool vm86_getb(unsigned long base, unsigned short &ip, unsigned char *v)
{
	int err = get_user(*v, (unsigned char *)(base + ip));
	ip++;
	return err == 0;
}

// Reflects software interrupt i through the real-mode vector table, or
// hands it to the 32-bit caller.
static void do_int(struct kernel_vm86_regs *regs, int i, unsigned long ssp, unsigned short sp)
{
	unsigned long segoffs;
	if ((regs->pt.xcs & 0xffff) == BIOSSEG)
		goto cannot_handle;
	if (is_revectored(i, &KVM86->int_revectored))
		goto cannot_handle;
	if (i == 0x21 && is_revectored(AH(regs), &KVM86->int21_revectored))
		goto cannot_handle;
	if (get_user(segoffs, (unsigned long *)(long)(i << 2)))
		goto cannot_handle;
	if ((segoffs >> 16) == BIOSSEG)
		goto cannot_handle;
	if (!vm86_put16(ssp, sp, (unsigned short)get_vflags(regs)) ||
	    !vm86_put16(ssp, sp, (unsigned short)regs->pt.xcs) || !vm86_put16(ssp, sp, get_ip(regs)))
		goto cannot_handle;
	regs->pt.xcs = (int)(segoffs >> 16);
	set_sp(regs, (unsigned short)(get_sp(regs) - 6));
	set_ip(regs, (unsigned short)(segoffs & 0xffff));
	clear_TF(regs);
	clear_IF(regs);
	clear_AC(regs);
	return;
cannot_handle:
	return_to_32bit(regs, VM86_INTx + (i << 8));
}

static void send_trap(int trapno, long error_code)
{
	struct task_struct *tsk = current;
	send_sig(SIGTRAP, tsk, 1);
	tsk->thread.trap_no = (unsigned long)trapno;
	tsk->thread.error_code = (unsigned long)error_code;
}

KAPI int handle_vm86_trap(struct kernel_vm86_regs *regs, long error_code, int trapno)
{
	if (VMPI.is_vm86pus) {
		if (trapno == 3 || trapno == 1)
			return_to_32bit(regs, VM86_TRAP + (trapno << 8));
		do_int(regs, trapno, (unsigned long)(regs->pt.xss & 0xffff) << 4, get_sp(regs));
		return 0;
	}
	if (trapno != 1)
		return 1; // the caller's
	send_trap(trapno, error_code);
	return 0;
}

KAPI void handle_vm86_fault(struct kernel_vm86_regs *regs, long error_code)
{
	unsigned long csp = (unsigned long)(regs->pt.xcs & 0xffff) << 4;
	unsigned long ssp = (unsigned long)(regs->pt.xss & 0xffff) << 4;
	unsigned short sp = get_sp(regs), ip = get_ip(regs);
	unsigned long orig_flags = get_vflags(regs);
	bool data32 = false, pref_done = false;
	unsigned char opcode;

#define CHECK_IF_IN_TRAP                                                                          \
	if (VMPI.vm86dbg_active && VMPI.vm86dbg_TFpendig)                                         \
		newflags |= TF_MASK
#define VM86_FAULT_RETURN                                                                         \
	do {                                                                                      \
		if (VMPI.force_return_for_pic && (VEFLAGS & (IF_MASK | VIF_MASK)))                \
			return_to_32bit(regs, VM86_PICRETURN);                                    \
		if (orig_flags & TF_MASK)                                                         \
			handle_vm86_trap(regs, 0, 1);                                             \
		return;                                                                           \
	} while (0)

	do {
		if (!vm86_getb(csp, ip, &opcode))
			goto simulate_sigsegv;
		switch (opcode) {
		case 0x66: // 32-bit operand
			data32 = true;
			break;
		case 0x67: // 32-bit address
		case 0x2e: // cs
		case 0x3e: // ds
		case 0x26: // es
		case 0x36: // ss
		case 0x65: // gs
		case 0x64: // fs
		case 0xf2: // repnz
		case 0xf3: // rep
			break;
		default:
			pref_done = true;
		}
	} while (!pref_done);

	switch (opcode) {
	case 0x9c: // pushf
		if (data32) {
			if (!vm86_put32(ssp, sp, get_vflags(regs)))
				goto simulate_sigsegv;
		} else if (!vm86_put16(ssp, sp, (unsigned short)get_vflags(regs))) {
			goto simulate_sigsegv;
		}
		set_sp(regs, sp);
		set_ip(regs, ip);
		VM86_FAULT_RETURN;

	case 0x9d: { // popf
		unsigned long newflags;
		if (data32) {
			if (!vm86_get32(ssp, sp, &newflags))
				goto simulate_sigsegv;
		} else {
			unsigned short f;
			if (!vm86_get16(ssp, sp, &f))
				goto simulate_sigsegv;
			newflags = f;
		}
		set_sp(regs, sp);
		set_ip(regs, ip);
		CHECK_IF_IN_TRAP;
		if (data32)
			set_vflags_long(newflags, regs);
		else
			set_vflags_short((unsigned short)newflags, regs);
		VM86_FAULT_RETURN;
	}

	case 0xcd: { // int xx
		unsigned char intno;
		if (!vm86_getb(csp, ip, &intno))
			goto simulate_sigsegv;
		set_ip(regs, ip);
		if (VMPI.vm86dbg_active && ((VMPI.vm86dbg_intxxtab[intno >> 3] >> (intno & 7)) & 1))
			return_to_32bit(regs, VM86_INTx + (intno << 8));
		do_int(regs, intno, ssp, sp);
		return;
	}

	case 0xcf: { // iret
		unsigned long newip, newcs, newflags;
		if (data32) {
			if (!vm86_get32(ssp, sp, &newip) || !vm86_get32(ssp, sp, &newcs) ||
			    !vm86_get32(ssp, sp, &newflags))
				goto simulate_sigsegv;
		} else {
			unsigned short a, b, c;
			if (!vm86_get16(ssp, sp, &a) || !vm86_get16(ssp, sp, &b) || !vm86_get16(ssp, sp, &c))
				goto simulate_sigsegv;
			newip = a;
			newcs = b;
			newflags = c;
		}
		set_ip(regs, (unsigned short)newip);
		regs->pt.xcs = (int)(newcs & 0xffff);
		set_sp(regs, sp);
		CHECK_IF_IN_TRAP;
		if (data32)
			set_vflags_long(newflags, regs);
		else
			set_vflags_short((unsigned short)newflags, regs);
		VM86_FAULT_RETURN;
	}

	case 0xfa: // cli
		set_ip(regs, ip);
		clear_IF(regs);
		VM86_FAULT_RETURN;

	case 0xfb: // sti
		set_ip(regs, ip);
		set_IF(regs);
		VM86_FAULT_RETURN;

	default:
		return_to_32bit(regs, VM86_UNKNOWN);
	}
	return;

simulate_sigsegv:
	// The instruction or its stack could not be read or written: the
	// 32-bit caller has to deal with it.
	return_to_32bit(regs, VM86_UNKNOWN);
#undef CHECK_IF_IN_TRAP
#undef VM86_FAULT_RETURN
}

// ---- interrupt lines forwarded as signals -------------------------------------------------

#define VM86_IRQNAME "vm86irq"

static struct vm86_irqs {
	struct task_struct *tsk;
	int sig;
} vm86_irqs[16];

static DEFINE_SPINLOCK(irqbits_lock);
static int irqbits;
// The slots with an owner, so that a task's release need not scan the
// table when no task owns any (the common case: every exit asks).
static unsigned long vm86_irqs_owned;

// None, SIGUSR1, SIGUSR2, SIGURG, SIGIO or signal 31.
#define ALLOWED_SIGS 0xa0801401U
static_assert(ALLOWED_SIGS ==
	      (1U | (1U << SIGUSR1) | (1U << SIGUSR2) | (1U << SIGURG) | (1U << SIGIO) | (1U << 31)));

static irqreturn_t irq_handler(int intno, void *dev_id)
{
	SpinIrqSaveGuard guard(&irqbits_lock);
	int irq_bit = 1 << intno;
	if ((irqbits & irq_bit) || !vm86_irqs[intno].tsk)
		return IRQ_NONE;
	irqbits |= irq_bit;
	if (vm86_irqs[intno].sig)
		send_sig(vm86_irqs[intno].sig, vm86_irqs[intno].tsk, 1);
	// Off until the program has taken this one.
	disable_irq_nosync((unsigned)intno);
	return IRQ_HANDLED;
}

static inline void free_vm86_irq(int irqnumber)
{
	free_irq((unsigned)irqnumber, nullptr);
	vm86_irqs[irqnumber].tsk = nullptr;
	clear_bit(irqnumber, &vm86_irqs_owned);
	SpinIrqSaveGuard guard(&irqbits_lock);
	irqbits &= ~(1 << irqnumber);
}

// Out of line: the reaping of every task passes the test above it, and
// without an interrupt owned saves no registers for the walk.
static noinline __cold void release_owned_vm86_irqs(struct task_struct *task)
{
	for (int i = 3; i < 16; i++)
		if (vm86_irqs[i].tsk == task)
			free_vm86_irq(i);
}

KAPI void release_vm86_irqs(struct task_struct *task)
{
	// A dead task's own requests happened before its death.
	if (ACCESS_ONCE(vm86_irqs_owned))
		release_owned_vm86_irqs(task);
}

static inline int get_and_reset_irq(int irqnumber)
{
	if (irqnumber < 3 || irqnumber > 15)
		return 0;
	if (vm86_irqs[irqnumber].tsk != current)
		return 0;
	SpinIrqSaveGuard guard(&irqbits_lock);
	int bit = irqbits & (1 << irqnumber);
	irqbits &= ~bit;
	if (bit) {
		enable_irq((unsigned)irqnumber);
		return 1;
	}
	return 0;
}

static int do_vm86_irq_handling(int subfunction, int irqnumber)
{
	switch (subfunction) {
	case VM86_GET_AND_RESET_IRQ:
		return get_and_reset_irq(irqnumber);
	case VM86_GET_IRQ_BITS:
		return irqbits;
	case VM86_REQUEST_IRQ: {
		int sig = irqnumber >> 8;
		int irq = irqnumber & 255;
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (sig > 31 || !((1U << sig) & ALLOWED_SIGS))
			return -EPERM;
		if (irq < 3 || irq > 15)
			return -EPERM;
		if (vm86_irqs[irq].tsk)
			return -EPERM;
		int ret = request_irq((unsigned)irq, irq_handler, 0, VM86_IRQNAME, nullptr);
		if (ret)
			return ret;
		vm86_irqs[irq].sig = sig;
		vm86_irqs[irq].tsk = current;
		set_bit(irq, &vm86_irqs_owned);
		return irq;
	}
	case VM86_FREE_IRQ:
		if (irqnumber < 3 || irqnumber > 15)
			return -EPERM;
		if (!vm86_irqs[irqnumber].tsk)
			return 0;
		if (vm86_irqs[irqnumber].tsk != current)
			return -EPERM;
		free_vm86_irq(irqnumber);
		return 0;
	}
	return -EINVAL;
}
