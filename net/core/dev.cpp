// The device registry: allocation and release of device records, names
// (validation and "%d" units), each namespace's device list with its name
// and index hashes, the notifier chain, registration and the two-phase
// unregistration whose second half runs when RTNL is released, moves
// between namespaces, and the boot-time "netdev=" settings. Writers hold
// RTNL and take dev_base_lock for writing around every change of a list or
// hash; readers hold RTNL or dev_base_lock for reading.
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/notifier.h>
#include <kavix/rcupdate.h>
#include <kavix/module.h>
#include <kavix/capability.h>
#include <kavix/cmdline.h>
#include <kavix/sprintf.h>
#include <kavix/ctype.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include "dev_internal.h"

DEFINE_RWLOCK(dev_base_lock);
int dev_boot_phase = 1;

static RAW_NOTIFIER_HEAD(netdev_chain);
static LIST_HEAD(net_todo_list);
static DEFINE_SPINLOCK(net_todo_list_lock);
static DEFINE_MUTEX(net_todo_run_mutex);

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

KAPI unsigned int dev_name_hash_value(const char *name)
{
	unsigned int h = 0;
	for (int i = 0; i < IFNAMSIZ && name[i]; i++) {
		unsigned int c = (unsigned char)name[i];
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	return h;
}

static struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	return &net->dev_name_head[dev_name_hash_value(name) & (NETDEV_HASHENTRIES - 1)];
}

static struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

static void list_netdevice(struct net_device *dev)
{
	struct net *net = dev->nd_net;
	ASSERT_RTNL();
	WriteGuard guard(&dev_base_lock);
	list_add_tail(&dev->dev_list, &net->dev_base_head);
	hlist_add_head(&dev->name_hlist, dev_name_hash(net, dev->name));
	hlist_add_head(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
}

static void unlist_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	WriteGuard guard(&dev_base_lock);
	list_del(&dev->dev_list);
	hlist_del(&dev->name_hlist);
	hlist_del(&dev->index_hlist);
}

// ---- notifiers ---------------------------------------------------------------------------

KAPI int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	return raw_notifier_call_chain(&netdev_chain, val, dev);
}

// A refusal (stop bit with 1 - error) back as the error, anything else 0.
static int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > 1 ? 1 - ret : 0;
}

KAPI int register_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err || dev_boot_phase) {
		rtnl_unlock();
		return err;
	}
	struct net *net;
	struct net_device *dev, *last = nullptr;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			err = notifier_to_errno(nb->notifier_call(nb, NETDEV_REGISTER, dev));
			if (err) {
				last = dev;
				goto rollback;
			}
			if (dev->flags & IFF_UP)
				nb->notifier_call(nb, NETDEV_UP, dev);
		}
	}
	rtnl_unlock();
	return 0;

rollback:
	for_each_net(net) {
		for_each_netdev(net, dev) {
			if (dev == last)
				goto done;
			if (dev->flags & IFF_UP) {
				nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
				nb->notifier_call(nb, NETDEV_DOWN, dev);
			}
			nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
		}
	}
done:
	raw_notifier_chain_unregister(&netdev_chain, nb);
	rtnl_unlock();
	return err;
}

KAPI int unregister_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	rtnl_unlock();
	return err;
}

KAPI void synchronize_net(void)
{
	cond_resched();
	synchronize_rcu();
}

// ---- lookups -----------------------------------------------------------------------------

KAPI struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct hlist_node *p;
	hlist_for_each(p, dev_name_hash(net, name)) {
		struct net_device *dev = hlist_entry(p, struct net_device, name_hlist);
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	}
	return nullptr;
}

KAPI struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	ReadGuard guard(&dev_base_lock);
	struct net_device *dev = __dev_get_by_name(net, name);
	if (dev)
		dev_hold(dev);
	return dev;
}

KAPI struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct hlist_node *p;
	hlist_for_each(p, dev_index_hash(net, ifindex)) {
		struct net_device *dev = hlist_entry(p, struct net_device, index_hlist);
		if (dev->ifindex == ifindex)
			return dev;
	}
	return nullptr;
}

KAPI struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	ReadGuard guard(&dev_base_lock);
	struct net_device *dev = __dev_get_by_index(net, ifindex);
	if (dev)
		dev_hold(dev);
	return dev;
}

