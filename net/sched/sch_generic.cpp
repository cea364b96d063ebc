// The queueing every device has without configuration: the built-in "noop"
// and "noqueue" instances, the default three-band "pfifo_fast", the queue
// run that hands buffers to the driver, the default discipline a device
// gets when it opens and loses when it closes, and the transmit watchdog.
// A device's queue lock guards its discipline pointers, its held segment
// list and the disciplines' data; the transmit lock is never held with it.
#include <net/sch_generic.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/bottom_half.h>
#include <kavix/net_ratelimit.h>
#include <kavix/rcupdate.h>
#include <kavix/module.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>

// Moves packets from a device's discipline to its driver and manages which discipline the device
// points at. __qdisc_run repeats qdisc_restart, which takes a buffer under the queue lock, drops
// that lock around the driver call and requeues the buffer if the driver refuses it. dev->qdisc is
// the discipline in use, while dev->qdisc_sleeping is the one to install: dev_activate copies the
// second to the first, dev_deactivate puts noop_qdisc in use and waits for running transmitters,
// and dev_shutdown destroys what is left. The tree locks nest, queue lock outside and ingress lock
// inside.
KAPI void qdisc_lock_tree(struct net_device *dev) __no_lock_analysis
{
	spin_lock_bh(&dev->queue_lock);
	spin_lock(&dev->ingress_lock);
}

KAPI void qdisc_unlock_tree(struct net_device *dev) __no_lock_analysis
{
	spin_unlock(&dev->ingress_lock);
	spin_unlock_bh(&dev->queue_lock);
}

// ---- the queue run -----------------------------------------------------------------------

// The next buffer: a held segment list first.
static struct sk_buff *dequeue_skb(struct net_device *dev, struct Qdisc *q) __requires(dev->queue_lock)
{
	struct sk_buff *skb = dev->gso_skb;
	if (skb)
		dev->gso_skb = nullptr;
	else
		skb = q->dequeue(q);
	return skb;
}

// The driver would not take it: it goes first next time.
static int requeue_skb(struct sk_buff *skb, struct net_device *dev, struct Qdisc *q) __requires(dev->queue_lock)
{
	// A set next pointer marks a segment list, which is kept whole on the device instead of going
	// back into the discipline.
	if (unlikely(skb->next))
		dev->gso_skb = skb;
	else
		q->ops->requeue(skb, q);
	// Returning 0 ends the loop in __qdisc_run, so the run scheduled here is what retries the
	// buffer.
	netif_schedule(dev);
	return 0;
}

static int handle_dev_cpu_collision(struct sk_buff *skb, struct net_device *dev, struct Qdisc *q)
	__requires(dev->queue_lock)
{
	// If this CPU already owns the transmit lock, the device is sending into itself and a retry
	// would meet the same holder, so the buffer is freed. Contention with another CPU is only
	// counted and the buffer requeued.
	if (unlikely(dev->xmit_lock_owner == (int)smp_processor_id())) {
		kfree_skb(skb);
		if (net_ratelimit())
			printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
		return (int)q->q.qlen;
	}
	__get_cpu_var(netdev_rx_stat).cpu_collision++;
	return requeue_skb(skb, dev, q);
}

// One buffer to the driver; the queue length when there is more to do.
static int qdisc_restart(struct net_device *dev) __requires(dev->queue_lock) __no_lock_analysis
{
	struct Qdisc *q = dev->qdisc;
	struct sk_buff *skb = dequeue_skb(dev, q);
	if (unlikely(!skb))
		return 0;
	int ret;
	{
		// The owner is read before the driver gets the buffer, which may be freed by the time the
		// driver call returns.
		ExecEnvGuard env(skb->owner_env);
		// Enqueuers can proceed while the driver works. The running bit, cleared at the end of
		// __qdisc_run, covers this gap for dev_deactivate.
		spin_unlock(&dev->queue_lock);
		bool lltx = dev->features & NETIF_F_LLTX;
		if (!lltx)
			netif_tx_lock(dev);
		ret = dev_hard_start_xmit(skb, dev);
		if (!lltx)
			netif_tx_unlock(dev);
		spin_lock(&dev->queue_lock);
		// dev_deactivate may have installed noop_qdisc while the lock was free, so a refused
		// buffer must go to the current discipline and not to the one it came from.
		q = dev->qdisc;
	}
	switch (ret) {
	case NETDEV_TX_OK:
		return (int)q->q.qlen;
	case NETDEV_TX_LOCKED:
		return handle_dev_cpu_collision(skb, dev, q);
	default:
		if (unlikely(ret != NETDEV_TX_BUSY && net_ratelimit()))
			printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
		return requeue_skb(skb, dev, q);
	}
}

