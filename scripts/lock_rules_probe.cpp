// A unit the lock-rule pass analyses among the kernel's own: it breaks one
// rule, once, so a pass that reports nothing here checks nothing anywhere.
#include <kavix/spinlock.h>

struct lock_rules_probe {
	spinlock_t lock;
	int count __guarded_by(lock);
};

static int probe_unlocked_read(struct lock_rules_probe *p)
{
	return p->count;
}