KAPI struct net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const char *ha)
{
	ASSERT_RTNL();
	struct net_device *dev;
	for_each_netdev(net, dev)
		if (dev->type == type && !memcmp(dev->address, ha, dev->addr_len))
			return dev;
	return nullptr;
}

KAPI struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	ASSERT_RTNL();
	struct net_device *dev;
	for_each_netdev(net, dev)
		if (dev->type == type)
			return dev;
	return nullptr;
}

KAPI struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	rtnl_lock();
	struct net_device *dev = __dev_getfirstbyhwtype(net, type);
	if (dev)
		dev_hold(dev);
	rtnl_unlock();
	return dev;
}

KAPI struct net_device *dev_get_by_flags(struct net *net, unsigned short flags, unsigned short mask)
{
	ReadGuard guard(&dev_base_lock);
	struct net_device *dev;
	for_each_netdev(net, dev) {
		if (((dev->flags ^ flags) & mask) == 0) {
			dev_hold(dev);
			return dev;
		}
	}
	return nullptr;
}

KAPI struct net_device *first_net_device(struct net *net)
{
	return list_empty(&net->dev_base_head) ? nullptr : net_device_entry(net->dev_base_head.next);
}

KAPI struct net_device *next_net_device(struct net_device *dev)
{
	struct list_head *lh = dev->dev_list.next;
	return lh == &dev->nd_net->dev_base_head ? nullptr : net_device_entry(lh);
}

KAPI void dev_load(struct net *net, const char *name)
{
	struct net_device *dev;
	{
		ReadGuard guard(&dev_base_lock);
		dev = __dev_get_by_name(net, name);
	}
	if (!dev && capable(CAP_SYS_MODULE) && net_module_name_ok(name))
		request_module("%s", name);
}

// ---- names -------------------------------------------------------------------------------

KAPI bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++)
		if (*name == '/' || isspace((unsigned char)*name))
			return false;
	return true;
}

// The unit a name formed by the pattern carries, or -1.
static int parse_unit(const char *pattern, const char *name)
{
	const char *pct = strchr(pattern, '%');
	size_t prefix = (size_t)(pct - pattern);
	if (strncmp(name, pattern, prefix))
		return -1;
	const char *p = name + prefix;
	if (!isdigit((unsigned char)*p))
		return -1;
	long unit = 0;
	for (; isdigit((unsigned char)*p) && unit < 32768; p++)
		unit = unit * 10 + (*p - '0');
	if (strcmp(p, pct + 2) || unit >= 32768)
		return -1;
	return (int)unit;
}

KAPI int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
	const int max_netdevices = 8 * PAGE_SIZE;
	const char *p = strnchr(name, IFNAMSIZ - 1, '%');
	if (p) {
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		unsigned long *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
		if (!inuse)
			return -ENOMEM;
		struct net_device *d;
		for_each_netdev(net, d) {
			int i = parse_unit(name, d->name);
			if (i < 0 || i >= max_netdevices)
				continue;
			char tmp[IFNAMSIZ];
			snprintf(tmp, sizeof(tmp), name, i);
			if (!strncmp(tmp, d->name, IFNAMSIZ))
				set_bit(i, inuse);
		}
		int unit = find_first_zero_bit(inuse, max_netdevices);
		free_page((unsigned long)inuse);
		snprintf(buf, IFNAMSIZ, name, unit);
		return __dev_get_by_name(net, buf) ? -ENFILE : unit;
	}
	snprintf(buf, IFNAMSIZ, "%s", name);
	return __dev_get_by_name(net, buf) ? -ENFILE : 0;
}

KAPI int dev_alloc_name(struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	BUG_ON(!dev->nd_net);
	int ret = __dev_alloc_name(dev->nd_net, name, buf);
	if (ret >= 0)
		strlcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}

static void rehash_name(struct net_device *dev)
{
	WriteGuard guard(&dev_base_lock);
	hlist_del(&dev->name_hlist);
	hlist_add_head(&dev->name_hlist, dev_name_hash(dev->nd_net, dev->name));
}

