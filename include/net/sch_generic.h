// Queueing disciplines: the instance record `Qdisc`, its kind `Qdisc_ops`
// with the class operations of classful kinds, the built-in "noop",
// "noqueue" and "pfifo_fast", the default discipline a device gets when it
// comes up and the transmit watchdog (net/sched/sch_generic.cpp), and the
// inline FIFO helpers simple kinds share. A device's disciplines and their
// data are guarded by its queue lock.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/rcupdate.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <asm/atomic.h>
#include <net/gen_stats.h>

struct Qdisc;
struct Qdisc_ops;
struct tcf_proto;
struct tcmsg;
struct nlattr;
struct module;

// Bits of a Qdisc's flags.
#define TCQ_F_BUILTIN 0x1  // never freed
#define TCQ_F_THROTTLED 0x2 // waiting for its watchdog
#define TCQ_F_INGRESS 0x4

struct Qdisc {
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *q);
	struct sk_buff *(*dequeue)(struct Qdisc *q);
	unsigned flags;
	int padded; // bytes before the record in its allocation
	const struct Qdisc_ops *ops;
	u32 handle;
	u32 parent;
	atomic_t refcnt;
	struct sk_buff_head q;
	struct net_device *dev; // holds a reference
	struct list_head list;	// in the device's qdisc list
	struct gnet_stats_basic bstats;
	struct gnet_stats_queue qstats;
	struct gnet_stats_rate_est rate_est;
	spinlock_t *stats_lock;
	struct rcu_head q_rcu;
	int (*reshape_fail)(struct sk_buff *skb, struct Qdisc *q);
	struct Qdisc *__parent;
};

// A walk over a discipline's classes.
struct qdisc_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w);
};

struct Qdisc_class_ops {
	int (*graft)(struct Qdisc *q, unsigned long cl, struct Qdisc *n, struct Qdisc **old);
	struct Qdisc *(*leaf)(struct Qdisc *q, unsigned long cl);
	void (*qlen_notify)(struct Qdisc *q, unsigned long cl);
	unsigned long (*get)(struct Qdisc *q, u32 classid);
	void (*put)(struct Qdisc *q, unsigned long cl);
	int (*change)(struct Qdisc *q, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *arg);
	int (*delete_class)(struct Qdisc *q, unsigned long cl);
	void (*walk)(struct Qdisc *q, struct qdisc_walker *arg);
	struct tcf_proto **(*tcf_chain)(struct Qdisc *q, unsigned long cl);
	unsigned long (*bind_tcf)(struct Qdisc *q, unsigned long parent, u32 classid);
	void (*unbind_tcf)(struct Qdisc *q, unsigned long cl);
	int (*dump)(struct Qdisc *q, unsigned long cl, struct sk_buff *skb, struct tcmsg *t);
	int (*dump_stats)(struct Qdisc *q, unsigned long cl, struct stats_dump_state *d);
};

struct Qdisc_ops {
	struct Qdisc_ops *next;
	const struct Qdisc_class_ops *cl_ops;
	char id[IFNAMSIZ];
	int priv_size;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *q);
	struct sk_buff *(*dequeue)(struct Qdisc *q);
	int (*requeue)(struct sk_buff *skb, struct Qdisc *q);
	unsigned int (*drop)(struct Qdisc *q);
	int (*init)(struct Qdisc *q, struct nlattr *arg);
	void (*reset)(struct Qdisc *q);
	void (*destroy)(struct Qdisc *q);
	int (*change)(struct Qdisc *q, struct nlattr *arg);
	int (*dump)(struct Qdisc *q, struct sk_buff *skb);
	int (*dump_stats)(struct Qdisc *q, struct stats_dump_state *d);
	struct module *owner;
};

#define QDISC_ALIGNTO 32
#define QDISC_ALIGN(len) (((len) + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1))

static inline void *qdisc_priv(struct Qdisc *q) { return (char *)q + QDISC_ALIGN(sizeof(struct Qdisc)); }

