// The destination cache's core: allocation against a family's operations,
// the collector that frees entries unlinked while still referenced (it
// backs off from 100 ticks up to two minutes while most stay held), the
// re-pointing of entries at the namespace's loopback device when their
// device goes, and the network-event chain. The collector and the device
// events serialise on dst_gc_mutex; the garbage list is handed over under
// its own spin lock, taken from any context with bottom halves off.
#include <net/dst.h>
#include <net/neighbour.h>
#include <kavix/netdevice.h>
#include <kavix/notifier.h>
#include <kavix/workqueue.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/timer.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <net/net_namespace.h>
#include "dev_internal.h"

#define DST_GC_MIN (HZ / 10)
#define DST_GC_INC (HZ / 2)
#define DST_GC_MAX (120 * HZ)

static struct {
	spinlock_t lock;
	struct dst_entry *list; // freed, not yet examined
	unsigned long timer_inc;
	unsigned long timer_expires;
} dst_garbage = {
	.lock = __SPIN_LOCK_UNLOCKED(dst_garbage.lock),
	.list = nullptr,
	.timer_inc = DST_GC_MAX,
	.timer_expires = 0,
};

// Entries freed but still referenced; only the collector touches it.
static struct dst_entry *dst_busy_list;
static DEFINE_MUTEX(dst_gc_mutex);

static void dst_gc_task(struct work_struct *work);
static DECLARE_DELAYED_WORK(dst_gc_work, dst_gc_task);

KAPI int dst_discard(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

KAPI void *dst_alloc(struct dst_ops *ops)
{
	if (ops->gc && (unsigned)atomic_read(&ops->entries) > ops->gc_thresh && ops->gc())
		return nullptr;
	struct dst_entry *dst = (struct dst_entry *)kmem_cache_zalloc(ops->kmem_cachep, GFP_ATOMIC);
	if (!dst)
		return nullptr;
	atomic_set(&dst->__refcnt, 0);
	dst->ops = ops;
	dst->lastuse = jiffies;
	dst->path = dst;
	dst->input = dst->output = dst_discard;
	atomic_inc(&ops->entries);
	return dst;
}

static void ___dst_free(struct dst_entry *dst)
{
	// A device that is gone or down can no longer carry it.
	if (!dst->dev || !(dst->dev->flags & IFF_UP))
		dst->input = dst->output = dst_discard;
	dst->obsolete = 2;
}

KAPI void __dst_free(struct dst_entry *dst)
{
	spin_lock_bh(&dst_garbage.lock);
	___dst_free(dst);
	dst->next = dst_garbage.list;
	dst_garbage.list = dst;
	if (dst_garbage.timer_inc > DST_GC_INC) {
		dst_garbage.timer_inc = DST_GC_INC;
		dst_garbage.timer_expires = DST_GC_MIN;
		cancel_delayed_work(&dst_gc_work);
		schedule_delayed_work(&dst_gc_work, dst_garbage.timer_expires);
	}
	spin_unlock_bh(&dst_garbage.lock);
}

static void hh_release(struct hh_cache *hh)
{
	if (atomic_dec_and_test(&hh->refcnt))
		kfree(hh);
}

KAPI struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	for (;;) {
		struct dst_entry *child = dst->child;
		if (dst->hh)
			hh_release(dst->hh);
		dst->hh = nullptr;
		if (dst->neighbour)
			neigh_release(dst->neighbour);
		dst->neighbour = nullptr;
		atomic_dec(&dst->ops->entries);
		if (dst->ops->destroy)
			dst->ops->destroy(dst);
		if (dst->dev)
			dev_put(dst->dev);
		kmem_cache_free(dst->ops->kmem_cachep, dst);
		if (!child)
			return nullptr;
		dst = child;
		int nohash = dst->flags & DST_NOHASH;
		if (atomic_dec_and_test(&dst->__refcnt)) {
			if (nohash)
				continue;
			return nullptr;
		}
		return nohash ? dst : nullptr;
	}
}

