// Wait queues: a head owned by the object that signals an event and entries,
// usually on the sleepers' stacks, naming the sleeping task and the function
// that wakes it. Also the bit waits that share hashed queues, and the
// wait_event family built on prepare_to_wait/finish_wait.
#pragma once

#include <kavix/list.h>
#include <kavix/spinlock.h>

struct task_struct;

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
	unsigned int flags;
	void *private_;          // the sleeping task; null: a callback that wakes no task
	wait_queue_func_t func;  // non-zero when it woke something
	struct list_head task_list;
};

struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list; // non-exclusive entries first, exclusive ones at the tail
};
typedef struct __wait_queue_head wait_queue_head_t;

struct wait_bit_key {
	void *flags;
	int bit_nr;
};

struct wait_bit_queue {
	struct wait_bit_key key;
	wait_queue_t wait;
};

KAPI int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
KAPI int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
KAPI int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define __WAITQUEUE_INITIALIZER(name, tsk) { 0, tsk, default_wake_function, { nullptr, nullptr } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { { 1 }, { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { word, bit }

static inline void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->private_ = p;
	q->func = default_wake_function;
}

static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->private_ = nullptr;
	q->func = func;
}

static inline int waitqueue_active(wait_queue_head_t *q) { return !list_empty(&q->task_list); }

// Lock already held.
static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n) { list_add(&n->task_list, &head->task_list); }
static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *n)
{
	list_add_tail(&n->task_list, &head->task_list);
}
static inline void __remove_wait_queue(wait_queue_head_t *head, wait_queue_t *old) { list_del(&old->task_list); }

KAPI void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
KAPI void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
KAPI void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
KAPI void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
KAPI void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
KAPI void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

KAPI void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
KAPI void __wake_up_locked(wait_queue_head_t *q, unsigned int mode);
KAPI void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);
// __wake_up_sync of one exclusive sleeper, for a caller that runs with
// interrupts enabled and holds no spinlock, on a queue that exists.
KAPI void __wake_up_sync_irq(wait_queue_head_t *q, unsigned int mode);
KAPI void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync, void *key);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)

// The old unconditional sleeps; they race with the wake-up they wait for
// unless the caller holds something the waker needs.
KAPI void sleep_on(wait_queue_head_t *q);
KAPI long sleep_on_timeout(wait_queue_head_t *q, signed long timeout);
KAPI void interruptible_sleep_on(wait_queue_head_t *q);
KAPI long interruptible_sleep_on_timeout(wait_queue_head_t *q, signed long timeout);

// Bit waits.
KAPI wait_queue_head_t *bit_waitqueue(void *word, int bit);
KAPI void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit);
KAPI void wake_up_bit(void *word, int bit);
KAPI int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *), unsigned mode);
KAPI int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *), unsigned mode);
KAPI int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode);
KAPI int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode);
// Waits while the bit is set, action sleeping each time; its non-zero
// result ends the wait with that result.
static inline int wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
	if (!(*(volatile unsigned long *)word & (1UL << bit)))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}

// Sleeps until cond holds; the condition is tested after the task is queued
// and its state set, so a wake-up between test and sleep is not lost.
#define DEFINE_WAIT(name)                                                                                    \
	wait_queue_t name = { 0, current, autoremove_wake_function, { &(name).task_list, &(name).task_list } }

#define DEFINE_WAIT_BIT(name, word, bit)                                                                     \
	struct wait_bit_queue name = { __WAIT_BIT_KEY_INITIALIZER(word, bit),                                \
				       { 0, current, wake_bit_function, { &(name).wait.task_list, &(name).wait.task_list } } }

#define __wait_event(wq, condition)                                      \
	do {                                                             \
		DEFINE_WAIT(__wait);                                     \
		for (;;) {                                               \
			prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
			if (condition)                                   \
				break;                                   \
			schedule();                                      \
		}                                                        \
		finish_wait(&(wq), &__wait);                             \
	} while (0)

#define wait_event(wq, condition)                \
	do {                                     \
		if (condition)                   \
			break;                   \
		__wait_event(wq, condition);     \
	} while (0)

// 0 once cond holds, -ERESTARTSYS when a signal came first.
#define wait_event_interruptible(wq, condition)                                      \
	({                                                                           \
		int __ret = 0;                                                       \
		if (!(condition)) {                                                  \
			DEFINE_WAIT(__wait);                                         \
			for (;;) {                                                   \
				prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE);  \
				if (condition)                                       \
					break;                                       \
				if (signal_pending(current)) {                       \
					__ret = -512;                                \
					break;                                       \
				}                                                    \
				schedule();                                          \
			}                                                            \
			finish_wait(&(wq), &__wait);                                 \
		}                                                                    \
		__ret;                                                               \
	})

// The jiffies left (at least 1) once cond holds, 0 when the time ran out.
#define wait_event_timeout(wq, condition, timeout)                                   \
	({                                                                           \
		long __ret = (timeout);                                              \
		if (!(condition)) {                                                  \
			DEFINE_WAIT(__wait);                                         \
			for (;;) {                                                   \
				prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
				if (condition)                                       \
					break;                                       \
				__ret = schedule_timeout(__ret);                     \
				if (!__ret)                                          \
					break;                                       \
			}                                                            \
			finish_wait(&(wq), &__wait);                                 \
		}                                                                    \
		__ret;                                                               \
	})