KAPI struct Qdisc noop_qdisc;
KAPI const struct Qdisc_ops noop_qdisc_ops;
KAPI struct Qdisc noqueue_qdisc;
KAPI const struct Qdisc_ops noqueue_qdisc_ops;
KAPI const struct Qdisc_ops pfifo_fast_ops;

KAPI struct Qdisc *qdisc_alloc(struct net_device *dev, const struct Qdisc_ops *ops);
KAPI struct Qdisc *qdisc_create_dflt(struct net_device *dev, const struct Qdisc_ops *ops, unsigned int parentid);
KAPI void qdisc_reset(struct Qdisc *q);
KAPI void qdisc_destroy(struct Qdisc *q);
KAPI void qdisc_lock_tree(struct net_device *dev) __acquires(dev->queue_lock) __acquires(dev->ingress_lock);
KAPI void qdisc_unlock_tree(struct net_device *dev) __releases(dev->ingress_lock) __releases(dev->queue_lock);

KAPI void dev_init_scheduler(struct net_device *dev);
KAPI void dev_activate(struct net_device *dev);
KAPI void dev_deactivate(struct net_device *dev);
KAPI void dev_shutdown(struct net_device *dev);
KAPI void dev_watchdog_up(struct net_device *dev);
KAPI void dev_watchdog_down(struct net_device *dev);

// The queue run: called with the queue lock held and QDISC_RUNNING set.
KAPI void __qdisc_run(struct net_device *dev) __requires(dev->queue_lock);
static inline void qdisc_run(struct net_device *dev) __requires(dev->queue_lock)
{
	if (!netif_queue_stopped(dev) && !test_and_set_bit(__LINK_STATE_QDISC_RUNNING, &dev->state))
		__qdisc_run(dev);
}

// ---- FIFO helpers ----

static inline int __qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff_head *list)
{
	__skb_queue_tail(list, skb);
	sch->qstats.backlog += skb->len;
	sch->bstats.bytes += skb->len;
	sch->bstats.packets++;
	return NET_XMIT_SUCCESS;
}
static inline int qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch)
{
	return __qdisc_enqueue_tail(skb, sch, &sch->q);
}
static inline struct sk_buff *__qdisc_dequeue_head(struct Qdisc *sch, struct sk_buff_head *list)
{
	struct sk_buff *skb = __skb_dequeue(list);
	if (likely(skb))
		sch->qstats.backlog -= skb->len;
	return skb;
}
static inline struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch) { return __qdisc_dequeue_head(sch, &sch->q); }
static inline int __qdisc_requeue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff_head *list)
{
	__skb_queue_head(list, skb);
	sch->qstats.backlog += skb->len;
	sch->qstats.requeues++;
	return NET_XMIT_SUCCESS;
}
static inline int qdisc_requeue(struct sk_buff *skb, struct Qdisc *sch) { return __qdisc_requeue(skb, sch, &sch->q); }
static inline void __qdisc_reset_queue(struct Qdisc *, struct sk_buff_head *list) { __skb_queue_purge(list); }
static inline void qdisc_reset_queue(struct Qdisc *sch)
{
	__qdisc_reset_queue(sch, &sch->q);
	sch->qstats.backlog = 0;
}
static inline unsigned int __qdisc_queue_drop(struct Qdisc *sch, struct sk_buff_head *list)
{
	struct sk_buff *skb = __skb_dequeue_tail(list);
	if (likely(skb)) {
		unsigned int len = skb->len;
		sch->qstats.backlog -= len;
		kfree_skb(skb);
		return len;
	}
	return 0;
}
static inline unsigned int qdisc_queue_drop(struct Qdisc *sch) { return __qdisc_queue_drop(sch, &sch->q); }
static inline int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch)
{
	kfree_skb(skb);
	sch->qstats.drops++;
	return NET_XMIT_DROP;
}
