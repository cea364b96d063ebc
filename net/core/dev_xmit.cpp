// The transmit road: every buffer a protocol sends enters dev_queue_xmit,
// is adapted to what the device can take (linear data, software checksum,
// software segmentation), copied to the taps, and queued in the device's
// discipline or handed to a queueless driver at once under its transmit
// lock. The transmit softirq frees buffers released from interrupts and
// runs the queues of devices that were stopped. It all runs with bottom
// halves off, which is also the read side of the discipline pointer and
// the tap list.
#include <kavix/netdevice.h>
#include <kavix/interrupt.h>
#include <kavix/bottom_half.h>
#include <kavix/hardirq.h>
#include <asm/irqflags.h>
#include <kavix/rcupdate.h>
#include <kavix/rculist.h>
#include <kavix/netpoll.h>
#include <kavix/net_ratelimit.h>
#include <kavix/highmem.h>
#include <kavix/ktime.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <asm/bug.h>
#include <net/sch_generic.h>
#include "dev_internal.h"

// Each list and pointer has its own guard: the per-CPU completion_queue and output_queue change
// only with local interrupts off, and the discipline is used under dev->queue_lock. dev_queue_xmit
// adapts buffers that need no segmentation and leaves the others to dev_hard_start_xmit, which
// splits them just before the driver sees them. A split buffer becomes the head of a list linked
// through next, so a send cut short by a busy driver resumes from the same head. dev_kfree_skb_irq
// and __netif_schedule fill the per-CPU lists, and net_tx_action detaches each one whole and works
// through it.
atomic_t netdev_nit = ATOMIC_INIT(0);

KAPI void netif_tx_lock_bh(struct net_device *dev) __no_lock_analysis
{
	spin_lock_bh(&dev->_xmit_lock);
	// Written only with the lock held, so dev_queue_xmit can compare it with its own CPU and
	// notice a driver that transmits again from inside its transmit routine.
	dev->xmit_lock_owner = smp_processor_id();
}

KAPI void netif_tx_unlock_bh(struct net_device *dev) __no_lock_analysis
{
	// Cleared while the lock is still held; after the unlock it could wipe out the number a new
	// holder has just stored.
	dev->xmit_lock_owner = -1;
	spin_unlock_bh(&dev->_xmit_lock);
}

// ---- scheduling and link state -----------------------------------------------------------

KAPI void __netif_schedule(struct net_device *dev)
{
	// The bit keeps a device on one output queue at a time: it has a single next_sched link, and a
	// second insert would corrupt a list. A caller that finds the bit set relies on the run
	// already pending.
	if (!test_and_set_bit(__LINK_STATE_SCHED, &dev->state)) {
		unsigned long flags;
		// Interrupt handlers push onto these lists too, and with interrupts off the code cannot
		// change CPU between finding the list and linking into it.
		local_irq_save(flags);
		struct softnet_data *sd = &__get_cpu_var(softnet_data);
		dev->next_sched = sd->output_queue;
		sd->output_queue = dev;
		raise_softirq_irqoff(NET_TX_SOFTIRQ);
		local_irq_restore(flags);
	}
}

KAPI void netif_device_detach(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netif_stop_queue(dev);
}

KAPI void netif_device_attach(struct net_device *dev)
{
	// Only the call that really sets the bit restarts the queue and the watchdog, so a repeated
	// attach does nothing.
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		netif_wake_queue(dev);
		dev_watchdog_up(dev);
	}
}

KAPI void netif_carrier_on(struct net_device *dev)
{
	// The bit has the inverse sense, clear meaning carrier present, and an event is fired only
	// when it changes.
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			dev_watchdog_up(dev);
	}
}

KAPI void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state))
		linkwatch_fire_event(dev);
}

