// The CFQ scheduler's records that other units see: the instance, the
// per-process context hung on an io_context, and the beancounter group
// record the container layer keeps per (beancounter, instance). Also the
// arithmetic of its choices, kept free of the queue so that the numbers
// can be checked on their own.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/rbtree.h>
#include <kavix/timer.h>
#include <kavix/workqueue.h>
#include <asm/atomic.h>

struct request_queue;
struct io_context;
struct ub_iopriv;
struct cfq_queue;
struct cfq_data;
struct cfq_io_context;

// A red-black tree of process queues with its leftmost node cached.
struct cfq_rb_root {
	struct rb_root rb;
	struct rb_node *left;
};

// One per (beancounter, CFQ instance): the group's busy queues and its
// shared asynchronous queues. The lists and counters are guarded by the
// instance's queue lock; the link in the beancounter's list by the
// beancounter's cfq_bc_list_lock.
struct cfq_bc_data {
	struct list_head cfq_bc_list;	  // in ub_iopriv::cfq_bc_head
	struct list_head act_cfq_bc_list; // in cfq_data::act_cfq_bc_head while rqnum > 0
	struct cfq_data *cfqd;
	struct ub_iopriv *ub_iopriv;
	struct cfq_rb_root service_tree;
	unsigned long rqnum;	   // requests queued in the group's process queues
	unsigned long on_dispatch; // the group's requests in the driver
	struct cfq_queue *async_cfqq[2][8]; // [0] real time, [1] best effort, by level
	struct cfq_queue *async_idle_cfqq;
};

struct cfq_data {
	struct request_queue *queue;
	unsigned int busy_queues;
	int rq_in_driver;
	int sync_flight;
	int hw_tag;
	struct timer_list idle_slice_timer;
	struct work_struct unplug_work;
	struct cfq_queue *active_queue;
	struct cfq_io_context *active_cic;
	struct timer_list idle_class_timer;
	sector_t last_position;
	unsigned long last_end_request;
	unsigned int cfq_quantum;
	unsigned int cfq_fifo_expire[2];
	unsigned int cfq_back_penalty;
	unsigned int cfq_back_max;
	unsigned int cfq_slice[2];
	unsigned int cfq_slice_async_rq;
	unsigned int cfq_slice_idle;
	struct list_head cic_list;
	// The beancounter level.
	struct list_head act_cfq_bc_head;
	struct cfq_bc_data *active_cfq_bc;
	unsigned int cfq_ub_slice;
	unsigned long slice_end;
	unsigned int virt_mode;
	unsigned int write_virt_mode;
};

struct cfq_io_context {
	struct rb_node rb_node; // in io_context::cic_root, keyed by instance
	struct cfq_data *key;	// the instance; null once it has gone
	struct cfq_queue *cfqq[2]; // [0] async, [1] sync
	struct io_context *ioc;
	unsigned long last_end_request;
	sector_t last_request_pos;
	unsigned long ttime_total, ttime_samples, ttime_mean;
	unsigned int seek_samples;
	u64 seek_total;
	sector_t seek_mean;
	struct list_head queue_list; // in cfq_data::cic_list
	void (*dtor)(struct io_context *);
	void (*exit)(struct io_context *);
};

// The container layer's side (kernel/bc/io_prio.cpp).
KAPI struct cfq_bc_data *bc_findcreate_cfq_bc(struct ub_iopriv *iopriv, struct cfq_data *cfqd, gfp_t gfp);
KAPI struct cfq_bc_data *__find_cfq_bc(struct ub_iopriv *iopriv, struct cfq_data *cfqd);
KAPI void bc_schedule_active(struct cfq_data *cfqd);
KAPI bool bc_expired(struct cfq_data *cfqd);
KAPI void bc_inc_rqnum(struct cfq_bc_data *cfq_bc);
KAPI void bc_dec_rqnum(struct cfq_bc_data *cfq_bc);
KAPI void bc_cfq_exit_queue(struct cfq_data *cfqd);
// Queue lock held: the group's shared asynchronous queues are put and
// their slots cleared.
KAPI void bc_put_async_queues(struct cfq_bc_data *cfq_bc, void (*put_queue)(void *));
KAPI void bc_fini_ioprio(struct ub_iopriv *iopriv);

// ---- arithmetic -----------------------------------------------------------------------

// Slice of a queue at level prio from the base of its kind: level 4 gets
// the base, each level above or below a fifth more or less.
static inline unsigned long cfq_prio_slice_len(unsigned long base, int prio)
{
	return (unsigned long)((long)base + (long)(base / 5) * (4 - prio));
}

// Requests an asynchronous slice may dispatch.
static inline unsigned long cfq_prio_maxrq(unsigned long slice_async_rq, int prio)
{
	return 2 * slice_async_rq * (unsigned long)(8 - prio);
}

// A group's turn: the base, plus up to the base again for priority 7.
static inline unsigned long cfq_bc_slice_len(unsigned long base, unsigned int prio) { return base + base * prio / 7; }

// What decides whether a newly queued request takes the disk from the
// active queue.
struct cfq_preempt_facts {
	bool other_group;	  // the request's queue is of another beancounter
	bool slice_used;	  // the active queue's slice is over
	bool new_idle_class;	  // the request's queue is idle class
	bool active_idle_class;
	bool sync_over_async;	  // a synchronous request, an asynchronous active queue
	bool meta_over_plain;	  // a metadata request, no metadata pending on the active one
	bool waiting_close;	  // the active queue idles and the request is near its last one
};
static inline bool cfq_preempt_due(const struct cfq_preempt_facts &f)
{
	// Another group's queue waits for its group's turn: taking the disk
	// now would give it the time of the group being served.
	if (f.other_group)
		return false;
	if (f.slice_used)
		return true;
	if (f.new_idle_class)
		return false;
	return f.active_idle_class || f.sync_over_async || f.meta_over_plain || f.waiting_close;
}

// Whether a synchronous queue idles for its process's next request.
// -1: leave the window as it is (too few samples).
static inline int cfq_idle_window(bool exited, unsigned int slice_idle, bool hw_tag, unsigned int seek_samples,
				  sector_t seek_mean, unsigned long ttime_samples, unsigned long ttime_mean)
{
	if (exited || !slice_idle || (hw_tag && seek_samples > 80 && seek_mean > 8192))
		return 0;
	if (ttime_samples > 80)
		return ttime_mean <= slice_idle;
	return -1;
}
