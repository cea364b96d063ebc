// The x86 half of kernel probes: a breakpoint over the probed instruction,
// a copy of the instruction single-stepped in its slot and its effects on
// eip and the stack moved back to the original address, boosting (the
// slot ends with a jump back, so a later hit needs no debug trap), the
// jprobes' stack snapshot and the return probes' trampoline. Everything
// here runs from the traps with interrupts off and uses only per-CPU
// state, one level of probe re-entry being kept in prev_kprobe.
#include <kavix/kprobes.h>
#include <kavix/kdebug.h>
#include <kavix/notifier.h>
#include <kavix/sched.h>
#include <kavix/extable.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <asm/alternative.h>
#include <asm/asm-offsets.h>
#include <asm/paravirt.h>
#include <asm/traps.h>
#include <asm/bug.h>

DEFINE_PER_CPU(struct kprobe *, current_kprobe);
DEFINE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);

// A kernel-mode trap frame ends where esp and ss would be: that slot is
// the interrupted code's top of stack.
static inline unsigned long *trap_stack(struct pt_regs *regs) { return (unsigned long *)&regs->esp; }

// popf, iret, cli, sti: the single-stepped copy sets IF itself.
static bool __kprobes is_IF_modifier(kprobe_opcode_t opcode)
{
	return opcode == 0x9d || opcode == 0xcf || opcode == 0xfa || opcode == 0xfb;
}

static void __kprobes set_jmp_op(void *from, void *to)
{
	struct __attribute__((packed)) {
		u8 op;
		s32 rel;
	} *jop = (decltype(jop))from;
	jop->rel = (s32)((long)to - ((long)from + 5));
	jop->op = 0xe9;
}

KAPI int __kprobes arch_prepare_kprobe(struct kprobe *p)
{
	p->ainsn.insn = get_insn_slot();
	if (!p->ainsn.insn)
		return -ENOMEM;
	memcpy(p->ainsn.insn, p->addr, MAX_INSN_SIZE * sizeof(kprobe_opcode_t));
	p->opcode = *p->addr;
	p->ainsn.boostable = can_boost(p->addr) ? 0 : -1;
	return 0;
}

KAPI void __kprobes arch_arm_kprobe(struct kprobe *p)
{
	const kprobe_opcode_t brk = BREAKPOINT_INSTRUCTION;
	text_poke(p->addr, &brk, 1);
}

KAPI void __kprobes arch_disarm_kprobe(struct kprobe *p) { text_poke(p->addr, &p->opcode, 1); }

// Called under the probe mutex. A boosted slot may still be run by a task
// interrupted inside it: it is freed after a grace period.
KAPI void __kprobes arch_remove_kprobe(struct kprobe *p) { free_insn_slot(p->ainsn.insn, p->ainsn.boostable == 1); }

static void __kprobes save_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	kcb->prev_kprobe.kp = kprobe_running();
	kcb->prev_kprobe.status = kcb->kprobe_status;
	kcb->prev_kprobe.old_eflags = kcb->kprobe_old_eflags;
	kcb->prev_kprobe.saved_eflags = kcb->kprobe_saved_eflags;
}

static void __kprobes restore_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	__get_cpu_var(current_kprobe) = kcb->prev_kprobe.kp;
	kcb->kprobe_status = kcb->prev_kprobe.status;
	kcb->kprobe_old_eflags = kcb->prev_kprobe.old_eflags;
	kcb->kprobe_saved_eflags = kcb->prev_kprobe.saved_eflags;
}

static void __kprobes set_current_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	__get_cpu_var(current_kprobe) = p;
	kcb->kprobe_saved_eflags = kcb->kprobe_old_eflags = regs->eflags & (X86_EFLAGS_TF | X86_EFLAGS_IF);
	if (is_IF_modifier(p->opcode))
		kcb->kprobe_saved_eflags &= ~X86_EFLAGS_IF;
}

static void __kprobes prepare_singlestep(struct kprobe *p, struct pt_regs *regs)
{
	regs->eflags |= X86_EFLAGS_TF;
	regs->eflags &= ~X86_EFLAGS_IF;
	// A probed int3 is stepped where it is: its trap must come from there.
	if (p->opcode == BREAKPOINT_INSTRUCTION)
		regs->eip = (unsigned long)p->addr;
	else
		regs->eip = (unsigned long)p->ainsn.insn;
}

