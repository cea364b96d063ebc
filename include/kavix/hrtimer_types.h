// The high-resolution timer record and its modes alone, for records that
// embed a timer (the process's real interval timer in signal_struct)
// without the timer calls, whose header reaches the system calls' one.
#pragma once

#include <kavix/types.h>
#include <kavix/rbtree.h>
#include <kavix/list.h>

typedef s64 ktime_t;

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0,
	HRTIMER_MODE_REL = 1,
};

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

// Where a callback may run.
enum hrtimer_cb_mode {
	HRTIMER_CB_SOFTIRQ = 0,          // from the softirq
	HRTIMER_CB_IRQSAFE = 1,          // in hard interrupt; may restart
	HRTIMER_CB_IRQSAFE_NO_RESTART = 2, // in hard interrupt, even from the arming path; never restarts
	HRTIMER_CB_IRQSAFE_NO_SOFTIRQ = 3, // in hard interrupt, never deferred (the tick emulation)
};


struct hrtimer_clock_base;

struct hrtimer {
	struct rb_node node;
	ktime_t expires; // absolute, on the timer's clock
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base; // null only while moving between CPUs
	unsigned long state;
	enum hrtimer_cb_mode cb_mode;
	struct list_head cb_entry; // in the CPU's cb_pending
};
