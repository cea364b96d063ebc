// A device's secondary unicast and multicast address lists, each address
// counted by its users (protocols, packet sockets, SIOCADDMULTI), the copy
// of one device's list onto another's, the reload of the receive filter
// after every change, and /proc/net/dev_mcast. The lists are changed under
// the device's transmit lock, which also serialises the driver, so a
// driver sees a stable list in set_multicast_list.
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <net/net_namespace.h>
#include "dev_internal.h"

// Keeps each device's secondary unicast and multicast addresses as singly linked lists of counted
// entries and reloads the receive filter when they change. The exported functions take the
// transmit lock, call __dev_addr_add or __dev_addr_delete on one list, and on success call
// __dev_set_rx_mode before unlocking. da_users counts all references, while da_gusers is a 0 or 1
// flag for the one global reference included in that count. dev_mc_sync and dev_mc_unsync mirror
// one device's multicast list onto another, using da_synced to remember what was copied. The proc
// file walks devices with the shared dev_seq functions and prints each multicast entry.
static int __dev_addr_add(struct dev_addr_list **list, int *count, void *addr, int alen, int glbl)
{
	for (struct dev_addr_list *da = *list; da; da = da->next) {
		if (!memcmp(da->da_addr, addr, (size_t)da->da_addrlen) && da->da_addrlen == alen) {
			// The global reference is counted once however often it is added. An entry at users 1,
			// gusers 0 goes to 2 and 1 on the first global add and stays there on the second.
			if (glbl) {
				int old_glbl = da->da_gusers;
				da->da_gusers = 1;
				if (old_glbl)
					return 0;
			}
			da->da_users++;
			return 0;
		}
	}
	// The callers hold the transmit lock with bottom halves off, so the allocation must not sleep.
	// Zeroed memory also starts the entry with da_synced clear.
	struct dev_addr_list *da = (struct dev_addr_list *)kzalloc(sizeof(*da), GFP_ATOMIC);
	if (!da)
		return -ENOMEM;
	memcpy(da->da_addr, addr, (size_t)alen);
	da->da_addrlen = (u8)alen;
	da->da_users = 1;
	da->da_gusers = glbl ? 1 : 0;
	da->next = *list;
	*list = da;
	(*count)++;
	return 0;
}

static int __dev_addr_delete(struct dev_addr_list **list, int *count, void *addr, int alen, int glbl)
{
	// prev points at the link that leads to the entry, so removing the head and removing a middle
	// entry are the same assignment.
	for (struct dev_addr_list **prev = list; *prev; prev = &(*prev)->next) {
		struct dev_addr_list *da = *prev;
		if (memcmp(da->da_addr, addr, (size_t)da->da_addrlen) || alen != da->da_addrlen)
			continue;
		// Dropping a global reference that was never taken leaves da_users alone and ends in
		// -ENOENT, so it cannot eat a reference held by a protocol.
		if (glbl) {
			int old_glbl = da->da_gusers;
			da->da_gusers = 0;
			if (old_glbl == 0)
				break;
		}
		// The entry stays while others use it, and the result is still 0; -ENOENT is kept for an
		// address, or a global reference, that was not there.
		if (--da->da_users)
			return 0;
		*prev = da->next;
		kfree(da);
		(*count)--;
		return 0;
	}
	return -ENOENT;
}

static void __dev_addr_discard(struct dev_addr_list **list)
{
	while (struct dev_addr_list *tmp = *list) {
		*list = tmp->next;
		// A leftover global reference is expected, since user space may never delete what it
		// added: users 1, gusers 1 is silent. Users 2, gusers 1 means that some other holder never
		// let go, and is reported.
		if (tmp->da_users > tmp->da_gusers)
			printk("__dev_addr_discard: address leakage! da_users=%d\n", tmp->da_users);
		kfree(tmp);
	}
}

// The caller holds the device's transmit lock. A device that is down or absent is skipped without
// an error; its lists keep their entries, so the filter has to be loaded by another call once the
// device is up.
KAPI void __dev_set_rx_mode(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	// A driver with set_rx_mode handles both lists itself, so neither the promiscuity fallback nor
	// set_multicast_list is used for it.
	if (dev->set_rx_mode) {
		dev->set_rx_mode(dev);
		return;
	}
	// A driver without unicast filtering listens to everything while it
	// has secondary unicast addresses.
	if (dev->uc_count > 0 && !dev->uc_promisc) {
		// uc_promisc records that this function holds one promiscuity count, which keeps the calls
		// balanced: as uc_count goes 1, 2, 1, 0 there is one +1 at the start and one -1 at the
		// end.
		__dev_set_promiscuity(dev, 1);
		dev->uc_promisc = 1;
	} else if (dev->uc_count == 0 && dev->uc_promisc) {
		__dev_set_promiscuity(dev, -1);
		dev->uc_promisc = 0;
	}
	if (dev->set_multicast_list)
		dev->set_multicast_list(dev);
}

KAPI void dev_set_rx_mode(struct net_device *dev)
{
	netif_tx_lock_bh(dev);
	__dev_set_rx_mode(dev);
	netif_tx_unlock_bh(dev);
}

// The caller must hold RTNL, which the multicast pair does not assert. Unicast entries are added
// without a global reference, so each add needs its own delete.
KAPI int dev_unicast_add(struct net_device *dev, void *addr, int alen)
{
	ASSERT_RTNL();
	netif_tx_lock_bh(dev);
	int err = __dev_addr_add(&dev->uc_list, &dev->uc_count, addr, alen, 0);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_tx_unlock_bh(dev);
	return err;
}

