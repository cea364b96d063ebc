// The receive road: drivers hand buffers to netif_rx (queued on the
// processor's backlog) or poll them through NAPI from the receive softirq;
// netif_receive_skb delivers each to the taps, the ingress discipline, the
// bridge and macvlan hooks and the protocol handlers, acting for the
// environment that owns the receiving device. Also the handler registry,
// the start-up of the device layer and the hand-over of a dead processor's
// queues. The input queue and poll list of a processor are changed only
// with interrupts off.
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/interrupt.h>
#include <asm/irqflags.h>
#include <kavix/bottom_half.h>
#include <kavix/rcupdate.h>
#include <kavix/rculist.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/net_ratelimit.h>
#include <kavix/ktime.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <net/sch_generic.h>
#include <net/pkt_cls.h>
#include <net/net_namespace.h>
#include <kavix/netpoll.h>
#include <net/netdma.h>
#include "dev_internal.h"

// Carries received frames from drivers to protocol handlers. netif_rx queues a frame on this
// processor's input queue and schedules its backlog, a NAPI instance like those of drivers;
// net_rx_action polls the scheduled instances within a budget, and process_backlog passes queued
// frames to netif_receive_skb. That function walks the handler lists under RCU, while dev_add_pack
// and __dev_remove_pack change them under ptype_lock. net_dev_init must set up the lists and each
// processor's queues before the softirqs are opened. dev_cpu_callback moves a dead processor's
// work to the one running it.
DEFINE_PER_CPU(struct softnet_data, softnet_data);
DEFINE_PER_CPU(struct netif_rx_stats, netdev_rx_stat);

// The test in netif_rx is "qlen <= limit", so a queue holding 1000 frames takes one more and the
// longest is 1001.
int netdev_max_backlog = 1000;
// Frames one run of net_rx_action may handle over all instances. It is tested before each poll, so
// the last poll can overshoot it.
int netdev_budget = 300;
// process_backlog copies this into its instance at every poll, so a change reaches a processor's
// backlog without a restart.
int weight_p = 64;

// Counts the users that want time stamps, so each net_enable_timestamp needs one
// net_disable_timestamp.
atomic_t netstamp_needed = ATOMIC_INIT(0);

// This hook and the next are skipped while null. Each is handed the frame and returns the one to
// go on with, or null if it kept or freed it.
struct sk_buff *(*br_handle_frame_hook)(struct net_bridge_port *p, struct sk_buff *skb);
struct sk_buff *(*macvlan_handle_frame_hook)(struct sk_buff *skb);
int (*br_xmit_hook)(struct sk_buff *skb, struct net_bridge_port *p);

// ---- handlers ----------------------------------------------------------------------------

static DEFINE_SPINLOCK(ptype_lock);
struct list_head ptype_all = LIST_HEAD_INIT(ptype_all);
struct list_head ptype_base[PTYPE_HASH_SIZE];

// The handler can be called as soon as it is linked, so the caller must have filled it in
// completely. The structure is linked itself, not copied, and must stay in place until it is
// removed. Taps for ETH_P_ALL are also counted in netdev_nit.
KAPI void dev_add_pack(struct packet_type *pt)
{
	spin_lock_bh(&ptype_lock);
	if (pt->type == htons(ETH_P_ALL)) {
		atomic_inc(&netdev_nit);
		list_add_rcu(&pt->list, &ptype_all);
	} else {
		list_add_rcu(&pt->list, ptype_bucket(pt->type));
	}
	spin_unlock_bh(&ptype_lock);
}

// On return other processors may still be running the handler, so pt must not be freed or reused
// before a grace period; dev_remove_pack adds that wait. The type selects the list to search, so
// it must not have changed since dev_add_pack.
KAPI void __dev_remove_pack(struct packet_type *pt)
{
	struct list_head *head = pt->type == htons(ETH_P_ALL) ? &ptype_all : ptype_bucket(pt->type);
	spin_lock_bh(&ptype_lock);
	struct packet_type *p;
	bool found = false;
	// The list is searched instead of unlinking pt at once, so removing a handler that is not
	// registered gives a warning and not a corrupted list.
	list_for_each_entry(p, head, list) {
		if (p == pt) {
			list_del_rcu(&pt->list);
			if (pt->type == htons(ETH_P_ALL))
				atomic_dec(&netdev_nit);
			found = true;
			break;
		}
	}
	spin_unlock_bh(&ptype_lock);
	if (!found)
		printk(KERN_WARNING "dev_remove_pack: %p not found.\n", pt);
}

