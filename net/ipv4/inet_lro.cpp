// Large receive offload. A session collects the segments of one
// connection while each continues the last exactly: the first buffer
// (the parent) keeps its headers, later ones add only payload, and the
// headers are rewritten once, at the flush, from what the session saw.
// Checksums are carried as partial sums and combined, never recomputed
// over the payload.
#include <kavix/inet_lro.h>
#include <kavix/ip.h>
#include <kavix/etherdevice.h>
#include <kavix/if_ether.h>
#include <kavix/if_vlan.h>
#include <kavix/jiffies.h>
#include <kavix/mm.h>
#include <kavix/netdevice.h>
#include <kavix/string.h>
#include <net/tcp.h>

namespace {

// Merges consecutive TCP segments of a connection into one large packet before the stack sees
// them. Whole buffers come through __lro_proc_skb and page fragments through __lro_proc_segment;
// both look up a session, check the headers, then start the session, extend it or flush it. A
// flush rewrites the parent's headers if anything was merged, delivers the packet and zeroes the
// slot for reuse. A packet that breaks the sequence is handed up only after the session's data,
// which keeps the connection in order. The session table is used without a lock here, so calls on
// one manager must not overlap.
constexpr u8 TS_WORD[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};

// The upper four bits count 32-bit words: 0x80 gives 8 words, or 32 bytes.
unsigned tcp_hlen(const struct tcphdr *th) { return (th->doff_res >> 4) * 4u; }
unsigned payload_of(const struct iphdr *iph, const struct tcphdr *th)
{
	// A total length of 1500 with a 20-byte IP and a 32-byte TCP header leaves 1448. The
	// subtraction is unsigned, so the lengths must have passed lro_tcp_ip_check first.
	return ntohs(iph->tot_len) - iph->ihl * 4u - tcp_hlen(th);
}

__be32 ts_word(const struct tcphdr *th, int n)
{
	// Word 0 is the padding with the option's kind and length, word 1 the sender's timestamp, word
	// 2 the echoed one. The result stays in network order, and memcpy avoids assuming alignment.
	__be32 v;
	memcpy(&v, reinterpret_cast<const u8 *>(th + 1) + 4 * n, 4);
	return v;
}

// Whether a segment may join a session (or start one when lro is none).
bool lro_tcp_ip_check(const struct iphdr *iph, const struct tcphdr *th, unsigned len, const struct lro_session *lro)
{
	if (ntohs(iph->tot_len) != len)
		return false; // padded frames would merge their padding
	// The rewritten header has no room for differing IP options, and a segment without payload,
	// such as a bare ACK, has nothing to merge.
	if (iph->ihl != 5 || ntohs(iph->tot_len) <= 20 + tcp_hlen(th))
		return false;
	// PSH is tolerated; SYN, FIN, RST, URG or a missing ACK sends the segment up alone.
	if ((th->flags & ~TCPH_PSH) != TCPH_ACK)
		return false;
	if ((iph->tos & 3) == 3)
		return false; // congestion marks must reach the stack one by one
	unsigned hl = tcp_hlen(th);
	if (hl == 20)
		return true;
	// The one option layout accepted is two NOPs followed by a timestamp, 12 bytes in all, so the
	// timestamps sit at fixed offsets.
	if (hl != 20 + TCPOLEN_TSTAMP_ALIGNED || memcmp(th + 1, TS_WORD, 4))
		return false;
	if (!ts_word(th, 2))
		return false;
	// before() compares modulo 2^32, so a clock that wraps still counts as moving forward.
	if (lro && lro->tcp_saw_tstamp && before(ntohl(ts_word(th, 1)), ntohl(lro->tcp_rcv_tsval)))
		return false;
	return true;
}

// The sum of a segment's payload, taken from its checksum: header and
// pseudo-header removed.
__wsum lro_tcp_data_csum(const struct iphdr *iph, const struct tcphdr *th, unsigned payload)
{
	// Must run while the header still holds its received checksum, since that field is part of the
	// sum being inverted.
	unsigned hl = tcp_hlen(th);
	__wsum head = csum_partial(th, (int)hl, 0);
	__wsum pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)(payload + hl), IPPROTO_TCP, 0);
	// The whole segment with its pseudo-header sums to all ones.
	return ~csum_add(head, pseudo);
}

