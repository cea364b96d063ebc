// Virtinfo chains: registration in priority order, the lock-free call, and
// the unregistration that waits until no call can still see the block.
#include <kavix/virtinfo.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/sched.h>
#include <asm/atomic.h>
#include <asm/bug.h>

DECLARE_MUTEX(virtinfo_sem);
struct virtinfo_block *virtinfo_chain[VI_CHAIN_MAX];

static struct virtinfo_cnt virtcnt[NR_CPUS];
static_assert(NR_CPUS <= 32, "one exit slot per CPU");

KAPI void __virtinfo_notifier_register(int type, struct virtinfo_block *nb)
{
	struct virtinfo_block **p = &virtinfo_chain[type];

	while (*p && (*p)->priority > nb->priority)
		p = &(*p)->next;
	nb->next = *p;
	__atomic_store_n(p, nb, __ATOMIC_RELEASE); // callers walk the chain without the lock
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

KAPI int virtinfo_notifier_call(int type, unsigned long n, void *data)
{
	// An empty chain is the common case: a caller that finds nothing on
	// it calls no block, so an unregistering one need not wait for it.
	if (!__atomic_load_n(&virtinfo_chain[type], __ATOMIC_RELAXED))
		return 0;

	int cpu = smp_processor_id();
	int ret = 0;

	virtcnt[cpu].entered++;
	barrier();
	for (struct virtinfo_block *nb = __atomic_load_n(&virtinfo_chain[type], __ATOMIC_ACQUIRE); nb;
	     nb = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE)) {
		ret = nb->notifier_call(nb, n, data, ret);
		if (ret & VIRTINFO_STOP) {
			ret &= ~VIRTINFO_STOP;
			break;
		}
	}
	barrier();
	virtcnt[cpu].exited[smp_processor_id()]++;
	return ret;
}
