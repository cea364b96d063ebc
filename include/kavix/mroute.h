// Multicast routing: the routing daemon's socket options, ioctls and
// upcall record, and the forwarding table's pure rules the kernel
// (net/ipv4/ipmr.cpp) applies.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/byteorder.h>

#define MRT_BASE 200
#define MRT_INIT (MRT_BASE)
#define MRT_DONE (MRT_BASE + 1)
#define MRT_ADD_VIF (MRT_BASE + 2)
#define MRT_DEL_VIF (MRT_BASE + 3)
#define MRT_ADD_MFC (MRT_BASE + 4)
#define MRT_DEL_MFC (MRT_BASE + 5)
#define MRT_VERSION (MRT_BASE + 6)
#define MRT_ASSERT (MRT_BASE + 7)
#define MRT_PIM (MRT_BASE + 8)

#define SIOCGETVIFCNT 0x89E0
#define SIOCGETSGCNT 0x89E1

#define MAXVIFS 32

#define VIFF_TUNNEL 0x1
#define VIFF_SRCRT 0x2
#define VIFF_REGISTER 0x4
#define VIFF_STATIC 0x8000

#define MFC_STATIC 1
#define MFC_NOTIFY 2

#define IGMPMSG_NOCACHE 1
#define IGMPMSG_WRONGVIF 2
#define IGMPMSG_WHOLEPKT 3

typedef unsigned short vifi_t;

struct vifctl {
	vifi_t vifc_vifi;
	u8 vifc_flags;
	u8 vifc_threshold;
	u32 vifc_rate_limit;
	__be32 vifc_lcl_addr;
	__be32 vifc_rmt_addr;
};
static_assert(sizeof(struct vifctl) == 16);

struct mfcctl {
	__be32 mfcc_origin;
	__be32 mfcc_mcastgrp;
	vifi_t mfcc_parent;
	u8 mfcc_ttls[MAXVIFS];
	u32 mfcc_pkt_cnt;
	u32 mfcc_byte_cnt;
	u32 mfcc_wrong_if;
	int mfcc_expire;
};
static_assert(sizeof(struct mfcctl) == 60);

struct sioc_vif_req {
	vifi_t vifi;
	unsigned long icount;
	unsigned long ocount;
	unsigned long ibytes;
	unsigned long obytes;
};
static_assert(sizeof(struct sioc_vif_req) == 20);

struct sioc_sg_req {
	__be32 src;
	__be32 grp;
	unsigned long pktcnt;
	unsigned long bytecnt;
	unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req) == 20);

// What the daemon reads: laid over the IPv4 header it came from.
struct igmpmsg {
	u32 unused1, unused2;
	u8 im_msgtype;
	u8 im_mbz; // the header's protocol: 0 tells an upcall from a packet
	u8 im_vif;
	u8 unused3;
	__be32 im_src;
	__be32 im_dst;
};
static_assert(sizeof(struct igmpmsg) == 20);

// A resolved entry's outputs: the threshold each vif's TTL must beat
// (255: none), and the range of vifs that have one.
struct mfc_outputs {
	int minvif, maxvif;
	u8 ttls[MAXVIFS];
};

// Only thresholds 1-254 on vifs that exist below nvifs make outputs.
template <typename Exists>
constexpr void mfc_set_outputs(struct mfc_outputs *o, const u8 *wanted, int nvifs, Exists exists)
{
	o->minvif = MAXVIFS;
	o->maxvif = 0;
	for (auto &t : o->ttls)
		t = 255;
	for (int v = 0; v < nvifs && v < MAXVIFS; v++) {
		if (!exists(v) || wanted[v] == 0 || wanted[v] == 255)
			continue;
		o->ttls[v] = wanted[v];
		if (o->minvif > v)
			o->minvif = v;
		if (o->maxvif <= v)
			o->maxvif = v + 1;
	}
}

// The vifs a packet of this TTL leaves by, highest first: the order the
// copies go out, the last of them taking the packet itself.
template <typename Out>
constexpr int mfc_for_each_output(const struct mfc_outputs *o, int ttl, Out out)
{
	int n = 0;
	for (int v = o->maxvif - 1; v >= o->minvif; v--) {
		if (ttl > o->ttls[v]) {
			out(v);
			n++;
		}
	}
	return n;
}

// 1 + the highest used slot below top (0 when none is).
template <typename Used>
constexpr int vif_top(int top, Used used)
{
	while (top > 0 && !used(top - 1))
		top--;
	return top;
}

constexpr unsigned mfc_hash(__be32 group, __be32 origin)
{
	// The addresses' first octets are their first bytes in memory.
	const u8 g = (u8)(group & 0xff), o = (u8)(origin & 0xff);
	return (g ^ (o >> 2)) & 63u;
}

struct sock;
struct sk_buff;
struct rtmsg;

KAPI int ip_mroute_setsockopt(struct sock *sk, int optname, char *optval, int optlen);
KAPI int ip_mroute_getsockopt(struct sock *sk, int optname, char *optval, int *optlen);
KAPI int ipmr_ioctl(struct sock *sk, int cmd, unsigned long arg);
KAPI int ip_mr_input(struct sk_buff *skb);
KAPI int pim_rcv_v1(struct sk_buff *skb);
KAPI int ipmr_get_route(struct sk_buff *skb, struct rtmsg *rtm, int nowait);
KAPI void ip_mr_init(void);