void lro_init_desc(struct lro_session *lro, struct sk_buff *skb, struct iphdr *iph, struct tcphdr *th,
		   struct vlan_group *vgrp, u16 vlan_tag)
{
	unsigned payload = payload_of(iph, th);
	lro->parent = skb;
	// Points just past the fragments the parent already has; lro_add_frags appends from there.
	lro->next_frag = &skb_shinfo(skb)->frags[skb_shinfo(skb)->nr_frags];
	lro->iph = iph;
	lro->tcph = th;
	// The sequence number the next segment must carry: 1000 with 1448 bytes of payload gives 2448.
	lro->tcp_next_seq = ntohl(th->seq) + payload;
	lro->tcp_ack = th->ack_seq;
	lro->tcp_window = th->window;
	lro->pkt_aggr_cnt = 1;
	lro->ip_tot_len = ntohs(iph->tot_len);
	if (tcp_hlen(th) != 20) {
		lro->tcp_saw_tstamp = 1;
		lro->tcp_rcv_tsval = ts_word(th, 1);
		lro->tcp_rcv_tsecr = ts_word(th, 2);
	}
	// Starts as the first payload and grows to the largest one seen; the flush reports it as the
	// segment size.
	lro->mss = (int)payload;
	lro->vgrp = vgrp;
	lro->vlan_tag = vlan_tag;
	lro->active = 1;
	lro->data_csum = lro_tcp_data_csum(iph, th, payload);
}

// What every merged segment changes, whichever form it came in.
void lro_add_common(struct lro_session *lro, const struct iphdr *iph, const struct tcphdr *th, unsigned payload)
{
	struct sk_buff *parent = lro->parent;
	lro->pkt_aggr_cnt++;
	// Only payload is added, since later headers are dropped: 1500 plus 1448 gives 2948. The flush
	// before 65535 keeps this within 16 bits.
	lro->ip_tot_len = (u16)(lro->ip_tot_len + payload);
	lro->tcp_next_seq += payload;
	lro->tcp_window = th->window;
	lro->tcp_ack = th->ack_seq;
	if (lro->tcp_saw_tstamp)
		lro->tcp_rcv_tsecr = ts_word(th, 2);
	// The parent's length is the offset of the new block, and a block at an odd offset needs its
	// sum byte-swapped. The length must therefore be raised only afterwards.
	lro->data_csum = csum_block_add(lro->data_csum, lro_tcp_data_csum(iph, th, payload), (int)parent->len);
	parent->len += payload;
	parent->paged_len += payload;
	if ((int)payload > lro->mss)
		lro->mss = (int)payload;
}

void lro_update_tcp_ip_header(struct lro_session *lro)
{
	struct iphdr *iph = lro->iph;
	struct tcphdr *th = lro->tcph;
	th->ack_seq = lro->tcp_ack;
	th->window = lro->tcp_window;
	// Byte 8 of the options is the echoed timestamp. The sender's own timestamp at byte 4 stays
	// that of the first segment.
	if (lro->tcp_saw_tstamp)
		memcpy(reinterpret_cast<u8 *>(th + 1) + 8, &lro->tcp_rcv_tsecr, 4);
	iph->tot_len = htons(lro->ip_tot_len);
	// Both checksum fields are zeroed before summing, or the old value would be counted in the new
	// one.
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
	th->check = 0;
	unsigned tcp_len = lro->ip_tot_len - iph->ihl * 4u;
	__wsum head = csum_partial(th, (int)tcp_hlen(th), 0);
	// Combines the fresh header sum with the payload sum gathered segment by segment, so no
	// payload byte is read here.
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)tcp_len, IPPROTO_TCP,
				      csum_add(lro->data_csum, head));
}

void deliver(struct lro_manager *mgr, struct sk_buff *skb)
{
	// With the NAPI flag the packet enters the stack directly; otherwise it is queued through
	// netif_rx for later processing.
	if (mgr->features & LRO_F_NAPI)
		netif_receive_skb(skb);
	else
		netif_rx(skb);
}

