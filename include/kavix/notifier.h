// Event chains: priority-ordered lists of callbacks. The atomic kind is walked
// under RCU-style rules and may be called from any context.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>

struct notifier_block {
	int (*notifier_call)(struct notifier_block *nb, unsigned long action, void *data);
	struct notifier_block *next;
	int priority;
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = { { 1 }, nullptr }
#define ATOMIC_INIT_NOTIFIER_HEAD(nh)         \
	do {                                  \
		spin_lock_init(&(nh)->lock);  \
		(nh)->head = nullptr;         \
	} while (0)

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

KAPI int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
KAPI int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
KAPI int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
