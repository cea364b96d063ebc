// Probing for the line an old-style device raises: every free line is
// started, the caller makes its device interrupt, and the lines that fired
// are reported. One probe at a time; probing sleeps, so process context only.
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/semaphore.h>
#include <kavix/printk.h>
#include <kavix/timer.h>

// Held from probe_irq_on until probe_irq_off or probe_irq_mask.
static DECLARE_MUTEX(probing_active);


static bool probeable(struct irq_desc *desc) { return !desc->action && !(desc->status & IRQ_NOPROBE); }

KAPI unsigned long probe_irq_on(void)
{
	down(&probing_active);

	// Let long-pending interrupts fire and be thrown away first.
	for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		if (!probeable(desc))
			continue;
		compat_irq_chip_set_default_handler(desc);
		if (desc->chip->set_type)
			desc->chip->set_type(i, IRQ_TYPE_PROBE);
		desc->chip->startup(i);
	}
	msleep(20);

	for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		if (!probeable(desc))
			continue;
		desc->status |= IRQ_AUTODETECT | IRQ_WAITING;
		if (desc->chip->startup(i))
			desc->status |= IRQ_PENDING;
	}
	// Spurious interrupts fire now; those lines are no candidates.
	msleep(100);

	unsigned long mask = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		unsigned int status = desc->status;
		if (!(status & IRQ_AUTODETECT))
			continue;
		if (!(status & IRQ_WAITING)) {
			desc->status = status & ~IRQ_AUTODETECT;
			desc->chip->shutdown(i);
		} else if (i < 32) {
			mask |= 1UL << i;
		}
	}
	return mask;
}

KAPI unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		unsigned int status = desc->status;
		if (!(status & IRQ_AUTODETECT))
			continue;
		if (i < 16 && !(status & IRQ_WAITING))
			mask |= 1U << i;
		desc->status = status & ~IRQ_AUTODETECT;
		desc->chip->shutdown(i);
	}
	up(&probing_active);
	return mask & val;
}

static bool some_line_fired(void)
{
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		if ((desc->status & (IRQ_AUTODETECT | IRQ_WAITING)) == IRQ_AUTODETECT)
			return true;
	}
	return false;
}

// The line that fired; 0 if none did, its negation if several did.
KAPI int probe_irq_off(unsigned long val)
{
	// The device's edge may have gone to a processor that is not running
	// just now (a virtual one its host has descheduled) and be taken only
	// later: a line given up as silent leaves its device polled for good.
	for (int ms = 0; ms < 20 && !some_line_fired(); ms++)
		msleep(1);

	int irq_found = 0, nr_of_irqs = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = irq_desc + i;
		SpinIrqSaveGuard guard(&desc->lock);
		unsigned int status = desc->status;
		if (!(status & IRQ_AUTODETECT))
			continue;
		if (!(status & IRQ_WAITING)) {
			if (!nr_of_irqs)
				irq_found = i;
			nr_of_irqs++;
		}
		desc->status = status & ~IRQ_AUTODETECT;
		desc->chip->shutdown(i);
	}
	up(&probing_active);
	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}

KAPI void set_irq_noprobe(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to mark IRQ%d non-probeable\n", irq);
		return;
	}
	SpinIrqSaveGuard guard(&irq_desc[irq].lock);
	irq_desc[irq].status |= IRQ_NOPROBE;
}

KAPI void set_irq_probe(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to mark IRQ%d probeable\n", irq);
		return;
	}
	SpinIrqSaveGuard guard(&irq_desc[irq].lock);
	irq_desc[irq].status &= ~IRQ_NOPROBE;
}
