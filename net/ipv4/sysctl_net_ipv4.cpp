// net.ipv4: the tunables of the IPv4 stack. The settings each
// environment has of its own (forwarding, the default TTL, the ICMP
// answers and rate) are reached through the caller's namespace and may be
// written inside an environment; the rest are the host's.
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <kavix/sysctl.h>
#include <kavix/inetdevice.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/uaccess.h>
#include "internal.h"

// The host-wide settings the IPv4 code reads.
int sysctl_ip_no_pmtu_disc;
int sysctl_ip_nonlocal_bind;
int sysctl_ip_dynaddr;
int sysctl_icmp_ignore_bogus_error_responses = 1;
int sysctl_icmp_errors_use_inbound_ifaddr;
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_ipfrag_high_thresh = 256 * 1024;
int sysctl_ipfrag_low_thresh = 192 * 1024;
int sysctl_ipfrag_time = 30 * HZ;
int sysctl_ipfrag_secret_interval = 10 * 60 * HZ;
int sysctl_ipfrag_max_dist = 64;
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
int inet_peer_gc_mintime = 10 * HZ;
int inet_peer_gc_maxtime = 120 * HZ;

namespace {

// Scaffolding until the TCP issues bring TCP's variables and its
// congestion-control registry: the entries show and keep their defaults.
struct tcp_defaults {
	int timestamps = 1, window_scaling = 1, sack = 1, retrans_collapse = 1, syn_retries = 5, synack_retries = 5;
	int max_orphans = 8192, max_tw_buckets = 16384, keepalive_time = 7200 * HZ, keepalive_probes = 9;
	int keepalive_intvl = 75 * HZ, retries1 = 3, retries2 = 15, fin_timeout = 60 * HZ, syncookies = 0;
	int tw_recycle = 0, abort_on_overflow = 0, stdurg = 0, rfc1337 = 0, max_syn_backlog = 256, use_sg = 1;
	int orphan_retries = 0, fack = 1, reordering = 3, ecn = 0, dsack = 1, mem[3] = {0, 0, 0};
	int wmem[3] = {0, 0, 0}, rmem[3] = {0, 0, 0}, app_win = 31, adv_win_scale = 2, tw_reuse = 0, frto = 2;
	int frto_response = 0, low_latency = 0, max_tw_kmem_fraction = 384, max_tw_buckets_ub = 16536;
	int no_metrics_save = 0, moderate_rcvbuf = 1, tso_win_divisor = 3, abc = 0, mtu_probing = 0;
	int base_mss = 512, workaround_signed_windows = 0, dma_copybreak = 4096, slow_start_after_idle = 1;
	int max_ssthresh = 0;
	char congestion_control[16] = "cubic";
	char available_congestion_control[2048] = "cubic reno";
	char allowed_congestion_control[2048] = "cubic reno";
} tcp;

int port_range_min[] = {1, 1};
int port_range_max[] = {65535, 65535};

constexpr int NET_IPV4 = 5;

// The route cache's directory: its entries join with the cache's
// tunables.
struct ctl_table ipv4_route_table[] = {{}};

// ---- the settings of the caller's environment ----

// The field at this offset of the caller's IPv4 state.
int *env_field(const struct ctl_table *table)
{
	return (int *)((char *)net_ipv4(current_net()) + (size_t)table->extra2);
}

struct ctl_table env_copy(const struct ctl_table *table)
{
	struct ctl_table t = *table;
	t.data = env_field(table);
	t.extra2 = nullptr;
	return t;
}

int env_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t = env_copy(table);
	return proc_dointvec(&t, write, filp, buffer, lenp, ppos);
}

int env_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
		 size_t newlen)
{
	struct ctl_table t = env_copy(table);
	return sysctl_data(&t, name, nlen, oldval, oldlenp, newval, newlen);
}

// The default TTL: a change empties the environment's route cache.
int env_ttl(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = env_dointvec(table, write, filp, buffer, lenp, ppos);
	if (write && !ret)
		rt_cache_flush(current_net(), 0);
	return ret;
}

int ipv4_sysctl_forward(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			loff_t *ppos)
{
	struct net *net = current_net();
	int *valp = &ipv4_devconf_all(net)->forwarding;
	int val = *valp;
	struct ctl_table t = *table;
	t.data = valp;
	int ret = proc_dointvec(&t, write, filp, buffer, lenp, ppos);
	if (write && *valp != val)
		inet_forward_change(net);
	return ret;
}