KAPI int dev_change_name(struct net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return -EBUSY;
	if (!dev_valid_name(newname))
		return -EINVAL;
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	char oldname[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	int ret = 0;
	if (strchr(newname, '%')) {
		ret = dev_alloc_name(dev, newname);
		if (ret < 0)
			return ret;
	} else if (__dev_get_by_name(dev->nd_net, newname)) {
		return -EEXIST;
	} else {
		strlcpy(dev->name, newname, IFNAMSIZ);
	}
	bool rolled_back = false;
	for (;;) {
		if (device_rename(&dev->dev, dev->name))
			printk(KERN_WARNING "%s: sysfs rename failed\n", dev->name);
		rehash_name(dev);
		int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
		if (!err)
			break;
		if (rolled_back) {
			printk(KERN_ERR "%s: name change rollback failed: %d.\n", dev->name, err);
			break;
		}
		rolled_back = true;
		memcpy(dev->name, oldname, IFNAMSIZ);
		ret = err;
	}
	return ret;
}

// ---- allocation --------------------------------------------------------------------------

static struct net_device_stats *internal_stats(struct net_device *dev) { return &dev->stats; }

KAPI struct net_device *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
					unsigned int queue_count)
{
	BUG_ON(strlen(name) >= sizeof(((struct net_device *)nullptr)->name));
	size_t size = sizeof(struct net_device) + sizeof(struct net_device_subqueue) * (queue_count - 1);
	if (sizeof_priv) {
		size = (size + NETDEV_ALIGN_CONST) & ~(size_t)NETDEV_ALIGN_CONST;
		size += (size_t)sizeof_priv;
	}
	size += NETDEV_ALIGN_CONST;
	void *p = kzalloc(size, GFP_KERNEL_UBC);
	if (!p) {
		printk(KERN_ERR "alloc_netdev: Unable to allocate device.\n");
		return nullptr;
	}
	struct net_device *dev =
		(struct net_device *)(((unsigned long)p + NETDEV_ALIGN_CONST) & ~(unsigned long)NETDEV_ALIGN_CONST);
	dev->padded = (unsigned short)((char *)dev - (char *)p);
	if (sizeof_priv) {
		size_t off = sizeof(struct net_device) + sizeof(struct net_device_subqueue) * (queue_count - 1);
		off = (off + NETDEV_ALIGN_CONST) & ~(size_t)NETDEV_ALIGN_CONST;
		dev->priv = (char *)dev + off;
	}
	dev->nd_net = &init_net;
	dev->egress_subqueue_count = queue_count;
	dev->get_stats = internal_stats;
	INIT_LIST_HEAD(&dev->napi_list);
	setup(dev);
	strlcpy(dev->name, name, IFNAMSIZ);
	return dev;
}

KAPI void free_netdev(struct net_device *dev)
{
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		kfree((char *)dev - dev->padded);
		return;
	}
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	dev->reg_state = NETREG_RELEASED;
	put_device(&dev->dev);
}

// ---- registration ------------------------------------------------------------------------

static int dev_new_index(struct net *net)
{
	for (;;) {
		if (++net->ifindex <= 0)
			net->ifindex = 1;
		if (!__dev_get_by_index(net, net->ifindex))
			return net->ifindex;
	}
}