KAPI void __qdisc_run(struct net_device *dev)
{
	unsigned long start_time = jiffies;
	while (qdisc_restart(dev)) {
		if (netif_queue_stopped(dev))
			break;
		// Another user of the processor, or a tick gone: the softirq
		// goes on later.
		if (need_resched() || jiffies != start_time) {
			netif_schedule(dev);
			break;
		}
	}
	// dev_deactivate waits for this bit, so each way out of the loop has to pass here.
	clear_bit(__LINK_STATE_QDISC_RUNNING, &dev->state);
}

// ---- the watchdog ------------------------------------------------------------------------

static void __netdev_watchdog_up(struct net_device *dev)
{
	if (!dev->tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	// mod_timer returns 0 when the timer was not pending. A pending timer thus holds exactly one
	// device reference, however often it is re-armed.
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
		dev_hold(dev);
}

static void dev_watchdog(unsigned long arg)
{
	struct net_device *dev = (struct net_device *)arg;
	netif_tx_lock(dev);
	if (dev->qdisc != &noop_qdisc && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
		// With trans_start 1000 and a timeout of 500 ticks, a stopped queue is reported from tick
		// 1501 on.
		if (netif_queue_stopped(dev) &&
		    time_after(jiffies, dev->trans_start + (unsigned long)dev->watchdog_timeo)) {
			printk(KERN_INFO "NETDEV WATCHDOG: %s: transmit timed out\n", dev->name);
			dev->tx_timeout(dev);
		}
		__netdev_watchdog_up(dev);
	}
	netif_tx_unlock(dev);
	// Drops the reference of the firing that just ended; the re-arm above took a new one, as the
	// timer was no longer pending.
	dev_put(dev);
}

KAPI void dev_watchdog_up(struct net_device *dev) { __netdev_watchdog_up(dev); }

KAPI void dev_watchdog_down(struct net_device *dev)
{
	netif_tx_lock_bh(dev);
	// If the timer was not pending there is no reference to drop here: a handler already under way
	// drops its own.
	if (del_timer(&dev->watchdog_timer))
		dev_put(dev);
	netif_tx_unlock_bh(dev);
}

// ---- noop and noqueue --------------------------------------------------------------------

static int noop_enqueue(struct sk_buff *skb, struct Qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_CN;
}

static struct sk_buff *noop_dequeue(struct Qdisc *) { return nullptr; }

static int noop_requeue(struct sk_buff *skb, struct Qdisc *)
{
	if (net_ratelimit())
		printk(KERN_DEBUG "%s deferred output. It is buggy.\n", skb->dev->name);
	kfree_skb(skb);
	return NET_XMIT_CN;
}

const struct Qdisc_ops noop_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "noop",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.requeue = noop_requeue,
	.owner = nullptr,
};

// One static object serves many devices. TCQ_F_BUILTIN makes qdisc_destroy return at once, so
// dev_shutdown can pass it in without a test.
struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noop_qdisc_ops,
	.list = LIST_HEAD_INIT(noop_qdisc.list),
};

const struct Qdisc_ops noqueue_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "noqueue",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.requeue = noop_requeue,
	.owner = nullptr,
};

// The empty enqueue marks a device without a queue.
struct Qdisc noqueue_qdisc = {
	.enqueue = nullptr,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noqueue_qdisc_ops,
	.list = LIST_HEAD_INIT(noqueue_qdisc.list),
};

// ---- pfifo_fast --------------------------------------------------------------------------

static constexpr u8 prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
#define PFIFO_FAST_BANDS 3

static struct sk_buff_head *prio2list(struct sk_buff *skb, struct Qdisc *qdisc)
{
	// The private area is an array of list heads, one per band. The mask keeps the index inside
	// the 16-entry table: priority 22 becomes 6, which maps to band 0.
	struct sk_buff_head *list = (struct sk_buff_head *)qdisc_priv(qdisc);
	return list + prio2band[skb->priority & TC_PRIO_MAX];
}

