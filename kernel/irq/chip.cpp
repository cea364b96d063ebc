// Attaching a controller (irq_chip) and a flow handler to a line, the default
// operations a chip gets, the five controller-specific flow handlers, and the
// set-up and clean-up of dynamically allocated lines (MSI, HyperTransport).
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/kernel_stat.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>



KAPI void dynamic_irq_init(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to initialize invalid IRQ%d\n", irq);
		WARN_ON(1);
		return;
	}
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	desc->status = IRQ_DISABLED;
	desc->chip = &no_irq_chip;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->msi_desc = nullptr;
	desc->handler_data = nullptr;
	desc->chip_data = nullptr;
	desc->action = nullptr;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->affinity = CPU_MASK_ALL;
}

KAPI void dynamic_irq_cleanup(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to cleanup invalid IRQ%d\n", irq);
		WARN_ON(1);
		return;
	}
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	if (desc->action) {
		printk(KERN_ERR "Destroying IRQ%d without calling free_irq\n", irq);
		WARN_ON(1);
		return;
	}
	desc->msi_desc = nullptr;
	desc->handler_data = nullptr;
	desc->chip_data = nullptr;
	desc->handle_irq = handle_bad_irq;
	desc->chip = &no_irq_chip;
}

KAPI int set_irq_chip(unsigned int irq, struct irq_chip *chip)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install chip for IRQ%d\n", irq);
		WARN_ON(1);
		return -EINVAL;
	}
	if (!chip)
		chip = &no_irq_chip;
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	irq_chip_set_defaults(chip);
	desc->chip = chip;
	return 0;
}

KAPI int set_irq_type(unsigned int irq, unsigned int type)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to set irq type for IRQ%d\n", irq);
		return -ENODEV;
	}
	struct irq_desc *desc = irq_desc + irq;
	if (!desc->chip->set_type)
		return -ENXIO;
	SpinIrqSaveGuard guard(&desc->lock);
	return desc->chip->set_type(irq, type);
}

KAPI int set_irq_data(unsigned int irq, void *data)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install controller data for IRQ%d\n", irq);
		return -EINVAL;
	}
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	desc->handler_data = data;
	return 0;
}

// The MSI descriptor's line number; its layout belongs to the MSI code.
struct msi_desc_head {
	unsigned int irq;
};

KAPI int set_irq_msi(unsigned int irq, struct msi_desc *entry)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install msi data for IRQ%d\n", irq);
		return -EINVAL;
	}
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	desc->msi_desc = entry;
	if (entry)
		reinterpret_cast<struct msi_desc_head *>(entry)->irq = irq;
	return 0;
}

KAPI int set_irq_chip_data(unsigned int irq, void *data)
{
	if (irq >= NR_IRQS || !irq_desc[irq].chip) {
		printk(KERN_ERR "BUG: bad set_irq_chip_data(IRQ#%d)\n", irq);
		return -EINVAL;
	}
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	desc->chip_data = data;
	return 0;
}

// ---- Default chip operations ----

static void default_enable(unsigned int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	if (desc->chip->unmask)
		desc->chip->unmask(irq);
	desc->status &= ~IRQ_MASKED;
}

// Leaves the line unmasked: if it fires while disabled, the flow handler
// masks it then (lazy disable).
static void default_disable(unsigned int irq) {}

static unsigned int default_startup(unsigned int irq)
{
	irq_desc[irq].chip->enable(irq);
	return 0;
}

static void default_shutdown(unsigned int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	if (desc->chip->mask)
		desc->chip->mask(irq);
	desc->status |= IRQ_MASKED;
}

static void noop_end(unsigned int irq) {}

KAPI void irq_chip_set_defaults(struct irq_chip *chip)
{
	if (!chip->enable)
		chip->enable = default_enable;
	if (!chip->disable)
		chip->disable = default_disable;
	if (!chip->startup)
		chip->startup = default_startup;
	if (!chip->shutdown)
		chip->shutdown = chip->disable != default_disable ? chip->disable : default_shutdown;
	if (!chip->name)
		chip->name = chip->type_name;
	if (!chip->end)
		chip->end = noop_end;
}

static void mask_ack_irq(struct irq_desc *desc, unsigned int irq)
{
	if (desc->chip->mask_ack) {
		desc->chip->mask_ack(irq);
	} else {
		if (desc->chip->mask)
			desc->chip->mask(irq);
		if (desc->chip->ack)
			desc->chip->ack(irq);
	}
}

// ---- Flow handlers ----
// Called by the interrupt entry with interrupts off; each takes the line's
// lock in the plain form and drops it while the chain runs.

// Runs the handler chain with the line's lock dropped and feeds the result to
// the spurious-interrupt accounting; the lock is held again on return.
static void run_chain_unlocked(unsigned int irq, struct irq_desc *desc, struct irqaction *action)
	__requires(desc->lock)
{
	spin_unlock(&desc->lock);
	int action_ret = handle_IRQ_event(irq, action);
	if (!noirqdebug)
		note_interrupt(irq, desc, action_ret);
	spin_lock(&desc->lock);
}

// The common start of the locked flows: the action chain to run now, or null
// when another CPU is running it, the line has no handler or is disabled. A
// line that is not busy counts the interrupt either way.
static struct irqaction *claim_line(unsigned int irq, struct irq_desc *desc) __requires(desc->lock)
{
	if (unlikely(desc->status & IRQ_INPROGRESS))
		return nullptr;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_this_cpu.irqs[irq]++;
	struct irqaction *action = desc->action;
	if (unlikely(!action || (desc->status & IRQ_DISABLED)))
		return nullptr;
	return action;
}