KAPI void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	// Waits until receivers that may have seen the handler are done, after which its memory can
	// go. This sleeps, so it may not be called from atomic context.
	synchronize_net();
}

// ---- time stamps and faults --------------------------------------------------------------

KAPI void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }

KAPI void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }

KAPI void netdev_rx_csum_fault(struct net_device *dev)
{
	if (net_ratelimit()) {
		printk(KERN_ERR "%s: hw csum failure.\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}

// ---- NAPI --------------------------------------------------------------------------------

KAPI void __napi_schedule(struct napi_struct *n)
{
	// The caller must already have claimed NAPI_STATE_SCHED, which keeps the instance from being
	// on two poll lists at once. Interrupts are off because drivers add to this list from their
	// interrupt handlers.
	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&n->poll_list, &__get_cpu_var(softnet_data).poll_list);
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_restore(flags);
}

KAPI void napi_complete(struct napi_struct *n)
{
	unsigned long flags;
	local_irq_save(flags);
	__napi_complete(n);
	local_irq_restore(flags);
}

KAPI void napi_disable(struct napi_struct *n)
{
	// The DISABLE bit makes net_rx_action complete an instance that would otherwise go on polling.
	// This function then takes the SCHED bit and keeps it, so nobody can schedule the instance
	// until it is enabled. It sleeps while waiting, and a second call without an enable in between
	// would wait forever.
	set_bit(NAPI_STATE_DISABLE, &n->state);
	while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
		msleep(1);
	clear_bit(NAPI_STATE_DISABLE, &n->state);
}

KAPI void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
			 int weight)
{
	INIT_LIST_HEAD(&napi->poll_list);
	napi->poll = poll;
	napi->weight = weight;
	napi->dev = dev;
	list_add(&napi->dev_list, &dev->napi_list);
	spin_lock_init(&napi->poll_lock);
	napi->poll_owner = -1;
	// A new instance starts as if napi_disable had been called: the SCHED bit is taken, and the
	// driver must enable the instance before it can be scheduled.
	set_bit(NAPI_STATE_SCHED, &napi->state);
}

KAPI void netif_napi_del(struct napi_struct *napi) { list_del_init(&napi->dev_list); }

// ---- delivery ----------------------------------------------------------------------------

KAPI int netif_rx(struct sk_buff *skb)
{
	// netpoll has taken the frame, so it must not be touched or freed here.
	if (netpoll_rx(skb))
		return NET_RX_DROP;
	if (!skb->stamp)
		net_timestamp(skb);

	unsigned long flags;
	local_irq_save(flags);
	struct softnet_data *queue = &__get_cpu_var(softnet_data);
	__get_cpu_var(netdev_rx_stat).total++;
	if (queue->input_pkt_queue.qlen <= (u32)netdev_max_backlog) {
		// A queue with frames in it already has its backlog scheduled, so just the first frame has
		// to do so. Scheduling before queueing is harmless, because the softirq cannot run here
		// while interrupts are off.
		if (!queue->input_pkt_queue.qlen)
			napi_schedule(&queue->backlog);
		// The frame may wait while its device is being unregistered; this reference keeps the
		// device until process_backlog drops it after delivery.
		dev_hold(skb->dev);
		__skb_queue_tail(&queue->input_pkt_queue, skb);
		local_irq_restore(flags);
		return NET_RX_SUCCESS;
	}
	__get_cpu_var(netdev_rx_stat).dropped++;
	local_irq_restore(flags);
	kfree_skb(skb);
	return NET_RX_DROP;
}

KAPI int netif_rx_ni(struct sk_buff *skb)
{
	int err = netif_rx(skb);
	// Outside interrupt context no interrupt exit follows to run the softirq just raised, so it is
	// run here.
	if (local_softirq_pending())
		do_softirq();
	return err;
}

static int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	// The handler consumes one reference, and the caller still needs the frame for the next
	// receiver.
	atomic_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

KAPI int ing_filter(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	u32 ttl = G_TC_RTTL(skb->tc_verdict);
	// The counter in tc_verdict limits redirect loops. It goes from 0 to 1 on the first pass and
	// from 4 to 5 on the fifth, and the sixth pass finds 5 and is shot. The caller frees the
	// frame.
	if (ttl > 4) {
		if (net_ratelimit())
			printk(KERN_WARNING "Redir loop detected Dropping packet (%d->%d)\n", skb->input_ifindex,
			       dev->ifindex);
		return TC_ACT_SHOT;
	}
	skb->tc_verdict = (u16)SET_TC_RTTL(skb->tc_verdict, ttl + 1);
	skb->tc_verdict = (u16)SET_TC_AT(skb->tc_verdict, AT_INGRESS);
	// Stays the answer for a device without an ingress qdisc. The qdisc pointer is read under
	// ingress_lock, so it cannot be exchanged between the test and the enqueue.
	int result = TC_ACT_OK;
	spin_lock(&dev->ingress_lock);
	struct Qdisc *q = dev->qdisc_ingress;
	if (q)
		result = q->enqueue(skb, q);
	spin_unlock(&dev->ingress_lock);
	return result;
}

KAPI int netif_receive_skb(struct sk_buff *skb)
{
	// Devices with NAPI instances enter here directly, so netpoll gets its look now; a device
	// without any had it in netif_rx.
	if (!list_empty(&skb->dev->napi_list) && netpoll_receive_skb(skb))
		return NET_RX_DROP;
	if (!skb->stamp)
		net_timestamp(skb);
	// Set once, before a bonded frame is moved to its master, so it goes on naming the device that
	// really received the frame.
	if (!skb->input_ifindex)
		skb->input_ifindex = skb->dev->ifindex;

	struct net_device *orig_dev = skb->dev;
	if (orig_dev->master) {
		if (skb_bond_should_drop(skb)) {
			kfree_skb(skb);
			return NET_RX_DROP;
		}
		// From here the frame belongs to the bonding master: handlers bound to the master match
		// it, and the environment is the master's. orig_dev still tells handlers which slave it
		// came in on.
		skb->dev = orig_dev->master;
	}
	__get_cpu_var(netdev_rx_stat).total++;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	// The driver has already pulled the link header, so the distance between the two headers is
	// its length, 14 for plain Ethernet.
	skb->link_header_len = (u16)(skb->network_header - skb->link_header);

	BUG_ON(!skb->dev->owner_env);
	skb->owner_env = skb->dev->owner_env;
	ExecEnvGuard env(skb->owner_env);

	// pt_prev trails one match behind, so the final receiver gets the frame without an extra
	// reference. With matches A, B and C, A and B go through deliver_skb as the next match is
	// found, and C is called directly at the end, consuming the original reference.
	struct packet_type *ptype, *pt_prev = nullptr;
	int ret = NET_RX_DROP;
	rcu_read_lock();
	// TC_NCLS marks a frame that is not to be classified again, so both the taps and the ingress
	// qdisc are passed over. The bit is cleared so that it works once.
	if (skb->tc_verdict & TC_NCLS) {
		skb->tc_verdict &= (u16)~TC_NCLS;
		goto ncls;
	}
	list_for_each_entry_rcu(ptype, &ptype_all, list) {
		if (!ptype->dev || ptype->dev == skb->dev) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
	}
	if (skb->dev->qdisc_ingress) {
		// The pending tap is served before the filter, which may change or drop the frame. With no
		// tap pending, TC_OK2MUNGE tells the actions that they may alter the frame in place.
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		} else {
			skb->tc_verdict = (u16)(skb->tc_verdict | TC_OK2MUNGE);
		}
		int verdict = ing_filter(skb);
		if (verdict == TC_ACT_SHOT || verdict == TC_ACT_STOLEN) {
			kfree_skb(skb);
			goto out;
		}
	}
	skb->tc_verdict = 0;
ncls:
	if (skb->packet_kind != PACKET_LOOPBACK && skb->dev->br_port && br_handle_frame_hook) {
		// The bridge may keep or free the frame, so the handler still pending must have it first.
		// The macvlan hook below follows the same rule.
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		skb = br_handle_frame_hook(skb->dev->br_port, skb);
		if (!skb)
			goto out;
	}
	if (skb->dev->macvlan_port && macvlan_handle_frame_hook) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		skb = macvlan_handle_frame_hook(skb);
		if (!skb)
			goto out;
	}
	{
		// Read after the hooks, since either may have returned a different frame.
		__be16 type = skb->protocol;
		list_for_each_entry_rcu(ptype, ptype_bucket(type), list) {
			// Different types can share a hash bucket, so the type is compared as well.
			if (ptype->type == type && (!ptype->dev || ptype->dev == skb->dev)) {
				if (pt_prev)
					ret = deliver_skb(skb, pt_prev, orig_dev);
				pt_prev = ptype;
			}
		}
	}
	if (pt_prev) {
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	} else {
		// No handler wanted the frame, and nobody else will release it.
		kfree_skb(skb);
		ret = NET_RX_DROP;
	}