KAPI void netif_dormant_on(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

KAPI void netif_dormant_off(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

// ---- freeing from interrupts -------------------------------------------------------------

KAPI void dev_kfree_skb_irq(struct sk_buff *skb)
{
	// With users at 2 this leaves 1 and returns. At zero nobody else holds the buffer, so its next
	// pointer is free to serve as the list link.
	if (atomic_dec_and_test(&skb->users)) {
		unsigned long flags;
		local_irq_save(flags);
		struct softnet_data *sd = &__get_cpu_var(softnet_data);
		skb->next = sd->completion_queue;
		sd->completion_queue = skb;
		raise_softirq_irqoff(NET_TX_SOFTIRQ);
		local_irq_restore(flags);
	}
}

KAPI void dev_kfree_skb_any(struct sk_buff *skb)
{
	// Either condition alone defers the free: a hard interrupt handler, or ordinary code running
	// with interrupts off.
	if (in_irq() || irqs_disabled())
		dev_kfree_skb_irq(skb);
	else
		kfree_skb(skb);
}

// ---- adapting the buffer -----------------------------------------------------------------

KAPI int skb_checksum_help(struct sk_buff *skb)
{
	// The checksums of a GSO buffer are left to segmentation; only the state changes here.
	if (skb_is_gso(skb))
		goto out_set_summed;
	{
		// checksum_start counts from head, the offset from data. With a headroom of 64 and a start
		// of 98 the sum begins at 34; a checksum_offset of 16 then puts the field at bytes 50 and
		// 51, so the linear part must hold at least 52.
		int offset = skb->checksum_start - (int)skb_headroom(skb);
		BUG_ON(offset >= (int)skb_headlen(skb));
		__wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
		offset += skb->checksum_offset;
		BUG_ON(offset + (int)sizeof(__sum16) > (int)skb_headlen(skb));
		// A clone shares these bytes with other holders, so the head is copied before the write
		// unless it is writable up to the field's end. The offset survives the copy because it
		// counts from skb->data.
		if (skb_cloned(skb) && !skb_clone_writable(skb, offset + (int)sizeof(__sum16))) {
			int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (ret)
				return ret;
		}
		*(__sum16 *)(skb->data + offset) = csum_fold(csum);
	}
out_set_summed:
	skb->checksum_state = CHECKSUM_NONE;
	return 0;
}

KAPI struct sk_buff *skb_gso_segment(struct sk_buff *skb, int features)
{
	// This error stands when no handler matches the protocol.
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	__be16 type = skb->protocol;
	BUG_ON(skb_shinfo(skb)->frag_list);
	skb_reset_link_header(skb);
	skb->link_header_len = (u16)(skb->network_header - skb->link_header);
	// The handlers work from the network header, so the link header is pulled here and pushed back
	// on the way out, on the error path too.
	__skb_pull(skb, skb->link_header_len);
	if (WARN_ON(skb->checksum_state != CHECKSUM_PARTIAL)) {
		if (skb_header_cloned(skb)) {
			int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (err) {
				skb_push(skb, skb->link_header_len);
				return (struct sk_buff *)ERR_PTR(err);
			}
		}
	}
	rcu_read_lock();
	struct packet_type *ptype;
	list_for_each_entry_rcu(ptype, ptype_bucket(type), list) {
		if (ptype->type != type || ptype->dev || !ptype->gso_segment)
			continue;
		if (unlikely(skb->checksum_state != CHECKSUM_PARTIAL)) {
			int err = ptype->gso_send_check(skb);
			// ERR_PTR(0) is a null pointer: when the check passes and the features suffice, segs
			// stays null, which tells the caller to send the buffer unsplit.
			segs = (struct sk_buff *)ERR_PTR(err);
			if (err || skb_gso_ok(skb, features))
				break;
			skb_push(skb, (unsigned)(skb->data - skb->network_header));
		}
		segs = ptype->gso_segment(skb, features);
		break;
	}
	rcu_read_unlock();
	skb_push(skb, (unsigned)(skb->data - skb->link_header));
	return segs;
}

// The destructor the segments' head buffer gets: the segments still
// unsent go with it.
struct dev_gso_cb {
	void (*destructor)(struct sk_buff *skb);
};
#define DEV_GSO_CB(skb) ((struct dev_gso_cb *)(skb)->control_block)
static_assert(sizeof(struct dev_gso_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));

static void dev_gso_skb_destructor(struct sk_buff *skb)
{
	while (struct sk_buff *nskb = skb->next) {
		skb->next = nskb->next;
		nskb->next = nullptr;
		kfree_skb(nskb);
	}
	// The buffer's own destructor, saved by dev_gso_segment, runs last, once the list is empty.
	if (DEV_GSO_CB(skb)->destructor)
		DEV_GSO_CB(skb)->destructor(skb);
}

static bool illegal_highdma(struct net_device *dev, struct sk_buff *skb)
{
	if (dev->features & NETIF_F_HIGHDMA)
		return false;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		if (PageHighMem(skb_shinfo(skb)->frags[i].page))
			return true;
	return false;
}

static int dev_gso_segment(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	// A device that cannot reach the buffer's high memory pages must not be given segments that
	// point at them, so scatter-gather is masked out for this call.
	int features = (int)dev->features & ~(illegal_highdma(dev, skb) ? NETIF_F_SG : 0);
	struct sk_buff *segs = skb_gso_segment(skb, features);
	if (!segs)
		return 0; // the device takes it as it is
	if (IS_ERR(segs))
		return (int)PTR_ERR(segs);
	skb->next = segs;
	// Saved before it is replaced; in the other order the new destructor would be stored and call
	// itself.
	DEV_GSO_CB(skb)->destructor = skb->destructor;
	skb->destructor = dev_gso_skb_destructor;
	return 0;
}

// A copy of every sent buffer to the taps.
static void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	net_timestamp(skb);
	rcu_read_lock();
	struct packet_type *ptype;
	list_for_each_entry_rcu(ptype, &ptype_all, list) {
		if ((ptype->dev && ptype->dev != dev) || (struct sock *)ptype->af_packet_priv == skb->owner_sock)
			continue;
		// The header changes below touch the clone only. If the allocation fails the remaining
		// taps miss this packet, but the send goes on.
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			break;
		skb_reset_link_header(skb2);
		if (skb2->network_header < skb2->data || skb2->network_header > skb2->tail) {
			if (net_ratelimit())
				printk(KERN_CRIT "protocol %04x is buggy, dev %s\n", skb2->protocol, dev->name);
			skb_reset_network_header(skb2);
		}
		skb2->transport_header = skb2->network_header;
		skb2->packet_kind = PACKET_OUTGOING;
		ptype->func(skb2, skb->dev, ptype, skb->dev);
	}
	rcu_read_unlock();
}

KAPI int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// A next pointer marks a head split by an earlier call that ended busy; it goes straight to
	// the loop, so it is neither tapped nor segmented twice.
	if (likely(!skb->next)) {
		if (!list_empty(&ptype_all))
			dev_queue_xmit_nit(skb, dev);
		if (netif_needs_gso(dev, skb)) {
			if (unlikely(dev_gso_segment(skb))) {
				kfree_skb(skb);
				// The buffer is gone, so the result must be 0: dev_queue_xmit frees the buffer on
				// any other result from a queueless device.
				return 0;
			}
			if (skb->next)
				goto gso;
		}
		if (dev->br_port && skb->bridge_mark != 1 && br_xmit_hook)
			br_xmit_hook(skb, dev->br_port);
		return dev->hard_start_xmit(skb, dev);
	}
gso:
	do {
		struct sk_buff *nskb = skb->next;
		skb->next = nskb->next;
		nskb->next = nullptr;
		if (dev->br_port && skb->bridge_mark != 1 && br_xmit_hook)
			br_xmit_hook(skb, dev->br_port);
		int rc = dev->hard_start_xmit(nskb, dev);
		if (unlikely(rc)) {
			// The refused segment returns to the front: from head, 2, 3 with 2 refused, the list
			// is again head, 2, 3 and the next call starts with 2.
			nskb->next = skb->next;
			skb->next = nskb;
			return rc;
		}
		if (unlikely(netif_queue_stopped(dev) && skb->next))
			return NETDEV_TX_BUSY;
	} while (skb->next);
	// The segments are all sent, so the head gets its own destructor back before it is freed.
	skb->destructor = DEV_GSO_CB(skb)->destructor;
	kfree_skb(skb);
	return 0;
}