int ipv4_sysctl_forward_strategy(struct ctl_table *, int *, int, void *oldval, size_t *oldlenp, void *newval,
				 size_t newlen)
{
	if (!newval || !newlen)
		return 0;
	if (newlen != sizeof(int))
		return -EINVAL;
	int new_value;
	if (get_user(new_value, (int *)newval))
		return -EFAULT;
	struct net *net = current_net();
	int *valp = &ipv4_devconf_all(net)->forwarding;
	if (new_value == *valp)
		return 0;
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			if (len > sizeof(int))
				len = sizeof(int);
			if (copy_to_user(oldval, valp, len) || put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	*valp = new_value;
	inet_forward_change(net);
	return 1;
}

// ---- the local port range ----

// The entry on a copy of the range, with the bounds of each end.
struct ctl_table port_range_copy(const struct ctl_table *table, int range[2])
{
	range[0] = sysctl_local_port_range[0];
	range[1] = sysctl_local_port_range[1];
	struct ctl_table t = *table;
	t.data = range;
	t.extra1 = port_range_min;
	t.extra2 = port_range_max;
	return t;
}

int ipv4_local_port_range(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	int range[2];
	struct ctl_table t = port_range_copy(table, range);
	int ret = proc_dointvec_minmax(&t, write, filp, buffer, lenp, ppos);
	if (write && !ret) {
		if (range[1] < range[0])
			return -EINVAL;
		set_local_port_range(range);
	}
	return ret;
}

int ipv4_sysctl_local_port_range(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				 void *newval, size_t newlen)
{
	int range[2];
	struct ctl_table t = port_range_copy(table, range);
	int ret = sysctl_intvec(&t, name, nlen, oldval, oldlenp, newval, newlen);
	if (ret == 0 && newval && newlen) {
		if (newlen != sizeof(range) || copy_from_user(range, newval, sizeof(range)))
			return -EINVAL;
		if (range[1] < range[0])
			return -EINVAL;
		set_local_port_range(range);
		return 1;
	}
	return ret;
}

constexpr int I = sizeof(int);

#define ENV_INT(id, name, field)                                                                               \
	{id,      name, nullptr, I, 0644, nullptr, nullptr, env_dointvec, env_strategy, nullptr,                    \
	 (void *)offsetof(struct netns_ipv4, field), nullptr, 1}
#define HOST_INT(id, name, var) {id, name, &(var), I, 0644, nullptr, nullptr, proc_dointvec}
#define HOST_VEC(id, name, var) {id, name, (var), (int)sizeof(var), 0644, nullptr, nullptr, proc_dointvec}
#define HOST_SECS(id, name, var)                                                                               \
	{id, name, &(var), I, 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies}
#define HOST_STR(id, name, var, mode) {id, name, (var), (int)sizeof(var), mode, nullptr, nullptr, proc_dostring, sysctl_string}

int tcp_retries1_max = 255;
int ipfrag_max_dist_min = 0;

struct ctl_table ipv4_table[] = {
	HOST_INT(33, "tcp_timestamps", tcp.timestamps),
	HOST_INT(34, "tcp_window_scaling", tcp.window_scaling),
	HOST_INT(35, "tcp_sack", tcp.sack),
	HOST_INT(36, "tcp_retrans_collapse", tcp.retrans_collapse),
	{8, "ip_forward", nullptr, I, 0644, nullptr, nullptr, ipv4_sysctl_forward, ipv4_sysctl_forward_strategy,
	 nullptr, nullptr, nullptr, 1},
	{37, "ip_default_ttl", nullptr, I, 0644, nullptr, nullptr, env_ttl, env_strategy, nullptr,
	 (void *)offsetof(struct netns_ipv4, sysctl_ip_default_ttl), nullptr, 1},
	HOST_INT(39, "ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc),
	HOST_INT(88, "ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
	HOST_INT(40, "tcp_syn_retries", tcp.syn_retries),
	HOST_INT(76, "tcp_synack_retries", tcp.synack_retries),
	HOST_INT(77, "tcp_max_orphans", tcp.max_orphans),
	HOST_INT(78, "tcp_max_tw_buckets", tcp.max_tw_buckets),
	HOST_INT(41, "ipfrag_high_thresh", sysctl_ipfrag_high_thresh),
	HOST_INT(42, "ipfrag_low_thresh", sysctl_ipfrag_low_thresh),
	HOST_INT(9, "ip_dynaddr", sysctl_ip_dynaddr),
	HOST_SECS(43, "ipfrag_time", sysctl_ipfrag_time),
	HOST_SECS(45, "tcp_keepalive_time", tcp.keepalive_time),
	HOST_INT(46, "tcp_keepalive_probes", tcp.keepalive_probes),
	HOST_SECS(68, "tcp_keepalive_intvl", tcp.keepalive_intvl),
	{47, "tcp_retries1", &tcp.retries1, I, 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec, nullptr,
	 &tcp_retries1_max},
	HOST_INT(48, "tcp_retries2", tcp.retries2),
	HOST_SECS(49, "tcp_fin_timeout", tcp.fin_timeout),
	HOST_INT(51, "tcp_syncookies", tcp.syncookies),
	HOST_INT(66, "tcp_tw_recycle", tcp.tw_recycle),
	HOST_INT(75, "tcp_abort_on_overflow", tcp.abort_on_overflow),
	HOST_INT(52, "tcp_stdurg", tcp.stdurg),
	HOST_INT(53, "tcp_rfc1337", tcp.rfc1337),
	HOST_INT(55, "tcp_max_syn_backlog", tcp.max_syn_backlog),
	{56, "ip_local_port_range", sysctl_local_port_range, 2 * I, 0644, nullptr, nullptr, ipv4_local_port_range,
	 ipv4_sysctl_local_port_range},
	ENV_INT(57, "icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all),
	ENV_INT(58, "icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts),
	HOST_INT(64, "icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses),
	HOST_INT(109, "icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr),
	{18, "route", nullptr, 0, 0555, ipv4_route_table},
	HOST_INT(65, "igmp_max_memberships", sysctl_igmp_max_memberships),
	HOST_INT(0, "tcp_use_sg", tcp.use_sg),
	HOST_INT(96, "igmp_max_msf", sysctl_igmp_max_msf),
	HOST_INT(69, "inet_peer_threshold", inet_peer_threshold),
	HOST_SECS(70, "inet_peer_minttl", inet_peer_minttl),
	HOST_SECS(71, "inet_peer_maxttl", inet_peer_maxttl),
	HOST_SECS(72, "inet_peer_gc_mintime", inet_peer_gc_mintime),
	HOST_SECS(73, "inet_peer_gc_maxtime", inet_peer_gc_maxtime),
	HOST_INT(74, "tcp_orphan_retries", tcp.orphan_retries),
	HOST_INT(79, "tcp_fack", tcp.fack),
	HOST_INT(80, "tcp_reordering", tcp.reordering),
	HOST_INT(81, "tcp_ecn", tcp.ecn),
	HOST_INT(82, "tcp_dsack", tcp.dsack),
	HOST_VEC(83, "tcp_mem", tcp.mem),
	HOST_VEC(84, "tcp_wmem", tcp.wmem),
	HOST_VEC(85, "tcp_rmem", tcp.rmem),
	HOST_INT(86, "tcp_app_win", tcp.app_win),
	HOST_INT(87, "tcp_adv_win_scale", tcp.adv_win_scale),
	ENV_INT(89, "icmp_ratelimit", sysctl_icmp_ratelimit),
	ENV_INT(90, "icmp_ratemask", sysctl_icmp_ratemask),
	HOST_INT(91, "tcp_tw_reuse", tcp.tw_reuse),
	HOST_INT(92, "tcp_frto", tcp.frto),
	HOST_INT(125, "tcp_frto_response", tcp.frto_response),
	HOST_INT(93, "tcp_low_latency", tcp.low_latency),
	HOST_SECS(94, "ipfrag_secret_interval", sysctl_ipfrag_secret_interval),
	{0, "ipfrag_max_dist", &sysctl_ipfrag_max_dist, I, 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
	 &ipfrag_max_dist_min},
	HOST_INT(0, "tcp_max_tw_kmem_fraction", tcp.max_tw_kmem_fraction),
	HOST_INT(0, "tcp_max_tw_buckets_ub", tcp.max_tw_buckets_ub),
	HOST_INT(97, "tcp_no_metrics_save", tcp.no_metrics_save),
	HOST_INT(106, "tcp_moderate_rcvbuf", tcp.moderate_rcvbuf),
	HOST_INT(107, "tcp_tso_win_divisor", tcp.tso_win_divisor),
	HOST_STR(110, "tcp_congestion_control", tcp.congestion_control, 0644),
	HOST_INT(111, "tcp_abc", tcp.abc),
	HOST_INT(113, "tcp_mtu_probing", tcp.mtu_probing),
	HOST_INT(114, "tcp_base_mss", tcp.base_mss),
	HOST_INT(115, "tcp_workaround_signed_windows", tcp.workaround_signed_windows),
	HOST_INT(116, "tcp_dma_copybreak", tcp.dma_copybreak),
	HOST_INT(117, "tcp_slow_start_after_idle", tcp.slow_start_after_idle),
	HOST_STR(0, "tcp_available_congestion_control", tcp.available_congestion_control, 0444),
	HOST_STR(123, "tcp_allowed_congestion_control", tcp.allowed_congestion_control, 0644),
	HOST_INT(124, "tcp_max_ssthresh", tcp.max_ssthresh),
	{},
};
static_assert(sizeof(ipv4_table) / sizeof(ipv4_table[0]) == 76);

struct ctl_table ipv4_net_dir[] = {
	{NET_IPV4, "ipv4", nullptr, 0, 0555, ipv4_table},
	{},
};
struct ctl_table ipv4_root[] = {
	{CTL_NET, "net", nullptr, 0, 0555, ipv4_net_dir},
	{},
};

} // namespace

void ipv4_sysctl_init(void)
{
	// Every environment sees the table; only the entries of its own state
	// are writable there.
	if (!register_glob_sysctl_table(ipv4_root))
		printk(KERN_ERR "ipv4: cannot register net.ipv4\n");
}
