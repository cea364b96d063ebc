// Workqueues: deferred functions run in process context by worker threads,
// one per CPU (multi-threaded queues, "%s/%d") or one in all (single-threaded,
// "%s"). The shared "events" queue serves schedule_work and its relatives.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/timer.h>
#include <kavix/bitops.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

// data: bit 0 pending (queued, or about to be); bit 1 a flag kept across
// updates; the rest the per-CPU queue the item was last queued on.
struct work_struct {
	unsigned long data;
	struct list_head entry; // self-linked when on no list
	work_func_t func;
};
static_assert(sizeof(struct work_struct) == 16);

#define WORK_STRUCT_PENDING 0
#define WORK_STRUCT_FLAG_MASK 3UL
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)

struct delayed_work {
	struct work_struct work;
	struct timer_list timer; // queues the item when it fires
};

struct execute_work {
	struct work_struct work;
};

#define __WORK_INITIALIZER(n, f) { 0, { &(n).entry, &(n).entry }, (f) }
#define __DELAYED_WORK_INITIALIZER(n, f) { __WORK_INITIALIZER((n).work, (f)), TIMER_INITIALIZER(nullptr, 0, 0) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f)

static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
	work->data = 0;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

static inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	init_timer(&dwork->timer);
}

#define work_data_bits(work) (&(work)->data)
#define work_pending(work) test_bit(WORK_STRUCT_PENDING, work_data_bits(work))
#define delayed_work_pending(w) work_pending(&(w)->work)
#define work_clear_pending(work) clear_bit(WORK_STRUCT_PENDING, work_data_bits(work))

KAPI struct workqueue_struct *__create_workqueue_key(const char *name, int singlethread, int freezeable);
#define create_workqueue(name) __create_workqueue_key((name), 0, 0)
#define create_freezeable_workqueue(name) __create_workqueue_key((name), 1, 1)
#define create_singlethread_workqueue(name) __create_workqueue_key((name), 1, 0)
KAPI void destroy_workqueue(struct workqueue_struct *wq);

KAPI int queue_work(struct workqueue_struct *wq, struct work_struct *work);
KAPI int queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
KAPI int queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
KAPI void flush_workqueue(struct workqueue_struct *wq);
KAPI int cancel_work_sync(struct work_struct *work);
KAPI int cancel_delayed_work_sync(struct delayed_work *dwork);

KAPI int schedule_work(struct work_struct *work);
KAPI int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
KAPI int schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
KAPI void flush_scheduled_work(void);
KAPI int schedule_on_each_cpu(work_func_t func);
KAPI int keventd_up(void);
KAPI int current_is_keventd(void);
KAPI int execute_in_process_context(work_func_t fn, struct execute_work *ew);
KAPI void init_workqueues(void);

// Stops a delayed item whose timer has not fired yet; 1 when it was
// stopped, 0 when the item was already queued or running (not waited for).
static inline int cancel_delayed_work(struct delayed_work *work)
{
	int ret = del_timer_sync(&work->timer);
	if (ret)
		work_clear_pending(&work->work);
	return ret;
}