static int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc)
{
	struct sk_buff_head *list = prio2list(skb, qdisc);
	// The limit holds per band: with tx_queue_len 1000 the three bands together can take 3000
	// buffers, and a full band 2 does not block band 0.
	if (skb_queue_len(list) < qdisc->dev->tx_queue_len) {
		// The buffers sit in the band lists; this count is their sum, which qdisc_restart returns
		// to say whether work is left.
		qdisc->q.qlen++;
		return __qdisc_enqueue_tail(skb, qdisc, list);
	}
	return qdisc_drop(skb, qdisc);
}

static struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
	struct sk_buff_head *list = (struct sk_buff_head *)qdisc_priv(qdisc);
	// Strict priority: band 1 is served when band 0 is empty, and band 2 when both are.
	for (int prio = 0; prio < PFIFO_FAST_BANDS; prio++) {
		if (!skb_queue_empty(list + prio)) {
			qdisc->q.qlen--;
			return __qdisc_dequeue_head(qdisc, list + prio);
		}
	}
	return nullptr;
}

static int pfifo_fast_requeue(struct sk_buff *skb, struct Qdisc *qdisc)
{
	// There is no limit test, since the buffer had been admitted before.
	qdisc->q.qlen++;
	return __qdisc_requeue(skb, qdisc, prio2list(skb, qdisc));
}

static void pfifo_fast_reset(struct Qdisc *qdisc)
{
	struct sk_buff_head *list = (struct sk_buff_head *)qdisc_priv(qdisc);
	for (int prio = 0; prio < PFIFO_FAST_BANDS; prio++)
		__qdisc_reset_queue(qdisc, list + prio);
	qdisc->qstats.backlog = 0;
	qdisc->q.qlen = 0;
}

static int pfifo_fast_dump(struct Qdisc *, struct sk_buff *skb)
{
	struct tc_prio_qopt opt = {.bands = PFIFO_FAST_BANDS, .priomap = {}};
	memcpy(&opt.priomap, prio2band, TC_PRIO_MAX + 1);
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return (int)skb->len;
}

static int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *)
{
	struct sk_buff_head *list = (struct sk_buff_head *)qdisc_priv(qdisc);
	for (int prio = 0; prio < PFIFO_FAST_BANDS; prio++)
		skb_queue_head_init(list + prio);
	return 0;
}

const struct Qdisc_ops pfifo_fast_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "pfifo_fast",
	.priv_size = PFIFO_FAST_BANDS * sizeof(struct sk_buff_head),
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.requeue = pfifo_fast_requeue,
	.drop = nullptr,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
	.destroy = nullptr,
	.change = nullptr,
	.dump = pfifo_fast_dump,
	.dump_stats = nullptr,
	.owner = nullptr,
};

// ---- instances ---------------------------------------------------------------------------

KAPI struct Qdisc *qdisc_alloc(struct net_device *dev, const struct Qdisc_ops *ops)
{
	// The extra bytes leave room to round the start up. With an alignment of 32, memory at 0x1010
	// gives a structure at 0x1020 and padded 16, which __qdisc_destroy subtracts to get back the
	// pointer for kfree.
	size_t size = QDISC_ALIGN(sizeof(struct Qdisc)) + (size_t)ops->priv_size + (QDISC_ALIGNTO - 1);
	void *p = kzalloc(size, GFP_KERNEL);
	if (!p)
		return (struct Qdisc *)ERR_PTR(-ENOBUFS);
	struct Qdisc *sch = (struct Qdisc *)QDISC_ALIGN((unsigned long)p);
	sch->padded = (int)((char *)sch - (char *)p);
	INIT_LIST_HEAD(&sch->list);
	skb_queue_head_init(&sch->q);
	sch->ops = ops;
	sch->enqueue = ops->enqueue;
	sch->dequeue = ops->dequeue;
	sch->dev = dev;
	dev_hold(dev);
	atomic_set(&sch->refcnt, 1);
	return sch;
}

KAPI struct Qdisc *qdisc_create_dflt(struct net_device *dev, const struct Qdisc_ops *ops, unsigned int parentid)
{
	struct Qdisc *sch = qdisc_alloc(dev, ops);
	if (IS_ERR(sch))
		return nullptr;
	sch->stats_lock = &dev->queue_lock;
	sch->parent = parentid;
	if (!ops->init || ops->init(sch, nullptr) == 0)
		return sch;
	// An ops->destroy hook is therefore also called after its own init has failed.
	qdisc_destroy(sch);
	return nullptr;
}

KAPI void qdisc_reset(struct Qdisc *qdisc)
{
	if (qdisc->ops->reset)
		qdisc->ops->reset(qdisc);
}

