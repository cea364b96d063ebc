// Queueing disciplines: the instance record `Qdisc`, its kind `Qdisc_ops`
// with the class operations of classful kinds, the built-in "noop",
// "noqueue" and "pfifo_fast", the default discipline a device gets when it
// comes up and the transmit watchdog (net/sched/sch_generic.cpp), the
// registry of configurable kinds, rate tables and the discipline watchdog
// (net/sched/sch_api.cpp), and the inline FIFO helpers simple kinds share.
// A device's disciplines and their data are guarded by its queue lock.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/rcupdate.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <kavix/hrtimer_types.h>
#include <asm/atomic.h>
#include <net/gen_stats.h>
#include <net/pkt_sched.h>

struct Qdisc;
struct Qdisc_ops;
struct tcf_proto;
struct tcmsg;
struct nlattr;
struct nlmsghdr;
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

// The discipline's reshape callback may take a buffer it would drop.
static inline int qdisc_reshape_fail(struct sk_buff *skb, struct Qdisc *sch)
{
	sch->qstats.drops++;
	if (sch->reshape_fail && sch->reshape_fail(skb, sch) == 0)
		return NET_XMIT_CN;
	kfree_skb(skb);
	return NET_XMIT_DROP;
}

// ---- the configuration API (net/sched/sch_api.cpp) ----

KAPI [[nodiscard]] int register_qdisc(struct Qdisc_ops *qops);
KAPI int unregister_qdisc(struct Qdisc_ops *qops);
KAPI struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
KAPI struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid);
KAPI void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n);
// Traffic control serves the host alone: false for a request sent from
// inside an environment.
KAPI bool tc_request_from_host(struct sk_buff *request);
// The attributes after a traffic-control message's tcmsg, in tca[TCA_*].
KAPI [[nodiscard]] int tc_parse(struct nlmsghdr *n, struct nlattr **tca);
// Asks the module loader for a kind's module (fmt "sch_%s" and the like)
// when the name is fit for it; RTNL is dropped meanwhile, so true (the kind
// now exists) means the caller replays its whole request.
KAPI bool tc_load_kind(const char *fmt, const char *name, bool (*exists)(const char *name));

// The FIFO kinds (net/sched/sch_fifo.cpp).
KAPI struct Qdisc_ops pfifo_qdisc_ops;
KAPI struct Qdisc_ops bfifo_qdisc_ops;

// The scheduler clock: ticks of 1024 ns.
typedef u64 psched_time_t;
typedef long psched_tdiff_t;
#define PSCHED_SHIFT 10
#define PSCHED_TICKS2NS(x) ((s64)(x) << PSCHED_SHIFT)
#define PSCHED_NS2TICKS(x) ((x) >> PSCHED_SHIFT)
KAPI psched_time_t psched_get_time(void);

// Transmission times by size slot, shared by every user of the same rate.
struct qdisc_rate_table {
	struct tc_ratespec rate;
	u32 data[256];
	int refcnt;
	struct qdisc_rate_table *next;
};
KAPI struct qdisc_rate_table *qdisc_get_rtab(const struct tc_ratespec *r, struct nlattr *tab);
KAPI void qdisc_put_rtab(struct qdisc_rate_table *tab);

// The time in scheduler ticks a packet of pktlen bytes takes at the rate.
static inline u32 qdisc_l2t(const struct qdisc_rate_table *rtab, unsigned int pktlen)
{
	int size = (int)pktlen + rtab->rate.cell_align + rtab->rate.overhead;
	if (size < 0)
		size = 0;
	unsigned slot = (unsigned)size >> rtab->rate.cell_log;
	if (slot > 255)
		return rtab->data[255] * (slot >> 8) + rtab->data[slot & 0xFF];
	return rtab->data[slot];
}

// Wakes a throttled discipline's device at a time in scheduler ticks.
struct qdisc_watchdog {
	struct hrtimer timer;
	struct Qdisc *qdisc;
};
KAPI void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
KAPI void qdisc_watchdog_schedule(struct qdisc_watchdog *wd, psched_time_t expires);
KAPI void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);
