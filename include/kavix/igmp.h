// Multicast group membership: the group records of each device with
// their source filters and the IGMP that reports them to routers
// (net/ipv4/igmp.cpp), and the memberships of sockets that feed them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/rcupdate.h>
#include <kavix/in.h>
#include <asm/atomic.h>

// ---- a socket's memberships ----
struct ip_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct rcu_head rcu; // freed a grace period after it leaves the socket
	__be32 sl_addr[];
};
#define IP_SFLSIZE(count) ((int)(sizeof(struct ip_sf_socklist) + (count) * sizeof(__be32)))
#define IP_SFBLOCK 10

struct ip_mc_socklist {
	struct ip_mc_socklist *next;
	struct ip_mreqn multi;
	unsigned int sfmode;
	struct ip_sf_socklist *sflist;
	struct rcu_head rcu;
};

// ---- a device's group records ----
struct ip_sf_list {
	struct ip_sf_list *sf_next;
	__be32 sf_inaddr;
	unsigned long sf_count[2]; // include, exclude
	u8 sf_gsresp;
	u8 sf_oldin;
	u8 sf_crcount;
};

struct in_device;
struct ip_mc_list {
	struct in_device *interface;
	__be32 multiaddr;
	struct ip_sf_list *sources;
	struct ip_sf_list *tomb;
	unsigned int sfmode;
	unsigned long sfcount[2];
	struct ip_mc_list *next;
	struct timer_list timer;
	int users;
	atomic_t refcnt;
	spinlock_t lock;
	u8 tm_running;
	u8 reporter;
	u8 unsolicit_count;
	u8 loaded;
	u8 gsquery;
	u8 crcount;
};

// The wire.
#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22
#define IGMP_PIM 0x14 // version-1 PIM rides in IGMP

#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

struct igmphdr {
	u8 type;
	u8 code;
	u16 csum;
	__be32 group;
};
static_assert(sizeof(struct igmphdr) == 8);
struct igmpv3_query {
	u8 type;
	u8 code;
	u16 csum;
	__be32 group;
	u8 qrv : 3, suppress : 1, resv : 4;
	u8 qqic;
	__be16 nsrcs;
	__be32 srcs[];
};
static_assert(sizeof(struct igmpv3_query) == 12);
struct igmpv3_grec {
	u8 grec_type;
	u8 grec_auxwords;
	__be16 grec_nsrcs;
	__be32 grec_mca;
	__be32 grec_src[];
};
static_assert(sizeof(struct igmpv3_grec) == 8);
struct igmpv3_report {
	u8 type;
	u8 resv1;
	u16 csum;
	__be16 resv2;
	__be16 ngrec;
	struct igmpv3_grec grec[];
};
static_assert(sizeof(struct igmpv3_report) == 8);

// Times in ticks.
#define IGMP_V1_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_V2_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_UNSOLICITED_REPORT_INTERVAL (10 * HZ)
#define IGMP_QUERY_RESPONSE_INTERVAL (10 * HZ)
#define IGMP_INITIAL_REPORT_DELAY 1
#define IGMP_QUERY_ROBUSTNESS_VARIABLE 2

// The maximum response delay of a version-3 query's code, in tenths of
// a second: small codes as they are, large ones a floating-point form.
static constexpr unsigned igmpv3_mrt(u8 code)
{
	return code < 128 ? code : (unsigned)((code & 0x0F) | 0x10) << (((code >> 4) & 7) + 3);
}

struct sock;
struct sk_buff;
struct net;
KAPI void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
KAPI void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
KAPI void ip_mc_init_dev(struct in_device *in_dev);
KAPI void ip_mc_up(struct in_device *in_dev);
// The group reports itself again soon, as when it was joined (RTNL).
KAPI void ip_mc_rejoin_group(struct ip_mc_list *im);
KAPI void ip_mc_down(struct in_device *in_dev);
KAPI void ip_mc_destroy_dev(struct in_device *in_dev);
KAPI int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta);
KAPI int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta);
KAPI int ip_check_mc(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u16 proto);
KAPI int igmp_rcv(struct sk_buff *skb);

KAPI int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
KAPI int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
KAPI int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
KAPI int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
KAPI int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter *optval, int *optlen);
KAPI int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval, int *optlen);
KAPI int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
KAPI void ip_mc_drop_socket(struct sock *sk);
// Every namespace's /proc/net/igmp and mcfilter, from its creation to its
// end.
KAPI [[nodiscard]] int igmp_mc_proc_init(void);
KAPI void igmp_init(void);
