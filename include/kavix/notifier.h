// Event chains: priority-ordered lists of callbacks that a subsystem offers so
// others can hear of, and sometimes veto, its events. Four kinds differ only in
// how the list is guarded: atomic (walked locklessly, changed under a
// spinlock), blocking (callbacks may sleep), raw (the owner serialises) and
// SRCU (callbacks may sleep, walks never block registration). Sleepable RCU
// itself is here too.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/semaphore.h>
#include <kavix/rwsem.h>

struct notifier_block {
	int (*notifier_call)(struct notifier_block *nb, unsigned long action, void *data);
	struct notifier_block *next;
	int priority; // higher runs earlier
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

// Walkers share the rwsem for reading, so a callback may walk its own chain;
// registration takes it for writing.
struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

// Sleepable RCU: read-side sections may sleep; each domain has its own
// grace periods. completed counts index flips, its low bit picking the
// reader counter new readers use.
struct srcu_struct_array {
	int c[2];
} __aligned(64);

struct srcu_struct {
	int completed;
	struct srcu_struct_array *per_cpu_ref; // one per possible CPU
	struct semaphore mutex;                // serialises synchronize_srcu
};

struct srcu_notifier_head {
	struct semaphore mutex;
	struct srcu_struct srcu;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = { { 1 }, nullptr }
#define BLOCKING_NOTIFIER_HEAD(name) \
	struct blocking_notifier_head name = { __RWSEM_INITIALIZER((name).rwsem), nullptr }
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = { nullptr }

#define ATOMIC_INIT_NOTIFIER_HEAD(nh)         \
	do {                                  \
		spin_lock_init(&(nh)->lock);  \
		(nh)->head = nullptr;         \
	} while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(nh)        \
	do {                                   \
		init_rwsem(&(nh)->rwsem);      \
		(nh)->head = nullptr;          \
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(nh) ((nh)->head = nullptr)

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static_assert(NOTIFY_STOP == 0x8001 && NOTIFY_BAD == 0x8002);

// Register returns 0; unregister 0, or -ENOENT when nb is not on the chain.
// A call returns the last callback's result, NOTIFY_DONE when none ran; the
// __ forms stop after nr_to_call callbacks (-1: no limit) and count the
// callbacks run in *nr_calls when nr_calls is not null.
KAPI int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
KAPI int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
KAPI int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
KAPI int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				      int *nr_calls);

KAPI int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
KAPI int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
KAPI int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
KAPI int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
					int nr_to_call, int *nr_calls);

KAPI int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
KAPI int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
KAPI int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
KAPI int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				   int *nr_calls);

// SRCU chains need the run-time constructor; the other heads are static.
KAPI void srcu_init_notifier_head(struct srcu_notifier_head *nh);
KAPI int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
KAPI int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
KAPI int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
KAPI int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
				    int *nr_calls);

// 0 or -ENOMEM.
KAPI int init_srcu_struct(struct srcu_struct *sp);
// Leaks the counters, after a warning, while readers are still inside.
KAPI void cleanup_srcu_struct(struct srcu_struct *sp);
KAPI int srcu_read_lock(struct srcu_struct *sp);
// idx: what the matching srcu_read_lock returned; any CPU may unlock.
KAPI void srcu_read_unlock(struct srcu_struct *sp, int idx);
// Sleeps until every read-side section of sp begun before the call ended;
// never from inside one of sp's sections.
KAPI void synchronize_srcu(struct srcu_struct *sp);
KAPI long srcu_batches_completed(struct srcu_struct *sp);
KAPI int srcu_readers_active_idx(struct srcu_struct *sp, int idx);
KAPI int srcu_readers_active(struct srcu_struct *sp);

// Called before a restart (SYS_RESTART, data: the restart command or null),
// a halt (SYS_HALT) and a power-off (SYS_POWER_OFF), both with null data.
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003
KAPI struct blocking_notifier_head reboot_notifier_list;
KAPI int register_reboot_notifier(struct notifier_block *nb);
KAPI int unregister_reboot_notifier(struct notifier_block *nb);

// Events of the CPU-hotplug chain; data is the CPU number. The _FROZEN forms
// are sent while tasks are frozen for suspend (not for the
// lock events).
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_LOCK_ACQUIRE 0x0008
#define CPU_LOCK_RELEASE 0x0009
#define CPU_DYING 0x000A
#define CPU_TASKS_FROZEN 0x0010
#define CPU_ONLINE_FROZEN (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_DOWN_PREPARE_FROZEN (CPU_DOWN_PREPARE | CPU_TASKS_FROZEN)
#define CPU_DOWN_FAILED_FROZEN (CPU_DOWN_FAILED | CPU_TASKS_FROZEN)
#define CPU_DEAD_FROZEN (CPU_DEAD | CPU_TASKS_FROZEN)
#define CPU_DYING_FROZEN (CPU_DYING | CPU_TASKS_FROZEN)

// The CPU-hotplug chain (the rest of CPU hotplug: <kavix/cpu.h>).
KAPI int register_cpu_notifier(struct notifier_block *nb);
