// Virtinfo chains: numbered events that other subsystems raise at fixed
// points, answered by blocks that the container layer and its modules
// register. A call takes no lock; unregistration waits for calls in flight.
#pragma once

#include <kavix/sysinfo.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/semaphore.h>
#include <kavix/smp.h>
#include <kavix/bitops.h>

struct virtinfo_block;
typedef int (*virtinfo_call_t)(struct virtinfo_block *self, unsigned long event, void *arg, int old_ret);

struct virtinfo_block {
	virtinfo_call_t notifier_call;
	struct virtinfo_block *next;
	int priority; // higher runs first
	// The events the block answers, bit n for event n; 0 for every event
	// (registration stores that as every bit).
	// It is not called for the others, to which it would return the
	// result so far unchanged.
	unsigned long events;
};

// Chain types.
enum {
	VI_CHAIN_CORE = 0,
	VI_CHAIN_FSAUDIT = 1,
	VI_CHAIN_2 = 2,
	VI_CHAIN_3 = 3,
	VI_CHAIN_MAX = 4,
};

// Events of VI_CHAIN_CORE.
enum {
	VI_EV_MEMINFO = 0,
	VI_EV_ENOUGH_MEMORY = 1,
	VI_EV_FORK_START = 2,
	VI_EV_EXIT = 3,
	VI_EV_EXEC_START = 4,
	VI_EV_FORK_DONE = 5,
	VI_EV_FORK_RETURN = 6,
	VI_EV_MM_RELEASE = 8,
	VI_EV_EXEC_MMAP = 9,
	VI_EV_OOM = 10,
	VI_EV_PAGE_FAULT = 11,
	VI_EV_SYSINFO = 12,
	VI_EV_NEW_BEANCOUNTER = 13,
	VI_EV_VMSTAT = 14,
};

// Events of VI_CHAIN_FSAUDIT; the data's first word is the result slot.
enum {
	VI_EV_GETATTR = 0,
	VI_EV_STATFS = 1,
};

// The record of VI_EV_MEMINFO, which the chain may rewrite for the caller's
// environment: the system figures, then page counts (the vmalloc ones in
// pages too).
struct meminfo {
	struct sysinfo si;
	unsigned long nr_file_dirty, nr_writeback, nr_anon_pages, nr_file_mapped, nr_slab_rec, nr_slab_unrec,
		nr_pagetable, nr_unstable_nfs, nr_bounce;
	unsigned long active, inactive, cache, swapcache;
	unsigned long committed_space, allowed;
	unsigned long vmalloc_total, vmalloc_used, vmalloc_largest;
};

// Result bits: bits 0 and 1 answer the caller; a block sets bit 15 to end
// the walk (it is removed from the result).
#define VIRTINFO_OK 0
#define VIRTNOTIFY_CHANGE 0x0001
#define VIRTNOTIFY_FAIL 0x0002
#define VIRTINFO_STOP 0x8000

// Calls in flight, per CPU: entered on this CPU, and exits counted by the
// CPU the call left on.
struct virtinfo_cnt {
	unsigned long exited[32];
	unsigned long entered;
};

KAPI struct semaphore virtinfo_sem;
KAPI struct virtinfo_block *virtinfo_chain[VI_CHAIN_MAX];
// Per chain, the events some block on it answers: a call raising any other
// one has nobody to ask. Written under virtinfo_sem, read without it.
KAPI unsigned long virtinfo_events[VI_CHAIN_MAX];
// Per chain and event (below the mask's width), the call of the one block
// that answers it, or null when none or several do. Written under
// virtinfo_sem, read without it.
KAPI virtinfo_call_t virtinfo_sole[VI_CHAIN_MAX][BITS_PER_LONG];
KAPI struct virtinfo_cnt virtcnt[NR_CPUS];

KAPI void __virtinfo_notifier_register(int type, struct virtinfo_block *nb);
KAPI void virtinfo_notifier_register(int type, struct virtinfo_block *nb);
KAPI void virtinfo_notifier_unregister(int type, struct virtinfo_block *nb);
KAPI int virtinfo_notifier_call(int type, unsigned long n, void *data);

// Whether some block on the chain answers the event. None is the common
// case: a caller that finds none calls no block, so an unregistering one
// need not wait for it.
static __always_inline bool virtinfo_event_wanted(int type, unsigned long n)
{
	const unsigned long events = __atomic_load_n(&virtinfo_events[type], __ATOMIC_RELAXED);
	return n < BITS_PER_LONG ? (events >> n) & 1 : events != 0;
}

// The counted walk of a call: entered on this CPU, every block answering
// the event in turn until one says stop, the exit counted by the CPU the
// call leaves on. Events numbered past the mask's width reach every block.
// A block whose call is known (known, when not null) is answered by
// answer (result so far) in place: the same work without the call.
template <typename Answer>
static __always_inline int __virtinfo_walk_known(int type, unsigned long n, void *data, virtinfo_call_t known,
						 Answer answer)
{
	const unsigned long bit = n < BITS_PER_LONG ? 1UL << n : ~0UL;
	struct virtinfo_cnt *cnt = &virtcnt[smp_processor_id()];
	int ret = 0;

	cnt->entered++;
	barrier();
	for (struct virtinfo_block *nb = __atomic_load_n(&virtinfo_chain[type], __ATOMIC_ACQUIRE); nb;
	     nb = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE)) {
		if (!(nb->events & bit))
			continue;
		const virtinfo_call_t call = nb->notifier_call;
		// A registered block always has a call: a null known matches none.
		ret = call == known ? answer(ret) : call(nb, n, data, ret);
		if (ret & VIRTINFO_STOP) {
			ret &= ~VIRTINFO_STOP;
			break;
		}
	}
	barrier();
	cnt->exited[smp_processor_id()]++;
	return ret;
}

static __always_inline int __virtinfo_walk(int type, unsigned long n, void *data)
{
	return __virtinfo_walk_known(type, n, data, nullptr, [](int ret) { return ret; });
}

// virtinfo_notifier_call with the walk in place, for the raising points
// of the memory calls (mmap, brk) that run on every call and have their
// registers saved already: the walk then costs no call of its own, nor
// does the block whose answer the caller knows (known, answer as above).
// When the known block is the event's only one, its answer is the walk's
// result, made without the walk: no block is read and none called, so
// neither is counted for an unregistration to wait for. known is a block's
// call here, never null (a null one would match an event without a sole
// block).
template <typename Answer>
static __always_inline int virtinfo_notifier_call_inline(int type, unsigned long n, void *data, virtinfo_call_t known,
							  Answer answer)
{
	if (n < BITS_PER_LONG && __atomic_load_n(&virtinfo_sole[type][n], __ATOMIC_RELAXED) == known)
		return answer(0) & ~VIRTINFO_STOP;
	if (!virtinfo_event_wanted(type, n))
		return 0;
	return __virtinfo_walk_known(type, n, data, known, answer);
}
