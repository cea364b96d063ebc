// Link watch: carrier and dormant changes that drivers report (often from
// interrupt handlers) become the operational state, queueing switched on
// or off, and announcements, batched in a work item under RTNL at most
// once a second; a device waiting for its carrier to start queueing is
// urgent and skips the wait. The event list is changed with interrupts off.
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/workqueue.h>
#include <kavix/jiffies.h>
#include <kavix/bitops.h>
#include <kavix/printk.h>
#include <net/sch_generic.h>

enum {
	LW_URGENT = 0,
};

static unsigned long linkwatch_flags;
static unsigned long linkwatch_nextevent;

static void linkwatch_event(struct work_struct *dummy);
static DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);

static struct net_device *lweventlist;
static DEFINE_SPINLOCK(lweventlist_lock);

static unsigned char default_operstate(const struct net_device *dev)
{
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

static void rfc2863_policy(struct net_device *dev)
{
	unsigned char operstate = default_operstate(dev);
	if (operstate == dev->operstate)
		return;
	WriteGuard guard(&dev_base_lock);
	if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
		operstate = IF_OPER_DORMANT;
	dev->operstate = operstate;
}

// Carrier back while queueing is still off.
static bool linkwatch_urgent_event(const struct net_device *dev)
{
	return netif_running(dev) && netif_carrier_ok(dev) && dev->qdisc != dev->qdisc_sleeping;
}

static void linkwatch_add_event(struct net_device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&lweventlist_lock, flags);
	dev->link_watch_next = lweventlist;
	lweventlist = dev;
	spin_unlock_irqrestore(&lweventlist_lock, flags);
}

static void linkwatch_schedule_work(bool urgent)
{
	unsigned long delay = linkwatch_nextevent - jiffies;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
		delay = 0;
	}
	// A time past the next event wrapped around: run now.
	if (delay > HZ)
		delay = 0;
	// Pending already (or queued now for delay 0) means nothing to do,
	// unless an urgent run wants the pending one brought forward.
	if (schedule_delayed_work(&linkwatch_work, delay) == !delay)
		return;
	if (!test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (!cancel_delayed_work(&linkwatch_work))
		return;
	schedule_delayed_work(&linkwatch_work, 0);
}

static void __linkwatch_run_queue(bool urgent_only)
{
	// A full run holds off the next normal one for a second; an urgent
	// one only pulls a wrapped time back.
	if (!urgent_only)
		linkwatch_nextevent = jiffies + HZ;
	else if (time_after(linkwatch_nextevent, jiffies + HZ))
		linkwatch_nextevent = jiffies;
	clear_bit(LW_URGENT, &linkwatch_flags);

	struct net_device *next;
	{
		unsigned long flags;
		spin_lock_irqsave(&lweventlist_lock, flags);
		next = lweventlist;
		lweventlist = nullptr;
		spin_unlock_irqrestore(&lweventlist_lock, flags);
	}
	while (next) {
		struct net_device *dev = next;
		next = dev->link_watch_next;
		if (urgent_only && !linkwatch_urgent_event(dev)) {
			linkwatch_add_event(dev);
			continue;
		}
		// The flag goes first so an event during the work queues again.
		smp_mb__before_clear_bit();
		clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
		rfc2863_policy(dev);
		if (dev->flags & IFF_UP) {
			if (netif_carrier_ok(dev)) {
				WARN_ON(dev->qdisc_sleeping == &noop_qdisc);
				dev_activate(dev);
			} else {
				dev_deactivate(dev);
			}
			netdev_state_change(dev);
		}
		dev_put(dev);
	}
	if (lweventlist)
		linkwatch_schedule_work(false);
}

KAPI void linkwatch_run_queue(void) { __linkwatch_run_queue(false); }

static void linkwatch_event(struct work_struct *)
{
	rtnl_lock();
	__linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
	rtnl_unlock();
}

KAPI void linkwatch_fire_event(struct net_device *dev)
{
	bool urgent = linkwatch_urgent_event(dev);
	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
		dev_hold(dev);
		linkwatch_add_event(dev);
	} else if (!urgent) {
		return;
	}
	linkwatch_schedule_work(urgent);
}