// A packet whose tag the hardware took off goes up as if it had arrived
// on the VLAN device, which counts it as that device's own driver would.
void vlan_deliver(struct lro_manager *mgr, struct sk_buff *skb, struct vlan_group *vgrp, u16 vlan_tag)
{
	if (skb_bond_should_drop(skb)) {
		kfree_skb(skb);
		return;
	}
	struct net_device *vdev = vlan_group_get_device(vgrp, vlan_tag & VLAN_VID_MASK);
	if (!vdev) {
		kfree_skb(skb); // a VLAN nobody configured
		return;
	}
	skb->dev = vdev;
	vdev->last_rx = jiffies;
	vdev->stats.rx_packets++;
	vdev->stats.rx_bytes += skb->len;
	// The top three bits of the tag are its priority and the low twelve the VLAN number: 0xA00A is
	// priority 5 on VLAN 10.
	skb->priority = vlan_dev_of(vdev)->ingress_priority_map[(vlan_tag >> 13) & 7];
	if (skb->packet_kind == PACKET_MULTICAST) {
		vdev->stats.multicast++;
	} else if (skb->packet_kind == PACKET_OTHERHOST) {
		// The real device filtered on its own address; the VLAN may have another.
		const struct ethhdr *eth = reinterpret_cast<const struct ethhdr *>(skb->link_header);
		// compare_ether_addr returns 0 when the addresses are equal.
		if (!compare_ether_addr(eth->h_dest, vdev->address))
			skb->packet_kind = PACKET_HOST;
	}
	deliver(mgr, skb);
}

void lro_flush(struct lro_manager *mgr, struct lro_session *lro)
{
	// A lone segment goes up with its headers exactly as received.
	if (lro->pkt_aggr_cnt > 1)
		lro_update_tcp_ip_header(lro);
	skb_shinfo(lro->parent)->gso_size = (u16)lro->mss;
	if (lro->vgrp)
		vlan_deliver(mgr, lro->parent, lro->vgrp, lro->vlan_tag);
	else
		deliver(mgr, lro->parent);
	mgr->stats.flushed++;
	// Clears active together with the counters and last_skb, so the next connection in this slot
	// inherits nothing. The parent belongs to the stack by now.
	memset(lro, 0, sizeof(*lro));
}

bool same_flow(const struct lro_session *lro, const struct iphdr *iph, const struct tcphdr *th)
{
	// The session's side is read from the parent's own headers, so it is valid only while the
	// session is active.
	return lro->iph->saddr == iph->saddr && lro->iph->daddr == iph->daddr && lro->tcph->source == th->source &&
	       lro->tcph->dest == th->dest;
}

// A session holds one connection on one VLAN: the same addresses and
// ports under another tag (or none) are another device's packets.
struct lro_session *lro_get_desc(struct lro_manager *mgr, const struct iphdr *iph, const struct tcphdr *th,
				 const struct vlan_group *vgrp, u16 vlan_tag)
{
	struct lro_session *idle = nullptr;
	// The scan goes on after an idle slot is found, because the connection's own session may lie
	// further along. Stopping early could open a second session for one connection.
	for (int i = 0; i < mgr->max_desc; i++) {
		struct lro_session *lro = &mgr->lro_arr[i];
		if (lro->active) {
			if (same_flow(lro, iph, th) && lro->vgrp == vgrp && lro->vlan_tag == vlan_tag)
				return lro;
		} else if (!idle) {
			idle = lro;
		}
	}
	if (!idle)
		mgr->stats.no_desc++;
	// Callers tell the two results apart by active: set means a session to extend, clear means a
	// slot to fill. Null means every slot is busy with something else.
	return idle;
}

bool full(const struct lro_manager *mgr, const struct lro_session *lro)
{
	// Flushing early leaves room for one more full frame: with an MTU of 1500 the session closes
	// once the parent exceeds 64035 bytes, so the total length cannot pass 65535.
	return lro->pkt_aggr_cnt >= mgr->max_aggr || lro->parent->len > 65535u - mgr->dev->mtu;
}

unsigned vlan_hlen(const struct lro_manager *mgr, __be16 proto)
{
	// A tag left in the data puts four bytes ahead of the IP header, which must not count towards
	// the IP length.
	return proto == htons(ETH_P_8021Q) && !(mgr->features & LRO_F_EXTRACT_VLAN_ID) ? 4 : 0;
}