out:
	rcu_read_unlock();
	return ret;
}

// ---- the receive softirq -----------------------------------------------------------------

static int process_backlog(struct napi_struct *napi, int quota)
{
	struct softnet_data *queue = &__get_cpu_var(softnet_data);
	unsigned long start_time = jiffies;
	int work = 0;
	napi->weight = weight_p;
	do {
		// netif_rx adds to this queue from interrupt handlers, so they are shut out during the
		// dequeue and let in again for the delivery.
		local_irq_disable();
		struct sk_buff *skb = __skb_dequeue(&queue->input_pkt_queue);
		if (!skb) {
			// Finding the queue empty and completing must happen with interrupts off throughout.
			// Otherwise a frame could arrive in between, find the SCHED bit still set and not
			// schedule the backlog, and then be stranded when the completion took it off the list.
			__napi_complete(napi);
			local_irq_enable();
			break;
		}
		local_irq_enable();
		// Remembered first, because delivery consumes the frame and may point skb->dev at a
		// bonding master, while the reference to drop is on the original device.
		struct net_device *dev = skb->dev;
		netif_receive_skb(skb);
		dev_put(dev);
	} while (++work < quota && jiffies == start_time);
	return work;
}

static void net_rx_action(struct softirq_action *)
{
	struct list_head *list = &__get_cpu_var(softnet_data).poll_list;
	unsigned long start_time = jiffies;
	int budget = netdev_budget;
	local_irq_disable();
	while (!list_empty(list)) {
		// With a budget of 300 and a weight of 64, four full polls leave 44, the fifth brings it
		// to -20, and the run stops. It also stops when the jiffy changes. The softirq is raised
		// again, so what is left on the list is polled later.
		if (unlikely(budget <= 0 || jiffies != start_time)) {
			__get_cpu_var(netdev_rx_stat).time_squeeze++;
			raise_softirq_irqoff(NET_RX_SOFTIRQ);
			break;
		}
		local_irq_enable();
		// Only this processor takes instances off its list, so the
		// first one stays first while interrupts are on.
		struct napi_struct *n = list_entry(list->next, struct napi_struct, poll_list);
		void *have = netpoll_poll_lock(n);
		int weight = n->weight, work = 0;
		// netpoll may have polled and completed this instance before its lock was obtained here;
		// then there is nothing to do and work stays 0.
		if (test_bit(NAPI_STATE_SCHED, &n->state))
			work = n->poll(n, weight);
		WARN_ON_ONCE(work > weight);
		budget -= work;
		local_irq_disable();
		// A poll that used its full weight must not have completed the instance, so it still
		// belongs to this loop and goes to the tail to give others a turn. After less work it may
		// be completed and scheduled elsewhere, so its list entry is left alone.
		if (unlikely(work == weight)) {
			// Completing here releases the SCHED bit that napi_disable is waiting for.
			if (unlikely(napi_disable_pending(n)))
				__napi_complete(n);
			else
				list_move_tail(&n->poll_list, list);
		}
		netpoll_poll_unlock(have);
	}
	local_irq_enable();
	netdev_dma_issue_pending();
}