KAPI void __kprobes arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	unsigned long *sara = trap_stack(regs);
	ri->ret_addr = (kprobe_opcode_t *)*sara;
	*sara = (unsigned long)&kretprobe_trampoline;
}

// The breakpoint: 1 when it was a probe's (or a probe's that went away).
static int __kprobes kprobe_handler(struct pt_regs *regs)
{
	auto *addr = (kprobe_opcode_t *)(regs->eip - sizeof(kprobe_opcode_t));
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	struct kprobe *p;

	if (kprobe_running()) {
		p = get_kprobe(addr);
		if (p) {
			if (kcb->kprobe_status == KPROBE_HIT_SS && *p->ainsn.insn == BREAKPOINT_INSTRUCTION) {
				// Stepping over a probed int3: its own trap goes on.
				regs->eflags &= ~X86_EFLAGS_TF;
				regs->eflags |= kcb->kprobe_saved_eflags;
				return 0;
			}
			// A probe hit from a probe's handler: step it without
			// running its handlers.
			save_previous_kprobe(kcb);
			set_current_kprobe(p, regs, kcb);
			kprobes_inc_nmissed_count(p);
			prepare_singlestep(p, regs);
			kcb->kprobe_status = KPROBE_REENTER;
			return 1;
		}
		if (*addr != BREAKPOINT_INSTRUCTION) {
			// Removed meanwhile: run the original instruction.
			regs->eip = (unsigned long)addr;
			return 1;
		}
		p = kprobe_running();
		if (!(p->break_handler && p->break_handler(p, regs)))
			return 0;
	} else {
		p = get_kprobe(addr);
		if (!p) {
			if (*addr != BREAKPOINT_INSTRUCTION) {
				regs->eip = (unsigned long)addr;
				return 1;
			}
			return 0;
		}
		set_current_kprobe(p, regs, kcb);
		kcb->kprobe_status = KPROBE_HIT_ACTIVE;
		if (p->pre_handler && p->pre_handler(p, regs))
			return 1; // the handler redirected execution
	}

	if (p->ainsn.boostable == 1 && !p->post_handler) {
		reset_current_kprobe();
		regs->eip = (unsigned long)p->ainsn.insn;
		return 1;
	}
	prepare_singlestep(p, regs);
	kcb->kprobe_status = KPROBE_HIT_SS;
	return 1;
}

// The copy has run in its slot: what it did relative to the slot is moved
// to the original place, and the slot gets its jump back when it can.
static void __kprobes resume_execution(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	unsigned long *tos = trap_stack(regs);
	const unsigned long copy_eip = (unsigned long)p->ainsn.insn;
	const unsigned long orig_eip = (unsigned long)p->addr;
	const kprobe_opcode_t *insn = p->ainsn.insn;

	regs->eflags &= ~X86_EFLAGS_TF;
	switch (insn[0]) {
	case 0x9c: // pushf: the pushed flags are the probed context's
		*tos &= ~(X86_EFLAGS_TF | X86_EFLAGS_IF);
		*tos |= kcb->kprobe_old_eflags;
		break;
	case 0xc2: // ret, lret, iret and the far jump go where they say
	case 0xc3:
	case 0xca:
	case 0xcb:
	case 0xcf:
	case 0xea:
		p->ainsn.boostable = 1;
		return;
	case 0xe8: // relative call: the callee returns into the original
		*tos = orig_eip + (*tos - copy_eip);
		break;
	case 0xff: {
		unsigned int reg = (insn[1] >> 3) & 7;
		if (reg == 2 || reg == 3) { // indirect call
			*tos = orig_eip + (*tos - copy_eip);
			return;
		}
		if (reg == 4 || reg == 5) { // indirect jump
			p->ainsn.boostable = 1;
			return;
		}
		break;
	}
	case 0x9a: // far call
		*tos = orig_eip + (*tos - copy_eip);
		return;
	default:
		break;
	}

	const unsigned long eip = (unsigned long)regs->eip;
	if (p->ainsn.boostable == 0) {
		if (eip > copy_eip && (eip - copy_eip) + 5 < MAX_INSN_SIZE) {
			set_jmp_op((void *)eip, (void *)(orig_eip + (eip - copy_eip)));
			p->ainsn.boostable = 1;
		} else {
			p->ainsn.boostable = -1;
		}
	}
	regs->eip = (long)(orig_eip + (eip - copy_eip));
}

