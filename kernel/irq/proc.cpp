// The irq directory of /proc: a directory per line that has a controller,
// with the line's affinity file, and an empty directory per named handler
// so that an administrator sees which drivers share a line.
#include <kavix/profile.h>
#include <kavix/start_kernel.h>
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/proc_fs.h>
#include <kavix/cpumask.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>

int no_irq_affinity;

static struct proc_dir_entry *root_irq_dir;

#define MAX_NAMELEN 128

// The mask is printed whole into the page from its start, and the reader's
// slice taken from there: the room is the page, not the reader's count, or
// a read of a few bytes fails instead of giving them.
static int irq_affinity_read_proc(char *page, char **, long, int, int *, void *data)
{
	struct irq_desc *desc = irq_desc + (long)data;
	cpumask_t mask = desc->affinity;
	if (desc->status & IRQ_MOVE_PENDING)
		mask = desc->pending_mask;
	int len = cpumask_scnprintf(page, PAGE_SIZE - 1, mask);
	page[len++] = '\n';
	return len;
}

static int irq_affinity_write_proc(struct file *, const char *buffer, unsigned long count, void *data)
{
	unsigned int irq = (unsigned int)(long)data;
	struct irq_desc *desc = irq_desc + irq;
	if (!desc->chip->set_affinity || no_irq_affinity || (desc->status & IRQ_NO_BALANCING))
		return -EIO;
	cpumask_t new_value;
	int err = cpumask_parse_user(buffer, (unsigned int)count, new_value);
	if (err)
		return err;
	cpumask_t online;
	cpus_and(online, new_value, cpu_online_map);
	if (cpus_empty(online))
		return -EINVAL;
	(void)irq_set_affinity(irq, new_value);
	return (int)count;
}

KAPI void register_irq_proc(unsigned int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	if (!root_irq_dir || desc->chip == &no_irq_chip || desc->dir)
		return;
	char name[MAX_NAMELEN];
	snprintf(name, sizeof(name), "%u", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;
	struct proc_dir_entry *entry = create_proc_entry("smp_affinity", 0600, desc->dir);
	if (entry) {
		entry->data = (void *)(long)irq;
		entry->read_proc = irq_affinity_read_proc;
		entry->write_proc = irq_affinity_write_proc;
	}
}

// Another action on the line already shows the same name.
static bool name_taken(unsigned int irq, struct irqaction *new_action)
{
	struct irq_desc *desc = irq_desc + irq;
	SpinIrqSaveGuard guard(&desc->lock);
	for (struct irqaction *a = desc->action; a; a = a->next)
		if (a != new_action && a->name && !strcmp(new_action->name, a->name))
			return true;
	return false;
}

KAPI void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	struct irq_desc *desc = irq_desc + irq;
	if (!desc->dir || action->dir || !action->name || name_taken(irq, action))
		return;
	char name[MAX_NAMELEN];
	strlcpy(name, action->name, sizeof(name));
	action->dir = proc_mkdir(name, desc->dir);
}

KAPI void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
	if (action->dir)
		remove_proc_entry(action->dir->name, irq_desc[irq].dir);
	action->dir = nullptr;
}

// Handlers installed before /proc existed get their directories here, so
// the listing shows every installed action whenever it was set up.
KAPI void init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	create_prof_cpu_mask(root_irq_dir);
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		register_irq_proc(irq);
		for (struct irqaction *a = irq_desc[irq].action; a; a = a->next)
			register_handler_proc(irq, a);
	}
}
