// The latency registry. The constraint is kept as a running minimum: an
// update that raises an entry's value leaves it alone, and only removing
// the entry that held it makes it be recomputed.
#include <kavix/latency.h>
#include <kavix/notifier.h>
#include <kavix/spinlock.h>
#include <kavix/list.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/init.h>

namespace {

// The ceiling as well as the empty-list value: an entry above it never raises the constraint.
constexpr int NO_CONSTRAINT = 1000000; // microseconds

struct latency_entry {
	struct list_head list;
	int usecs;
	char *identifier; // the registry's own copy
};
// Holds with 4-byte pointers: 8 for the list head, 4 for usecs, 4 for identifier.
static_assert(sizeof(struct latency_entry) == 16);

LIST_HEAD(latency_list); // newest first
DEFINE_SPINLOCK(latency_lock);
int current_max_latency = NO_CONSTRAINT;
BLOCKING_NOTIFIER_HEAD(latency_notifier);

using entries = list_range<struct latency_entry, &latency_entry::list>;

// Call with latency_lock held; the entry stays valid only until another caller can unlink it.
struct latency_entry *find_entry(const char *identifier)
{
	for (struct latency_entry *e : entries(&latency_list))
		if (!strcmp(e->identifier, identifier))
			return e;
	return nullptr;
}

void free_entry(struct latency_entry *e)
{
	kfree(e->identifier);
	kfree(e);
}

} // namespace

KAPI void set_acceptable_latency(const char *identifier, int usecs)
{
	// Allocated before the lock is taken, since GFP_KERNEL may sleep. If either allocation fails,
	// nothing changes and no notifier runs.
	auto *e = (struct latency_entry *)kzalloc(sizeof(struct latency_entry), GFP_KERNEL);
	if (!e)
		return;
	e->usecs = usecs;
	e->identifier = kstrdup(identifier, GFP_KERNEL);
	if (!e->identifier) {
		kfree(e);
		return;
	}
	bool updated = false;
	int value;
	{
		SpinIrqSaveGuard guard(&latency_lock);
		if (struct latency_entry *old = find_entry(identifier)) {
			old->usecs = usecs;
			updated = true;
		} else {
			list_add(&e->list, &latency_list);
		}
		// With entries at 500 and 2000, raising the first to 3000 leaves the constraint at 500.
		if (usecs < current_max_latency)
			current_max_latency = usecs;
		value = current_max_latency;
	}
	// Notifiers may sleep, so they run after the guard is released, with the value read under it.
	blocking_notifier_call_chain(&latency_notifier, (unsigned long)value, nullptr);
	// The existing entry took the new value, so this one was never linked.
	if (updated)
		free_entry(e);
}

// Neither allocates nor notifies; synchronize_acceptable_latency passes the result on to
// listeners. An unknown identifier changes nothing.
KAPI void modify_acceptable_latency(const char *identifier, int usecs)
{
	SpinIrqSaveGuard guard(&latency_lock);
	if (struct latency_entry *e = find_entry(identifier)) {
		e->usecs = usecs;
		if (usecs < current_max_latency)
			current_max_latency = usecs;
	}
}

KAPI void remove_acceptable_latency(const char *identifier)
{
	struct latency_entry *gone;
	{
		SpinIrqSaveGuard guard(&latency_lock);
		gone = find_entry(identifier);
		int value = 0;
		if (gone) {
			value = gone->usecs;
			list_del(&gone->list);
		}
		// With entries at 500 and 2000, removing 500 rescans and gives 2000, while removing 2000
		// skips the scan. Listeners are not told here.
		if (value == current_max_latency) {
			int least = NO_CONSTRAINT;
			for (struct latency_entry *e : entries(&latency_list))
				if (e->usecs < least)
					least = e->usecs;
			current_max_latency = least;
		}
	}
	// Already off the list, so it can be freed without the lock.
	if (gone)
		free_entry(gone);
}

KAPI int system_latency_constraint(void) { return current_max_latency; }

KAPI void synchronize_acceptable_latency(void)
{
	blocking_notifier_call_chain(&latency_notifier, (unsigned long)current_max_latency, nullptr);
}

KAPI int register_latency_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&latency_notifier, nb);
}

KAPI int unregister_latency_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&latency_notifier, nb);
}

static int __init latency_init(void)
{
	current_max_latency = NO_CONSTRAINT;
	// This entry caps the constraint at 2000 while it keeps that value, whatever larger values
	// others set.
	set_acceptable_latency("kernel", 2000); // two ticks
	return 0;
}
device_initcall(latency_init);
