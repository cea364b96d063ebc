// The IPv4 statistics files of /proc/net: sockstat (the host's socket
// and memory use), snmp (the MIB-II counters) and netstat (the extended
// counters), each printed in one piece from the environment's counter
// sets, summed over the processors at read time; and the registration
// that gives every namespace its IPv4 listings.
#include <net/tcp_conn.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/udp.h>
#include <net/raw.h>
#include <net/sock.h>
#include <kavix/net.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <net/net_namespace.h>
#include "internal.h"

namespace {

// One column of a /proc line: the title to print and the index of its counter in the set given to
// put_values. Titles and values are printed from the same array, so a row moved or added shifts
// both lines together; it also changes the column order that readers of the file see.
struct mib_name {
	const char *name;
	int entry;
};

constexpr mib_name ip_names[] = {
	{"InReceives", IPSTATS_InReceives},   {"InHdrErrors", IPSTATS_InHdrErrors},
	{"InAddrErrors", IPSTATS_InAddrErrors}, {"ForwDatagrams", IPSTATS_ForwDatagrams},
	{"InUnknownProtos", IPSTATS_InUnknownProtos}, {"InDiscards", IPSTATS_InDiscards},
	{"InDelivers", IPSTATS_InDelivers},   {"OutRequests", IPSTATS_OutRequests},
	{"OutDiscards", IPSTATS_OutDiscards}, {"OutNoRoutes", IPSTATS_OutNoRoutes},
	{"ReasmTimeout", IPSTATS_ReasmTimeout}, {"ReasmReqds", IPSTATS_ReasmReqds},
	{"ReasmOKs", IPSTATS_ReasmOKs},       {"ReasmFails", IPSTATS_ReasmFails},
	{"FragOKs", IPSTATS_FragOKs},         {"FragFails", IPSTATS_FragFails},
	{"FragCreates", IPSTATS_FragCreates},
};

// These counters sit in mib_ip beside those of ip_names, but netstat_seq_show prints them as
// IpExt, so the Ip line of snmp keeps its columns.
constexpr mib_name ip_ext_names[] = {
	{"InNoRoutes", IPSTATS_InNoRoutes},   {"InTruncatedPkts", IPSTATS_InTruncatedPkts},
	{"InMcastPkts", IPSTATS_InMcastPkts}, {"OutMcastPkts", IPSTATS_OutMcastPkts},
	{"InBcastPkts", IPSTATS_InBcastPkts}, {"OutBcastPkts", IPSTATS_OutBcastPkts},
};

// The ICMP message types of the Icmp lines, by type.
constexpr mib_name icmpmibmap[] = {
	{"DestUnreachs", 3}, {"TimeExcds", 11},   {"ParmProbs", 12},     {"SrcQuenchs", 4},
	{"Redirects", 5},    {"Echos", 8},        {"EchoReps", 0},       {"Timestamps", 13},
	{"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

constexpr mib_name tcp_names[] = {
	{"RtoAlgorithm", TCP_RtoAlgorithm}, {"RtoMin", TCP_RtoMin},
	{"RtoMax", TCP_RtoMax},             {"MaxConn", TCP_MaxConn},
	{"ActiveOpens", TCP_ActiveOpens},   {"PassiveOpens", TCP_PassiveOpens},
	{"AttemptFails", TCP_AttemptFails}, {"EstabResets", TCP_EstabResets},
	{"CurrEstab", TCP_CurrEstab},       {"InSegs", TCP_InSegs},
	{"OutSegs", TCP_OutSegs},           {"RetransSegs", TCP_RetransSegs},
	{"InErrs", TCP_InErrs},             {"OutRsts", TCP_OutRsts},
};

// Serves the Udp and the UdpLite lines alike; they differ only in the set the values are folded
// from.
constexpr mib_name udp_names[] = {
	{"InDatagrams", UDP_InDatagrams},   {"NoPorts", UDP_NoPorts},
	{"InErrors", UDP_InErrors},         {"OutDatagrams", UDP_OutDatagrams},
	{"RcvbufErrors", UDP_RcvbufErrors}, {"SndbufErrors", UDP_SndbufErrors},
};

// The extended TCP counters, indexed by their position from 1.
constexpr const char *tcp_ext_names[] = {
#define LINUX_MIB_NAME(name) #name,
	LINUX_MIB_LIST(LINUX_MIB_NAME)
#undef LINUX_MIB_NAME
};
// Index 0 has no name, so the list is one shorter than LINUX_MIB_MAX. With a maximum of 4 the
// names stand for 1, 2 and 3, which are the indexes the value loop in netstat_seq_show prints; a
// mismatch stops the build instead of shifting columns.
static_assert(sizeof(tcp_ext_names) / sizeof(tcp_ext_names[0]) == LINUX_MIB_MAX - 1);

// The prefix lets one table serve both directions: Echos comes out as InEchos or OutEchos. Each
// title brings its own leading space, so the text before it ends without one.
template <size_t N> void put_names(struct seq_file *seq, const char *prefix, const mib_name (&names)[N])
{
	for (const auto &n : names)
		seq_printf(seq, " %s%s", prefix, n.name);
}

// Each value is folded over the processors as it is printed, so the numbers of one line are read
// one after another and need not belong to the same instant.
template <size_t N> void put_values(struct seq_file *seq, const struct snmp_mib *set, const mib_name (&names)[N])
{
	for (const auto &n : names)
		seq_printf(seq, " %lu", snmp_fold_field(set, n.entry));
}

// The nonzero message counters, sixteen to a pair of lines.
void icmpmsg_put_line(struct seq_file *seq, const struct snmp_mib *set, const int *entries, int count)
{
	// The line before is still open, so the newline comes first; the last value line is left open
	// in turn for the Tcp line that snmp_seq_show puts next.
	seq_puts(seq, "\nIcmpMsg:");
	// An index holds the message type in its low eight bits and the direction in ICMPMSG_OUT: 8
	// prints as InType8, 8 | ICMPMSG_OUT as OutType8.
	for (int j = 0; j < count; j++)
		seq_printf(seq, " %sType%u", entries[j] & ICMPMSG_OUT ? "Out" : "In", entries[j] & 0xff);
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; j++)
		seq_printf(seq, " %lu", snmp_fold_field(set, entries[j]));
}

void icmpmsg_put(struct seq_file *seq, const struct snmp_mib *set)
{
	constexpr int PERLINE = 16;
	int entries[PERLINE];
	int count = 0;
	// Indexes are gathered until the array is full, printed, and gathered anew. Twenty nonzero
	// counters give a pair of lines with 16 columns and one with 4; none at all gives no IcmpMsg
	// line.
	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		if (snmp_fold_field(set, i))
			entries[count++] = i;
		if (count == PERLINE) {
			icmpmsg_put_line(seq, set, entries, count);
			count = 0;
		}
	}
	if (count)
		icmpmsg_put_line(seq, set, entries, count);
}

int snmp_seq_show(struct seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	struct netns_ipv4 *n = net_ipv4(net);
	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	put_names(seq, "", ip_names);
	// In MIB-II a forwarding host is coded 1 and one that does not forward 2, not 0.
	seq_printf(seq, "\nIp: %d %d", n->devconf_all.forwarding ? 1 : 2, n->sysctl_ip_default_ttl);
	put_values(seq, &n->mib_ip, ip_names);

	seq_puts(seq, "\nIcmp: InMsgs InErrors");
	put_names(seq, "In", icmpmibmap);
	seq_puts(seq, " OutMsgs OutErrors");
	put_names(seq, "Out", icmpmibmap);
	seq_printf(seq, "\nIcmp: %lu %lu", snmp_fold_field(&n->mib_icmp, ICMP_InMsgs),
		   snmp_fold_field(&n->mib_icmp, ICMP_InErrors));
	put_values(seq, &n->mib_icmpmsg, icmpmibmap);
	seq_printf(seq, " %lu %lu", snmp_fold_field(&n->mib_icmp, ICMP_OutMsgs),
		   snmp_fold_field(&n->mib_icmp, ICMP_OutErrors));
	// The Out half cannot go through put_values, because each index needs ICMPMSG_OUT added. The
	// values must follow the titles above: two totals, the In types, two totals, the Out types.
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(&n->mib_icmpmsg, m.entry | ICMPMSG_OUT));
	icmpmsg_put(seq, &n->mib_icmpmsg);

