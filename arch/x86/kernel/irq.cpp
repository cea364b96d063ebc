// Hardware-interrupt dispatch: do_IRQ runs a line's flow handler on this
// CPU's 4 KB hardirq stack, do_softirq runs softirqs on its softirq stack, so
// interrupt work never deepens a task's 4 KB stack. Also the interrupt
// listing's text, the acknowledge of unexpected interrupts and the move of
// interrupts off a CPU that goes offline.
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/hardirq.h>
#include <kavix/kernel_stat.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/delay.h>
#include <kavix/sched.h>
#include <asm/bug.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

// Counted by the IO-APIC when a level interrupt was mis-acknowledged.
atomic_t irq_mis_count;

// ---- The frame of the interrupt being handled ----

static struct pt_regs *irq_regs[NR_CPUS];

KAPI struct pt_regs *get_irq_regs(void) { return irq_regs[smp_processor_id()]; }

KAPI struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs **slot = &irq_regs[smp_processor_id()];
	struct pt_regs *old = *slot;
	*slot = new_regs;
	return old;
}

// ---- Interrupt stacks ----
// Each block starts with a thread_info, so code running on it finds the
// interrupted task (copied in at every switch) and the CPU; previous_esp
// links back to the interrupted stack for stack traces.

union irq_ctx {
	struct thread_info tinfo;
	u32 stack[THREAD_SIZE / sizeof(u32)];
};
static_assert(sizeof(union irq_ctx) == THREAD_SIZE);

static union irq_ctx hardirq_stack[NR_CPUS] __section(".bss.page_aligned") __aligned(THREAD_SIZE);
static union irq_ctx softirq_stack[NR_CPUS] __section(".bss.page_aligned") __aligned(THREAD_SIZE);

static union irq_ctx *hardirq_ctx[NR_CPUS];
static union irq_ctx *softirq_ctx[NR_CPUS];

KAPI void irq_ctx_init(int cpu)
{
	if (hardirq_ctx[cpu])
		return;

	union irq_ctx *irqctx = &hardirq_stack[cpu];
	irqctx->tinfo.task = nullptr;
	irqctx->tinfo.exec_domain = nullptr;
	irqctx->tinfo.cpu = cpu;
	irqctx->tinfo.preempt_count = HARDIRQ_OFFSET;
	irqctx->tinfo.addr_limit = mm_segment_t{ 0 };
	hardirq_ctx[cpu] = irqctx;

	irqctx = &softirq_stack[cpu];
	irqctx->tinfo.task = nullptr;
	irqctx->tinfo.exec_domain = nullptr;
	irqctx->tinfo.cpu = cpu;
	irqctx->tinfo.preempt_count = 0;
	irqctx->tinfo.addr_limit = mm_segment_t{ 0 };
	softirq_ctx[cpu] = irqctx;

	printk("CPU %u irqstacks, hard=%p soft=%p\n", cpu, hardirq_ctx[cpu], softirq_ctx[cpu]);
}

KAPI void irq_ctx_exit(int cpu) { hardirq_ctx[cpu] = nullptr; }

static inline unsigned long current_stack_pointer(void)
{
	unsigned long sp;
	__asm__("movl %%esp, %0" : "=r"(sp));
	return sp;
}

// Called on the hardirq stack. generic_handle_irq sends a line without a
// flow handler of its own to the generic one instead of calling nothing.
static __used void run_flow_handler(unsigned int irq) { generic_handle_irq(irq); }

static void call_on_stack(void (*fn)(unsigned int), unsigned int arg, union irq_ctx *ctx)
{
	u32 *isp = reinterpret_cast<u32 *>(ctx + 1);
	unsigned long clobbered_arg, saved_sp;
	// ebx keeps the old stack pointer across the call (callee-saved).
	__asm__ __volatile__("xchgl %%ebx, %%esp\n\t"
			     "pushl %%eax\n\t"
			     "call *%%edi\n\t"
			     "movl %%ebx, %%esp"
			     : "=a"(clobbered_arg), "=b"(saved_sp)
			     : "0"(arg), "1"(isp), "D"(fn)
			     : "memory", "cc", "ecx", "edx");
}