// ---- processors going away ---------------------------------------------------------------

static int dev_cpu_callback(struct notifier_block *, unsigned long action, void *ocpu)
{
	// The queues are taken over once the processor is dead, when it can no longer change them
	// itself.
	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	unsigned int oldcpu = (unsigned int)(unsigned long)ocpu;
	local_irq_disable();
	struct softnet_data *sd = &__get_cpu_var(softnet_data);
	struct softnet_data *oldsd = &per_cpu(softnet_data, oldcpu);
	struct sk_buff **list_skb = &sd->completion_queue;
	// Walks to the null link that ends this processor's list and hangs the dead one's list there.
	// An empty list on either side needs no special case, and the output queue below is joined in
	// the same way.
	while (*list_skb)
		list_skb = &(*list_skb)->next;
	*list_skb = oldsd->completion_queue;
	oldsd->completion_queue = nullptr;
	struct net_device **list_net = &sd->output_queue;
	while (*list_net)
		list_net = &(*list_net)->next_sched;
	*list_net = oldsd->output_queue;
	oldsd->output_queue = nullptr;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	// What was scheduled there would wait for good, and its devices stay
	// held: the backlog's frames go again below, so it is done with; the
	// devices' instances are polled here.
	while (!list_empty(&oldsd->poll_list)) {
		struct napi_struct *n = list_entry(oldsd->poll_list.next, struct napi_struct, poll_list);
		list_del_init(&n->poll_list);
		if (n == &oldsd->backlog) {
			// Frees the dead backlog to be scheduled again should the processor come back. The
			// other instances keep their SCHED bit, since they just move to another list.
			clear_bit(NAPI_STATE_SCHED, &n->state);
			continue;
		}
		list_add_tail(&n->poll_list, &sd->poll_list);
		raise_softirq_irqoff(NET_RX_SOFTIRQ);
	}
	// Interrupts can be on for the loop below: nobody else uses the dead queue, and netif_rx
	// protects the live one itself.
	local_irq_enable();
	// Each frame held its device while it waited there; netif_rx takes
	// another for the live processor's backlog, so the old one goes.
	while (struct sk_buff *skb = __skb_dequeue(&oldsd->input_pkt_queue)) {
		// netif_rx may free the frame when the live backlog is full, so the device is read
		// beforehand. The old reference is dropped in either case.
		struct net_device *dev = skb->dev;
		netif_rx(skb);
		dev_put(dev);
	}
	return NOTIFY_OK;
}