	seq_puts(seq, "\nTcp:");
	put_names(seq, "", tcp_names);
	seq_puts(seq, "\nTcp:");
	for (const auto &t : tcp_names) {
		// The MIB allows -1 in MaxConn for a limit that is not fixed; unsigned, that would print
		// as a huge number.
		unsigned long v = snmp_fold_field(&n->mib_tcp, t.entry);
		if (t.entry == TCP_MaxConn)
			seq_printf(seq, " %ld", (long)v);
		else
			seq_printf(seq, " %lu", v);
	}

	seq_puts(seq, "\nUdp:");
	put_names(seq, "", udp_names);
	seq_puts(seq, "\nUdp:");
	put_values(seq, &n->mib_udp, udp_names);
	seq_puts(seq, "\nUdpLite:");
	put_names(seq, "", udp_names);
	seq_puts(seq, "\nUdpLite:");
	put_values(seq, &n->mib_udplite, udp_names);
	seq_putc(seq, '\n');
	return 0;
}

int netstat_seq_show(struct seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	struct netns_ipv4 *n = net_ipv4(net);
	seq_puts(seq, "TcpExt:");
	for (const char *name : tcp_ext_names)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nTcpExt:");
	for (int i = 1; i < LINUX_MIB_MAX; i++)
		seq_printf(seq, " %lu", snmp_fold_field(&n->mib_ext, i));
	seq_puts(seq, "\nIpExt:");
	put_names(seq, "", ip_ext_names);
	seq_puts(seq, "\nIpExt:");
	put_values(seq, &n->mib_ip, ip_ext_names);
	seq_putc(seq, '\n');
	return 0;
}

