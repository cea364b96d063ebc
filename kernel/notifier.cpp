// Notifier chains: callbacks kept sorted by priority (highest first, equal
// priorities in registration order) and called until one asks to stop.
#include <kavix/notifier.h>
#include <kavix/errno.h>
#include <asm/atomic.h>

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	smp_wmb(); // the block is complete before readers can reach it
	*nl = n;
	return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			*nl = n->next;
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = ACCESS_ONCE(*nl);
	while (nb) {
		struct notifier_block *next = ACCESS_ONCE(nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
	}
	return ret;
}

KAPI int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	SpinIrqSaveGuard guard(&nh->lock);
	return notifier_chain_register(&nh->head, n);
}

KAPI int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	SpinIrqSaveGuard guard(&nh->lock);
	return notifier_chain_unregister(&nh->head, n);
}

KAPI int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v);
}