static struct notifier_block dev_cpu_notifier = {
	.notifier_call = dev_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

// ---- start-up ----------------------------------------------------------------------------

static int __init net_dev_init(void)
{
	// dev_boot_phase is cleared further down, so a second run would stop here.
	BUG_ON(!dev_boot_phase);
	if (dev_proc_init())
		return -ENOMEM;
	if (netdev_kobject_init())
		return -ENOMEM;
	INIT_LIST_HEAD(&ptype_all);
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
	if (netdev_register_pernet())
		return -ENOMEM;
	int i;
	// Covers all possible processors and not just those online, so one brought up later finds its
	// queues ready. Unlike netif_napi_add this does not take the SCHED bit, so netif_rx can
	// schedule the backlog without an enable.
	for_each_possible_cpu(i) {
		struct softnet_data *queue = &per_cpu(softnet_data, i);
		skb_queue_head_init(&queue->input_pkt_queue);
		queue->completion_queue = nullptr;
		INIT_LIST_HEAD(&queue->poll_list);
		queue->backlog.poll = process_backlog;
		queue->backlog.weight = weight_p;
		queue->backlog.poll_owner = -1;
		spin_lock_init(&queue->backlog.poll_lock);
	}
	netdev_dma_register();
	dev_boot_phase = 0;
	// The softirqs are opened after the per-processor lists exist, because their handlers walk
	// those lists.
	open_softirq(NET_TX_SOFTIRQ, net_tx_action, nullptr);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action, nullptr);
	register_cpu_notifier(&dev_cpu_notifier);
	dst_init();
	dev_mcast_init();
	return 0;
}
// Subsystem initcalls run before the device initcalls, so built-in drivers that start at that
// level find the device layer ready.
subsys_initcall(net_dev_init);