// Runs the chain once, marked in progress so that another CPU's interrupt on
// the same line backs off.
static void run_chain_once(unsigned int irq, struct irq_desc *desc, struct irqaction *action)
	__requires(desc->lock)
{
	desc->status |= IRQ_INPROGRESS;
	run_chain_unlocked(irq, desc, action);
	desc->status &= ~IRQ_INPROGRESS;
}

KAPI void handle_simple_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (struct irqaction *action = claim_line(irq, desc))
		run_chain_once(irq, desc, action);
	spin_unlock(&desc->lock);
}

// Level-triggered: masked and acknowledged at once, unmasked after the chain
// unless the line was disabled meanwhile; the hardware raises it again while
// it is still active.
KAPI void handle_level_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	mask_ack_irq(desc, irq);
	if (struct irqaction *action = claim_line(irq, desc)) {
		run_chain_once(irq, desc, action);
		if (!(desc->status & IRQ_DISABLED) && desc->chip->unmask)
			desc->chip->unmask(irq);
	}
	spin_unlock(&desc->lock);
}

// Controllers that need only an end-of-interrupt after the chain.
KAPI void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	struct irqaction *action = claim_line(irq, desc);
	if (action) {
		desc->status &= ~IRQ_PENDING;
		run_chain_once(irq, desc, action);
	} else if (!(desc->status & IRQ_INPROGRESS)) {
		// No handler or disabled: keep it masked and remember it for
		// the re-enable.
		desc->status |= IRQ_PENDING;
		if (desc->chip->mask)
			desc->chip->mask(irq);
	}
	if (desc->chip->eoi)
		desc->chip->eoi(irq);
	spin_unlock(&desc->lock);
}

// Edge-triggered: an edge that arrives while another CPU runs the chain is
// masked and marked pending; that CPU runs the chain again and unmasks.
KAPI void handle_edge_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);

	if (unlikely((desc->status & (IRQ_INPROGRESS | IRQ_DISABLED)) || !desc->action)) {
		desc->status |= IRQ_PENDING | IRQ_MASKED;
		mask_ack_irq(desc, irq);
		goto out_unlock;
	}
	kstat_this_cpu.irqs[irq]++;
	if (desc->chip->ack)
		desc->chip->ack(irq);
	desc->status |= IRQ_INPROGRESS;

	do {
		struct irqaction *action = desc->action;
		if (unlikely(!action)) {
			if (desc->chip->mask)
				desc->chip->mask(irq);
			goto out_unlock_inprogress;
		}
		if (unlikely((desc->status & (IRQ_PENDING | IRQ_MASKED | IRQ_DISABLED)) ==
			     (IRQ_PENDING | IRQ_MASKED))) {
			if (desc->chip->unmask)
				desc->chip->unmask(irq);
			desc->status &= ~IRQ_MASKED;
		}
		desc->status &= ~IRQ_PENDING;
		run_chain_unlocked(irq, desc, action);
	} while ((desc->status & (IRQ_PENDING | IRQ_DISABLED)) == IRQ_PENDING);

out_unlock_inprogress:
	desc->status &= ~IRQ_INPROGRESS;
out_unlock:
	spin_unlock(&desc->lock);
}

// Per-CPU lines (local timers, IPIs): each CPU has its own source, so no
// lock and no status.
KAPI void handle_percpu_irq(unsigned int irq, struct irq_desc *desc)
{
	kstat_this_cpu.irqs[irq]++;
	if (desc->chip->ack)
		desc->chip->ack(irq);
	int action_ret = handle_IRQ_event(irq, desc->action);
	if (!noirqdebug)
		note_interrupt(irq, desc, action_ret);
	if (desc->chip->eoi)
		desc->chip->eoi(irq);
}

KAPI void __set_irq_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install type control for IRQ%d\n", irq);
		return;
	}
	struct irq_desc *desc = irq_desc + irq;

	if (!handle) {
		handle = handle_bad_irq;
	} else if (desc->chip == &no_irq_chip) {
		printk(KERN_WARNING "Trying to install %sinterrupt handler for IRQ%d\n", is_chained ? "chained " : "",
		       irq);
		// A line with a real handler needs at least the do-nothing chip.
		desc->chip = &dummy_irq_chip;
	}

	SpinIrqSaveGuard guard(&desc->lock);
	if (handle == handle_bad_irq) {
		if (desc->chip != &no_irq_chip)
			mask_ack_irq(desc, irq);
		desc->status |= IRQ_DISABLED;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		desc->status &= ~IRQ_DISABLED;
		desc->status |= IRQ_NOREQUEST | IRQ_NOPROBE;
		desc->depth = 0;
		if (desc->chip->unmask)
			desc->chip->unmask(irq);
	}
}

KAPI void set_irq_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
	set_irq_chip(irq, chip);
	__set_irq_handler(irq, handle, 0, nullptr);
}

KAPI void set_irq_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
					const char *name)
{
	set_irq_chip(irq, chip);
	__set_irq_handler(irq, handle, 0, name);
}

// Marks a line for the generic flow handler (__do_IRQ): the interrupt entry
// runs that for a line whose handle_irq is empty.
KAPI void compat_irq_chip_set_default_handler(struct irq_desc *desc)
{
	if (desc->handle_irq == handle_bad_irq)
		desc->handle_irq = nullptr;
}
