// Handler chains of the interrupt lines: installing and removing handlers
// with the sharing rules, nested enable and disable, wake-up configuration,
// waiting for running handlers, affinity changes applied at the next
// interrupt, and the replay of an edge that arrived while a line was disabled.
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/preempt.h>
#include <kavix/random.h>
#include <asm/bug.h>
#include <asm/processor.h>

KAPI void synchronize_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = irq_desc + irq;
	bool running;
	do {
		while (desc->status & IRQ_INPROGRESS)
			cpu_relax();
		// The handler may have started again between the test and here.
		SpinIrqSaveGuard guard(&desc->lock);
		running = desc->status & IRQ_INPROGRESS;
	} while (running);
}

KAPI int irq_can_set_affinity(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return 0;
	struct irq_desc *desc = irq_desc + irq;
	return desc->chip && desc->chip->set_affinity;
}

KAPI void set_pending_irq(unsigned int irq, cpumask_t mask)
{
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	desc->status |= IRQ_MOVE_PENDING;
	desc->pending_mask = mask;
}

// Only records the mask: the controller's acknowledge path moves the line at
// its next interrupt, when it is masked anyway.
KAPI int irq_set_affinity(unsigned int irq, cpumask_t cpumask)
{
	if (!irq_can_set_affinity(irq))
		return -EINVAL;
	set_pending_irq(irq, cpumask);
	return 0;
}

// Caller holds the line's lock and has it masked.
KAPI void move_masked_irq(int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	if (likely(!(desc->status & IRQ_MOVE_PENDING)))
		return;
	desc->status &= ~IRQ_MOVE_PENDING;
	if (unlikely(cpus_empty(desc->pending_mask)))
		return;
	if (!desc->chip->set_affinity)
		return;

	cpumask_t tmp;
	cpus_and(tmp, desc->pending_mask, cpu_online_map);
	if (likely(!cpus_empty(tmp)))
		desc->chip->set_affinity(irq, tmp);
	cpus_clear(desc->pending_mask);
}

KAPI void move_native_irq(int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	if (likely(!(desc->status & IRQ_MOVE_PENDING)))
		return;
	if (unlikely(desc->status & IRQ_DISABLED))
		return;
	desc->chip->mask(irq);
	move_masked_irq(irq);
	desc->chip->unmask(irq);
}

KAPI void disable_irq_nosync(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	if (!desc->depth++) {
		desc->status |= IRQ_DISABLED;
		desc->chip->disable(irq);
	}
}

KAPI void disable_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	disable_irq_nosync(irq);
	if (irq_desc[irq].action)
		synchronize_irq(irq);
}

// Called with the line's lock held when it gets enabled. Level interrupts
// are not resent: the controller raises them again while they are active.
KAPI void check_irq_resend(struct irq_desc *desc, unsigned int irq)
{
	unsigned int status = desc->status;
	desc->chip->enable(irq);
	if ((status & (IRQ_PENDING | IRQ_LEVEL | IRQ_REPLAY)) == IRQ_PENDING) {
		desc->status = (desc->status & ~IRQ_PENDING) | IRQ_REPLAY;
		if (desc->chip->retrigger)
			desc->chip->retrigger(irq);
	}
}

KAPI void enable_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	switch (desc->depth) {
	case 0:
		printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		WARN_ON(1);
		break;
	case 1:
		// An enabled line is never probed again.
		desc->status = (desc->status & ~IRQ_DISABLED) | IRQ_NOPROBE;
		check_irq_resend(desc, irq);
		desc->depth--;
		break;
	default:
		desc->depth--;
	}
}

KAPI int set_irq_wake(unsigned int irq, unsigned int on)
{
	if (irq >= NR_IRQS)
		return -EINVAL;
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);

	if (on) {
		if (desc->wake_depth++ != 0)
			return -ENXIO;
		desc->status |= IRQ_WAKEUP;
	} else if (desc->wake_depth == 0) {
		printk(KERN_WARNING "Unbalanced IRQ %d wake disable\n", irq);
		WARN_ON(1);
	} else if (--desc->wake_depth == 0) {
		desc->status &= ~IRQ_WAKEUP;
	} else {
		return -ENXIO;
	}
	if (!desc->chip->set_wake)
		return -ENXIO;
	return desc->chip->set_wake(irq, on ? 1 : 0);
}

