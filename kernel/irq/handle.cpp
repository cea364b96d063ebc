// The interrupt descriptors of all lines, the two built-in chips (none and
// dummy), the handler for lines nobody set up, the run of a handler chain, and
// the generic flow handler for lines without a controller-specific one.
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/kernel_stat.h>
#include <kavix/printk.h>
#include <kavix/start_kernel.h>
#include <kavix/random.h>
#include <asm/irqflags.h>

DEFINE_PER_CPU(struct kernel_stat, kstat);

// Every line starts unassigned: no chip, the bad-interrupt handler, disabled.
#define IRQ_DESC_INIT                                                                              \
	{ .handle_irq = handle_bad_irq, .chip = &no_irq_chip, .msi_desc = nullptr, .handler_data = nullptr, \
	  .chip_data = nullptr, .action = nullptr, .status = IRQ_DISABLED, .depth = 1, .wake_depth = 0,   \
	  .irq_count = 0, .irqs_unhandled = 0, .last_unhandled = 0, .lock = SPIN_LOCK_UNLOCKED,           \
	  .affinity = CPU_MASK_ALL, .cpu = 0, .pending_mask = CPU_MASK_NONE, .dir = nullptr, .name = nullptr }
#define IRQ_DESC_4 IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT
#define IRQ_DESC_16 IRQ_DESC_4, IRQ_DESC_4, IRQ_DESC_4, IRQ_DESC_4
#define IRQ_DESC_32 IRQ_DESC_16, IRQ_DESC_16

struct irq_desc irq_desc[NR_IRQS] = { IRQ_DESC_32, IRQ_DESC_32, IRQ_DESC_32, IRQ_DESC_32,
				      IRQ_DESC_32, IRQ_DESC_32, IRQ_DESC_32 };
static_assert(NR_IRQS == 7 * 32);

static void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static const struct {
		unsigned int flag;
		const char *name;
	} flags[] = {
		{ IRQ_INPROGRESS, "IRQ_INPROGRESS" }, { IRQ_DISABLED, "IRQ_DISABLED" },
		{ IRQ_PENDING, "IRQ_PENDING" },	      { IRQ_REPLAY, "IRQ_REPLAY" },
		{ IRQ_AUTODETECT, "IRQ_AUTODETECT" }, { IRQ_WAITING, "IRQ_WAITING" },
		{ IRQ_LEVEL, "IRQ_LEVEL" },	      { IRQ_MASKED, "IRQ_MASKED" },
		{ IRQ_NOPROBE, "IRQ_NOPROBE" },	      { IRQ_NOREQUEST, "IRQ_NOREQUEST" },
		{ IRQ_NOAUTOEN, "IRQ_NOAUTOEN" },
	};

	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, ", desc->handle_irq);
	print_fn_descriptor_symbol("%s\n", desc->handle_irq);
	printk("->chip(): %p, ", desc->chip);
	print_fn_descriptor_symbol("%s\n", desc->chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action) {
		printk("->action->handler(): %p, ", desc->action->handler);
		print_fn_descriptor_symbol("%s\n", desc->action->handler);
	}
	for (const auto &f : flags)
		if (desc->status & f.flag)
			printk("%14s set\n", f.name);
}

// An interrupt on a line nobody set up, or one that fired where it must not.
KAPI void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
	print_irq_desc(irq, desc);
	kstat_this_cpu.irqs[irq]++;
	ack_bad_irq(irq);
}

static unsigned int noop_ret(unsigned int irq) { return 0; }
static void noop(unsigned int irq) {}

// The none chip's acknowledge: nobody expects this interrupt.
static void ack_bad(unsigned int irq)
{
	print_irq_desc(irq, irq_desc + irq);
	ack_bad_irq(irq);
}

struct irq_chip no_irq_chip = {
	.name = "none",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = ack_bad,
	.end = noop,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = noop,
	.mask = noop,
	.unmask = noop,
	.end = noop,
};

KAPI irqreturn_t no_action(int cpl, void *dev_id) { return IRQ_NONE; }

// Runs a chain. Called with the line's lock dropped and interrupts off; they
// stay off across the chain only if the first handler asked for it.
KAPI int handle_IRQ_event(unsigned int irq, struct irqaction *action)
{
	int retval = 0;
	unsigned long collected = 0;

	if (!(action->flags & IRQF_DISABLED))
		local_irq_enable();
	do {
		int ret = action->handler(irq, action->dev_id);
		if (ret == IRQ_HANDLED)
			collected |= action->flags;
		retval |= ret;
		action = action->next;
	} while (action);

	if (collected & IRQF_SAMPLE_RANDOM)
		add_interrupt_randomness(irq);
	local_irq_disable();
	return retval;
}

// The generic flow handler. An interrupt that arrives while another CPU runs
// the chain is left as IRQ_PENDING for that CPU to pick up.
KAPI unsigned int __do_IRQ(unsigned int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	struct irqaction *action = nullptr;

	kstat_this_cpu.irqs[irq]++;
	spin_lock(&desc->lock);
	if (desc->chip->ack)
		desc->chip->ack(irq);
	unsigned int status = desc->status & ~(IRQ_REPLAY | IRQ_WAITING);
	status |= IRQ_PENDING;
	if (!(status & (IRQ_DISABLED | IRQ_INPROGRESS))) {
		action = desc->action;
		status &= ~IRQ_PENDING;
		status |= IRQ_INPROGRESS;
	}
	desc->status = status;

	if (action) {
		for (;;) {
			spin_unlock(&desc->lock);
			int action_ret = handle_IRQ_event(irq, action);
			if (!noirqdebug)
				note_interrupt(irq, desc, action_ret);
			spin_lock(&desc->lock);
			if (likely(!(desc->status & IRQ_PENDING)))
				break;
			desc->status &= ~IRQ_PENDING;
			// The chain may have shrunk while the lock was dropped.
			action = desc->action;
			if (!action)
				break;
		}
		desc->status &= ~IRQ_INPROGRESS;
	}

	if (desc->chip->end)
		desc->chip->end(irq);
	spin_unlock(&desc->lock);
	return 1;
}