KAPI unsigned int do_IRQ(struct pt_regs *regs)
{
	unsigned int irq = ~regs->orig_eax;
	if (unlikely(irq >= NR_IRQS)) {
		printk(KERN_EMERG "%s: cannot handle IRQ %d\n", "do_IRQ", irq);
		BUG();
	}

	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();

	struct thread_info *curctx = current_thread_info();
	union irq_ctx *irqctx = hardirq_ctx[smp_processor_id()];
	if (likely(irqctx) && curctx != &irqctx->tinfo) {
		irqctx->tinfo.task = curctx->task;
		irqctx->tinfo.previous_esp = current_stack_pointer();
		// The softirq depth travels along so in_interrupt() stays right.
		irqctx->tinfo.preempt_count =
			(irqctx->tinfo.preempt_count & ~SOFTIRQ_MASK) | (curctx->preempt_count & SOFTIRQ_MASK);
		call_on_stack(run_flow_handler, irq, irqctx);
	} else {
		// Nested: already on the hardirq stack (or none set up yet).
		run_flow_handler(irq);
	}

	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

static void run_softirqs(unsigned int) { __do_softirq(); }

KAPI void do_softirq(void)
{
	if (in_interrupt())
		return;

	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending()) {
		struct thread_info *curctx = current_thread_info();
		union irq_ctx *irqctx = softirq_ctx[smp_processor_id()];
		if (likely(irqctx)) {
			irqctx->tinfo.task = curctx->task;
			irqctx->tinfo.previous_esp = current_stack_pointer();
			call_on_stack(run_softirqs, 0, irqctx);
		} else {
			__do_softirq();
		}
		static bool warned;
		if (unlikely(softirq_count()) && !warned) {
			warned = true;
			printk("WARNING: at %s:%d %s()\n", "arch/x86/kernel/irq_32", 227, "do_softirq");
			dump_stack();
		}
	}
	local_irq_restore(flags);
}

// ---- Unexpected interrupts ----

#define APIC_EOI 0xb0

KAPI void ack_bad_irq(unsigned int irq)
{
	printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	// An unacknowledged vector would hold an APIC priority slot for good.
	if (cpu_has_apic && apic_is_mapped())
		PVOP_VCALL(pv_apic_ops.apic_write, APIC_EOI, 0);
}

// ---- The interrupt listing ----

#define SHOW_SUMMARY NR_IRQS

// Formats entry i of the interrupt listing (0..NR_IRQS-1 one line each, the
// header before line 0, NR_IRQS the summary) into buf; returns its length.
KAPI int show_interrupts(char *buf, size_t size, int i)
{
	int len = 0;
	int cpu;
#define out(...) (len += scnprintf(buf + len, size - len, __VA_ARGS__))

	if (i == 0) {
		out("           ");
		for_each_online_cpu(cpu)
			out("CPU%-8d", cpu);
		out("\n");
	}

	if (i >= 0 && i < NR_IRQS) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		unsigned int any = 0;
		for_each_online_cpu(cpu)
			any |= kstat_cpu(cpu).irqs[i];
		struct irqaction *action = desc->action;
		if (!action && !any)
			return len;
		out("%3d: ", i);
		for_each_online_cpu(cpu)
			out("%10u ", kstat_cpu(cpu).irqs[i]);
		out(" %8s", desc->chip->name);
		out("-%-8s", desc->name);
		if (action) {
			out("  %s", action->name);
			for (action = action->next; action; action = action->next)
				out(", %s", action->name);
		}
		out("\n");
	} else if (i == SHOW_SUMMARY) {
		static const struct {
			const char *tag;
			unsigned int irq_cpustat_t::*count;
			const char *label;
		} rows[] = {
			{ "NMI: ", &irq_cpustat_t::__nmi_count, "  Non-maskable interrupts\n" },
			{ "LOC: ", &irq_cpustat_t::apic_timer_irqs, "  Local timer interrupts\n" },
			{ "RES: ", &irq_cpustat_t::irq_resched_count, "  Rescheduling interrupts\n" },
			{ "CAL: ", &irq_cpustat_t::irq_call_count, "  function call interrupts\n" },
			{ "TLB: ", &irq_cpustat_t::irq_tlb_count, "  TLB shootdowns\n" },
			{ "TRM: ", &irq_cpustat_t::irq_thermal_count, "  Thermal event interrupts\n" },
			{ "SPU: ", &irq_cpustat_t::irq_spurious_count, "  Spurious interrupts\n" },
		};
		for (const auto &row : rows) {
			out("%s", row.tag);
			for_each_online_cpu(cpu)
				out("%10u ", irq_stat[cpu].*row.count);
			out("%s", row.label);
		}
		out("ERR: %10u\n", atomic_read(&irq_err_count));
		out("MIS: %10u\n", atomic_read(&irq_mis_count));
	}
#undef out
	return len;
}

// ---- CPU going offline ----

KAPI void fixup_irqs(cpumask_t map)
{
	static int warned;

	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		if (irq == 2) // the cascade
			continue;
		struct irq_desc *desc = irq_desc + irq;
		cpumask_t mask;
		cpus_and(mask, map, desc->affinity);
		if (any_online_cpu(mask) == NR_CPUS) {
			printk("Breaking affinity for irq %i\n", irq);
			mask = map;
		}
		if (desc->chip->set_affinity)
			desc->chip->set_affinity(irq, mask);
		else if (desc->action && !(warned++))
			printk("Cannot set affinity for irq %i\n", irq);
	}

	// Take the interrupts already routed to this CPU.
	local_irq_enable();
	mdelay(1);
	local_irq_disable();
}