// The single-step trap after the copy ran.
static int __kprobes post_kprobe_handler(struct pt_regs *regs)
{
	struct kprobe *cur = kprobe_running();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	if (!cur)
		return 0;
	if (kcb->kprobe_status != KPROBE_REENTER && cur->post_handler) {
		kcb->kprobe_status = KPROBE_HIT_SSDONE;
		cur->post_handler(cur, regs, 0);
	}
	resume_execution(cur, regs, kcb);
	regs->eflags |= kcb->kprobe_saved_eflags;
	if (kcb->kprobe_status == KPROBE_REENTER)
		restore_previous_kprobe(kcb);
	else
		reset_current_kprobe();
	// Someone else single-steps this code: their trap goes on.
	return (regs->eflags & X86_EFLAGS_TF) ? 0 : 1;
}

KAPI int __kprobes kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = kprobe_running();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	switch (kcb->kprobe_status) {
	case KPROBE_HIT_SS:
	case KPROBE_REENTER:
		// The copy faulted: the fault is the original instruction's,
		// handled (or fixed up) as if it had run in place.
		regs->eip = (unsigned long)cur->addr;
		regs->eflags &= ~X86_EFLAGS_TF;
		regs->eflags |= kcb->kprobe_old_eflags;
		if (kcb->kprobe_status == KPROBE_REENTER)
			restore_previous_kprobe(kcb);
		else
			reset_current_kprobe();
		break;
	case KPROBE_HIT_ACTIVE:
	case KPROBE_HIT_SSDONE:
		// A handler faulted.
		kprobes_inc_nmissed_count(cur);
		if (cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
			return 1;
		if (fixup_exception(regs))
			return 1;
		break;
	default:
		break;
	}
	return 0;
}

KAPI int __kprobes kprobe_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = (struct die_args *)data;
	if (args->regs && user_mode_vm(args->regs))
		return NOTIFY_DONE;
	int handled = 0;
	switch (val) {
	case DIE_INT3:
		handled = kprobe_handler(args->regs);
		break;
	case DIE_DEBUG:
		handled = post_kprobe_handler(args->regs);
		break;
	case DIE_GPF:
		handled = kprobe_running() && kprobe_fault_handler(args->regs, args->trapnr);
		break;
	default:
		break;
	}
	return handled ? NOTIFY_STOP : NOTIFY_DONE;
}

// ---- jprobes ----

KAPI int __kprobes setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct jprobe *jp = container_of(p, struct jprobe, kp);
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	kcb->jprobe_saved_regs = *regs;
	kcb->jprobe_saved_esp = trap_stack(regs);
	unsigned long addr = (unsigned long)kcb->jprobe_saved_esp;
	// The entry owns the arguments' stack and may change it.
	memcpy(kcb->jprobes_stack, (void *)addr, MIN_STACK_SIZE(addr));
	regs->eflags &= ~X86_EFLAGS_IF;
	regs->eip = (unsigned long)jp->entry;
	return 1;
}

KAPI void __kprobes noinline jprobe_return(void)
{
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	__asm__ __volatile__("xchgl %%ebx, %%esp\n\t"
			     "int3\n\t"
			     ".globl jprobe_return_end\n"
			     "jprobe_return_end:\n\t"
			     "nop\n" ::"b"(kcb->jprobe_saved_esp)
			     : "memory");
}

KAPI int __kprobes longjmp_break_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	auto *addr = (u8 *)(regs->eip - 1);
	if (!(addr > (u8 *)jprobe_return && addr < (u8 *)jprobe_return_end))
		return 0;
	unsigned long stack_addr = (unsigned long)kcb->jprobe_saved_esp;
	if (trap_stack(regs) != kcb->jprobe_saved_esp) {
		struct pt_regs *saved_regs = &kcb->jprobe_saved_regs;
		printk("current esp %p does not match saved esp %p\n", (void *)trap_stack(regs),
		       (void *)kcb->jprobe_saved_esp);
		printk("Saved registers for jprobe %p\n", (void *)container_of(p, struct jprobe, kp));
		show_registers(saved_regs);
		printk("Current registers\n");
		show_registers(regs);
		BUG();
	}
	*regs = kcb->jprobe_saved_regs;
	memcpy((void *)stack_addr, kcb->jprobes_stack, MIN_STACK_SIZE(stack_addr));
	return 1;
}

