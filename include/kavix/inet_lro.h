// Large receive offload: a service for drivers that merges consecutive
// in-order TCP segments of one connection into one large packet before
// the stack sees them, and hands everything else on unchanged.
#pragma once

#include <kavix/skbuff.h>
#include <kavix/types.h>
#include <asm/checksum.h>

struct iphdr;
struct tcphdr;
struct net_device;
struct vlan_group;

// Features of a manager.
#define LRO_F_NAPI 1		 // deliver with netif_receive_skb, not netif_rx
#define LRO_F_EXTRACT_VLAN_ID 2 // frames carry no 802.1Q header

// Header flags a driver's callback reports.
#define LRO_IPV4 1
#define LRO_TCP 2

struct lro_stats {
	unsigned long aggregated; // segments taken into sessions
	unsigned long flushed;	  // merged packets delivered
	unsigned long no_desc;	  // segments that found no free session
};

// One connection being merged; all zero when idle.
struct lro_session {
	struct sk_buff *parent;
	struct sk_buff *last_skb; // the last buffer chained after the parent
	skb_frag_t *next_frag;	  // the parent's next free fragment slot
	struct iphdr *iph;
	struct tcphdr *tcph;
	struct vlan_group *vgrp; // set: the packet goes up on the VLAN device of vlan_tag
	__wsum data_csum; // partial sum of every merged payload
	__be32 tcp_rcv_tsecr;
	__be32 tcp_rcv_tsval;
	__be32 tcp_ack;
	u32 tcp_next_seq;
	u16 ip_tot_len;
	u16 tcp_saw_tstamp;
	__be16 tcp_window;
	u16 vlan_tag;
	int pkt_aggr_cnt;
	int mss; // the largest payload merged
	int active;
};

// Owned by a driver, one per receive queue, used by one context at a time.
struct lro_manager {
	struct net_device *dev;
	struct lro_stats stats;
	unsigned long features;
	u32 ip_summed;	    // checksum state of packets passed up unmerged
	u32 ip_summed_aggr; // and of merged ones
	int max_desc;	    // sessions in lro_arr
	int max_aggr;	    // segments per session
	int frag_align_pad; // room before the headers of buffers built from fragments
	struct lro_session *lro_arr;
	int (*get_skb_header)(struct sk_buff *skb, void **ip_hdr, void **tcpudp_hdr, u64 *hdr_flags, void *priv);
	int (*get_frag_header)(skb_frag_t *frag, void **mac_hdr, void **ip_hdr, void **tcpudp_hdr, u64 *hdr_flags,
			       void *priv);
};

KAPI void lro_receive_skb(struct lro_manager *lro_mgr, struct sk_buff *skb, void *priv);
KAPI void lro_receive_frags(struct lro_manager *lro_mgr, skb_frag_t *frags, int len, int true_size, void *priv,
			    __wsum sum);
// As above for frames whose 802.1Q tag the hardware took off.
KAPI void lro_vlan_hwaccel_receive_skb(struct lro_manager *lro_mgr, struct sk_buff *skb, struct vlan_group *vgrp,
				       u16 vlan_tag, void *priv);
KAPI void lro_vlan_hwaccel_receive_frags(struct lro_manager *lro_mgr, skb_frag_t *frags, int len, int true_size,
					 struct vlan_group *vgrp, u16 vlan_tag, void *priv, __wsum sum);
KAPI void lro_flush_all(struct lro_manager *lro_mgr);
KAPI void lro_flush_pkt(struct lro_manager *lro_mgr, struct iphdr *iph, struct tcphdr *tcph);
