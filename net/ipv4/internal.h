// What the IPv4 layer's own files share: the alias that puts a route
// record into a table under a TOS, type and scope, and the calls between
// the files.
#pragma once

#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/inet_frag.h>
#include <kavix/fs.h>

struct fib_alias {
	struct list_head fa_list;
	struct fib_info *fa_info; // one tree reference
	u8 fa_tos;
	u8 fa_type;
	u8 fa_scope;
	u8 fa_state; // FA_S_ACCESSED: a lookup used it since it last changed
};
#define FA_S_ACCESSED 0x01

// net.ipv4.conf.<device> over the device's record (its index as the
// binary id; "all" and "default" have their own), in the calling
// environment's tree; unregistering a record never registered does
// nothing.
struct ipv4_devconf;
struct in_device;
enum { NET_PROTO_CONF_ALL = -2, NET_PROTO_CONF_DEFAULT = -3 };
int devinet_sysctl_register(struct in_device *idev);
void devinet_sysctl_unregister(struct ipv4_devconf *cnf);
// Every switch of the device counts as written (its environment's
// "default" no longer changes it).
void ipv4_devconf_setall(struct in_device *idev);
// The binary-path write of one int: exactly 4 bytes, the old value copied
// out when asked; 1 when *valp changed, 0 when nothing was written or
// the value stayed, or the error.
int sysctl_int_write(int *valp, void *oldval, size_t *oldlenp, void *newval, size_t newlen);
// Hash arrays of the routing code (not zeroed): up to a page from kmalloc,
// larger ones as whole pages.
void *fib_hash_alloc(size_t size);
void fib_hash_free(void *hash, size_t size);

// The routes an address brings (local, broadcast, its prefix).
struct in_ifaddr;
void fib_add_ifaddr(struct in_ifaddr *ifa);
// Every namespace's /proc/net/route.
[[nodiscard]] int fib_proc_init(void);
void fib_proc_exit(void);
// IPv4's rule operations and its three boot rules, local, main and default.
void fib4_rules_init(void);
// The default rules of the environment the caller acts for, made and
// dropped (under RTNL); 0 or -1.
int fib_rules_create(void);
void fib_rules_destroy(void);

// The fragment queues: the engine's IPv4 instance, made at start-up; an
// environment's queues go with its namespace.
void ipfrag_init(void);
void ipfrag_net_exit(struct net *net);

// A /proc/net file of one show call over the reading task's namespace
// (the seq_file's private_ holds it, with a reference).
struct inode;
struct file;
int ipv4_proc_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *));
int ipv4_proc_release(struct inode *inode, struct file *file);

// A /proc/net listing of one UDP port table: the entry's name, the
// family it lists, the table, and the file operations registration
// fills in (the entry's data is the record). Register gives 0, -EINVAL
// without a record or -ENOMEM.
struct udp_seq_afinfo {
	const char *name;
	sa_family_t family;
	struct hlist_head *hashtable;
	struct file_operations seq_fops;
};
[[nodiscard]] int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo);
void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo);
// Every namespace's /proc/net/udp and udplite.
[[nodiscard]] int udp4_proc_init(void);
void udp4_proc_exit(void);
// Installs dst as the connection's cached route with the device's
// offloads that the socket may use.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
struct seq_file;
// A /proc/net listing of TCP's tables: the entry's name, the family it
// lists, the line of one item, and the file operations registration
// fills in (the entry's data is the record). Register and open give 0,
// -EINVAL without a record or -ENOMEM.
struct tcp_seq_afinfo {
	const char *name;
	sa_family_t family;
	int (*seq_show)(struct seq_file *seq, void *v);
	struct file_operations seq_fops;
};
[[nodiscard]] int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo);
int tcp_seq_open(struct inode *inode, struct file *file);
// Every namespace's /proc/net/tcp.
KAPI [[nodiscard]] int tcp4_proc_init(void);
KAPI void tcp4_proc_exit(void);
// Every namespace's /proc/net/raw.
[[nodiscard]] int raw_proc_init(void);
void raw_proc_exit(void);
// Registers every namespace's IPv4 listings but IGMP's: raw, tcp, udp,
// route, sockstat, snmp and netstat; 0 or -ENOMEM, with none left.
[[nodiscard]] int ipv4_proc_init(void);

// What the UDP and raw listings and ioctls share: the header, whether the
// reader sees a socket of the family (its own environment's; the host all
// of them), a
// socket's line, and the queue sizes (the first datagram without its
// header bytes).
struct sock;
void inet_dgram_seq_header(struct seq_file *seq);
bool inet_dgram_seq_shows(const struct sock *sk, int family);
void inet_dgram_seq_sock(struct seq_file *seq, int bucket, struct sock *sk, unsigned rport);
int inet_dgram_queue_ioctl(struct sock *sk, int cmd, unsigned long arg, unsigned header);

// net.ipv4: the table, and the host-wide settings it shows.
void ipv4_sysctl_init(void);
// Stores the pair so that a reader never sees a mixed one.
void set_local_port_range(const int range[2]);
extern int sysctl_ip_nonlocal_bind, sysctl_ip_dynaddr;
extern int sysctl_icmp_ignore_bogus_error_responses, sysctl_icmp_errors_use_inbound_ifaddr;
extern int sysctl_igmp_max_memberships, sysctl_igmp_max_msf;
extern struct inet_frags_ctl ip4_frags_ctl;
extern int sysctl_ipfrag_max_dist;
// The route cache's tunables (net.ipv4.route, the host's alone) and its
// destination operations, whose gc_thresh is one of them.
extern int ipv4_flush_delay, ip_rt_min_delay, ip_rt_max_delay, ip_rt_max_size, ip_rt_gc_timeout,
	ip_rt_gc_interval, ip_rt_gc_min_interval, ip_rt_redirect_number, ip_rt_redirect_load, ip_rt_redirect_silence,
	ip_rt_error_cost, ip_rt_error_burst, ip_rt_gc_elasticity, ip_rt_mtu_expires, ip_rt_min_pmtu, ip_rt_min_advmss,
	ip_rt_secret_interval;
extern struct dst_ops ipv4_dst_ops;
// A new gc_interval or secret_interval was stored: a pending expiry run
// or secret rebuild comes at the latest one new interval from now.
void rt_cache_intervals_changed(void);
// Every device of the namespace takes the "all" forwarding setting, and
// the routes made under the old one go.
void inet_forward_change(struct net *net);

// Corked output on a queue and record of the caller's: a sender's own
// pair builds a datagram that goes in one call without the socket's
// lock. The push sends it and drops the record's route; the flush frees
// the pieces and drops it. The record's cork_opt, when set, has room for
// 40 bytes of options and stays the caller's.
struct inet_cork;
struct ipcm_cookie;
struct rtable;
int ip_append_data_to(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork, ip_getfrag_t getfrag,
		      void *from, int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable *rt,
		      unsigned int flags);
int ip_push_frames_of(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork);
void ip_flush_frames_of(struct sk_buff_head *queue, struct inet_cork *cork);

// Such a pair with its room for options, on the sender's stack; the
// record holds the caller's reference to rt until the push or flush.
struct ip_cork_own {
	struct sk_buff_head queue;
	struct {
		struct ipv4_options opt;
		unsigned char data[MAX_IPOPTLEN];
	} opts;
	struct inet_cork cork;
};
static inline void ip_cork_own_init(struct ip_cork_own *own, struct rtable *rt)
{
	skb_queue_head_init(&own->queue);
	own->cork.cork_flags = 0;
	own->cork.cork_opt = &own->opts.opt;
	own->cork.cork_rt = rt;
	own->cork.cork_length = 0;
}
