// The device layer's files of every namespace's /proc/net: "dev" (the
// counters of each device), "softnet_stat" (each processor's receive
// statistics) and "ptype" (the registered handlers), and the walk over a
// namespace's devices that they and "dev_mcast" share.
#include <kavix/netdevice.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/kallsyms.h>
#include <kavix/cpumask.h>
#include <kavix/rcupdate.h>
#include <kavix/rculist.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <net/net_namespace.h>
#include <net/iw_handler.h>
#include "dev_internal.h"

// ---- the device walk ---------------------------------------------------------------------

KAPI void *dev_seq_start(struct seq_file *seq, loff_t *pos) __no_lock_analysis
{
	// Held across the whole walk, so that a device returned here or by dev_seq_next stays listed
	// while it is shown. It is taken even when nullptr is returned, because seq_file calls stop in
	// that case too.
	read_lock(&dev_base_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	// Position 0 is the heading, so devices count from 1: for *pos 3 the comparison fails at 1 and
	// 2 and returns the third device. Each read finds its place again by counting, so a device
	// added or removed between two reads can shift the rows.
	loff_t off = 1;
	struct net_device *dev;
	for_each_netdev(seq_file_net(seq), dev)
		if (off++ == *pos)
			return dev;
	return nullptr;
}

KAPI void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The position must move along with the pointer, since the next read resumes from *pos through
	// dev_seq_start. After the heading comes the namespace's first device.
	++*pos;
	return v == SEQ_START_TOKEN ? first_net_device(seq_file_net(seq)) : next_net_device((struct net_device *)v);
}

KAPI void dev_seq_stop(struct seq_file *, void *) __no_lock_analysis
{
	// Unconditional, matching the unconditional lock in dev_seq_start.
	read_unlock(&dev_base_lock);
}

// ---- /proc/net/dev -----------------------------------------------------------------------

static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct net_device_stats *stats = dev->get_stats(dev);
	// Some columns are sums: drop adds rx_dropped and rx_missed_errors, so 3 and 2 show as 5,
	// frame adds four receive errors and carrier four transmit errors. No space follows the colon,
	// so a byte count of 8 digits or more touches it, as in "eth0:12345678", and readers have to
	// split at the colon.
	seq_printf(seq,
		   "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
		   dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
		   stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
		   stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
		   stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
		   stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
		   stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
			   stats->tx_heartbeat_errors,
		   stats->tx_compressed);
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
	// The heading is the row for position 0, so it appears even in a namespace with no devices.
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
			      "errs drop fifo colls carrier compressed\n");
	else
		dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

static const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

static int dev_proc_open(struct inode *inode, struct file *file) { return dev_seq_open(inode, file, &dev_seq_ops); }

static const struct file_operations dev_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_proc_open,
	.release = seq_release_net,
};

// ---- /proc/net/softnet_stat --------------------------------------------------------------

static struct netif_rx_stats *softnet_get_online(loff_t *pos)
{
	// Offline processors are skipped by advancing *pos itself, so the walk resumes from the right
	// one. With processors 0 and 2 online, position 1 moves on to 2. Reaching NR_CPUS ends the
	// file.
	while (*pos < NR_CPUS) {
		if (cpu_online((int)*pos))
			return &per_cpu(netdev_rx_stat, (int)*pos);
		++*pos;
	}
	return nullptr;
}

static void *softnet_seq_start(struct seq_file *, loff_t *pos) { return softnet_get_online(pos); }

static void *softnet_seq_next(struct seq_file *, void *, loff_t *pos)
{
	// Steps past the processor just shown; without this softnet_get_online would return the same
	// one again.
	++*pos;
	return softnet_get_online(pos);
}

// Nothing to release: the start takes no lock, and the per-processor counters are static storage.
static void softnet_seq_stop(struct seq_file *, void *) {}

static int softnet_seq_show(struct seq_file *seq, void *v)
{
	struct netif_rx_stats *s = (struct netif_rx_stats *)v;
	// The five constant zeros hold their columns so that cpu_collision stays the ninth. Rows carry
	// no processor number, so with processors 0 and 2 online the second row belongs to processor
	// 2.
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s->total, s->dropped, s->time_squeeze, 0, 0,
		   0, 0, 0, s->cpu_collision);
	return 0;
}

static const struct seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

// The statistics belong to processors, not to a namespace, so this uses plain seq_open with
// seq_release, where the device files pair dev_seq_open with seq_release_net.
static int softnet_seq_open(struct inode *, struct file *file) { return seq_open(file, &softnet_seq_ops); }

static const struct file_operations softnet_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softnet_seq_open,
	.release = seq_release,
};