KAPI int dev_unicast_delete(struct net_device *dev, void *addr, int alen)
{
	ASSERT_RTNL();
	netif_tx_lock_bh(dev);
	int err = __dev_addr_delete(&dev->uc_list, &dev->uc_count, addr, alen, 0);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_tx_unlock_bh(dev);
	return err;
}

// The filter is reloaded after any successful add, even if the address was already present and
// just its count rose.
KAPI int dev_mc_add(struct net_device *dev, void *addr, int alen, int glbl)
{
	netif_tx_lock_bh(dev);
	int err = __dev_addr_add(&dev->mc_list, &dev->mc_count, addr, alen, glbl);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_tx_unlock_bh(dev);
	return err;
}

KAPI int dev_mc_delete(struct net_device *dev, void *addr, int alen, int glbl)
{
	netif_tx_lock_bh(dev);
	int err = __dev_addr_delete(&dev->mc_list, &dev->mc_count, addr, alen, glbl);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_tx_unlock_bh(dev);
	return err;
}

KAPI int dev_mc_sync(struct net_device *to, struct net_device *from) __no_lock_analysis
{
	int err = 0;
	netif_tx_lock_bh(to);
	struct dev_addr_list *next;
	for (struct dev_addr_list *da = from->mc_list; da; da = next) {
		// The link is read first because the delete on from's list may free da.
		next = da->next;
		// A first copy gives the address a user on to and one more on from, which stands for the
		// sync itself. Say from has 1 user: it goes to 2. When the owner deletes it, 1 is left,
		// and the next sync sees a synced entry with 1 user and removes it from both lists.
		if (!da->da_synced) {
			err = __dev_addr_add(&to->mc_list, &to->mc_count, da->da_addr, da->da_addrlen, 0);
			// Entries copied before a failure keep da_synced, so a later sync does not add them to
			// to's list again.
			if (err < 0)
				break;
			da->da_synced = 1;
			da->da_users++;
		} else if (da->da_users == 1) {
			__dev_addr_delete(&to->mc_list, &to->mc_count, da->da_addr, da->da_addrlen, 0);
			__dev_addr_delete(&from->mc_list, &from->mc_count, da->da_addr, da->da_addrlen, 0);
		}
	}
	if (!err)
		__dev_set_rx_mode(to);
	netif_tx_unlock_bh(to);
	return err;
}

KAPI void dev_mc_unsync(struct net_device *to, struct net_device *from) __no_lock_analysis
{
	netif_tx_lock_bh(from);
	netif_tx_lock_bh(to);
	struct dev_addr_list *next;
	for (struct dev_addr_list *da = from->mc_list; da; da = next) {
		next = da->next;
		if (!da->da_synced)
			continue;
		__dev_addr_delete(&to->mc_list, &to->mc_count, da->da_addr, da->da_addrlen, 0);
		// Cleared before the sync's reference is dropped: if the entry has other users it survives
		// on from, and must look uncopied to a later dev_mc_sync.
		da->da_synced = 0;
		__dev_addr_delete(&from->mc_list, &from->mc_count, da->da_addr, da->da_addrlen, 0);
	}
	__dev_set_rx_mode(to);
	netif_tx_unlock_bh(to);
	netif_tx_unlock_bh(from);
}

// Frees all entries whatever their counts. The counters are reset here because __dev_addr_discard
// does not touch them, and the receive filter is not reloaded.
KAPI void dev_addr_discard(struct net_device *dev)
{
	netif_tx_lock_bh(dev);
	__dev_addr_discard(&dev->uc_list);
	dev->uc_count = 0;
	__dev_addr_discard(&dev->mc_list);
	dev->mc_count = 0;
	netif_tx_unlock_bh(dev);
}

// ---- /proc/net/dev_mcast -----------------------------------------------------------------

static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	// The walk yields the start token before the first device. This file has no heading, so
	// nothing is printed, but the token must not be taken for a device pointer.
	if (v == SEQ_START_TOKEN)
		return 0;
	struct net_device *dev = (struct net_device *)v;
	netif_tx_lock_bh(dev);
	for (struct dev_addr_list *m = dev->mc_list; m; m = m->next) {
		// One line per address, with the address as hex without separators: index, name, users,
		// global users, then for example 01005e000001.
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, m->da_users, m->da_gusers);
		for (int i = 0; i < m->da_addrlen; i++)
			seq_printf(seq, "%02x", m->da_addr[i]);
		seq_putc(seq, '\n');
	}
	netif_tx_unlock_bh(dev);
	return 0;
}

static const struct seq_operations dev_mc_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_mc_seq_show,
};

static int dev_mc_seq_open(struct inode *inode, struct file *file)
{
	return dev_seq_open(inode, file, &dev_mc_seq_ops);
}

static const struct file_operations dev_mc_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_mc_seq_open,
	.release = seq_release_net,
};

static int dev_mc_net_init(struct net *net)
{
	return proc_net_fops_create(net, "dev_mcast", 0, &dev_mc_seq_fops) ? 0 : -ENOMEM;
}

static void dev_mc_net_exit(struct net *net) { proc_net_remove(net, "dev_mcast"); }

static struct pernet_operations dev_mc_net_ops = {
	.list = LIST_HEAD_INIT(dev_mc_net_ops.list),
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
};

KAPI void dev_mcast_init(void)
{
	// A failure costs the proc file alone: it is logged, and start-up goes on because this
	// function returns nothing.
	if (register_pernet_subsys(&dev_mc_net_ops))
		printk(KERN_ERR "dev_mcast: cannot make /proc/net/dev_mcast\n");
}
