// Virtinfo chains: numbered events that other subsystems raise at fixed
// points, answered by blocks that the container layer and its modules
// register. A call takes no lock; unregistration waits for calls in flight.
#pragma once

#include <kavix/sysinfo.h>

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/semaphore.h>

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

KAPI void __virtinfo_notifier_register(int type, struct virtinfo_block *nb);
KAPI void virtinfo_notifier_register(int type, struct virtinfo_block *nb);
KAPI void virtinfo_notifier_unregister(int type, struct virtinfo_block *nb);
KAPI int virtinfo_notifier_call(int type, unsigned long n, void *data);
