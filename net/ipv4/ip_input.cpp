// The IPv4 receive road: header checks, the route of each packet,
// option checks, reassembly of fragments for local delivery, and the
// hand-over to the transport protocols (or an ICMP "protocol
// unreachable" when none takes the packet).
#include <kavix/netfilter.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/checksum.h>
#include <net/raw.h>
#include <kavix/net_ratelimit.h>
#include <kavix/printk.h>
#include <kavix/inetdevice.h>

// Validates received IPv4 packets, routes them and passes those for this host to the handler
// registered for their protocol number. ip_rcv checks and trims the packet, then the pre-routing
// hook leads to ip_rcv_finish, which ends in the input function of the packet's route.
// ip_local_deliver reassembles fragments and goes through the local-in hook to
// ip_local_deliver_finish, which looks up the handler in inet_protos. Writers of that table hold
// inet_proto_lock, while the receive path reads it without the lock.
const struct net_protocol *inet_protos[MAX_INET_PROTOS];
static DEFINE_SPINLOCK(inet_proto_lock);

KAPI int inet_add_protocol(const struct net_protocol *prot, unsigned char num)
{
	SpinGuard g(&inet_proto_lock);
	// A taken slot is refused, not replaced, so the first handler stays until it is deleted.
	if (inet_protos[num])
		return -1;
	inet_protos[num] = prot;
	return 0;
}

KAPI int inet_del_protocol(const struct net_protocol *prot, unsigned char num)
{
	{
		SpinGuard g(&inet_proto_lock);
		// A caller can clear a slot only by naming the handler that is in it.
		if (inet_protos[num] != prot)
			return -1;
		inet_protos[num] = nullptr;
	}
	// Receivers may still be running with the old pointer, so this waits for them before the
	// caller may let prot go. It can sleep, hence the inner block that drops the spinlock first.
	synchronize_net();
	return 0;
}

static int ip_local_deliver_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	// Moves data past the header and any options; ip_hdr still works because the network header is
	// tracked separately.
	__skb_pull(skb, ip_hdrlen(skb));
	skb_reset_transport_header(skb);
	int protocol = ip_hdr(skb)->protocol;
	// Raw sockets of the protocol see it first, each with a copy.
	int raw = raw_v4_input(skb, ip_hdr(skb), protocol);
	const struct net_protocol *ipprot = inet_protos[protocol];
	if (ipprot) {
		// Protocols that know their sockets check the policy themselves.
		if (!ipprot->no_policy && !xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
			kfree_skb(skb);
			return 0;
		}
		ipv4_count(net, IPSTATS_InDelivers);
		ipprot->handler(skb);
		return 0;
	}
	// With no handler, a raw socket's copy counts as delivery and suppresses the ICMP error. A
	// packet that policy rejects is freed without an answer.
	if (raw) {
		ipv4_count(net, IPSTATS_InDelivers);
	} else if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		ipv4_count(net, IPSTATS_InUnknownProtos);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
	}
	kfree_skb(skb);
	return 0;
}