// One walk over a list: the still referenced stay (counted), the others
// go, and a child they hand back joins the walk.
static void dst_gc_walk(struct dst_entry **head, unsigned long *delayed, unsigned long *work_performed)
{
	struct dst_entry **dstp = head;
	while (struct dst_entry *dst = *dstp) {
		if (atomic_read(&dst->__refcnt)) {
			dstp = &dst->next;
			++*delayed;
			continue;
		}
		*dstp = dst->next;
		++*work_performed;
		dst = dst_destroy(dst);
		if (dst) {
			// Its parent was the last holder: the child is examined
			// next, freed first when it is not yet.
			if (dst->obsolete > 1)
				continue;
			___dst_free(dst);
			dst->next = *dstp;
			*dstp = dst;
		}
	}
}

static void dst_gc_task(struct work_struct *)
{
	unsigned long delayed = 0, work_performed = 0;
	MutexGuard guard(&dst_gc_mutex);
	struct dst_entry **last = &dst_busy_list;
	dst_gc_walk(&dst_busy_list, &delayed, &work_performed);
	for (;;) {
		while (*last)
			last = &(*last)->next;
		spin_lock_bh(&dst_garbage.lock);
		struct dst_entry *next = dst_garbage.list;
		if (!next) {
			if (!dst_busy_list) {
				dst_garbage.timer_inc = DST_GC_MAX;
				spin_unlock_bh(&dst_garbage.lock);
				return;
			}
			if (work_performed <= delayed / 10) {
				dst_garbage.timer_expires += dst_garbage.timer_inc;
				if (dst_garbage.timer_expires > DST_GC_MAX)
					dst_garbage.timer_expires = DST_GC_MAX;
				dst_garbage.timer_inc += DST_GC_INC;
			} else {
				dst_garbage.timer_inc = DST_GC_INC;
				dst_garbage.timer_expires = DST_GC_MIN;
			}
			unsigned long expires = dst_garbage.timer_expires;
			// Long waits are rounded to whole seconds so they batch.
			if (expires > 4 * HZ)
				expires = round_jiffies_relative(expires);
			schedule_delayed_work(&dst_gc_work, expires);
			spin_unlock_bh(&dst_garbage.lock);
			return;
		}
		dst_garbage.list = nullptr;
		spin_unlock_bh(&dst_garbage.lock);
		*last = next;
		dst_gc_walk(last, &delayed, &work_performed);
	}
}

static void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev, unregister);
	if (dev != dst->dev)
		return;
	if (!unregister) {
		dst->input = dst->output = dst_discard;
		return;
	}
	struct net_device *lo = dev->nd_net->loopback_dev;
	dst->dev = lo;
	dev_hold(lo);
	dev_put(dev);
	if (dst->neighbour && dst->neighbour->dev == dev) {
		dst->neighbour->dev = lo;
		dev_hold(lo);
		dev_put(dev);
	}
}

static int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = (struct net_device *)ptr;
	if (event != NETDEV_UNREGISTER && event != NETDEV_DOWN)
		return NOTIFY_DONE;
	dst_gc_task(nullptr);
	MutexGuard guard(&dst_gc_mutex);
	struct dst_entry **last = &dst_busy_list;
	while (*last)
		last = &(*last)->next;
	spin_lock_bh(&dst_garbage.lock);
	*last = dst_garbage.list;
	dst_garbage.list = nullptr;
	spin_unlock_bh(&dst_garbage.lock);
	for (struct dst_entry *dst = dst_busy_list; dst; dst = dst->next)
		dst_ifdown(dst, dev, event != NETDEV_DOWN);
	return NOTIFY_DONE;
}

static struct notifier_block dst_dev_notifier = {
	.notifier_call = dst_dev_event,
	.next = nullptr,
	.priority = 0,
};

KAPI void dst_init(void) { register_netdevice_notifier(&dst_dev_notifier); }

// ---- network events ----------------------------------------------------------------------

static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

KAPI int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

KAPI int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

KAPI int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}