KAPI int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	if (irq >= NR_IRQS)
		return 0;
	struct irq_desc *desc = irq_desc + irq;
	if (desc->status & IRQ_NOREQUEST)
		return 0;
	struct irqaction *action = desc->action;
	if (!action)
		return 1;
	return (irqflags & action->flags & IRQF_SHARED) ? 1 : 0;
}

KAPI int setup_irq(unsigned int irq, struct irqaction *new_action)
{
	if (irq >= NR_IRQS)
		return -EINVAL;
	struct irq_desc *desc = irq_desc + irq;
	if (desc->chip == &no_irq_chip)
		return -ENOSYS;

	// Before the lock: the entropy pool may allocate.
	if (new_action->flags & IRQF_SAMPLE_RANDOM)
		rand_initialize_irq(irq);

	{
		SpinIrqSaveGuard guard(&desc->lock);
		struct irqaction **p = &desc->action;
		bool shared = false;
		if (struct irqaction *old = *p) {
			// Both must agree to share, and on how the line is triggered.
			if (!((old->flags & new_action->flags) & IRQF_SHARED) ||
			    ((old->flags ^ new_action->flags) & IRQF_TRIGGER_MASK))
				return -EBUSY;
			while (*p)
				p = &(*p)->next;
			shared = true;
		}
		*p = new_action;

		if (new_action->flags & IRQF_NOBALANCING)
			desc->status |= IRQ_NO_BALANCING;

		if (!shared) {
			irq_chip_set_defaults(desc->chip);
			if (new_action->flags & IRQF_TRIGGER_MASK) {
				if (desc->chip->set_type)
					desc->chip->set_type(irq, new_action->flags & IRQF_TRIGGER_MASK);
				else
					printk(KERN_WARNING "No IRQF_TRIGGER set_type function for IRQ %d (%s)\n", irq,
					       desc->chip ? desc->chip->name : "unknown");
			} else {
				compat_irq_chip_set_default_handler(desc);
			}
			desc->status &= ~(IRQ_AUTODETECT | IRQ_WAITING | IRQ_INPROGRESS);
			if (desc->status & IRQ_NOAUTOEN) {
				desc->depth = 1;
			} else {
				desc->depth = 0;
				desc->status &= ~IRQ_DISABLED;
				if (desc->chip->startup)
					desc->chip->startup(irq);
				else
					desc->chip->enable(irq);
			}
		}
		// A new handler gets a fresh spurious-detection window.
		desc->irq_count = 0;
		desc->irqs_unhandled = 0;
	}

	new_action->irq = irq;
	register_irq_proc(irq);
	new_action->dir = nullptr;
	register_handler_proc(irq, new_action);
	return 0;
}

KAPI void free_irq(unsigned int irq, void *dev_id)
{
	if (in_interrupt())
		WARN_ON(1);
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = irq_desc + irq;
	struct irqaction *action;

	{
		SpinIrqSaveGuard guard(&desc->lock);
		struct irqaction **p = &desc->action;
		while ((action = *p) && action->dev_id != dev_id)
			p = &action->next;
		if (!action) {
			printk(KERN_ERR "Trying to free already-free IRQ %d\n", irq);
			return;
		}
		*p = action->next;

		if (!desc->action) {
			desc->status |= IRQ_DISABLED;
			if (desc->chip->shutdown)
				desc->chip->shutdown(irq);
			else
				desc->chip->disable(irq);
		}
	}
	unregister_handler_proc(irq, action);
	// The caller may free the handler's data once no CPU still runs it.
	synchronize_irq(irq);
	kfree(action);
}

KAPI int request_irq(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *devname,
		     void *dev_id)
{
	// A shared line needs a cookie to tell its handlers apart at free_irq.
	if ((irqflags & IRQF_SHARED) && !dev_id)
		return -EINVAL;
	if (irq >= NR_IRQS)
		return -EINVAL;
	if (irq_desc[irq].status & IRQ_NOREQUEST)
		return -EINVAL;
	if (!handler)
		return -EINVAL;

	auto *action = static_cast<struct irqaction *>(kmalloc(sizeof(struct irqaction), GFP_ATOMIC));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = irqflags;
	cpus_clear(action->mask);
	action->name = devname;
	action->next = nullptr;
	action->dev_id = dev_id;
	action->irq = 0;
	action->dir = nullptr;

	int retval = setup_irq(irq, action);
	if (retval)
		kfree(action);
	return retval;
}