KAPI int ip_local_deliver(struct sk_buff *skb)
{
	// A first fragment has offset 0 but IP_MF set, a last one the reverse, so either marks a
	// fragment.
	if (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET)) {
		// Nonzero means ip_defrag has kept the buffer, which must not be touched again here.
		if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return NF_HOOK(PF_INET, NF_IP_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

static int ip_rcv_finish(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	if (!skb->dst) {
		int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
		if (unlikely(err)) {
			if (err == -EHOSTUNREACH)
				ipv4_count(net, IPSTATS_InAddrErrors);
			else if (err == -ENETUNREACH)
				ipv4_count(net, IPSTATS_InNoRoutes);
			goto drop;
		}
	}
	if (iph->ihl > 5) {
		// Compiling options can write addresses and times into the header, so a clone needs its
		// own copy of the data first.
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			goto drop;
		if (ip_options_compile(nullptr, skb)) {
			ipv4_count(net, IPSTATS_InHdrErrors);
			goto drop;
		}
		// The expansion above may have moved the header.
		iph = ip_hdr(skb);
		// Source-routed packets only where the device and the
		// environment both accept them.
		if (IPCB(skb)->opt.srr_off) {
			struct in_device *idev = __in_dev_get(skb->dev);
			if (idev && !IN_DEV_ANDCONF(idev, accept_source_route)) {
				if (IN_DEV_ORCONF(idev, log_martians) && net_ratelimit())
					printk(KERN_INFO "source route option %u.%u.%u.%u -> %u.%u.%u.%u\n",
					       NIPQUAD(iph->saddr), NIPQUAD(iph->daddr));
				goto drop;
			}
			// This may replace skb->dst with the route to the next hop, so the accounting and the
			// input call below must come after it.
			if (ip_options_rcv_srr(skb))
				goto drop;
		}
	}
	// Realm accounting: the route's tag names the output and input realms.
	if (u32 tag = skb->dst->tclassid; unlikely(tag)) {
		// Each CPU has its own block of 256 realms. A tag of 0x00030005 charges output to entry 5
		// and input to entry 3.
		struct ip_rt_acct *st = ip_rt_acct + 256 * smp_processor_id();
		st[tag & 0xFF].o_packets++;
		st[tag & 0xFF].o_bytes += skb->len;
		st[(tag >> 16) & 0xFF].i_packets++;
		st[(tag >> 16) & 0xFF].i_bytes += skb->len;
	}
	if (unsigned type = skb_rtable(skb)->rt_type; type == RTN_MULTICAST)
		ipv4_count(net, IPSTATS_InMcastPkts);
	else if (type == RTN_BROADCAST)
		ipv4_count(net, IPSTATS_InBcastPkts);
	return skb->dst->input(skb);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

KAPI int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	struct net *net = dev_net(dev);
	if (skb->packet_kind == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	ipv4_count(net, IPSTATS_InReceives);
	// The fields of the sk_buff are changed below, so a shared one is swapped for a private clone;
	// our reference to the old one goes even if cloning fails.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!(skb = nskb)) {
			ipv4_count(net, IPSTATS_InDiscards);
			return NET_RX_DROP;
		}
	}
	{
		if (!pskb_may_pull(skb, sizeof(struct iphdr)))
			goto inhdr_error;
		skb_reset_network_header(skb);
		const struct iphdr *iph = ip_hdr(skb);
		if (iph->ihl < 5 || iph->version != 4)
			goto inhdr_error;
		// The header can be up to 15 words, 60 bytes, and the checksum reads all of it, so the
		// options must be in linear memory too.
		if (!pskb_may_pull(skb, iph->ihl * 4u))
			goto inhdr_error;
		skb_reset_network_header(skb);
		iph = ip_hdr(skb);
		// Summed with its own check field included, an intact header gives 0.
		if (unlikely(ip_fast_csum(iph, iph->ihl)))
			goto inhdr_error;
		unsigned len = ntohs(iph->tot_len);
		if (skb->len < len) {
			ipv4_count(net, IPSTATS_InTruncatedPkts);
			goto drop;
		}
		if (len < iph->ihl * 4u)
			goto inhdr_error;
		// A card's sum covers the link's padding too: no longer the
		// datagram's once that is cut off.
		if (len < skb->len && skb->checksum_state == CHECKSUM_COMPLETE)
			skb->checksum_state = CHECKSUM_NONE;
		// Cuts off link padding: a 28-byte datagram in a 46-byte Ethernet payload loses 18 bytes.
		if (pskb_trim(skb, len)) {
			ipv4_count(net, IPSTATS_InDiscards);
			goto drop;
		}
		// ip_options_compile takes nonzero offsets in this block as options already seen, so
		// leftovers from another layer must go.
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		skb->transport_header = skb->network_header + iph->ihl * 4;
		return NF_HOOK(PF_INET, NF_IP_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
	}
// Header faults are counted here and fall through; jumps straight to drop have already counted
// their own cause.
inhdr_error:
	ipv4_count(net, IPSTATS_InHdrErrors);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}