// 0: the buffer is the session's now; 1: the caller passes it up.
int __lro_proc_skb(struct lro_manager *mgr, struct sk_buff *skb, struct vlan_group *vgrp, u16 vlan_tag, void *priv)
{
	void *ip, *tcp;
	u64 flags;
	// Without a header parser, or for anything but TCP over IPv4, the buffer goes up untouched by
	// any session.
	if (!mgr->get_skb_header || mgr->get_skb_header(skb, &ip, &tcp, &flags, priv) ||
	    (flags & (LRO_IPV4 | LRO_TCP)) != (LRO_IPV4 | LRO_TCP))
		goto out;
	{
		auto *iph = static_cast<struct iphdr *>(ip);
		auto *th = static_cast<struct tcphdr *>(tcp);
		struct lro_session *lro = lro_get_desc(mgr, iph, th, vgrp, vlan_tag);
		if (!lro)
			goto out;
		unsigned len = skb->len - vlan_hlen(mgr, skb->protocol);
		if (!lro->active) {
			if (!lro_tcp_ip_check(iph, th, len, nullptr))
				goto out;
			skb->checksum_state = mgr->ip_summed_aggr & 3;
			lro_init_desc(lro, skb, iph, th, vgrp, vlan_tag);
			mgr->stats.aggregated++;
			return 0;
		}
		// A gap, a repeat or an unsuitable header ends the session. The held data is delivered
		// first, and the caller then passes this buffer up behind it.
		if (lro->tcp_next_seq != ntohl(th->seq) || !lro_tcp_ip_check(iph, th, len, lro)) {
			lro_flush(mgr, lro);
			goto out;
		}
		unsigned payload = payload_of(iph, th);
		lro_add_common(lro, iph, th, payload);
		// Drops everything ahead of the payload, so the buffer adds only data to the chain. The
		// header fields were already taken by lro_add_common.
		skb_pull(skb, skb->len - payload);
		lro->parent->truesize += skb->truesize;
		// The first merged buffer hangs from the parent's frag_list and later ones from the
		// previous buffer, so appending needs no walk.
		if (lro->last_skb)
			lro->last_skb->next = skb;
		else
			skb_shinfo(lro->parent)->frag_list = skb;
		lro->last_skb = skb;
		skb->next = nullptr;
		mgr->stats.aggregated++;
		// Checked after the buffer is linked, so the flushed packet includes it.
		if (full(mgr, lro))
			lro_flush(mgr, lro);
		return 0;
	}
out:
	skb->checksum_state = mgr->ip_summed & 3;
	return 1;
}

// A buffer for a frame given as fragments: its first hlen bytes copied
// into the linear part, the rest left in the pages.
struct sk_buff *lro_gen_skb(struct lro_manager *mgr, skb_frag_t *frags, int len, int true_size, void *mac_hdr,
			    int hlen, __wsum sum, u32 ip_summed)
{
	struct sk_buff *skb = __netdev_alloc_skb(mgr->dev, (unsigned)(hlen + mgr->frag_align_pad), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, mgr->frag_align_pad);
	// A frame shorter than hlen is copied whole: 60 bytes with an hlen of 64 leaves nothing in the
	// pages.
	int copy = len < hlen ? len : hlen;
	memcpy(skb_put(skb, (unsigned)copy), mac_hdr, (size_t)copy);
	// Replaces the length skb_put set, so that it covers the paged bytes too.
	skb->len = (unsigned)len;
	skb->paged_len = (unsigned)(len - copy);
	skb->truesize += (unsigned)true_size;
	struct skb_shared_info *sh = skb_shinfo(skb);
	int left = len;
	for (int i = 0; left > 0 && i < MAX_SKB_FRAGS; i++) {
		sh->frags[i] = frags[i];
		sh->nr_frags++;
		left -= (int)frags[i].size;
	}
	// The copied bytes are cut from the first fragment so that they do not appear twice.
	sh->frags[0].page_offset += (u32)copy;
	sh->frags[0].size -= (u32)copy;
	if (!sh->frags[0].size) {
		// The headers were the whole first fragment.
		put_page(sh->frags[0].page);
		// Closes the gap, because an empty fragment would still occupy a slot. The page reference
		// was released just above.
		memmove(&sh->frags[0], &sh->frags[1], (sh->nr_frags - 1) * sizeof(skb_frag_t));
		sh->nr_frags--;
	}
	skb->checksum_state = ip_summed & 3;
	skb->checksum = sum;
	// Also steps data past the Ethernet header, which the caller relies on when it locates the IP
	// header.
	skb->protocol = eth_type_trans(skb, mgr->dev);
	return skb;
}