// A protocol without the hook reports 0 instead of being called through a null pointer.
int inuse(struct proto *prot) { return prot->inuse_getval ? prot->inuse_getval(prot) : 0; }

// The host's use only: a reader inside an environment gets nothing.
int sockstat_seq_show(struct seq_file *seq, void *)
{
	// The test is on the environment the reading process runs in, not on the namespace the file
	// was made for. Returning 0 with nothing printed makes the read succeed as an empty file.
	if (!ve_is_super(get_exec_env()))
		return 0;
	socket_seq_show(seq);
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", inuse(&tcp_prot),
		   atomic_read(&tcp_orphan_count), tcp_tw_count(), atomic_read(&tcp_sockets_allocated),
		   atomic_read(&tcp_memory_allocated));
	seq_printf(seq, "UDP: inuse %d\n", inuse(&udp_prot));
	seq_printf(seq, "UDPLITE: inuse %d\n", inuse(&udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", inuse(&raw_prot));
	seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(), ip_frag_mem());
	return 0;
}

int snmp_seq_open(struct inode *inode, struct file *file) { return ipv4_proc_open(inode, file, snmp_seq_show); }
int netstat_seq_open(struct inode *inode, struct file *file) { return ipv4_proc_open(inode, file, netstat_seq_show); }
// The figures are global, so no namespace is attached and single_open pairs with single_release;
// the other two files pair ipv4_proc_open with ipv4_proc_release.
int sockstat_seq_open(struct inode *, struct file *file) { return single_open(file, sockstat_seq_show, nullptr); }

const struct file_operations snmp_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp_seq_open,
	.release = ipv4_proc_release,
};

const struct file_operations netstat_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netstat_seq_open,
	.release = ipv4_proc_release,
};

const struct file_operations sockstat_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sockstat_seq_open,
	.release = single_release,
};

int ipv4_proc_net_init(struct net *net)
{
	if (!proc_net_fops_create(net, "netstat", 0444, &netstat_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "snmp", 0444, &snmp_seq_fops)) {
		// A namespace ends up with both files or with neither.
		proc_net_remove(net, "netstat");
		return -ENOMEM;
	}
	return 0;
}

void ipv4_proc_net_exit(struct net *net)
{
	proc_net_remove(net, "snmp");
	proc_net_remove(net, "netstat");
}

struct pernet_operations ipv4_proc_net_ops = {
	.list = {},
	.init = ipv4_proc_net_init,
	.exit = ipv4_proc_net_exit,
};

// Every namespace has a sockstat, empty inside an environment, so that
// an environment's programs find it as on a host of their own.
int sockstat_net_init(struct net *net)
{
	return proc_net_fops_create(net, "sockstat", 0444, &sockstat_seq_fops) ? 0 : -ENOMEM;
}

void sockstat_net_exit(struct net *net) { proc_net_remove(net, "sockstat"); }

struct pernet_operations sockstat_net_ops = {
	.list = {},
	.init = sockstat_net_init,
	.exit = sockstat_net_exit,
};

} // namespace

static int ip_misc_proc_init(void)
{
	// On an error neither set stays registered. ipv4_proc_init relies on that: when this function
	// fails, its unwinding starts at the step before.
	int err = register_pernet_subsys(&sockstat_net_ops);
	if (!err && (err = register_pernet_subsys(&ipv4_proc_net_ops)) != 0)
		unregister_pernet_subsys(&sockstat_net_ops);
	return err;
}

// Each registration brings its files to every namespace there is and
// every one made later; on a failure those made are unregistered.
int ipv4_proc_init(void)
{
	// The labels undo the steps in reverse order, each falling into the next: if fib_proc_init
	// fails, the jump to udp runs the udp4, tcp4 and raw exits and skips fib's own. A new step
	// needs its label above that of the step before it.
	if (raw_proc_init())
		return -ENOMEM;
	if (tcp4_proc_init())
		goto raw;
	if (udp4_proc_init())
		goto tcp;
	if (fib_proc_init())
		goto udp;
	if (ip_misc_proc_init())
		goto fib;
	return 0;
fib:
	fib_proc_exit();
udp:
	udp4_proc_exit();
tcp:
	tcp4_proc_exit();
raw:
	raw_proc_exit();
	return -ENOMEM;
}
