// Spurious-interrupt detection: a line that keeps firing with nobody handling
// it is switched off so a stuck level interrupt cannot lock the machine up;
// on request, other lines' shared handlers are polled to recover interrupts
// the hardware delivered on the wrong line.
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/start_kernel.h>
#include <asm/bug.h>
#include <asm/irqflags.h>

int noirqdebug;
int irqfixup; // 1: poll for misrouted unhandled interrupts; 2: also on every timer tick

// Window length, and how many of them unhandled switch the line off.
static constexpr unsigned int SPURIOUS_WINDOW = 100000;
static constexpr unsigned int SPURIOUS_LIMIT = 99900;
// Unhandled interrupts further apart than this restart the count.
static constexpr unsigned long UNHANDLED_GAP = HZ / 10;

// Polls every other line's shared handlers; 1 when one of them took it.
static int misrouted_irq(unsigned int irq)
{
	int ok = 0;
	int work = 0; // some line's chain had to run for real during the scan

	// Line 0, the timer, is never polled.
	for (unsigned int i = 1; i < NR_IRQS; i++) {
		struct irq_desc *desc = irq_desc + i;
		if (i == irq)
			continue;

		spin_lock(&desc->lock);
		if (desc->status & IRQ_INPROGRESS) {
			// Let the CPU that runs it run the chain once more.
			if (desc->action && (desc->action->flags & IRQF_SHARED))
				desc->status |= IRQ_PENDING;
			spin_unlock(&desc->lock);
			continue;
		}
		desc->status |= IRQ_INPROGRESS;
		struct irqaction *action = desc->action;
		spin_unlock(&desc->lock);

		for (; action; action = action->next) {
			// Handlers that do not share cannot cope with a call without their interrupt.
			if ((action->flags & IRQF_SHARED) && action->handler(i, action->dev_id) == IRQ_HANDLED)
				ok = 1;
		}
		local_irq_disable();
		spin_lock(&desc->lock);
		if ((desc->status & IRQ_PENDING) && desc->action) {
			work = 1;
			action = desc->action;
			spin_unlock(&desc->lock);
			handle_IRQ_event(i, action);
			spin_lock(&desc->lock);
			desc->status &= ~IRQ_PENDING;
		}
		desc->status &= ~IRQ_INPROGRESS;
		if (work && desc->chip && desc->chip->end)
			desc->chip->end(i);
		spin_unlock(&desc->lock);
	}
	return ok;
}

static void __report_bad_irq(unsigned int irq, struct irq_desc *desc, int action_ret)
{
	if (action_ret != IRQ_HANDLED && action_ret != IRQ_NONE)
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	for (struct irqaction *action = desc->action; action; action = action->next) {
		printk(KERN_ERR "[<%p>]", action->handler);
		print_fn_descriptor_symbol(" (%s)", action->handler);
		printk("\n");
	}
}

static int report_budget = 100;

static void report_bad_irq(unsigned int irq, struct irq_desc *desc, int action_ret)
{
	if (report_budget > 0) {
		report_budget--;
		__report_bad_irq(irq, desc, action_ret);
	}
}

KAPI void note_interrupt(unsigned int irq, struct irq_desc *desc, int action_ret)
{
	if (unlikely(action_ret != IRQ_HANDLED)) {
		if (!time_after(jiffies, desc->last_unhandled + UNHANDLED_GAP))
			desc->irqs_unhandled++;
		else
			desc->irqs_unhandled = 1;
		desc->last_unhandled = jiffies;
		if (unlikely(action_ret != IRQ_NONE))
			report_bad_irq(irq, desc, action_ret);
	}

	if (unlikely(irqfixup)) {
		bool poll = action_ret == IRQ_NONE ||
			    (irqfixup >= 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQF_IRQPOLL))));
		if (poll) {
			int ok = misrouted_irq(irq);
			if (action_ret == IRQ_NONE)
				desc->irqs_unhandled -= ok;
		}
	}

	desc->irq_count++;
	if (likely(desc->irq_count < SPURIOUS_WINDOW))
		return;

	desc->irq_count = 0;
	if (unlikely(desc->irqs_unhandled > SPURIOUS_LIMIT)) {
		__report_bad_irq(irq, desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		desc->status |= IRQ_DISABLED;
		desc->depth = 1;
		desc->chip->disable(irq);
	}
	desc->irqs_unhandled = 0;
}

KAPI int noirqdebug_setup(char *str)
{
	noirqdebug = 1;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);