// ---- Return probes ----

// Reached by the probed function's ret: builds a frame (flags on top, room
// for cs, eip and orig_eax, then the registers), asks trampoline_handler
// for the real return address and returns there with every register as
// the function left it.
__asm__(".pushsection .kprobes.text, \"ax\"\n"
	".globl kretprobe_trampoline\n"
	".type kretprobe_trampoline, @function\n"
	"kretprobe_trampoline:\n\t"
	"pushfl\n\t"
	"subl $12, %esp\n\t"
	"pushl %fs\n\t"
	"pushl %es\n\t"
	"pushl %ds\n\t"
	"pushl %eax\n\t"
	"pushl %ebp\n\t"
	"pushl %edi\n\t"
	"pushl %esi\n\t"
	"pushl %edx\n\t"
	"pushl %ecx\n\t"
	"pushl %ebx\n\t"
	"movl %esp, %eax\n\t"
	"call trampoline_handler\n\t"
	"movl 52(%esp), %edx\n\t" // the flags one word down, over cs
	"movl %edx, 48(%esp)\n\t"
	"movl %eax, 52(%esp)\n\t" // the return address where they were
	"popl %ebx\n\t"
	"popl %ecx\n\t"
	"popl %edx\n\t"
	"popl %esi\n\t"
	"popl %edi\n\t"
	"popl %ebp\n\t"
	"popl %eax\n\t"
	"addl $20, %esp\n\t" // ds, es, fs, orig_eax, eip
	"popfl\n\t"
	"ret\n"
	".size kretprobe_trampoline, . - kretprobe_trampoline\n"
	".popsection\n");

static_assert(__builtin_offsetof(struct pt_regs, xcs) == 48 && __builtin_offsetof(struct pt_regs, eflags) == 52);

// Reached only from the trampoline's code.
KAPI __attribute__((used)) void __kprobes *trampoline_handler(struct pt_regs *regs)
{
	const unsigned long trampoline_address = (unsigned long)&kretprobe_trampoline;
	struct hlist_head empty_rp = {nullptr};
	struct kretprobe_instance *ri = nullptr;
	unsigned long orig_ret_address = 0;

	regs->xcs = (int)(__KERNEL_CS | pv_info.kernel_rpl);
	regs->eip = (long)trampoline_address;
	regs->orig_eax = -1;
	{
		SpinIrqSaveGuard g(&kretprobe_lock);
		struct hlist_head *head = kretprobe_inst_table_head(current);
		struct hlist_node *node, *tmp;
		// Newest first: the innermost pending return of this task; one
		// whose saved address is the trampoline itself returned into
		// another instance and is consumed on the way.
		hlist_for_each_safe(node, tmp, head) {
			ri = hlist_entry(node, struct kretprobe_instance, hlist);
			if (ri->task != current)
				continue;
			if (ri->rp && ri->rp->handler) {
				__get_cpu_var(current_kprobe) = &ri->rp->kp;
				get_kprobe_ctlblk()->kprobe_status = KPROBE_HIT_ACTIVE;
				ri->rp->handler(ri, regs);
				__get_cpu_var(current_kprobe) = nullptr;
			}
			orig_ret_address = (unsigned long)ri->ret_addr;
			recycle_rp_inst(ri, &empty_rp);
			if (orig_ret_address != trampoline_address)
				break;
		}
		if (!orig_ret_address || orig_ret_address == trampoline_address) {
			printk("kretprobe BUG!: Processing kretprobe %p @ %p\n", ri ? (void *)ri->rp : nullptr,
			       (void *)orig_ret_address);
			BUG();
		}
	}
	struct hlist_node *node, *tmp;
	hlist_for_each_safe(node, tmp, &empty_rp) {
		hlist_del(node);
		kfree(hlist_entry(node, struct kretprobe_instance, hlist));
	}
	return (void *)orig_ret_address;
}

// The trampoline is not a probe here: it is reached by a ret, not a trap.
KAPI int __kprobes arch_trampoline_kprobe(struct kprobe *) { return 0; }
KAPI int __init arch_init_kprobes(void) { return 0; }