// ---- /proc/net/ptype ---------------------------------------------------------------------

static void *ptype_get_idx(loff_t pos)
{
	// Numbers the handlers in one sequence, first ptype_all and then each hash bucket in turn:
	// with two taps registered, position 2 is the first handler found in the buckets. The caller
	// must be in an RCU read section, and the result is valid no longer than that section.
	loff_t i = 0;
	struct packet_type *pt;
	list_for_each_entry_rcu(pt, &ptype_all, list) {
		if (i == pos)
			return pt;
		++i;
	}
	for (auto &head : ptype_base) {
		list_for_each_entry_rcu(pt, &head, list) {
			if (i == pos)
				return pt;
			++i;
		}
	}
	return nullptr;
}

static void *ptype_seq_start(struct seq_file *, loff_t *pos) __no_lock_analysis
{
	// Entered before the heading is considered, because ptype_seq_stop leaves the section whatever
	// the start returned.
	rcu_read_lock();
	// Position 0 is the heading, so handler n is at position n + 1.
	return *pos ? ptype_get_idx(*pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	// Counts again from the front instead of following the previous entry's link, so the cost of a
	// full listing grows with the square of the number of handlers.
	return ptype_get_idx(*pos - 1);
}

static void ptype_seq_stop(struct seq_file *, void *) __no_lock_analysis { rcu_read_unlock(); }

static void ptype_seq_decode(struct seq_file *seq, void *sym)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long offset = 0, symsize;
	char *modname;
	// modname is set for a symbol from a module and null for one in the kernel proper, giving
	// ":ipv6:ipv6_rcv+0x0" or "ip_rcv+0x0". An address with no symbol is printed raw in brackets.
	// The name may lie in namebuf, so it is used before returning.
	const char *symname = kallsyms_lookup((unsigned long)sym, &symsize, &offset, &modname, namebuf);
	if (symname)
		seq_printf(seq, "%s%s%s%s+0x%lx", modname ? ":" : "", modname ? modname : "", modname ? ":" : "",
			   symname, offset);
	else
		seq_printf(seq, "[%p]", sym);
}

static int ptype_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
		return 0;
	}
	struct packet_type *pt = (struct packet_type *)v;
	// pt->type is in network byte order, so the constant is converted for the test and the type
	// converted back for printing: IPv4 shows as 0800.
	if (pt->type == htons(ETH_P_ALL))
		seq_puts(seq, "ALL ");
	else
		seq_printf(seq, "%04x", ntohs(pt->type));
	// An empty device column means that the handler is bound to no device and receives from all of
	// them.
	seq_printf(seq, " %-8s ", pt->dev ? pt->dev->name : "");
	ptype_seq_decode(seq, (void *)pt->func);
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations ptype_seq_ops = {
	.start = ptype_seq_start,
	.stop = ptype_seq_stop,
	.next = ptype_seq_next,
	.show = ptype_seq_show,
};

static int ptype_seq_open(struct inode *, struct file *file) { return seq_open(file, &ptype_seq_ops); }

static const struct file_operations ptype_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ptype_seq_open,
	.release = seq_release,
};

// ---- per namespace -----------------------------------------------------------------------

static int dev_proc_net_init(struct net *net)
{
	// The files are created in a fixed order, and a failure jumps to the label that removes those
	// already made, newest first. If "ptype" fails, out_softnet removes "softnet_stat" and then
	// "dev". A new file needs its own label in this chain and a line in dev_proc_net_exit.
	if (!proc_net_fops_create(net, "dev", 0444, &dev_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "softnet_stat", 0444, &softnet_seq_fops))
		goto out_dev;
	if (!proc_net_fops_create(net, "ptype", 0444, &ptype_seq_fops))
		goto out_softnet;
	if (wext_proc_init(net))
		goto out_ptype;
	return 0;
out_ptype:
	proc_net_remove(net, "ptype");
out_softnet:
	proc_net_remove(net, "softnet_stat");
out_dev:
	proc_net_remove(net, "dev");
	// All failures are reported as -ENOMEM, including any nonzero result of wext_proc_init.
	return -ENOMEM;
}

static void dev_proc_net_exit(struct net *net)
{
	wext_proc_exit(net);
	proc_net_remove(net, "ptype");
	proc_net_remove(net, "softnet_stat");
	proc_net_remove(net, "dev");
}

static struct pernet_operations dev_proc_ops = {
	.list = LIST_HEAD_INIT(dev_proc_ops.list),
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

// net_dev_init calls this first and gives up on the device layer's start-up if it fails.
KAPI int dev_proc_init(void) { return register_pernet_subsys(&dev_proc_ops); }