static void sanitize_features(struct net_device *dev)
{
	if ((dev->features & NETIF_F_HW_CSUM) && (dev->features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk(KERN_NOTICE "%s: mixed HW and IP checksum settings.\n", dev->name);
		dev->features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	if ((dev->features & NETIF_F_NO_CSUM) &&
	    (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk(KERN_NOTICE "%s: mixed no checksumming and other settings.\n", dev->name);
		dev->features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM);
	}
	if ((dev->features & NETIF_F_SG) && !(dev->features & NETIF_F_ALL_CSUM)) {
		printk(KERN_NOTICE "%s: Dropping NETIF_F_SG since no checksum feature.\n", dev->name);
		dev->features &= ~NETIF_F_SG;
	}
	if ((dev->features & NETIF_F_TSO) && !(dev->features & NETIF_F_SG)) {
		printk(KERN_NOTICE "%s: Dropping NETIF_F_TSO since no SG feature.\n", dev->name);
		dev->features &= ~NETIF_F_TSO;
	}
	if (dev->features & NETIF_F_UFO) {
		if (!(dev->features & NETIF_F_HW_CSUM)) {
			printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_HW_CSUM feature.\n", dev->name);
			dev->features &= ~NETIF_F_UFO;
		}
		if (!(dev->features & NETIF_F_SG)) {
			printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n", dev->name);
			dev->features &= ~NETIF_F_UFO;
		}
	}
}

static void drop_beancounters(struct net_device *dev)
{
	put_beancounter(dev->dev_exec_ub);
	put_beancounter(dev->dev_owner_ub);
	dev->dev_exec_ub = dev->dev_owner_ub = nullptr;
}

// The first phase's steps past a successful registration: closed, out of
// the registry, queueing shut, listeners told, addresses dropped, the
// driver's uninit and the sysfs object gone, the registry's reference
// given back.
static void rollback_registered(struct net_device *dev)
{
	dev_close(dev);
	unlist_netdevice(dev);
	dev->reg_state = NETREG_UNREGISTERING;
	synchronize_net();
	dev_shutdown(dev);
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	dev_addr_discard(dev);
	if (dev->uninit)
		dev->uninit(dev);
	BUG_TRAP(!dev->master);
	netdev_unregister_kobject(dev);
	synchronize_net();
	dev_put(dev);
}

KAPI int register_netdevice(struct net_device *dev)
{
	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	struct net *net = dev->nd_net;
	BUG_ON(!net);
	if (!ve_is_super(get_exec_env()) && !(dev->features & NETIF_F_VIRTUAL))
		return -EPERM;

	spin_lock_init(&dev->queue_lock);
	spin_lock_init(&dev->_xmit_lock);
	dev->xmit_lock_owner = -1;
	spin_lock_init(&dev->ingress_lock);
	dev->iflink = -1;

	int ret;
	if (dev->init) {
		ret = dev->init(dev);
		if (ret)
			return ret > 0 ? -EIO : ret;
	}
	ret = -EINVAL;
	if (!dev_valid_name(dev->name))
		goto err_uninit;
	dev->ifindex = dev_new_index(net);
	if (dev->iflink == -1)
		dev->iflink = dev->ifindex;
	ret = -EEXIST;
	if (__dev_get_by_name(net, dev->name))
		goto err_uninit;
	sanitize_features(dev);
	ret = netdev_register_kobject(dev);
	if (ret)
		goto err_uninit;

	dev->reg_state = NETREG_REGISTERED;
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	dev->owner_env = get_exec_env();
	dev->dev_exec_ub = get_beancounter(get_exec_ub());
	dev->dev_owner_ub = get_beancounter(get_exec_ub());
	dev_init_scheduler(dev);
	dev_hold(dev);
	list_netdevice(dev);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		rollback_registered(dev);
		dev->reg_state = NETREG_UNREGISTERED;
		drop_beancounters(dev);
		// The reference the sysfs removal kept: no todo run gives it back.
		put_device(&dev->dev);
	}
	return ret;

err_uninit:
	if (dev->uninit)
		dev->uninit(dev);
	return ret;
}

KAPI int register_netdev(struct net_device *dev)
{
	rtnl_lock();
	int err = 0;
	if (strchr(dev->name, '%'))
		err = dev_alloc_name(dev, dev->name);
	if (err >= 0)
		err = register_netdevice(dev);
	rtnl_unlock();
	return err < 0 ? err : 0;
}

static void net_set_todo(struct net_device *dev)
{
	SpinGuard guard(&net_todo_list_lock);
	list_add_tail(&dev->todo_list, &net_todo_list);
}

KAPI void unregister_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
		WARN_ON(1);
		return;
	}
	BUG_ON(dev->reg_state != NETREG_REGISTERED);
	rollback_registered(dev);
	net_set_todo(dev);
}

KAPI void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

// Waits for the last holder; listeners are reminded every second, and a
// warning comes every ten. A pending link-watch event is run at once.
static void netdev_wait_allrefs(struct net_device *dev)
{
	unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
	while (atomic_read(&dev->refcnt) != 0) {
		if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				linkwatch_run_queue();
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		} else if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
			// The event holds a reference of its own that the work
			// would drop only at its next run, up to a second away.
			rtnl_lock();
			linkwatch_run_queue();
			__rtnl_unlock();
			if (!atomic_read(&dev->refcnt))
				break;
		}
		msleep(250);
		if (time_after(jiffies, warning_time + 10 * HZ)) {
			printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
			       dev->name, atomic_read(&dev->refcnt));
			warning_time = jiffies;
		}
	}
}

