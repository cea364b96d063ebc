// Virtinfo chains: registration in priority order, the lock-free call, and
// the unregistration that waits until no call can still see the block.
#include <kavix/virtinfo.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/sched.h>
#include <asm/atomic.h>
#include <asm/bug.h>
#include <kavix/bitops.h>

DECLARE_MUTEX(virtinfo_sem);
struct virtinfo_block *virtinfo_chain[VI_CHAIN_MAX];
unsigned long virtinfo_events[VI_CHAIN_MAX];
virtinfo_call_t virtinfo_sole[VI_CHAIN_MAX][BITS_PER_LONG];
struct virtinfo_cnt virtcnt[NR_CPUS];
static_assert(NR_CPUS <= 32, "one exit slot per CPU");

// A block that names no events answers every one.
static inline unsigned long block_events(const struct virtinfo_block *nb) { return nb->events ? nb->events : ~0UL; }

// Each event's only answering block, after a change of the chain. A caller
// that reads the one from before the change acts as a walk that started
// before it.
static void virtinfo_find_sole(int type)
{
	for (unsigned int n = 0; n < BITS_PER_LONG; n++) {
		virtinfo_call_t sole = nullptr;
		int answering = 0;
		for (const struct virtinfo_block *b = virtinfo_chain[type]; b; b = b->next)
			if (b->events >> n & 1) {
				sole = b->notifier_call;
				answering++;
			}
		__atomic_store_n(&virtinfo_sole[type][n], answering == 1 ? sole : nullptr, __ATOMIC_RELEASE);
	}
}

KAPI void __virtinfo_notifier_register(int type, struct virtinfo_block *nb)
{
	struct virtinfo_block **p = &virtinfo_chain[type];

	while (*p && (*p)->priority > nb->priority)
		p = &(*p)->next;
	// Every event as every bit: the walk then tests the one bit alone.
	nb->events = block_events(nb);
	nb->next = *p;
	__atomic_store_n(p, nb, __ATOMIC_RELEASE); // callers walk the chain without the lock
	virtinfo_find_sole(type);
	// Linked before its events show: a call that sees them finds the block.
	__atomic_store_n(&virtinfo_events[type], virtinfo_events[type] | block_events(nb), __ATOMIC_RELEASE);
}

KAPI void virtinfo_notifier_register(int type, struct virtinfo_block *nb)
{
	cond_resched();
	down(&virtinfo_sem);
	__virtinfo_notifier_register(type, nb);
	up(&virtinfo_sem);
}

static unsigned long virtinfo_exited(int cpu)
{
	unsigned long sum = 0;
	int other;
	for_each_possible_cpu(other)
		sum += ACCESS_ONCE(virtcnt[cpu].exited[other]);
	return sum;
}

KAPI void virtinfo_notifier_unregister(int type, struct virtinfo_block *nb)
{
	down(&virtinfo_sem);
	struct virtinfo_block **p = &virtinfo_chain[type];
	while (*p != nb) {
		BUG_ON(!*p); // only blocks on the chain can be removed
		p = &(*p)->next;
	}
	*p = nb->next;
	virtinfo_find_sole(type);
	unsigned long events = 0;
	for (struct virtinfo_block *b = virtinfo_chain[type]; b; b = b->next)
		events |= block_events(b);
	__atomic_store_n(&virtinfo_events[type], events, __ATOMIC_RELAXED);
	smp_mb();

	int cpu;
	for_each_possible_cpu(cpu) {
		for (;;) {
			unsigned long exited = virtinfo_exited(cpu);
			smp_mb();
			if (exited == ACCESS_ONCE(virtcnt[cpu].entered))
				break;
			schedule_timeout_uninterruptible(10);
		}
	}
	up(&virtinfo_sem);
}

// Out of line, so that a call with nobody to ask saves no registers.
static noinline int virtinfo_walk(int type, unsigned long n, void *data) { return __virtinfo_walk(type, n, data); }

KAPI int virtinfo_notifier_call(int type, unsigned long n, void *data)
{
	if (!virtinfo_event_wanted(type, n))
		return 0;
	return virtinfo_walk(type, n, data);
}
