// Softirqs: the eight numbered deferred handlers that run on the CPU that
// raised them, in number order, after hard-interrupt work.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
};

struct softirq_action {
	void (*action)(struct softirq_action *);
	void *data;
};

KAPI struct softirq_action softirq_vec[32];
KAPI void open_softirq(int nr, void (*action)(struct softirq_action *), void *data);
KAPI void raise_softirq_irqoff(unsigned int nr);
KAPI void raise_softirq(unsigned int nr);
// This CPU's mask of raised softirqs (bit n: softirq n).
KAPI unsigned int local_softirq_pending(void);