KAPI void netdev_run_todo(void)
{
	MutexGuard guard(&net_todo_run_mutex);
	LIST_HEAD(list);
	{
		SpinGuard lock(&net_todo_list_lock);
		list_splice_init(&net_todo_list, &list);
	}
	// The first phase of every device here queued its RCU frees (addresses,
	// the IPv4 record) before this ran: one barrier lets all of them drop
	// their references instead of each device sleeping out a poll for them.
	bool rcu_flushed = false;
	while (!list_empty(&list)) {
		struct net_device *dev = list_entry(list.next, struct net_device, todo_list);
		list_del(&dev->todo_list);
		if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
			printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}
		ExecEnvGuard env(dev->owner_env);
		dev->reg_state = NETREG_UNREGISTERED;
		if (!rcu_flushed && atomic_read(&dev->refcnt)) {
			rcu_barrier();
			rcu_flushed = true;
		}
		netdev_wait_allrefs(dev);
		BUG_ON(atomic_read(&dev->refcnt));
		BUG_TRAP(!dev->ip_ptr);
		BUG_TRAP(!dev->ip6_ptr);
		BUG_TRAP(!dev->dn_ptr);
		drop_beancounters(dev);
		if (dev->destructor)
			dev->destructor(dev);
		put_device(&dev->dev);
	}
}

// ---- namespaces --------------------------------------------------------------------------

KAPI int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat,
				    struct ve_struct *src_ve, struct ve_struct *dst_ve,
				    struct user_beancounter *exec_ub)
{
	ASSERT_RTNL();
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (dev->nd_net == net)
		return 0;
	char buf[IFNAMSIZ];
	const char *destname = dev->name;
	if (__dev_get_by_name(net, destname)) {
		if (!pat || !dev_valid_name(pat))
			return -EEXIST;
		if (strchr(pat, '%')) {
			if (__dev_alloc_name(net, pat, buf) < 0)
				return -EEXIST;
			destname = buf;
		} else {
			destname = pat;
		}
		if (__dev_get_by_name(net, destname))
			return -EEXIST;
	}
	dev_close(dev);
	unlist_netdevice(dev);

	dev->owner_env = dst_ve;
	put_beancounter(dev->dev_exec_ub);
	dev->dev_exec_ub = get_beancounter(exec_ub);

	synchronize_net();
	dev_shutdown(dev);
	{
		ExecEnvGuard env(src_ve);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	}
	dev_addr_discard(dev);

	dev->nd_net = net;
	if (destname != dev->name)
		strlcpy(dev->name, destname, IFNAMSIZ);
	if (__dev_get_by_index(net, dev->ifindex)) {
		int iflink = dev->iflink == dev->ifindex;
		dev->ifindex = dev_new_index(net);
		if (iflink)
			dev->iflink = dev->ifindex;
	}
	int err = device_rename(&dev->dev, dev->name);
	WARN_ON(err);
	list_netdevice(dev);
	{
		ExecEnvGuard env(dst_ve);
		call_netdevice_notifiers(NETDEV_REGISTER, dev);
	}
	synchronize_net();
	return 0;
}

KAPI int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
	return __dev_change_net_namespace(dev, net, pat, get_exec_env(), get_exec_env(), get_exec_ub());
}

static int netdev_init(struct net *net)
{
	INIT_LIST_HEAD(&net->dev_base_head);
	size_t size = sizeof(struct hlist_head) * NETDEV_HASHENTRIES;
	net->dev_name_head = (struct hlist_head *)kmalloc(size, GFP_KERNEL_UBC);
	net->dev_index_head = (struct hlist_head *)kmalloc(size, GFP_KERNEL_UBC);
	if (!net->dev_name_head || !net->dev_index_head) {
		kfree(net->dev_name_head);
		kfree(net->dev_index_head);
		return -ENOMEM;
	}
	for (int i = 0; i < NETDEV_HASHENTRIES; i++) {
		INIT_HLIST_HEAD(&net->dev_name_head[i]);
		INIT_HLIST_HEAD(&net->dev_index_head[i]);
	}
	return 0;
}

static void netdev_exit(struct net *net)
{
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
}