unsigned frags_for(const skb_frag_t *frags, int len)
{
	unsigned n = 0;
	// Counts the fragments len bytes span: sizes 66 and 1448 with len 1514 give 2.
	for (int left = len; left > 0; left -= (int)frags[n].size)
		n++;
	return n;
}

void lro_add_frags(struct lro_session *lro, int len, int hlen, int true_size, skb_frag_t *frags)
{
	struct sk_buff *parent = lro->parent;
	parent->truesize += (unsigned)true_size;
	// Trims the headers off the first fragment, so the caller's array is changed and cannot be
	// processed again.
	frags[0].page_offset += (u32)hlen;
	frags[0].size -= (u32)hlen;
	// With sizes 66 and 1448, len 1514 and hlen 66, left is 1448: the first fragment is now empty
	// and its page is released, the second is attached, and left reaches 0.
	int left = len - hlen;
	for (int i = 0; left > 0; i++) {
		if (!frags[i].size) {
			put_page(frags[i].page); // a fragment of headers only
		} else {
			*lro->next_frag++ = frags[i];
			skb_shinfo(parent)->nr_frags++;
		}
		left -= (int)frags[i].size;
	}
}

struct sk_buff *__lro_proc_segment(struct lro_manager *mgr, skb_frag_t *frags, int len, int true_size,
				   struct vlan_group *vgrp, u16 vlan_tag, void *priv, __wsum sum)
{
	void *mac = static_cast<u8 *>(page_address(frags[0].page)) + frags[0].page_offset, *ip = nullptr, *tcp = nullptr;
	u64 flags = 0;
	// How much to copy into the linear part when the headers are not recognised; a parsed TCP
	// frame replaces it with its exact header length.
	int hlen = 64;
	if (!mgr->get_frag_header || mgr->get_frag_header(frags, &mac, &ip, &tcp, &flags, priv))
		goto out;
	if ((flags & (LRO_IPV4 | LRO_TCP)) != (LRO_IPV4 | LRO_TCP))
		goto out;
	{
		auto *iph = static_cast<struct iphdr *>(ip);
		auto *th = static_cast<struct tcphdr *>(tcp);
		hlen = (int)(static_cast<u8 *>(tcp) + tcp_hlen(th) - static_cast<u8 *>(mac));
		// Covers the Ethernet header and any tag in the data, so len - mac_len is what the IP
		// total length must equal.
		int mac_len = (int)(static_cast<u8 *>(ip) - static_cast<u8 *>(mac));
		struct lro_session *lro = lro_get_desc(mgr, iph, th, vgrp, vlan_tag);
		if (!lro)
			goto out;
		if (!lro->active) {
			if (!lro_tcp_ip_check(iph, th, (unsigned)(len - mac_len), nullptr))
				goto out;
			struct sk_buff *skb =
				lro_gen_skb(mgr, frags, len, true_size, mac, hlen, 0, mgr->ip_summed_aggr);
			if (!skb)
				return nullptr;
			// The session must point at the copied headers in the new buffer, as those are what
			// the flush rewrites; the originals were trimmed from the fragments.
			auto *niph = reinterpret_cast<struct iphdr *>(skb->data + vlan_hlen(mgr, skb->protocol));
			auto *nth = reinterpret_cast<struct tcphdr *>(reinterpret_cast<u8 *>(niph) + niph->ihl * 4);
			lro_init_desc(lro, skb, niph, nth, vgrp, vlan_tag);
			mgr->stats.aggregated++;
			return nullptr;
		}
		unsigned need = frags_for(frags, len);
		// As with whole buffers, held data goes up before the frame that broke the run; that frame
		// is built into a buffer below and returned.
		if (lro->tcp_next_seq != ntohl(th->seq) ||
		    !lro_tcp_ip_check(iph, th, (unsigned)(len - mac_len), lro)) {
			lro_flush(mgr, lro);
			goto out;
		}
		// need counts a first fragment that may hold only headers and take no slot, so the
		// estimate can be one too high but not too low.
		if (skb_shinfo(lro->parent)->nr_frags + need > MAX_SKB_FRAGS) {
			// No slot left for this frame: it starts the next packet.
			lro_flush(mgr, lro);
			// The fragments are still untrimmed here. The flush freed a slot and ended this
			// connection's session, so the second pass starts a new one and does not recurse
			// again.
			return __lro_proc_segment(mgr, frags, len, true_size, vgrp, vlan_tag, priv, sum);
		}
		lro_add_common(lro, iph, th, payload_of(iph, th));
		lro_add_frags(lro, len, hlen, true_size, frags);
		mgr->stats.aggregated++;
		// Closes the session as soon as the slots are used up or another full frame might overflow
		// the length.
		if (skb_shinfo(lro->parent)->nr_frags >= MAX_SKB_FRAGS || lro->parent->len > 65535u - mgr->dev->mtu)
			lro_flush(mgr, lro);
		return nullptr;
	}
out:
	// The frame goes up on its own, so it carries the caller's checksum and the non-merged
	// checksum state.
	return lro_gen_skb(mgr, frags, len, true_size, mac, hlen, sum, mgr->ip_summed);
}

} // namespace

