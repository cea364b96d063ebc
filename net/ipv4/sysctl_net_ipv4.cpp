// net.ipv4: the tunables of the IPv4 stack. The settings each
// environment has of its own (forwarding, the default TTL, the ICMP
// answers and rate) are reached through the caller's namespace and may be
// written inside an environment; the rest are the host's.
#include <net/tcp_conn.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <kavix/sysctl.h>
#include <kavix/inetdevice.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/uaccess.h>
#include <net/dst.h>
#include "internal.h"

// The host-wide settings the IPv4 code reads.
struct ipv4_config ipv4_config;
// Each of these globals is reached through a row of ipv4_table below, and its initial value holds
// until something is written there.
int sysctl_ip_nonlocal_bind;
int sysctl_ip_dynaddr;
int sysctl_icmp_ignore_bogus_error_responses = 1;
int sysctl_icmp_errors_use_inbound_ifaddr;
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_ipfrag_max_dist = 64;

namespace {

// Scaffolding for the TCP features not built yet (RFC 1337 and
// scatter-gather switches): their entries show and keep their defaults.
struct tcp_defaults {
	int rfc1337 = 0;
	int use_sg = 1;
} tcp;

// The congestion-control entries: a string made from the registry for
// each access, handed back to it on a write.
struct ctl_table string_copy(const struct ctl_table *table, char *buf, int len)
{
	// The change is made on a copy because the table entry is shared by all callers; buf must
	// outlive the copy, which only points at it.
	struct ctl_table copy = *table;
	copy.data = buf;
	copy.maxlen = len;
	return copy;
}

// val is filled with the current name first, so a read has something to show. On a write
// proc_dostring replaces it, and only then does the registry see the new name; a refusal by the
// registry becomes the result of the write.
int proc_tcp_congestion_control(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	char val[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(val);
	struct ctl_table copy = string_copy(table, val, sizeof(val));
	int ret = proc_dostring(&copy, write, filp, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(val);
	return ret;
}

int sysctl_tcp_congestion_control(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				  void *newval, size_t newlen)
{
	char val[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(val);
	struct ctl_table copy = string_copy(table, val, sizeof(val));
	int ret = sysctl_string(&copy, name, nlen, oldval, oldlenp, newval, newlen);
	// sysctl_string can also succeed on a plain read, so the new value's pointer and length are
	// tested too before the name is handed to the registry. After a write the caller gets the
	// registry's result instead of the 1.
	if (ret == 1 && newval && newlen)
		ret = tcp_set_default_congestion_control(val);
	return ret;
}

// This is both the size allocated and the maxlen given to the string handlers, so the two must
// stay equal. At 2048 bytes the buffer comes from kmalloc, as kernel stacks are small.
constexpr int TCP_CA_BUF_MAX = 2048;

// The list is built afresh for each access and nothing is handed back to the registry, which fits
// the entry's mode of 0444.
int proc_tcp_available_congestion_control(struct ctl_table *table, int write, struct file *filp, void *buffer,
					  size_t *lenp, loff_t *ppos)
{
	char *buf = static_cast<char *>(kmalloc(TCP_CA_BUF_MAX, GFP_USER));
	if (!buf)
		return -ENOMEM;
	tcp_get_available_congestion_control(buf, TCP_CA_BUF_MAX);
	struct ctl_table copy = string_copy(table, buf, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&copy, write, filp, buffer, lenp, ppos);
	kfree(buf);
	return ret;
}

// Works like the handler above, but a successful write passes the edited buffer to the registry as
// the new allowed list. The buffer must be freed after that call, not before, since the call reads
// it.
int proc_allowed_congestion_control(struct ctl_table *table, int write, struct file *filp, void *buffer,
				    size_t *lenp, loff_t *ppos)
{
	char *buf = static_cast<char *>(kmalloc(TCP_CA_BUF_MAX, GFP_USER));
	if (!buf)
		return -ENOMEM;
	tcp_get_allowed_congestion_control(buf, TCP_CA_BUF_MAX);
	struct ctl_table copy = string_copy(table, buf, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&copy, write, filp, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_set_allowed_congestion_control(buf);
	kfree(buf);
	return ret;
}

// A system-call read of the allowed list reports the allowed list, as
// the text read does.
int strategy_allowed_congestion_control(struct ctl_table *table, int *name, int nlen, void *oldval,
					size_t *oldlenp, void *newval, size_t newlen)
{
	char *buf = static_cast<char *>(kmalloc(TCP_CA_BUF_MAX, GFP_USER));
	if (!buf)
		return -ENOMEM;
	tcp_get_allowed_congestion_control(buf, TCP_CA_BUF_MAX);
	struct ctl_table copy = string_copy(table, buf, TCP_CA_BUF_MAX);
	int ret = sysctl_string(&copy, name, nlen, oldval, oldlenp, newval, newlen);
	// The same test as for the default algorithm: a result of 1 alone does not tell a write from a
	// read.
	if (ret == 1 && newval && newlen)
		ret = tcp_set_allowed_congestion_control(buf);
	kfree(buf);
	return ret;
}

// Each bound is an array of two because the minmax handlers compare element by element: entry 0
// limits the low port and entry 1 the high port. A single int here would be read past its end.
int port_range_min[] = {1, 1};
int port_range_max[] = {65535, 65535};

// The number of the ipv4 directory under CTL_NET in the binary sysctl tree, used by ipv4_net_dir
// below.
constexpr int NET_IPV4 = 5;

// ---- the route cache ----

// "flush" is written only: the number is the delay, and only the
// caller's environment loses its entries.
int ipv4_sysctl_rtcache_flush(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	if (!write)
		return -EINVAL;
	// proc_dointvec stores the number in ipv4_flush_delay, the entry's data, so the flush has to
	// come after it and is skipped when the text could not be parsed.
	int ret = proc_dointvec(table, write, filp, buffer, lenp, ppos);
	if (!ret)
		rt_cache_flush(current_net(), ipv4_flush_delay);
	return ret;
}

// The binary form takes the delay straight from the caller's memory and does not go through
// ipv4_flush_delay. The length must be exactly one int, so a call that brings no new value, with
// length 0, ends in -EINVAL.
int ipv4_sysctl_rtcache_flush_strategy(struct ctl_table *, int *, int, void *, size_t *, void *newval,
				       size_t newlen)
{
	if (newlen != sizeof(int))
		return -EINVAL;
	int delay;
	if (get_user(delay, (int *)newval))
		return -EFAULT;
	rt_cache_flush(current_net(), delay);
	return 0;
}

// gc_interval and secret_interval: stored in ticks like the other
// periods, and the runs already planned are told of a shorter one.
int ipv4_sysctl_rt_interval(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			    loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(table, write, filp, buffer, lenp, ppos);
	// The notice follows the store, so that the new period is already in place when the route
	// cache looks at it. Reads and failed writes send none.
	if (!ret && write)
		rt_cache_intervals_changed();
	return ret;
}

int ipv4_sysctl_rt_interval_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				     void *newval, size_t newlen)
{
	int ret = sysctl_jiffies(table, name, nlen, oldval, oldlenp, newval, newlen);
	// A positive result alone may come from a read, so the new value is tested as well.
	if (ret > 0 && newval && newlen)
		rt_cache_intervals_changed();
	return ret;
}

// ---- the settings of the caller's environment ----

// The field at this offset of the caller's IPv4 state.
int *env_field(const struct ctl_table *table)
{
	// For these entries extra2 holds a byte offset made by offsetof, not a pointer: with an offset
	// of 8 the result is the address of the caller's IPv4 state plus 8. An entry whose extra2 is a
	// real bound must not come through here.
	return (int *)((char *)net_ipv4(current_net()) + (size_t)table->extra2);
}

// Gives the generic handlers an ordinary entry whose data points into the caller's namespace. The
// shared entry stays unchanged, so callers in different environments cannot redirect each other's
// access.
struct ctl_table env_copy(const struct ctl_table *table)
{
	struct ctl_table t = *table;
	t.data = env_field(table);
	// The offset has done its work and is cleared, so that no handler takes it for a pointer to an
	// upper bound.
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
	// The flush uses delay 0 and runs after the value is stored. Writing the same number again
	// flushes too, since no old value is compared.
	if (write && !ret)
		rt_cache_flush(current_net(), 0);
	return ret;
}

int ipv4_sysctl_forward(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			loff_t *ppos)
{
	struct net *net = current_net();
	int *valp = &ipv4_devconf_all(net)->forwarding;
	// The old value is kept because the handler writes straight into the live field; afterwards it
	// is the only way to tell a change from a rewrite. Going from 0 to 1 calls
	// inet_forward_change, writing 1 over 1 does not.
	int val = *valp;
	struct ctl_table t = *table;
	t.data = valp;
	int ret = proc_dointvec(&t, write, filp, buffer, lenp, ppos);
	// The test looks at the field and not at ret, so a value that was stored is acted on even if
	// the handler then reported an error.
	if (write && *valp != val)
		inet_forward_change(net);
	return ret;
}

int ipv4_sysctl_forward_strategy(struct ctl_table *, int *, int, void *oldval, size_t *oldlenp, void *newval,
				 size_t newlen)
{
	struct net *net = current_net();
	int ret = sysctl_int_write(&ipv4_devconf_all(net)->forwarding, oldval, oldlenp, newval, newlen);
	// Here no old value is compared: a result above 0 from sysctl_int_write is what triggers the
	// follow-up.
	if (ret > 0)
		inet_forward_change(net);
	return ret;
}

// ---- the receive buffer's limits ----

// tcp_rmem and tcp_adv_win_scale: the receive path keeps what they make
// of the window growth's bound, told of every write.
int ipv4_sysctl_rmem_limits(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			    loff_t *ppos)
{
	int ret = proc_dointvec(table, write, filp, buffer, lenp, ppos);
	// Called whatever ret says: tcp_rmem is a vector, and a write that fails part way may already
	// have stored its first numbers. The derived bound would then no longer match them.
	if (write)
		tcp_rmem_limits_changed();
	return ret;
}

int ipv4_sysctl_rmem_limits_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				     void *newval, size_t newlen)
{
	int ret = sysctl_data(table, name, nlen, oldval, oldlenp, newval, newlen);
	// As in the text handler, the notice depends on a write being asked for and not on its result.
	if (newval && newlen)
		tcp_rmem_limits_changed();
	return ret;
}

// ---- the local port range ----

// The entry on a copy of the range, with the bounds of each end.
struct ctl_table port_range_copy(const struct ctl_table *table, int range[2])
{
	// The copy starts from the live range, so a read shows it and a text write of one number keeps
	// the other end: with 32768 61000 in force, writing 40000 gives 40000 61000. The returned
	// entry points at the caller's array, which must stay in scope while the entry is used.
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
		// The minmax handler checks each end alone, so 50000 40000 passes it and is caught only
		// here. Equal ends are accepted, giving a range of one port. As the numbers are still in
		// the local copy, a refusal leaves the live range as it was.
		if (range[1] < range[0])
			return -EINVAL;
		// Both ends are handed over in one call, after the checks, instead of being written into
		// the live array one at a time by the handler.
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
	// A result of 0 with new data means the numbers are still to be stored, so they are fetched
	// into the local range here.
	if (ret == 0 && newval && newlen) {
		// The binary form must bring both ends, 8 bytes with a 4-byte int; unlike the text form it
		// cannot change one end alone.
		if (newlen != sizeof(range) || copy_from_user(range, newval, sizeof(range)))
			return -EINVAL;
		if (range[1] < range[0])
			return -EINVAL;
		set_local_port_range(range);
		// 1 is the result the other strategy routines in this file also take as a completed
		// access.
		return 1;
	}
	return ret;
}

// The maxlen of an entry holding one integer; the handlers work out the number of elements from
// it, so the port range uses twice this.
constexpr int I = sizeof(int);

// data stays null and the field's offset goes in extra2, so this works only with handlers that go
// through env_copy. The closing 1 stands on just the entries that act on the caller's environment,
// here and in the rows written out below; an entry for a host-wide variable must not carry it.
#define ENV_INT(id, name, field)                                                                               \
	{id,      name, nullptr, I, 0644, nullptr, nullptr, env_dointvec, env_strategy, nullptr,                    \
	 (void *)offsetof(struct netns_ipv4, field), nullptr, 1}
// No strategy is named, so that member is null, and the number is stored as written, with no range
// check or unit conversion.
#define HOST_INT(id, name, var) {id, name, &(var), I, 0644, nullptr, nullptr, proc_dointvec}
// var must be a true array visible with its size, since sizeof on a pointer would give a wrong
// length.
#define HOST_VEC(id, name, var) {id, name, (var), (int)sizeof(var), 0644, nullptr, nullptr, proc_dointvec}
// The user sees seconds while the variable holds ticks: with HZ at 250, writing 30 stores 7500.
// The variable must therefore be used as ticks everywhere else.
#define HOST_SECS(id, name, var)                                                                               \
	{id, name, &(var), I, 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies}

// The same for milliseconds: with HZ at 250, writing 500 stores 125 ticks.
#define HOST_MS(id, name, var)                                                                                 \
	{id, name, &(var), I, 0644, nullptr, nullptr, proc_dointvec_ms_jiffies, sysctl_ms_jiffies}

// The first member is the binary sysctl number, which programs may use, so it must stay fixed and
// unique among the numbered rows; the order of rows is free. gc_min_interval and
// gc_min_interval_ms are two views of one variable: 500 written to the second reads as 0 in the
// first when whole seconds are shown. The empty row ends the table.
struct ctl_table ipv4_route_table[] = {
	{1, "flush", &ipv4_flush_delay, I, 0200, nullptr, nullptr, ipv4_sysctl_rtcache_flush,
	 ipv4_sysctl_rtcache_flush_strategy, nullptr, nullptr, nullptr, 1},
	HOST_SECS(2, "min_delay", ip_rt_min_delay),
	HOST_SECS(3, "max_delay", ip_rt_max_delay),
	HOST_INT(4, "gc_thresh", ipv4_dst_ops.gc_thresh),
	HOST_INT(5, "max_size", ip_rt_max_size),
	HOST_SECS(6, "gc_min_interval", ip_rt_gc_min_interval),
	HOST_MS(19, "gc_min_interval_ms", ip_rt_gc_min_interval),
	HOST_SECS(7, "gc_timeout", ip_rt_gc_timeout),
	{8, "gc_interval", &ip_rt_gc_interval, I, 0644, nullptr, nullptr, ipv4_sysctl_rt_interval,
	 ipv4_sysctl_rt_interval_strategy},
	HOST_INT(9, "redirect_load", ip_rt_redirect_load),
	HOST_INT(10, "redirect_number", ip_rt_redirect_number),
	HOST_INT(11, "redirect_silence", ip_rt_redirect_silence),
	HOST_INT(12, "error_cost", ip_rt_error_cost),
	HOST_INT(13, "error_burst", ip_rt_error_burst),
	HOST_INT(14, "gc_elasticity", ip_rt_gc_elasticity),
	HOST_SECS(15, "mtu_expires", ip_rt_mtu_expires),
	HOST_INT(16, "min_pmtu", ip_rt_min_pmtu),
	HOST_INT(17, "min_adv_mss", ip_rt_min_advmss),
	{18, "secret_interval", &ip_rt_secret_interval, I, 0644, nullptr, nullptr, ipv4_sysctl_rt_interval,
	 ipv4_sysctl_rt_interval_strategy},
	{},
};

// Only the address goes into the table, as the upper bound in extra2, so this must be a variable
// and not a constant expression. Both the text and the binary handler of tcp_retries1 use it: 255
// is accepted, 256 is not.
int tcp_retries1_max = 255;
// The lower bound for ipfrag_max_dist, placed in extra1: 0 is accepted, -1 is refused, and no
// upper bound is given.
int ipfrag_max_dist_min = 0;

// Rows with null data need their own handlers, which find or build the value on each access; the
// plain integer handlers would have nothing to work on. The route row has no value at all, only a
// child table. Several rows share the number 0, so it cannot single one out and they are reached
// by name.
struct ctl_table ipv4_table[] = {
	HOST_INT(33, "tcp_timestamps", sysctl_tcp_timestamps),
	HOST_INT(34, "tcp_window_scaling", sysctl_tcp_window_scaling),
	HOST_INT(35, "tcp_sack", sysctl_tcp_sack),
	HOST_INT(36, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
	{8, "ip_forward", nullptr, I, 0644, nullptr, nullptr, ipv4_sysctl_forward, ipv4_sysctl_forward_strategy,
	 nullptr, nullptr, nullptr, 1},
	{37, "ip_default_ttl", nullptr, I, 0644, nullptr, nullptr, env_ttl, env_strategy, nullptr,
	 (void *)offsetof(struct netns_ipv4, sysctl_ip_default_ttl), nullptr, 1},
	HOST_INT(39, "ip_no_pmtu_disc", ipv4_config.no_pmtu_disc),
	HOST_INT(88, "ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
	HOST_INT(40, "tcp_syn_retries", sysctl_tcp_syn_retries),
	HOST_INT(76, "tcp_synack_retries", sysctl_tcp_synack_retries),
	HOST_INT(77, "tcp_max_orphans", sysctl_tcp_max_orphans),
	HOST_INT(78, "tcp_max_tw_buckets", tcp_death_row.max_buckets),
	HOST_INT(41, "ipfrag_high_thresh", ip4_frags_ctl.high_thresh),
	HOST_INT(42, "ipfrag_low_thresh", ip4_frags_ctl.low_thresh),
	HOST_INT(9, "ip_dynaddr", sysctl_ip_dynaddr),
	HOST_SECS(43, "ipfrag_time", ip4_frags_ctl.timeout),
	HOST_SECS(45, "tcp_keepalive_time", sysctl_tcp_keepalive_time),
	HOST_INT(46, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
	HOST_SECS(68, "tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
	{47, "tcp_retries1", &sysctl_tcp_retries1, I, 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec, nullptr,
	 &tcp_retries1_max},
	HOST_INT(48, "tcp_retries2", sysctl_tcp_retries2),
	HOST_SECS(49, "tcp_fin_timeout", sysctl_tcp_fin_timeout),
	HOST_INT(51, "tcp_syncookies", sysctl_tcp_syncookies),
	HOST_INT(66, "tcp_tw_recycle", tcp_death_row.recycle),
	HOST_INT(75, "tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
	HOST_INT(52, "tcp_stdurg", sysctl_tcp_stdurg),
	HOST_INT(53, "tcp_rfc1337", tcp.rfc1337),
	HOST_INT(55, "tcp_max_syn_backlog", sysctl_max_syn_backlog),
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
	HOST_INT(74, "tcp_orphan_retries", sysctl_tcp_orphan_retries),
	HOST_INT(79, "tcp_fack", sysctl_tcp_fack),
	HOST_INT(80, "tcp_reordering", sysctl_tcp_reordering),
	HOST_INT(81, "tcp_ecn", sysctl_tcp_ecn),
	HOST_INT(82, "tcp_dsack", sysctl_tcp_dsack),
	HOST_VEC(83, "tcp_mem", sysctl_tcp_mem),
	HOST_VEC(84, "tcp_wmem", sysctl_tcp_wmem),
	{85, "tcp_rmem", sysctl_tcp_rmem, (int)sizeof(sysctl_tcp_rmem), 0644, nullptr, nullptr, ipv4_sysctl_rmem_limits,
	 ipv4_sysctl_rmem_limits_strategy},
	HOST_INT(86, "tcp_app_win", sysctl_tcp_app_win),
	{87, "tcp_adv_win_scale", &sysctl_tcp_adv_win_scale, I, 0644, nullptr, nullptr, ipv4_sysctl_rmem_limits,
	 ipv4_sysctl_rmem_limits_strategy},
	ENV_INT(89, "icmp_ratelimit", sysctl_icmp_ratelimit),
	ENV_INT(90, "icmp_ratemask", sysctl_icmp_ratemask),
	HOST_INT(91, "tcp_tw_reuse", sysctl_tcp_tw_reuse),
	HOST_INT(92, "tcp_frto", sysctl_tcp_frto),
	HOST_INT(125, "tcp_frto_response", sysctl_tcp_frto_response),
	HOST_INT(93, "tcp_low_latency", sysctl_tcp_low_latency),
	HOST_SECS(94, "ipfrag_secret_interval", ip4_frags_ctl.secret_interval),
	{0, "ipfrag_max_dist", &sysctl_ipfrag_max_dist, I, 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
	 &ipfrag_max_dist_min},
	HOST_INT(0, "tcp_max_tw_kmem_fraction", sysctl_tcp_max_tw_kmem_fraction),
	HOST_INT(0, "tcp_max_tw_buckets_ub", sysctl_tcp_max_tw_buckets_ub),
	HOST_INT(97, "tcp_no_metrics_save", sysctl_tcp_nometrics_save),
	HOST_INT(106, "tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
	HOST_INT(107, "tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
	{110, "tcp_congestion_control", nullptr, TCP_CA_NAME_MAX, 0644, nullptr, nullptr, proc_tcp_congestion_control,
	 sysctl_tcp_congestion_control},
	HOST_INT(111, "tcp_abc", sysctl_tcp_abc),
	HOST_INT(113, "tcp_mtu_probing", sysctl_tcp_mtu_probing),
	HOST_INT(114, "tcp_base_mss", sysctl_tcp_base_mss),
	HOST_INT(115, "tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
	HOST_INT(116, "tcp_dma_copybreak", sysctl_tcp_dma_copybreak),
	HOST_INT(117, "tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
	{0, "tcp_available_congestion_control", nullptr, TCP_CA_BUF_MAX, 0444, nullptr, nullptr,
	 proc_tcp_available_congestion_control},
	{123, "tcp_allowed_congestion_control", nullptr, TCP_CA_BUF_MAX, 0644, nullptr, nullptr,
	 proc_allowed_congestion_control, strategy_allowed_congestion_control},
	HOST_INT(124, "tcp_max_ssthresh", sysctl_tcp_max_ssthresh),
	{},
};
// The count takes in the empty closing row: 75 entries and the terminator. Adding or removing a
// row stops the build until this number is changed with it.
static_assert(sizeof(ipv4_table) / sizeof(ipv4_table[0]) == 76);

// Together with ipv4_root this gives the path net/ipv4 above the entries. Directories carry mode
// 0555 and a child table in place of data, and each level needs its own empty row at the end.
struct ctl_table ipv4_net_dir[] = {
	{NET_IPV4, "ipv4", nullptr, 0, 0555, ipv4_table},
	{},
};
struct ctl_table ipv4_root[] = {
	{CTL_NET, "net", nullptr, 0, 0555, ipv4_net_dir},
	{},
};

} // namespace

// A failed registration is only logged: the variables keep their initial values and the stack can
// still read them, but the entries are not there to change them.
void ipv4_sysctl_init(void)
{
	// Every environment sees the table; only the entries of its own state
	// are writable there.
	if (!register_glob_sysctl_table(ipv4_root))
		printk(KERN_ERR "ipv4: cannot register net.ipv4\n");
}