static struct pernet_operations netdev_net_ops = {
	.list = LIST_HEAD_INIT(netdev_net_ops.list),
	.init = netdev_init,
	.exit = netdev_exit,
};

// What survives a namespace goes back to the initial one.
static void default_device_exit(struct net *net)
{
	rtnl_lock();
	struct net_device *dev, *next;
	for_each_netdev_safe(net, dev, next) {
		if (dev->features & NETIF_F_NETNS_LOCAL)
			continue;
		int err = dev_change_net_namespace(dev, &init_net, "dev%d");
		if (err) {
			printk(KERN_WARNING "%s: failed to move %s to init_net: %d\n", "default_device_exit",
			       dev->name, err);
			unregister_netdevice(dev);
		}
	}
	rtnl_unlock();
}

static struct pernet_operations default_device_ops = {
	.list = LIST_HEAD_INIT(default_device_ops.list),
	.init = nullptr,
	.exit = default_device_exit,
};

KAPI int netdev_register_pernet(void)
{
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	if (register_pernet_device(&default_device_ops))
		return -ENOMEM;
	return 0;
}

// ---- features ----------------------------------------------------------------------------

KAPI unsigned long netdev_compute_features(unsigned long all, unsigned long one)
{
	if ((all & NETIF_F_NO_CSUM) && !(one & NETIF_F_NO_CSUM))
		all ^= NETIF_F_NO_CSUM | NETIF_F_HW_CSUM;
	if ((all & NETIF_F_HW_CSUM) && !(one & NETIF_F_HW_CSUM))
		all ^= NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	if (one & NETIF_F_GSO)
		one |= NETIF_F_GSO_SOFTWARE;
	one |= NETIF_F_GSO | NETIF_F_LLTX;
	if (one & NETIF_F_GSO_ROBUST)
		all |= NETIF_F_GSO_ROBUST;
	all &= one;
	if (!(all & NETIF_F_ALL_CSUM))
		all &= ~NETIF_F_SG;
	// The container-link bit sits among the segmentation bits but is no
	// offload: it outlives scatter-gather.
	if (!(all & NETIF_F_SG))
		all &= ~(NETIF_F_GSO_MASK & ~NETIF_F_VENET);
	return all;
}

// ---- boot settings -----------------------------------------------------------------------

#define NETDEV_BOOT_SETUP_MAX 8

struct boot_setting {
	char name[IFNAMSIZ];
	struct ifmap map;
};
static struct boot_setting dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

static bool boot_slot_free(const struct boot_setting *s) { return s->name[0] == '\0' || s->name[0] == ' '; }

static void netdev_boot_setup_add(const char *name, const struct ifmap *map)
{
	for (auto &s : dev_boot_setup) {
		if (boot_slot_free(&s)) {
			memset(s.name, 0, sizeof(s.name));
			strlcpy(s.name, name, IFNAMSIZ);
			s.map = *map;
			return;
		}
	}
}

KAPI int netdev_boot_setup_check(struct net_device *dev)
{
	for (auto &s : dev_boot_setup) {
		if (!boot_slot_free(&s) && !strncmp(dev->name, s.name, strlen(s.name))) {
			dev->irq = s.map.irq;
			dev->base_addr = s.map.base_addr;
			dev->mem_start = s.map.mem_start;
			dev->mem_end = s.map.mem_end;
			return 1;
		}
	}
	return 0;
}

KAPI unsigned long netdev_boot_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (auto &s : dev_boot_setup)
		if (!strcmp(name, s.name))
			return s.map.base_addr;
	return 0;
}

static int __init netdev_boot_setup(char *str)
{
	int ints[5];
	str = get_options(str, 5, ints);
	if (!str || !*str)
		return 0;
	struct ifmap map = {};
	if (ints[0] > 0)
		map.irq = (unsigned char)ints[1];
	if (ints[0] > 1)
		map.base_addr = (unsigned short)ints[2];
	if (ints[0] > 2)
		map.mem_start = (unsigned long)ints[3];
	if (ints[0] > 3)
		map.mem_end = (unsigned long)ints[4];
	netdev_boot_setup_add(str, &map);
	return 1;
}
__setup("netdev=", netdev_boot_setup);
__setup_param("ether=", ether_boot_setup, netdev_boot_setup, 0);