// Hands a buffer to a device without a queue; NETDEV_TX_OK once the
// driver took it.
static int xmit_unqueued(struct sk_buff *skb, struct net_device *dev, int cpu)
{
	// An LLTX driver does its own locking, so neither the lock nor its owner is touched here.
	if (dev->features & NETIF_F_LLTX)
		return netif_queue_stopped(dev) ? NETDEV_TX_BUSY : dev_hard_start_xmit(skb, dev);
	__netif_tx_lock(dev, cpu);
	int rc = netif_queue_stopped(dev) ? NETDEV_TX_BUSY : dev_hard_start_xmit(skb, dev);
	netif_tx_unlock(dev);
	return rc;
}

// Consumes the buffer whatever the result: the discipline or the driver takes it, or it is freed
// here. The caller must not touch it afterwards.
KAPI int dev_queue_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int rc = -ENOMEM;

	if (!netif_needs_gso(dev, skb)) {
		if ((skb_shinfo(skb)->frag_list && !(dev->features & NETIF_F_FRAGLIST)) ||
		    (skb_shinfo(skb)->nr_frags && (!(dev->features & NETIF_F_SG) || illegal_highdma(dev, skb)))) {
			if (__skb_linearize(skb))
				goto out_kfree_skb;
		}
		if (skb->checksum_state == CHECKSUM_PARTIAL) {
			skb->transport_header = skb->head + skb->checksum_start;
			// A device with only NETIF_F_IP_CSUM sums IPv4 itself, while an IPv6 buffer is summed
			// by skb_checksum_help.
			bool hw = (dev->features & NETIF_F_GEN_CSUM) ||
				  ((dev->features & NETIF_F_IP_CSUM) && skb->protocol == htons(ETH_P_IP)) ||
				  ((dev->features & NETIF_F_IPV6_CSUM) && skb->protocol == htons(ETH_P_IPV6));
			if (!hw && skb_checksum_help(skb))
				goto out_kfree_skb;
		}
	}
	skb->tc_verdict = (u16)SET_TC_AT(skb->tc_verdict, AT_EGRESS);

	rcu_read_lock_bh();
	{
		struct Qdisc *q = rcu_dereference(dev->qdisc);
		if (q->enqueue) {
			spin_lock(&dev->queue_lock);
			// The discipline may have been replaced between the unlocked look and the lock, so it
			// is read and tested again.
			q = dev->qdisc;
			if (q->enqueue) {
				rc = q->enqueue(skb, q);
				qdisc_run(dev);
				spin_unlock(&dev->queue_lock);
				rcu_read_unlock_bh();
				return rc == NET_XMIT_BYPASS ? NET_XMIT_SUCCESS : rc;
			}
			spin_unlock(&dev->queue_lock);
		}
	}
	// No queue: loopback, tunnels and other virtual devices.
	if (dev->flags & IFF_UP) {
		int cpu = smp_processor_id();
		// Taking a transmit lock this CPU already holds would spin forever, for instance when a
		// tunnel routes into itself, so the buffer is dropped instead.
		if (dev->xmit_lock_owner != cpu) {
			if (xmit_unqueued(skb, dev, cpu) == NETDEV_TX_OK) {
				rcu_read_unlock_bh();
				return 0;
			}
			if (net_ratelimit())
				printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	rc = -ENETDOWN;
	rcu_read_unlock_bh();
out_kfree_skb:
	kfree_skb(skb);
	return rc;
}

// ---- the transmit softirq ----------------------------------------------------------------

KAPI void net_tx_action(struct softirq_action *)
{
	struct softnet_data *sd = &__get_cpu_var(softnet_data);
	if (sd->completion_queue) {
		local_irq_disable();
		// Detaching the whole list keeps interrupts off for two assignments instead of for all the
		// frees.
		struct sk_buff *clist = sd->completion_queue;
		sd->completion_queue = nullptr;
		local_irq_enable();
		while (clist) {
			struct sk_buff *skb = clist;
			clist = clist->next;
			BUG_TRAP(!atomic_read(&skb->users));
			__kfree_skb(skb);
		}
	}
	if (sd->output_queue) {
		local_irq_disable();
		struct net_device *head = sd->output_queue;
		sd->output_queue = nullptr;
		local_irq_enable();
		while (head) {
			struct net_device *dev = head;
			// Read before the bit is cleared, since from then on another CPU may queue the device
			// and overwrite the link.
			head = head->next_sched;
			smp_mb__before_clear_bit();
			// Cleared before the run, so a wake-up that arrives during qdisc_run schedules a new
			// one and is not lost.
			clear_bit(__LINK_STATE_SCHED, &dev->state);
			if (spin_trylock(&dev->queue_lock)) {
				qdisc_run(dev);
				spin_unlock(&dev->queue_lock);
			} else {
				// Another CPU holds the queue lock; the device is queued again so the softirq need
				// not spin.
				netif_schedule(dev);
			}
		}
	}
}