static void __qdisc_destroy(struct rcu_head *head)
{
	struct Qdisc *qdisc = container_of(head, struct Qdisc, q_rcu);
	kfree((char *)qdisc - qdisc->padded);
}

KAPI void qdisc_destroy(struct Qdisc *qdisc)
{
	if ((qdisc->flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&qdisc->refcnt))
		return;
	list_del(&qdisc->list);
	gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
	const struct Qdisc_ops *ops = qdisc->ops;
	if (ops->reset)
		ops->reset(qdisc);
	if (ops->destroy)
		ops->destroy(qdisc);
	module_put(ops->owner);
	dev_put(qdisc->dev);
	// The memory stays for a grace period, because RCU readers may still hold the pointer they
	// read from dev->qdisc.
	call_rcu(&qdisc->q_rcu, __qdisc_destroy);
}

// ---- devices coming and going ------------------------------------------------------------

KAPI void dev_activate(struct net_device *dev)
{
	// A discipline installed earlier stays in qdisc_sleeping and is used again; a default is made
	// only when there is none.
	if (dev->qdisc_sleeping == &noop_qdisc) {
		struct Qdisc *qdisc;
		if (dev->tx_queue_len) {
			qdisc = qdisc_create_dflt(dev, &pfifo_fast_ops, TC_H_ROOT);
			if (!qdisc) {
				printk(KERN_INFO "%s: activation failed\n", dev->name);
				return;
			}
			list_add_tail(&qdisc->list, &dev->qdisc_list);
		} else {
			qdisc = &noqueue_qdisc;
		}
		dev->qdisc_sleeping = qdisc;
	}
	if (!netif_carrier_ok(dev))
		return; // activation waits for the carrier
	spin_lock_bh(&dev->queue_lock);
	rcu_assign_pointer(dev->qdisc, dev->qdisc_sleeping);
	if (dev->qdisc != &noqueue_qdisc) {
		// A fresh stamp keeps the time the device was down from counting as a transmit stall.
		dev->trans_start = jiffies;
		dev_watchdog_up(dev);
	}
	spin_unlock_bh(&dev->queue_lock);
}

KAPI void dev_deactivate(struct net_device *dev)
{
	struct sk_buff *skb;
	spin_lock_bh(&dev->queue_lock);
	struct Qdisc *qdisc = dev->qdisc;
	// Swapped before the reset, so that packets enqueued later reach noop_qdisc and are freed
	// instead of filling the emptied queue.
	dev->qdisc = &noop_qdisc;
	qdisc_reset(qdisc);
	skb = dev->gso_skb;
	dev->gso_skb = nullptr;
	spin_unlock_bh(&dev->queue_lock);
	kfree_skb(skb);

	dev_watchdog_down(dev);
	synchronize_rcu();
	// Wait for a queue run still going on another processor.
	bool warned = false;
	for (;;) {
		while (test_bit(__LINK_STATE_QDISC_RUNNING, &dev->state))
			yield();
		// The bit is tested once more under the queue lock. If it is set again, the wait starts
		// over, with a single warning.
		spin_lock_bh(&dev->queue_lock);
		bool running = test_bit(__LINK_STATE_QDISC_RUNNING, &dev->state);
		spin_unlock_bh(&dev->queue_lock);
		if (!running)
			break;
		if (!warned) {
			WARN_ON(1);
			warned = true;
		}
	}
}

KAPI void dev_init_scheduler(struct net_device *dev)
{
	qdisc_lock_tree(dev);
	dev->qdisc = &noop_qdisc;
	dev->qdisc_sleeping = &noop_qdisc;
	INIT_LIST_HEAD(&dev->qdisc_list);
	qdisc_unlock_tree(dev);
	setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

KAPI void dev_shutdown(struct net_device *dev)
{
	qdisc_lock_tree(dev);
	struct Qdisc *qdisc = dev->qdisc_sleeping;
	// The device stops pointing at the old discipline before it is destroyed.
	dev->qdisc = &noop_qdisc;
	dev->qdisc_sleeping = &noop_qdisc;
	qdisc_destroy(qdisc);
	qdisc = dev->qdisc_ingress;
	if (qdisc) {
		dev->qdisc_ingress = nullptr;
		qdisc_destroy(qdisc);
	}
	// The watchdog must have been stopped earlier, as dev_deactivate does; a pending timer would
	// still hold the device.
	BUG_TRAP(!timer_pending(&dev->watchdog_timer));
	qdisc_unlock_tree(dev);
}