KAPI void lro_receive_skb(struct lro_manager *lro_mgr, struct sk_buff *skb, void *priv)
{
	// Nonzero means the buffer was not absorbed and is still the caller's to deliver.
	if (__lro_proc_skb(lro_mgr, skb, nullptr, 0, priv))
		deliver(lro_mgr, skb);
}

KAPI void lro_vlan_hwaccel_receive_skb(struct lro_manager *lro_mgr, struct sk_buff *skb, struct vlan_group *vgrp,
				       u16 vlan_tag, void *priv)
{
	if (__lro_proc_skb(lro_mgr, skb, vgrp, vlan_tag, priv))
		vlan_deliver(lro_mgr, skb, vgrp, vlan_tag);
}

KAPI void lro_receive_frags(struct lro_manager *lro_mgr, skb_frag_t *frags, int len, int true_size, void *priv,
			    __wsum sum)
{
	struct sk_buff *skb = __lro_proc_segment(lro_mgr, frags, len, true_size, nullptr, 0, priv, sum);
	// Null means there is nothing to deliver: the frame went into a session, or no buffer could be
	// allocated.
	if (skb)
		deliver(lro_mgr, skb);
}

KAPI void lro_vlan_hwaccel_receive_frags(struct lro_manager *lro_mgr, skb_frag_t *frags, int len, int true_size,
					 struct vlan_group *vgrp, u16 vlan_tag, void *priv, __wsum sum)
{
	struct sk_buff *skb = __lro_proc_segment(lro_mgr, frags, len, true_size, vgrp, vlan_tag, priv, sum);
	if (skb)
		vlan_deliver(lro_mgr, skb, vgrp, vlan_tag);
}

KAPI void lro_flush_all(struct lro_manager *lro_mgr)
{
	// Held segments wait until something flushes them, so without this call the tail of a burst
	// could sit in its session.
	for (int i = 0; i < lro_mgr->max_desc; i++)
		if (lro_mgr->lro_arr[i].active)
			lro_flush(lro_mgr, &lro_mgr->lro_arr[i]);
}

KAPI void lro_flush_pkt(struct lro_manager *lro_mgr, struct iphdr *iph, struct tcphdr *tcph)
{
	for (int i = 0; i < lro_mgr->max_desc; i++) {
		struct lro_session *lro = &lro_mgr->lro_arr[i];
		// Compares only addresses and ports, not the VLAN, and stops after the first matching
		// session.
		if (lro->active && same_flow(lro, iph, tcph)) {
			lro_flush(lro_mgr, lro);
			return;
		}
	}
}
