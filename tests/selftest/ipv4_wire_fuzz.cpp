// IPv4 below TCP fuzzed from the wire: Ethernet frames handed to the
// receive classifier as a card's driver would, with headers, options,
// fragments, ICMP, UDP, IGMP and ARP right and wrong. A table of sharp
// cases pins what each must meet (the counter that moves, delivery, the
// one answer and the bytes a socket reads); a seeded generator then
// mutates and mixes them while the clock moves. Every frame the stack
// sends must be sound, and after each seed no buffer, fragment queue or
// socket memory may be left.
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/if_arp.h>
#include <kavix/igmp.h>
#include <kavix/udp.h>
#include <kavix/errqueue.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/smp.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <asm/uaccess.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/route.h>
#include "../support/seeded_rng.h"
#include "net_env.h"
#include "tcp_wire.h"

namespace {

// LADDR sits on the first card with a 16-bit prefix, which makes BCAST its subnet broadcast and
// puts any 10.4.x.y sender on the link. FADDR belongs to the second card, and FAR is a host behind
// it, so a packet to FAR has to be forwarded. The bound socket joins GROUP on the first card,
// while STRANGER is joined by none of the sockets here.
constexpr const char *LADDR = "10.4.0.1", *PADDR = "10.4.0.2", *BCAST = "10.4.255.255", *FADDR = "10.5.0.1",
		     *FAR = "10.5.0.9", *GROUP = "239.1.2.3", *STRANGER = "239.1.2.4";
// No socket is opened on UNBOUND, and the port after TCP_PORT has no listener, so a datagram to
// the first draws port unreachable and a SYN to the second draws a reset. PEER_PORT is the one
// remote port the connected socket accepts.
constexpr u16 BOUND = 7000, CONN = 7001, UNBOUND = 7002, PEER_PORT = 9000, TCP_PORT = 80;
constexpr u8 RAW_PROTO = IPPROTO_RAW, UNKNOWN_PROTO = 200; // an environment may open raw sockets of IPPROTO_RAW only
// This is the source address of each frame built here, and the default sender in ARP cases. It
// differs from the address in PADDR's permanent neighbour entry, and arp_table relies on that to
// see whether a claim overwrote the entry.
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0x46, 2};

using rng = SeededRng;

// ---- the card ----

// A frame the stack sent, as the card read it.
struct answer {
	// Index into devs of the card the frame left by: 0 is the side the peer is on, 1 the side
	// forwarded packets go out.
	u8 devno;
	u16 ethertype;
	u8 proto, ttl;
	__be32 saddr, daddr;
	u16 tot;
	u8 type, code; // ICMP's
	// The four bytes after the ICMP sum, still in network order. For a parameter problem the
	// pointer is the top byte, so a pointer of 22 arrives as 0x16000000 and is read with ntohl and
	// a shift by 24.
	__be32 info;
	// Room for a 20-byte header and the 8 bytes after it. The array holds only this much, while
	// qlen has the length of the whole quote and can be larger; when the quote is shorter, the
	// rest stays zero.
	u8 quote[28]; // an ICMP error's first quoted bytes
	u16 qlen;
	u16 arp_op;
	__be32 arp_sip, arp_tip;
	u8 arp_tha[ETH_ALEN];
};

// State shared by the sending and receiving sides. total, malformed and reports run over the whole
// test, so checks compare malformed with a value saved earlier. n and ans describe only the last
// capture: frame_in empties them before a receive, and callers read them before they hand in the
// next frame.
struct {
	int total, malformed, reports;
	const char *first_bad;
	bool capture;
	// Answers are recorded only on the processor that opened the capture. A frame sent at the same
	// moment from another one, by a timer for instance, is still checked for soundness but doesn't
	// count as an answer.
	unsigned capture_cpu;
	int n;
	struct answer ans[8];
} card;

// Frames arrive on devs[0], on the peer's side, and forwarded ones leave by devs[1]. fuzz_all
// fills both before any socket is opened, since the group is joined on devs[0].
struct net_device *devs[2];

// Whether the options of a header the stack wrote walk to their end,
// each of its own length, routes and time stamps with pointers no lower
// than their first slot (any higher one only says the option is full).
bool options_sound(const u8 *p, unsigned left)
{
	// For a record route of bytes 7, 7, 4 and four zeroes padded to eight, the first turn checks
	// length 7 and pointer 4 and steps over seven bytes. One byte is left, an end mark, and the
	// walk succeeds. Running out of bytes without an end mark is sound too.
	while (left) {
		if (p[0] == IPOPT_END)
			return true;
		if (p[0] == IPOPT_NOOP) {
			p++;
			left--;
			continue;
		}
		// The order matters: the length byte is read only when two bytes remain. A length of 0
		// would keep the walk on the same option for good, 1 would take the length byte for the
		// next option, and one above left would step past the header.
		if (left < 2 || p[1] < 2 || p[1] > left)
			return false;
		unsigned n = p[1];
		switch (p[0]) {
		case IPOPT_RR:
		case IPOPT_LSRR:
		case IPOPT_SSRR:
			// The length test comes first so that p[2] lies inside the option. Pointers count from
			// 1 at the option's type byte: type, length and pointer take 1 to 3, so the first
			// address slot is 4.
			if (n < 3 || p[2] < 4)
				return false;
			break;
		case IPOPT_TIMESTAMP:
			// A time stamp option has a fourth fixed byte, for the overflow count and the flags,
			// so its first slot is at 5 rather than 4.
			if (n < 4 || p[2] < 5)
				return false;
			break;
		default:
			break;
		}
		p += n;
		left -= n;
	}
	return true;
}

// Why a frame is unsound, or null; a reads what it carries.
const char *frame_fault(const struct sk_buff *skb, struct answer *a)
{
	// Sized for the longest prefix the checks look at: link header, a 60-byte IP header, the ICMP
	// header, and a quoted header of up to 60 bytes with 8 more, 150 bytes in all. Longer frames
	// are cut here, so what is read from f is bounded by have, and sums over whole messages are
	// taken from the buffer itself.
	u8 f[ETH_HLEN + 60 + 8 + 60 + 8];
	unsigned have = skb->len < sizeof(f) ? skb->len : (unsigned)sizeof(f);
	// The bytes are copied out instead of read in place because the stack may send a buffer whose
	// data lies in several parts. A nonzero result means the copy could not be made.
	if (have < ETH_HLEN || skb_copy_bits(skb, 0, f, (int)have))
		return "frame";
	*a = {};
	a->ethertype = ntohs(((const struct ethhdr *)f)->h_proto);
	if (a->ethertype == ETH_P_ARP) {
		auto *arp = (const struct arphdr *)(f + ETH_HLEN);
		// For Ethernet and IPv4 the fixed part is followed by 20 bytes: sender hardware address
		// (6), sender IP (4), target hardware address (6) and target IP (4). The offsets 6, 10 and
		// 16 below hold only once both address lengths are confirmed here.
		if (have < ETH_HLEN + sizeof(*arp) + 20 || arp->ar_hrd != htons(ARPHRD_ETHER) ||
		    arp->ar_pro != htons(ETH_P_IP) || arp->ar_hln != ETH_ALEN || arp->ar_pln != 4)
			return "ARP header";
		a->arp_op = ntohs(arp->ar_op);
		const u8 *p = (const u8 *)(arp + 1);
		memcpy(&a->arp_sip, p + 6, 4);
		memcpy(a->arp_tha, p + 10, ETH_ALEN);
		memcpy(&a->arp_tip, p + 16, 4);
		return a->arp_op == ARPOP_REQUEST || a->arp_op == ARPOP_REPLY ? nullptr : "ARP opcode";
	}
	if (a->ethertype != ETH_P_IP)
		return "ethertype";
	auto *iph = (const struct iphdr *)(f + ETH_HLEN);
	unsigned ihl = iph->ihl * 4u;
	// ip_fast_csum over a header that includes its own check field gives zero when the sum is
	// right. It is the last test, after the header's length is known to be at least 20 and to lie
	// within the bytes copied into f.
	if (have < ETH_HLEN + sizeof(*iph) || iph->version != 4 || ihl < sizeof(*iph) || ETH_HLEN + ihl > have ||
	    ip_fast_csum(iph, iph->ihl))
		return "IP header";
	a->tot = ntohs(iph->tot_len);
	a->proto = iph->protocol;
	a->ttl = iph->ttl;
	a->saddr = iph->saddr;
	a->daddr = iph->daddr;
	// The total length must account for the frame exactly. A sent frame with bytes after the
	// datagram fails as surely as one that claims more than it has, and the message lengths
	// computed below depend on this.
	if (a->tot != skb->len - ETH_HLEN || a->tot < ihl)
		return "IP length";
	if (!options_sound((const u8 *)(iph + 1), ihl - sizeof(*iph)))
		return "IP options";
	// ICMP of the peer's, forwarded, is the peer's business.
	bool ours = a->saddr == in_aton(LADDR) || a->saddr == in_aton(FADDR);
	// Transport checks are for whole datagrams from one of this host's two addresses. A fragment
	// carries only part of what its transport sum covers, so one with an offset or with more to
	// follow passes on its IP header alone.
	if (!ours || (iph->frag_off & htons(IP_OFFSET | IP_MF)))
		return nullptr;
	// When wire_tcp_out returns true its verdict in bad decides, null meaning no fault; when it
	// returns false the frame is reported simply as "TCP".
	if (a->proto == IPPROTO_TCP) {
		struct wire_out o;
		const char *bad;
		return wire_tcp_out(skb, &o, &bad) ? bad : "TCP";
	}
	// The sum is run over the whole message with its check field in place, so a right one folds to
	// zero. The length is tested first, so the message is known to hold at least the basic IGMP
	// header.
	if (a->proto == IPPROTO_IGMP) // a report or leave of a group's timer
		return a->tot >= ihl + sizeof(struct igmphdr) &&
			       !csum_fold(skb_checksum(skb, (int)(ETH_HLEN + ihl), (int)(a->tot - ihl), 0))
		       ? nullptr
		       : "IGMP";
	if (a->proto != IPPROTO_ICMP)
		return nullptr;
	// Two separate limits: the datagram must claim a full ICMP header, and that header must lie
	// within the bytes copied to f, as the type, code and word are read from there.
	if (a->tot < ihl + sizeof(struct icmphdr) || ETH_HLEN + ihl + sizeof(struct icmphdr) > have)
		return "ICMP length";
	// CHECKSUM_PARTIAL means the sum is left for the card to finish. An ICMP message handed over
	// in that state is counted as unsound even if its other fields are right; otherwise the sum
	// over the whole message must fold to zero.
	if (skb->checksum_state == CHECKSUM_PARTIAL ||
	    csum_fold(skb_checksum(skb, (int)(ETH_HLEN + ihl), (int)(a->tot - ihl), 0)))
		return "ICMP checksum";
	auto *ih = (const struct icmphdr *)((const u8 *)iph + ihl);
	a->type = ih->type;
	a->code = ih->code;
	a->info = ih->un.gateway;
	// These four types are the errors this test accepts from the stack. A message of another type
	// must be an echo reply or a time stamp reply, the latter being 8 bytes of header and three
	// 4-byte times, hence 20.
	bool error = a->type == ICMP_DEST_UNREACH || a->type == ICMP_REDIRECT || a->type == ICMP_TIME_EXCEEDED ||
		     a->type == ICMP_PARAMETERPROB;
	if (!error)
		return a->type == ICMP_ECHOREPLY || (a->type == ICMP_TIMESTAMPREPLY && a->tot == ihl + 20)
			       ? nullptr
			       : "ICMP reply";
	// An error quotes a whole header and stays within 576 bytes.
	a->qlen = (u16)(a->tot - ihl - sizeof(struct icmphdr));
	unsigned at = ETH_HLEN + ihl + sizeof(struct icmphdr);
	// With no options in the outer header the quote starts at 14 + 20 + 8 = 42, so have must reach
	// 62 for the quoted header to be readable. Quotes under 20 bytes fail even if the rest of the
	// message is sound.
	if (a->qlen < sizeof(struct iphdr) || a->tot > 576 || at + sizeof(struct iphdr) > have)
		return "ICMP quote";
	unsigned q = a->qlen < sizeof(a->quote) ? a->qlen : (unsigned)sizeof(a->quote);
	memcpy(a->quote, f + at, q);
	return (a->quote[0] >> 4) == 4 ? nullptr : "ICMP quote";
}

// The transmit hook of both cards, run for each frame the stack sends, whether inside frame_in or
// from a timer. It owns the buffer it is given, so it frees it on the good path and the bad one
// alike; a buffer kept here would show up in the count fuzz_one takes after a seed.
int card_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct answer a;
	card.total++;
	if (const char *bad = frame_fault(skb, &a)) {
		// Only the first fault is kept by name, for fuzz_all to print at the end. The strings are
		// literals, so the pointer stays good after the frame is gone.
		if (!card.malformed++)
			card.first_bad = bad;
		printk(KERN_ERR "ipv4_wire_fuzz: unsound frame: %s (protocol %u, type %u, code %u, length %u, quote %u, "
				"from %08x)\n",
		       bad, a.proto, a.type, a.code, a.tot, a.qlen, ntohl(a.saddr));
	} else if (card.capture && card.capture_cpu == smp_processor_id() && a.proto != IPPROTO_IGMP &&
		   card.n < (int)ARRAY_SIZE(card.ans)) {
		// Reports come from the groups' timers, whenever.
		a.devno = dev == devs[1];
		// At most eight answers are kept and n stops there. That is enough for its readers, which
		// ask only whether there was none, exactly one, or how many of at most one per frame.
		card.ans[card.n++] = a;
	}
	// Counted whether or not a capture is open, because the group's timers send these at times of
	// their own. fuzz_all requires that at least one was seen by the end.
	card.reports += a.proto == IPPROTO_IGMP;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// Setup callback that env_dev runs for each card. With free_netdev as destructor the device is
// released as part of its unregistration, so fuzz_all only unregisters the cards and doesn't free
// them.
void card_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = card_xmit;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 100;
	dev->features |= NETIF_F_VIRTUAL;
	// The static counter gives the two cards different addresses: the first call yields a last
	// byte of 1, the second 0. Neither equals the peer's, which ends in 2. A third card would get
	// the first one's address again.
	static u8 last = 0;
	const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x46, (u8)(++last & 1)};
	memcpy(dev->address, addr, ETH_ALEN);
}

// ---- frames in ----

enum class l2 : u8 { host, bcast, mcast, other };

// The frame as its card's driver passes it up, with the sum a card
// that sums takes over all it received after the link header; what the
// stack sends before the receive is over is its answer.
void frame_in(int devno, const u8 *bytes, unsigned len, u16 ethertype, l2 to, __be32 mcast = 0, bool card_sum = false)
{
	struct net_device *d = devs[devno];
	// Reserving 2 bytes before the 14-byte link header puts the IP header at offset 16, on a word
	// boundary. The allocation covers that and leaves spare room behind the data.
	struct sk_buff *skb = alloc_skb(len + ETH_HLEN + 66, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, 2);
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	static const u8 other[ETH_ALEN] = {0x02, 0, 0, 0, 0x47, 7};
	const u8 mc[ETH_ALEN] = {0x01, 0, 0x5e, (u8)(((const u8 *)&mcast)[1] & 0x7f), ((const u8 *)&mcast)[2],
				 ((const u8 *)&mcast)[3]};
	memcpy(eth->h_dest, to == l2::host ? d->address : to == l2::bcast ? d->broadcast : to == l2::mcast ? mc : other,
	       ETH_ALEN);
	memcpy(eth->h_source, PEER_MAC, ETH_ALEN);
	eth->h_proto = htons(ethertype);
	// The bytes are copied, so the caller's buffer still holds the packet as it was sent after the
	// stack has changed or freed its own copy. answer_fits depends on that when it compares hop
	// count, length and quote.
	memcpy(skb_put(skb, len), bytes, len);
	// Bottom halves stay off from here until the capture ends. The thread then can't move to
	// another processor, which keeps capture_cpu true, and softirq work pending on this one can't
	// slip its own frames in among the answers.
	local_bh_disable();
	card.n = 0;
	card.capture_cpu = smp_processor_id();
	card.capture = true;
	// eth_type_trans classifies the frame by its destination address and pulls the link header
	// off. It must run before the sum below, which is meant to start at the first byte after that
	// header.
	skb->protocol = eth_type_trans(skb, d);
	if (card_sum) {
		// The sum covers all the frame's bytes after the link header, including those past the IP
		// total length. The stack therefore has to discount trailing bytes before it relies on the
		// value, and two cases of the table test that.
		skb->checksum = csum_partial(skb->data, (int)skb->len, 0);
		skb->checksum_state = CHECKSUM_COMPLETE;
	}
	(void)netif_receive_skb(skb);
	card.capture = false;
	local_bh_enable();
}

// A packet's header as the sender (or a forger) writes it; the options
// are padded with zeroes to whole words.
struct ip_spec {
	// The defaults describe a sound UDP packet from the peer to this host, so a case names only
	// what it changes. C++ wants designated initialisers in the order of declaration: moving a
	// member here breaks the rows of ip_cases that name it.
	u8 proto = IPPROTO_UDP;
	const char *src = PADDR, *dst = LADDR;
	u8 ttl = 64;
	u16 id = 1;
	u16 frag = 0; // flags and offset in 8-byte units
	const u8 *opt = nullptr;
	u8 optlen = 0;
	u8 version = 4;
	// Written as it is into the 4-bit field, without moving the body: ihl = 4 on a plain packet
	// still has its payload at byte 20, and only the claim is false.
	s8 ihl = -1; // the true length when negative
	// With the 24-byte body of udp16 the true total is 44. An adjustment of -25 writes 19, one
	// byte less than the smallest header, and +9 writes 53, more than the frame holds.
	s16 tot_adj = 0; // added to the true total length
	u16 trail = 0;	 // bytes past the datagram in the frame
	bool bad_sum = false;
	bool card_sum = false; // the card hands its sum up
	l2 to = l2::host;
	u8 devno = 0;
};

// Options are rounded up to whole words: 5 bytes of options take 8 and give a header of 28. This
// is the true length, whatever a forged ihl claims, and it is what a raw socket's read has on top
// of the payload.
unsigned ip_hlen(const ip_spec &s) { return sizeof(struct iphdr) + ((s.optlen + 3u) & ~3u); }

// Writes a packet into out and returns the bytes the frame must carry, trailing ones included,
// which needn't agree with the total length in the header. The body goes behind the true header,
// and clearing the header first supplies the option padding and a zero check field for the sum.
unsigned ip_build(u8 *out, const ip_spec &s, const u8 *body, unsigned blen)
{
	unsigned hl = ip_hlen(s);
	memset(out, 0, hl);
	auto *iph = (struct iphdr *)out;
	iph->version = s.version & 15;
	iph->ihl = (u8)(s.ihl >= 0 ? s.ihl : hl / 4) & 15;
	iph->tot_len = htons((u16)(hl + blen + s.tot_adj));
	iph->ttl = s.ttl;
	iph->protocol = s.proto;
	iph->id = htons(s.id);
	iph->frag_off = htons(s.frag);
	iph->saddr = in_aton(s.src);
	iph->daddr = in_aton(s.dst);
	if (s.optlen)
		memcpy(out + sizeof(*iph), s.opt, s.optlen);
	memmove(out + hl, body, blen);
	memset(out + hl + blen, 0xEE, s.trail);
	// The sum is made over the length the header claims, so a forged length isn't masked by a
	// wrong sum; claims under 5 words are summed as 5. A claim of 15 reads 60 bytes of out, so a
	// buffer passed with it must be at least that long even if the packet is shorter.
	iph->check = ip_fast_csum(iph, iph->ihl >= 5 ? iph->ihl : 5);
	if (s.bad_sum)
		iph->check ^= 0x0101;
	return hl + blen + s.trail;
}

// Payload bytes the readers check: the first two carry the datagram's
// tag, every other one follows from it and its place.
u8 pat(u16 tag, unsigned i) { return i == 0 ? (u8)(tag >> 8) : i == 1 ? (u8)tag : (u8)(tag * 7 + i * 13 + (i >> 8)); }

// The tag comes from the data itself, so the reader needs no record of what was sent. For tag
// 0x1601 byte 2 must be 0x21, the low byte of 0x1601 * 7 + 26. Pieces of two datagrams with
// different tags put together break the sequence, while fewer than two bytes hold no tag and pass.
bool pattern_holds(const u8 *p, unsigned n)
{
	if (n < 2)
		return true;
	u16 tag = (u16)(p[0] << 8 | p[1]);
	for (unsigned i = 2; i < n; i++)
		if (p[i] != pat(tag, i))
			return false;
	return true;
}

// In UDP over IPv4 a zero check field means that the sender made no sum, so zero is a valid
// datagram that must be accepted, unlike bad.
enum class usum : u8 { good, zero, bad };

// A UDP datagram of n payload bytes; ulen, when not negative, is written
// as its length (and the sum covers what it says).
unsigned udp_body(u8 *b, const char *src, const char *dst, u16 sport, u16 dport, unsigned n, u16 tag,
		  int ulen = -1, usum sum = usum::good)
{
	auto *uh = (struct udphdr *)b;
	uh->source = htons(sport);
	uh->dest = htons(dport);
	// A forged length changes only this field and what the sum covers. The payload is still
	// written in full, and the return value is 8 + n whatever ulen says.
	uh->len = htons((u16)(ulen >= 0 ? (unsigned)ulen : 8 + n));
	uh->check = 0;
	for (unsigned i = 0; i < n; i++)
		b[8 + i] = pat(tag, i);
	// With n = 16 the datagram has 24 bytes. A ulen of 18 lies inside it, so the sum covers 18
	// bytes and a reader gets 10. Values such as 0, 7 or 25 can't be covered truthfully, and the
	// sum is then taken over all 24, so the length alone is wrong.
	unsigned covered = ulen >= 8 && (unsigned)ulen < 8 + n ? (unsigned)ulen : 8 + n;
	if (sum != usum::zero) {
		uh->check = csum_tcpudp_magic(in_aton(src), in_aton(dst), (unsigned short)covered, IPPROTO_UDP,
					      csum_partial(b, (int)covered, 0));
		// A computed sum of zero is sent as 0xFFFF, its equal in ones' complement, because a zero
		// on the wire would say there is no sum to check.
		if (!uh->check)
			uh->check = 0xFFFF;
		if (sum == usum::bad)
			uh->check ^= 0x0101;
	}
	return 8 + n;
}

// Also used for IGMP, whose first 8 bytes have the same shape: type, code, sum and one word, there
// the group address. un is stored as given, so callers pass it in network order. data may be null
// when n is 0.
unsigned icmp_body(u8 *b, u8 type, u8 code, __be32 un, const u8 *data, unsigned n, bool bad_sum = false)
{
	auto *ih = (struct icmphdr *)b;
	ih->type = type;
	ih->code = code;
	ih->checksum = 0;
	ih->un.gateway = un;
	if (n)
		memmove(b + sizeof(*ih), data, n);
	ih->checksum = csum_fold(csum_partial(b, (int)(sizeof(*ih) + n), 0));
	if (bad_sum)
		ih->checksum ^= 0x0101;
	return sizeof(*ih) + n;
}

// The header and first bytes of a datagram this host sent, as an error
// about it quotes them: cut to quote bytes.
unsigned quoted(u8 *b, u8 proto, u16 sport, u16 dport, unsigned quote, u8 ihl = 5)
{
	// The packet is 28 bytes, a plain header and 8 bytes of transport, sent from LADDR to PADDR so
	// that its ports are this host's first and the peer's second. Only the returned length is cut:
	// b gets the whole packet, and with ihl 15 the header sum reads 60 bytes of b.
	ip_spec s;
	s.proto = proto;
	s.src = LADDR;
	s.dst = PADDR;
	s.ihl = (s8)ihl;
	u8 l4[8] = {(u8)(sport >> 8), (u8)sport, (u8)(dport >> 8), (u8)dport, 0, 8, 0, 0};
	unsigned n = ip_build(b, s, l4, sizeof(l4));
	return quote < n ? quote : n;
}

// ---- the environment ----

struct test_env *envp;
// Indexed by the enum below. Loops from S_BOUND to S_RAW visit the three datagram sockets and
// leave out the listener, so the TCP socket must stay last.
struct socket *socks[4]; // bound UDP, connected UDP, raw, TCP listener
enum { S_BOUND, S_CONN, S_RAW, S_TCP };
char *proc_buf;
// Three consecutive parts of one allocation, PKT_SIZE bytes each. body takes the bytes after the
// IP header and pkt the finished packet. rbuf takes what sockets return, and dgram_body borrows it
// to prepare echo data, so a read datagram is good only until the next such call.
u8 *pkt, *body, *rbuf; // packet, body and read buffers
constexpr size_t PROC_SIZE = 32768, PKT_SIZE = 4096;
// The cache that sk_buff structures come from, found in fuzz_all from a real buffer.
// leak_counts_now counts its objects in use.
struct kmem_cache *skb_cache;

struct net *net() { return envp->ns->net_ns; }

enum class set : u8 { none, ip, icmp, udp, v4 };
// Names one counter by its table and its index there. The helpers below let the case tables write
// IP(...) or UDP(...), and NONE matches no watched counter, which is how a case says that none may
// move.
struct ctr {
	set s;
	u8 idx;
};
constexpr ctr NONE = {set::none, 0};
constexpr ctr IP(int i) { return {set::ip, (u8)i}; }
constexpr ctr ICMP(int i) { return {set::icmp, (u8)i}; }
constexpr ctr UDP(int i) { return {set::udp, (u8)i}; }
constexpr ctr V4(int i) { return {set::v4, (u8)i}; }

// The protocol tables are folded into one total before they are compared, since a frame may be
// counted on any processor; the v4 group is made of plain atomics. NONE reads as 0.
unsigned long count(ctr c)
{
	struct netns_ipv4 *v = net()->ipv4;
	switch (c.s) {
	case set::ip:
		return snmp_fold_field(&v->mib_ip, c.idx);
	case set::icmp:
		return snmp_fold_field(&v->mib_icmp, c.idx);
	case set::udp:
		return snmp_fold_field(&v->mib_udp, c.idx);
	case set::v4:
		return (unsigned long)atomic_read(&v->counters[c.idx]);
	default:
		return 0;
	}
}

// One datagram off a socket (its length, or a negative error), its
// pattern checked.
int read_one(struct socket *s, bool *pattern_ok)
{
	struct kvec v = {rbuf, PKT_SIZE};
	struct msghdr m = {};
	// With MSG_DONTWAIT an empty socket gives -EAGAIN instead of blocking, while an empty datagram
	// gives 0, so callers can tell the two apart. pattern_ok is written only when bytes were read,
	// and callers set it to true beforehand.
	int n = kernel_recvmsg(s, &m, &v, 1, v.iov_len, MSG_DONTWAIT);
	if (n > 0 && pattern_ok) {
		// A raw socket reads the header too.
		unsigned skip = s == socks[S_RAW] ? ((struct iphdr *)rbuf)->ihl * 4u : 0;
		*pattern_ok = (unsigned)n >= skip && pattern_holds(rbuf + skip, (unsigned)n - skip);
	}
	return n;
}

// Whatever the sockets hold, read (an error heard is dropped first, or
// it would end the reads); false when a datagram was not the one its
// sender sent.
bool drain()
{
	// The error queue is emptied as well as the receive queue, because a queued report holds a
	// buffer that would count as a leak and take up receive memory. Both loops run on zero, so an
	// empty datagram doesn't end them early. All the datagrams are read even after one has failed
	// its pattern.
	bool ok = true;
	for (int i = S_BOUND; i <= S_RAW; i++) {
		bool p = true;
		socks[i]->sk->sk_err = 0;
		while (read_one(socks[i], &p) >= 0)
			ok &= p;
		struct kvec v = {rbuf, PKT_SIZE};
		struct msghdr m = {};
		while (kernel_recvmsg(socks[i], &m, &v, 1, v.iov_len, MSG_DONTWAIT | MSG_ERRQUEUE) >= 0)
			;
	}
	return ok;
}

// Forwarding for the environment and both cards, the route cache
// flushed so no cached decision outlives it.
void set_forwarding(bool on)
{
	// The flags are set before the flush: a route looked up between a flush and the change would
	// be cached with the old decision. The new cards' own flags are written as well as the
	// environment-wide one, so neither is left at odds with it.
	ipv4_devconf_all(net())->forwarding = on;
	for (struct net_device *d : devs)
		__in_dev_get(d)->cnf.forwarding = on;
	rt_cache_flush(net(), 0);
}

void set_source_route(bool on)
{
	// Only the first card is set besides the environment-wide flag, since that is the card the
	// source-routed packets come in on.
	ipv4_devconf_all(net())->accept_source_route = on;
	__in_dev_get(devs[0])->cnf.accept_source_route = on;
	rt_cache_flush(net(), 0);
}

struct socket *make_sock(int type, int proto, u16 port)
{
	struct socket *s = nullptr;
	int err = 0;
	// The lambda runs inside the environment, so the socket belongs to its network and not to the
	// one the test was started from. err and s are captured by reference and carry the result out.
	in_env(envp, [&] {
		err = sock_create(AF_INET, type, proto, &s);
		// Port 0 means leave the socket unbound, as the raw one is. With a port, the zero address
		// left in sin binds to all local addresses, which the broadcast and group cases need in
		// order to reach the socket.
		if (err || !port)
			return;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		err = s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin));
		if (!err && type == SOCK_STREAM)
			err = s->ops->listen(s, 4);
	});
	if (err)
		printk(KERN_ERR "ipv4_wire_fuzz: socket of type %d, protocol %d: %d\n", type, proto, err);
	// A socket that was created but failed to bind or listen is released here, so the caller gets
	// either a ready one or null and has nothing else to undo.
	if (err && s) {
		sock_release(s);
		s = nullptr;
	}
	return s;
}

bool open_sockets()
{
	socks[S_BOUND] = make_sock(SOCK_DGRAM, 0, BOUND);
	socks[S_CONN] = make_sock(SOCK_DGRAM, 0, CONN);
	socks[S_RAW] = make_sock(SOCK_RAW, RAW_PROTO, 0);
	socks[S_TCP] = make_sock(SOCK_STREAM, 0, TCP_PORT);
	// On a failure the sockets already opened stay in socks. fuzz_all walks the array afterwards
	// and releases those that aren't null.
	for (struct socket *s : socks)
		if (!s)
			return false;
	int err = 0, joined = 0;
	in_env(envp, [&] {
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(PEER_PORT);
		sin.sin_addr.s_addr = in_aton(PADDR);
		// Connecting fixes the remote address and port. A datagram to CONN from PEER_PORT + 1
		// therefore finds no socket and is answered as to a closed port, and ICMP errors quoting
		// this pair of ports reach the socket without its asking for reports.
		err = kernel_connect(socks[S_CONN], (struct sockaddr *)&sin, sizeof(sin), 0);
		struct ip_mreqn mr = {};
		mr.imr_multiaddr.s_addr = in_aton(GROUP);
		mr.imr_ifindex = devs[0]->ifindex;
		// Besides letting the socket hear GROUP, the membership is what makes the stack send IGMP
		// reports, which card_xmit counts.
		joined = kernel_setsockopt(socks[S_BOUND], SOL_IP, IP_ADD_MEMBERSHIP, (char *)&mr, sizeof(mr));
		// Errors about the bound and raw sockets' datagrams queue for
		// them (the table quotes only the connected one's).
		int one = 1;
		joined = joined ?: kernel_setsockopt(socks[S_BOUND], SOL_IP, IP_RECVERR, (char *)&one, sizeof(one));
		joined = joined ?: kernel_setsockopt(socks[S_RAW], SOL_IP, IP_RECVERR, (char *)&one, sizeof(one));
	});
	if (err || joined)
		printk(KERN_ERR "ipv4_wire_fuzz: connect %d, join %d\n", err, joined);
	return !err && !joined;
}

// ---- the case table ----

// Answers that are no ICMP message: none, the packet itself one hop on,
// and TCP's reset.
constexpr s16 NO_ANSWER = -1, FORWARDED = 256, RESET = 257;

// What a packet must meet: the counter that moves by one, whether it
// was delivered, its one answer (or none), the datagram a socket then
// reads, and the error the connected socket hears.
struct outcome {
	// The named counter must rise by exactly one and the other counters run_case watches must stay
	// as they were. With NONE they must all stay still.
	ctr moves = NONE;
	// This is about IP's count of packets handed to a protocol, not about a reader. A datagram
	// with a wrong UDP sum is delivered and then refused by UDP, so its case has delivered true,
	// UDP_InErrors moving and no reader.
	bool delivered = false;
	s16 answer = NO_ANSWER; // the ICMP type answered, NO_ANSWER, FORWARDED or RESET
	u8 code = 0;
	// Counted in bytes from the start of the IP header, so 20 is the first option byte, 21 that
	// option's length and 22 its pointer. A negative value leaves the pointer unchecked.
	s16 pointer = -1; // a parameter problem's
	// An index into socks, or -1 when all three datagram sockets must be empty. Zero reads with a
	// reader set isn't the same thing: it means one empty datagram has to arrive.
	s8 reader = -1;	  // the socket that reads one datagram
	s16 reads = 0;	  // of this many payload bytes
	int conn_err = 0; // heard by the connected socket
	int raw_err = 0;  // and by the raw one, which asked for reports
};

struct ip_case {
	const char *what;
	ip_spec ip;
	// The builder is given the spec so that a UDP or TCP sum covers the addresses the packet will
	// really carry, forged ones included; otherwise the packet could be refused for its sum and
	// not for what the case tests.
	unsigned (*body)(u8 *b, const ip_spec &s);
	outcome want;
};

unsigned udp16(u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 0x1601); }
unsigned udp_unbound(u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, UNBOUND, 16, 2); }
unsigned echo24(u8 *b, const ip_spec &)
{
	u8 d[24];
	for (unsigned i = 0; i < sizeof(d); i++)
		d[i] = pat(0x2401, i);
	return icmp_body(b, ICMP_ECHO, 0, htonl(0x12340001), d, sizeof(d));
}
// A SYN to the port next to the listener's, where nobody listens.
unsigned syn_closed(u8 *b, const ip_spec &s)
{
	// tcp_segment_build returns a whole packet, and only the TCP header behind its 20-byte IP
	// header is copied. The IP header comes from ip_build, which can add options or trailing bytes
	// while the TCP sum, made for the same two addresses, stays right.
	struct wire_seg seg = {};
	seg.sport = PEER_PORT;
	seg.dport = TCP_PORT + 1;
	seg.seq = 12345;
	seg.flags = TCPH_SYN;
	struct sk_buff *skb = tcp_segment_build(s.src, s.dst, seg);
	if (!skb)
		return 0;
	memcpy(b, skb->data + sizeof(struct iphdr), sizeof(struct tcphdr));
	kfree_skb(skb);
	return sizeof(struct tcphdr);
}

unsigned raw12(u8 *b, const ip_spec &)
{
	for (unsigned i = 0; i < 12; i++)
		b[i] = pat(0x1201, i);
	return 12;
}

// An error about a datagram of the connected socket, quoting as much as
// given.
template <u8 type, u8 code, unsigned quote, u8 ihl = 5, u8 proto = IPPROTO_UDP, u16 mtu = 0>
unsigned err_about(u8 *b, const ip_spec &)
{
	// 64 bytes because a claimed header length of 15 makes quoted sum 60 of them. The parameters
	// are template ones so that each combination is a plain function that fits ip_case::body. A
	// quote of 28 holds the header and 8 bytes, 24 the header and the ports, and 12 only part of a
	// header.
	u8 q[64];
	u16 sport = proto == IPPROTO_TCP ? TCP_PORT : CONN;
	unsigned n = quoted(q, proto, sport, PEER_PORT, quote, ihl);
	// htonl places the MTU in the low half of the word, where a fragmentation-needed message
	// carries it. With the default of 0 the word is empty, as the other errors want it.
	return icmp_body(b, type, code, htonl(mtu), q, n);
}

constexpr u8 opt_nops[] = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP};
constexpr u8 opt_end_junk[] = {IPOPT_END, 7, 7, 7};
constexpr u8 opt_len0[] = {0x99, 0, 0, 0};
// Three no-ops push the bad option to byte 23 of the packet, so the expected pointer shows that
// the error names the option at fault and not the start of the options.
constexpr u8 opt_len1[] = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_RR, 1};
// The option claims 39 bytes where the header has room for 8.
constexpr u8 opt_past[] = {IPOPT_RR, 39, 4, 0, 0, 0, 0, 0};
constexpr u8 opt_rr_len2[] = {IPOPT_RR, 2, IPOPT_END, 0};
constexpr u8 opt_rr_ptr3[] = {IPOPT_RR, 7, 3, 0, 0, 0, 0, 0};
constexpr u8 opt_rr[] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, 0};
constexpr u8 opt_rr_full[] = {IPOPT_RR, 7, 8, 1, 2, 3, 4, 0};
// A 7-byte record route has one slot, bytes 4 to 7. A pointer of 5 is neither the start of that
// slot nor past the end, and an address written there would need bytes 5 to 8, one more than the
// option has. A pointer of 8, as in the option above, is simply full.
constexpr u8 opt_rr_part[] = {IPOPT_RR, 7, 5, 0, 0, 0, 0, 0};
// Each of the two is too short to hold an address and so counts as full. Only the repetition is
// wrong, and the error points at the second option, 20 + 3 = 23.
constexpr u8 opt_rr_twice[] = {IPOPT_RR, 3, 4, IPOPT_RR, 3, 4, 0, 0};
constexpr u8 opt_ts_len3[] = {IPOPT_TIMESTAMP, 3, 5, 0};
constexpr u8 opt_ts_ptr4[] = {IPOPT_TIMESTAMP, 8, 4, 0, 0, 0, 0, 0};
constexpr u8 opt_ts_only[] = {IPOPT_TIMESTAMP, 8, 5, IPOPT_TS_TSONLY, 0, 0, 0, 0};
constexpr u8 opt_ts_addr[] = {IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_TSANDADDR, 0, 0, 0, 0, 0, 0, 0, 0};
// An address with its time takes 8 bytes and the option has 4 after its fixed part, so the error
// names the pointer at byte 22. The 12-byte option above has just enough.
constexpr u8 opt_ts_addr_short[] = {IPOPT_TIMESTAMP, 8, 5, IPOPT_TS_TSANDADDR, 0, 0, 0, 0};
constexpr u8 opt_ts_prespec_us[] = {IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_PRESPEC, 10, 4, 0, 1, 0, 0, 0, 0};
constexpr u8 opt_ts_prespec_other[] = {IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_PRESPEC, 10, 4, 0, 77, 0, 0, 0, 0};
// The upper half of the fourth byte counts the hosts that found no room. At 14 it can still go up
// by one and the packet is delivered; in the next option it is already 15, the most 4 bits hold,
// and the packet is refused with a pointer to byte 23.
constexpr u8 opt_ts_full[] = {IPOPT_TIMESTAMP, 8, 9, 0xE0 | IPOPT_TS_TSONLY, 0, 0, 0, 0};
constexpr u8 opt_ts_overflow[] = {IPOPT_TIMESTAMP, 8, 9, 0xF0 | IPOPT_TS_TSONLY, 0, 0, 0, 0};
constexpr u8 opt_ts_flag2[] = {IPOPT_TIMESTAMP, 8, 5, 2, 0, 0, 0, 0};
constexpr u8 opt_ra[] = {IPOPT_RA, 4, 0, 0};
constexpr u8 opt_ra_short[] = {IPOPT_RA, 2, IPOPT_END, 0};
constexpr u8 opt_sec[] = {IPOPT_SEC, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 opt_cipso[] = {IPOPT_CIPSO, 6, 0, 0, 0, 1, 0, 0};
constexpr u8 opt_unknown[] = {0x99, 4, 1, 2};
constexpr u8 opt_lsrr_done[] = {IPOPT_LSRR, 7, 8, 10, 4, 0, 2, 0}; // the peer its last hop
constexpr u8 opt_lsrr_len2[] = {IPOPT_LSRR, 2, IPOPT_END, 0};
constexpr u8 opt_lsrr_ptr3[] = {IPOPT_LSRR, 7, 3, 10, 4, 0, 1, 0};
// The one hop left is FAR, behind the second card, while the packet itself is addressed to LADDR.
// With source routes accepted and forwarding on, this host has to put FAR in as destination and
// send the packet out there.
constexpr u8 opt_ssrr_far[] = {IPOPT_SSRR, 7, 4, 10, 5, 0, 9, 0};
// Pointer 8 asks for an address in bytes 8 to 11 of an option that ends at 9, so the slot is cut
// short and the error names the pointer, byte 22.
constexpr u8 opt_lsrr_part[] = {IPOPT_LSRR, 9, 8, 10, 4, 0, 2, 10, 4, 0, 1, 0};

// The argument must be an array and not a pointer, as sizeof supplies the length. The macro
// expands to two designated initialisers, so in a row it has to stand where opt and optlen come in
// ip_spec, after dst, ttl and frag.
#define OPT(o) .opt = o, .optlen = sizeof(o)

// Sent with forwarding off unless the case says, source routes refused
// unless it says, and no rate limit on errors.
struct ip_case_row {
	// The case is kept apart from the switches so that fuzz_one can copy and mutate it alone,
	// under whatever settings it has at the time.
	ip_case c;
	bool forwarding = false, source_route = false, echo_broadcasts = false;
};

// A row reads as name, what differs from a sound packet, the builder of the bytes after the
// header, and the outcome; the booleans after it are forwarding, source_route and echo_broadcasts
// in that order. fuzz_one also draws from this table, so a new row widens the fuzzing, and its
// builder must be able to run at any time.
const ip_case_row ip_cases[] = {
	// Headers.
	{{"version 6", {.version = 6}, udp16, {.moves = IP(IPSTATS_InHdrErrors)}}},
	{{"header length 4", {.ihl = 4}, udp16, {.moves = IP(IPSTATS_InHdrErrors)}}},
	{{"header length past the packet", {.ihl = 15}, udp16, {.moves = IP(IPSTATS_InHdrErrors)}}},
	{{"total length under the header", {.tot_adj = -25}, udp16, {.moves = IP(IPSTATS_InHdrErrors)}}},
	{{"total length past the frame", {.tot_adj = 9}, udp16, {.moves = IP(IPSTATS_InTruncatedPkts)}}},
	{{"frame past the total length", {.trail = 30}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"a card's sum over bytes past the total length", {.proto = IPPROTO_TCP, .trail = 30, .card_sum = true},
	  syn_closed, {.delivered = true, .answer = RESET}}},
	// Two bytes past the datagram make up for its wrong sum in the
	// card's: the datagram must still be refused.
	{{"a card's sum made good by bytes past the total length", {.proto = IPPROTO_TCP, .tot_adj = -2, .card_sum = true},
	  [](u8 *b, const ip_spec &s) {
		  unsigned n = syn_closed(b, s);
		  auto *th = (struct tcphdr *)b;
		  u16 good = th->check, bad = good ^ 0x0101;
		  th->check = bad;
		  // The trailer is good minus bad in ones' complement, with the carry folded back in. With
		  // good 0x1234, bad is 0x1335 and the trailer 0x1234 + 0xECCA = 0xFEFE. Adding bad and
		  // trailer gives 0x11233, which folds to 0x1234, so the card's sum over the whole frame
		  // looks right.
		  u32 t = (u32)good + (u16)~bad;
		  u16 trailer = (u16)((t & 0xFFFF) + (t >> 16));
		  memcpy(b + n, &trailer, sizeof(trailer));
		  // The builder returns 22 bytes, and the case's tot_adj of -2 brings the total length
		  // back to 40. The trailer is then in the frame and in the card's sum but not in the
		  // datagram. A reset in answer would show that the sum was taken as it came.
		  return n + (unsigned)sizeof(trailer);
	  },
	  {.delivered = true}}},
	{{"bad header sum", {.bad_sum = true}, udp16, {.moves = IP(IPSTATS_InHdrErrors)}}},
	{{"unknown protocol", {.proto = UNKNOWN_PROTO}, raw12,
	  {.moves = IP(IPSTATS_InUnknownProtos), .answer = ICMP_DEST_UNREACH, .code = ICMP_PROT_UNREACH}}},
	{{"a raw socket's protocol", {.proto = RAW_PROTO}, raw12, {.delivered = true, .reader = S_RAW, .reads = 12}}},
	{{"to a host too far, forwarding on", {.dst = FAR, .ttl = 64}, udp16, {.answer = FORWARDED}}, true},
	{{"hop count 1, forwarding on", {.dst = FAR, .ttl = 1}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_TIME_EXCEEDED, .code = ICMP_EXC_TTL}}, true},
	{{"hop count 0, forwarding on", {.dst = FAR, .ttl = 0}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_TIME_EXCEEDED, .code = ICMP_EXC_TTL}}, true},
	{{"hop count 1, forwarding off", {.dst = FAR, .ttl = 1}, udp16, {.moves = IP(IPSTATS_InAddrErrors)}}},
	{{"hop count 1 for this host", {.ttl = 1}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"an error of hop count 1 forwarded", {.proto = IPPROTO_ICMP, .dst = FAR, .ttl = 1},
	  err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 28>, {.moves = IP(IPSTATS_InHdrErrors)}}, true},
	{{"a later fragment of hop count 1 forwarded", {.dst = FAR, .ttl = 1, .frag = 1}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors)}}, true},
	{{"loopback source", {.src = "127.0.0.1"}, udp16, {}}},
	{{"multicast source", {.src = "224.0.0.5"}, udp16, {}}},
	{{"broadcast source", {.src = "255.255.255.255"}, udp16, {}}},
	{{"zero source", {.src = "0.0.0.0"}, udp16, {}}},
	{{"this host's own source", {.src = LADDR}, udp_unbound, {}}},
	{{"the other card's address as source", {.src = FADDR}, udp_unbound, {}}},
	{{"the subnet broadcast as source", {.src = BCAST}, udp_unbound, {}}},
	{{"to network zero", {.dst = "0.1.2.3"}, udp16, {.moves = IP(IPSTATS_InAddrErrors)}}},
	{{"to loopback", {.dst = "127.0.0.1"}, udp16, {.moves = IP(IPSTATS_InAddrErrors)}}},
	{{"to class E", {.dst = "240.0.0.1"}, udp16, {.moves = IP(IPSTATS_InAddrErrors)}}},
	{{"to the subnet broadcast", {.dst = BCAST, .to = l2::bcast}, udp16,
	  {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"to the broadcast, nobody there", {.dst = BCAST, .to = l2::bcast}, udp_unbound, {.delivered = true}}},
	{{"to a joined group", {.dst = GROUP, .to = l2::mcast}, udp16,
	  {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"to a group nobody joined", {.dst = STRANGER, .to = l2::mcast}, udp16, {}}},
	{{"to another host's address", {.to = l2::other}, udp16, {}}},
	// Options.
	{{"no-ops", {OPT(opt_nops)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"bytes after the end", {OPT(opt_end_junk)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"option length 0", {OPT(opt_len0)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 20}}},
	{{"option length 1", {OPT(opt_len1)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 23}}},
	{{"option past the header", {OPT(opt_past)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 20}}},
	{{"record route of length 2", {OPT(opt_rr_len2)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 21}}},
	{{"record route pointer 3", {OPT(opt_rr_ptr3)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 22}}},
	{{"record route", {OPT(opt_rr)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"record route full", {OPT(opt_rr_full)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"record route pointer in a short slot", {OPT(opt_rr_part)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 22}}},
	{{"record route twice", {OPT(opt_rr_twice)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 23}}},
	{{"time stamp of length 3", {OPT(opt_ts_len3)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 21}}},
	{{"time stamp pointer 4", {OPT(opt_ts_ptr4)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 22}}},
	{{"time stamps only", {OPT(opt_ts_only)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"time stamps and addresses", {OPT(opt_ts_addr)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"time stamp and address without room", {OPT(opt_ts_addr_short)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 22}}},
	{{"time stamp named for this host", {OPT(opt_ts_prespec_us)}, udp16,
	  {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"time stamp named for another", {OPT(opt_ts_prespec_other)}, udp16,
	  {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"time stamps full", {OPT(opt_ts_full)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"time stamps full, overflow count full", {OPT(opt_ts_overflow)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 23}}},
	{{"time stamp of an unknown kind", {OPT(opt_ts_flag2)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"router alert", {OPT(opt_ra)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"router alert of length 2", {OPT(opt_ra_short)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 21}}},
	{{"security", {OPT(opt_sec)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"labels", {OPT(opt_cipso)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 20}}},
	{{"an unknown option", {OPT(opt_unknown)}, udp16, {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"source route refused", {OPT(opt_lsrr_done)}, udp16, {}}},
	{{"source route of length 2", {OPT(opt_lsrr_len2)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 21}}},
	{{"source route pointer 3", {OPT(opt_lsrr_ptr3)}, udp16,
	  {.moves = IP(IPSTATS_InHdrErrors), .answer = ICMP_PARAMETERPROB, .pointer = 22}}},
	{{"source route come to its end", {OPT(opt_lsrr_done)}, udp16,
	  {.delivered = true, .reader = S_BOUND, .reads = 16}}, false, true},
	{{"source route pointer in a short slot", {OPT(opt_lsrr_part)}, udp16,
	  {.answer = ICMP_PARAMETERPROB, .pointer = 22}}, false, true},
	{{"a SYN to a closed port with a route record", {.proto = IPPROTO_TCP, OPT(opt_rr)}, syn_closed,
	  {.delivered = true, .answer = RESET}}},
	{{"a SYN to a closed port with time stamps", {.proto = IPPROTO_TCP, OPT(opt_ts_addr)}, syn_closed,
	  {.delivered = true, .answer = RESET}}},
	{{"a SYN to a closed port, its source route ended", {.proto = IPPROTO_TCP, OPT(opt_lsrr_done)}, syn_closed,
	  {.delivered = true, .answer = RESET}}, false, true},
	{{"a forwarded route record", {.dst = FAR, OPT(opt_rr)}, udp16, {.answer = FORWARDED}}, true},
	{{"forwarded time stamps and addresses", {.dst = FAR, OPT(opt_ts_addr)}, udp16, {.answer = FORWARDED}}, true},
	{{"forwarded by a strict route", {.dst = LADDR, OPT(opt_ssrr_far)}, udp16, {.answer = FORWARDED}}, true, true},
	{{"an unknown protocol with options", {.proto = UNKNOWN_PROTO, OPT(opt_rr)}, raw12,
	  {.moves = IP(IPSTATS_InUnknownProtos), .answer = ICMP_DEST_UNREACH, .code = ICMP_PROT_UNREACH}}},
	// ICMP.
	{{"echo", {.proto = IPPROTO_ICMP}, echo24, {.delivered = true, .answer = ICMP_ECHOREPLY}}},
	{{"echo with options", {.proto = IPPROTO_ICMP, OPT(opt_ts_only)}, echo24,
	  {.delivered = true, .answer = ICMP_ECHOREPLY}}},
	{{"echo to the broadcast", {.proto = IPPROTO_ICMP, .dst = BCAST, .to = l2::bcast}, echo24,
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"echo to the broadcast, answered", {.proto = IPPROTO_ICMP, .dst = BCAST, .to = l2::bcast}, echo24,
	  {.delivered = true, .answer = ICMP_ECHOREPLY}}, false, false, true},
	{{"echo to all hosts, answered", {.proto = IPPROTO_ICMP, .dst = "224.0.0.1", .to = l2::mcast}, echo24,
	  {.delivered = true, .answer = ICMP_ECHOREPLY}}, false, false, true},
	{{"time stamp request to the broadcast, answered", {.proto = IPPROTO_ICMP, .dst = BCAST, .to = l2::bcast},
	  [](u8 *b, const ip_spec &) {
		  // The first of the three times is 9 and the other two are zero, for the stack to fill.
		  // With the 8-byte header this makes the 20 bytes that frame_fault also requires of the
		  // reply.
		  const u8 t[12] = {0, 0, 0, 9};
		  return icmp_body(b, ICMP_TIMESTAMP, 0, htonl(7), t, sizeof(t));
	  },
	  {.delivered = true, .answer = ICMP_TIMESTAMPREPLY}}, false, false, true},
	{{"echo, bad sum", {.proto = IPPROTO_ICMP},
	  [](u8 *b, const ip_spec &) { return icmp_body(b, ICMP_ECHO, 0, 0, nullptr, 0, true); },
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"time stamp request", {.proto = IPPROTO_ICMP},
	  [](u8 *b, const ip_spec &) {
		  const u8 t[12] = {0, 0, 0, 9};
		  return icmp_body(b, ICMP_TIMESTAMP, 0, htonl(7), t, sizeof(t));
	  },
	  {.delivered = true, .answer = ICMP_TIMESTAMPREPLY}}},
	{{"time stamp request without its times", {.proto = IPPROTO_ICMP},
	  [](u8 *b, const ip_spec &) { return icmp_body(b, ICMP_TIMESTAMP, 0, htonl(7), nullptr, 0); },
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"address mask request", {.proto = IPPROTO_ICMP},
	  [](u8 *b, const ip_spec &) {
		  const u8 m[4] = {};
		  return icmp_body(b, ICMP_ADDRESS, 0, 0, m, sizeof(m));
	  },
	  {.delivered = true}}},
	{{"an ICMP type past the known", {.proto = IPPROTO_ICMP},
	  [](u8 *b, const ip_spec &) { return icmp_body(b, 99, 0, 0, nullptr, 0); },
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"an ICMP header cut short", {.proto = IPPROTO_ICMP},
	  [](u8 *b, const ip_spec &) {
		  icmp_body(b, ICMP_ECHO, 0, 0, nullptr, 0);
		  // The builder writes a full header but reports 4 bytes, and ip_build derives the total
		  // length from that. The IP header is truthful and only the ICMP header is cut, so the
		  // refusal must come from ICMP.
		  return 4u;
	  },
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"port unreachable for the connected socket", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 28>, {.delivered = true, .conn_err = ECONNREFUSED}}},
	{{"an error quoting 4 bytes of UDP", {.proto = IPPROTO_ICMP}, err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 24>,
	  {.delivered = true}}},
	{{"an error quoting half a header", {.proto = IPPROTO_ICMP}, err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 12>,
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"an error quoting header length 4", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 28, 4>, {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"an error quoting header length 15", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 28, 15>, {.delivered = true}}},
	{{"fragmentation needed, MTU 0", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 28, 5, IPPROTO_UDP, 0>, {.delivered = true}}},
	{{"fragmentation needed, MTU 68", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 28, 5, IPPROTO_UDP, 68>, {.delivered = true, .conn_err = EMSGSIZE}}},
	{{"fragmentation needed, MTU 65535", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 28, 5, IPPROTO_UDP, 65535>, {.delivered = true, .conn_err = EMSGSIZE}}},
	{{"fragmentation needed for TCP, MTU 68", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 28, 5, IPPROTO_TCP, 68>, {.delivered = true}}},
	{{"an error for TCP quoting 4 bytes", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 24, 5, IPPROTO_TCP>, {.delivered = true}}},
	{{"an error for a raw socket", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 28, 5, RAW_PROTO>, {.delivered = true, .raw_err = EHOSTUNREACH}}},
	{{"source quench", {.proto = IPPROTO_ICMP}, err_about<ICMP_SOURCE_QUENCH, 0, 28>, {.delivered = true}}},
	{{"redirect", {.proto = IPPROTO_ICMP}, err_about<ICMP_REDIRECT, ICMP_REDIR_HOST, 28>, {.delivered = true}}},
	// A redirect is the route cache's: the raw socket that asked for
	// reports hears nothing, whatever the quote.
	{{"redirect about a raw socket's datagram", {.proto = IPPROTO_ICMP},
	  err_about<ICMP_REDIRECT, ICMP_REDIR_HOST, 28, 5, RAW_PROTO>, {.delivered = true}}},
	{{"redirect quoting header length 4", {.proto = IPPROTO_ICMP}, err_about<ICMP_REDIRECT, ICMP_REDIR_NET, 28, 4>,
	  {.delivered = true}}},
	{{"redirect quoting half a header", {.proto = IPPROTO_ICMP}, err_about<ICMP_REDIRECT, ICMP_REDIR_HOST, 12>,
	  {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	{{"time exceeded", {.proto = IPPROTO_ICMP}, err_about<ICMP_TIME_EXCEEDED, 0, 28>, {.delivered = true}}},
	{{"parameter problem", {.proto = IPPROTO_ICMP}, err_about<ICMP_PARAMETERPROB, 0, 28>,
	  {.delivered = true, .conn_err = EPROTO}}},
	{{"an unreachable code past the known", {.proto = IPPROTO_ICMP}, err_about<ICMP_DEST_UNREACH, 77, 28>,
	  {.delivered = true}}},
	{{"an error to the broadcast", {.proto = IPPROTO_ICMP, .dst = BCAST, .to = l2::bcast},
	  err_about<ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 28>, {.moves = ICMP(ICMP_InErrors), .delivered = true}}},
	// UDP.
	{{"UDP length 0", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 3, 0); },
	  {.moves = UDP(UDP_InErrors), .delivered = true}}},
	{{"UDP length 7", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 3, 7); },
	  {.moves = UDP(UDP_InErrors), .delivered = true}}},
	{{"UDP length 8", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 0, 3); },
	  {.delivered = true, .reader = S_BOUND, .reads = 0}}},
	{{"UDP length past the packet", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 3, 25); },
	  {.moves = UDP(UDP_InErrors), .delivered = true}}},
	{{"UDP length short of the packet", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 3, 18); },
	  {.delivered = true, .reader = S_BOUND, .reads = 10}}},
	{{"UDP sum 0", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 3, -1, usum::zero); },
	  {.delivered = true, .reader = S_BOUND, .reads = 16}}},
	{{"UDP sum wrong", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 16, 3, -1, usum::bad); },
	  {.moves = UDP(UDP_InErrors), .delivered = true}}},
	{{"UDP to the connected socket", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT, CONN, 20, 4); },
	  {.delivered = true, .reader = S_CONN, .reads = 20}}},
	{{"UDP to the connected socket from elsewhere", {},
	  [](u8 *b, const ip_spec &s) { return udp_body(b, s.src, s.dst, PEER_PORT + 1, CONN, 20, 4); },
	  {.moves = UDP(UDP_NoPorts), .delivered = true, .answer = ICMP_DEST_UNREACH, .code = ICMP_PORT_UNREACH}}},
	{{"UDP to an unbound port", {}, udp_unbound,
	  {.moves = UDP(UDP_NoPorts), .delivered = true, .answer = ICMP_DEST_UNREACH, .code = ICMP_PORT_UNREACH}}},
	{{"UDP to an unbound port with options", {OPT(opt_rr)}, udp_unbound,
	  {.moves = UDP(UDP_NoPorts), .delivered = true, .answer = ICMP_DEST_UNREACH, .code = ICMP_PORT_UNREACH}}},
	{{"UDP header cut short", {},
	  [](u8 *b, const ip_spec &s) {
		  udp_body(b, s.src, s.dst, PEER_PORT, BOUND, 0, 3);
		  // As with the short ICMP header, the total length agrees with the 6 bytes, so IP
		  // delivers the packet and UDP has to notice that its own header isn't all there.
		  return 6u;
	  },
	  {.moves = UDP(UDP_InErrors), .delivered = true}}},
	// IGMP.
	{{"IGMP v1 query", {.proto = IPPROTO_IGMP, .dst = "224.0.0.1", .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) { return icmp_body(b, IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, nullptr, 0); },
	  {.delivered = true}}},
	{{"IGMP v2 query for the group", {.proto = IPPROTO_IGMP, .dst = GROUP, .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) { return icmp_body(b, IGMP_HOST_MEMBERSHIP_QUERY, 100, in_aton(GROUP), nullptr, 0); },
	  {.delivered = true}}},
	{{"IGMP v3 query with sources cut short", {.proto = IPPROTO_IGMP, .dst = GROUP, .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) {
		  const u8 q[4] = {2, 10, 0, 9}; // nine sources, none there
		  return icmp_body(b, IGMP_HOST_MEMBERSHIP_QUERY, 100, in_aton(GROUP), q, sizeof(q));
	  },
	  {.delivered = true}}},
	{{"IGMP v3 query, length 10", {.proto = IPPROTO_IGMP, .dst = "224.0.0.1", .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) {
		  // 10 bytes in all, between the 8 of the older queries and the 12 a version 3 query needs
		  // at least. It belongs to no version, and the case asks only that the message be
		  // delivered and draw no error.
		  const u8 q[2] = {2, 10};
		  return icmp_body(b, IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, q, sizeof(q));
	  },
	  {.delivered = true}}},
	{{"IGMP report for the group", {.proto = IPPROTO_IGMP, .dst = GROUP, .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) { return icmp_body(b, IGMPV2_HOST_MEMBERSHIP_REPORT, 0, in_aton(GROUP), nullptr, 0); },
	  {.delivered = true}}},
	{{"IGMP, bad sum", {.proto = IPPROTO_IGMP, .dst = GROUP, .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) {
		  return icmp_body(b, IGMP_HOST_MEMBERSHIP_QUERY, 100, in_aton(GROUP), nullptr, 0, true);
	  },
	  {.delivered = true}}},
	{{"IGMP cut short", {.proto = IPPROTO_IGMP, .dst = GROUP, .ttl = 1, .to = l2::mcast},
	  [](u8 *b, const ip_spec &) {
		  icmp_body(b, IGMP_HOST_MEMBERSHIP_QUERY, 100, in_aton(GROUP), nullptr, 0);
		  return 5u;
	  },
	  {.delivered = true}}},
};

// The quote an error carries is the packet it answers.
bool quote_fits(const struct answer &a, const u8 *sent)
{
	// These four fields stay the same while a plain packet waits to be answered; the hop count and
	// the sum may have been changed by then, so they aren't compared.
	auto *q = (const struct iphdr *)a.quote, *s = (const struct iphdr *)sent;
	return q->saddr == s->saddr && q->daddr == s->daddr && q->id == s->id && q->protocol == s->protocol;
}

// The one answer an outcome asks for, or none.
bool answer_fits(const outcome &w, const u8 *sent, unsigned sent_len)
{
	if (w.answer == NO_ANSWER)
		return card.n == 0;
	// Exactly one frame may have left. A right answer followed by a second one fails, as does an
	// ARP request sent first because the peer's neighbour entry isn't in place.
	if (card.n != 1)
		return false;
	const struct answer &a = card.ans[0];
	// sent is the test's own copy, untouched by the stack, so its hop count and length are those
	// that went in.
	auto *s = (const struct iphdr *)sent;
	// Answers come from an address of this host, never a broadcast or
	// group one.
	__be32 own = ipv4_is_multicast(s->daddr) || s->daddr == in_aton(BCAST) ? in_aton(LADDR) : s->daddr;
	if (w.answer == RESET)
		return a.devno == 0 && a.proto == IPPROTO_TCP && a.daddr == s->saddr;
	// The destination must be FAR even for the strict route, whose packet was addressed to this
	// host. The total length must not change: a route or time stamp is recorded in room the
	// options already had.
	if (w.answer == FORWARDED) // one hop less, out the other card
		return a.devno == 1 && a.daddr == in_aton(FAR) && a.ttl == s->ttl - 1 && a.tot == ntohs(s->tot_len);
	if (a.devno != 0 || a.proto != IPPROTO_ICMP || a.type != w.answer || a.daddr != s->saddr)
		return false;
	switch (a.type) {
	case ICMP_ECHOREPLY: // of the request's length, options echoed
		return a.saddr == own && a.tot == ntohs(s->tot_len);
	case ICMP_TIMESTAMPREPLY:
		return a.saddr == own;
	default:
		break;
	}
	if (a.code != w.code || !quote_fits(a, sent) || a.qlen > sent_len)
		return false;
	// The pointer is the first byte of the word after the sum, the top one once in host order. A
	// case that leaves pointer negative passes with any value there.
	return w.pointer < 0 || ntohl(a.info) >> 24 == (unsigned)w.pointer;
}

// Sends one case, true when it met what it must.
bool run_case(const ip_case &c)
{
	// Two steps with separate buffers: the builder fills body, then ip_build puts a header before
	// it in pkt. frame_in has run the whole receive path when it returns, so the counters, errors
	// and answers below can be read at once.
	unsigned blen = c.body(body, c.ip);
	unsigned len = ip_build(pkt, c.ip, body, blen);
	// A refusal has to be counted in the right place only. A packet that raises the expected
	// counter and another of this list as well fails the case.
	static const ctr watched[] = {IP(IPSTATS_InHdrErrors), IP(IPSTATS_InAddrErrors), IP(IPSTATS_InUnknownProtos),
				      IP(IPSTATS_InTruncatedPkts), ICMP(ICMP_InErrors), UDP(UDP_InErrors),
				      UDP(UDP_NoPorts)};
	unsigned long before[ARRAY_SIZE(watched)];
	for (unsigned i = 0; i < ARRAY_SIZE(watched); i++)
		before[i] = count(watched[i]);
	unsigned long delivers = count(IP(IPSTATS_InDelivers));
	// An error left from an earlier case would be taken for this one's, because sk_err is compared
	// after the frame.
	socks[S_CONN]->sk->sk_err = socks[S_RAW]->sk->sk_err = 0;
	int malformed = card.malformed;
	frame_in(c.ip.devno, pkt, len, ETH_P_IP, c.ip.to, in_aton(c.ip.dst), c.ip.card_sum);
	bool fit = card.malformed == malformed && answer_fits(c.want, pkt, len);
	const char *why = fit ? nullptr : "answer";
	for (unsigned i = 0; i < ARRAY_SIZE(watched); i++) {
		bool named = watched[i].s == c.want.moves.s && watched[i].idx == c.want.moves.idx;
		// named is added as 0 or 1, so one comparison covers both kinds of counter. why keeps the
		// first mismatch, which the later checks don't overwrite.
		if (count(watched[i]) != before[i] + named) {
			fit = false;
			why = why ?: "counter";
		}
	}
	// Only whether the count moved is compared, not by how much.
	if ((count(IP(IPSTATS_InDelivers)) != delivers) != c.want.delivered) {
		fit = false;
		why = why ?: "delivery";
	}
	if (socks[S_CONN]->sk->sk_err != c.want.conn_err) {
		fit = false;
		why = why ?: "socket error";
	}
	if (socks[S_RAW]->sk->sk_err != c.want.raw_err) {
		fit = false;
		why = why ?: "raw socket error";
	}
	socks[S_CONN]->sk->sk_err = socks[S_RAW]->sk->sk_err = 0; // else the reads below report them
	for (int i = S_BOUND; i <= S_RAW; i++) {
		bool p = true;
		int n = read_one(socks[i], &p);
		// A raw socket's read includes the IP header with its options, so 12 bytes of payload
		// without options read as 32. The sockets that aren't the reader must give -EAGAIN, which
		// catches a datagram handed to the wrong one.
		int want = c.want.reader == i ? c.want.reads + (i == S_RAW ? (int)ip_hlen(c.ip) : 0) : -EAGAIN;
		if (n != want || !p) {
			fit = false;
			why = why ?: "socket read";
		}
	}
	(void)drain(); // the error queues
	if (!fit) {
		printk(KERN_ERR "ipv4_wire_fuzz: case \"%s\": %s wrong; %d answers", c.what, why, card.n);
		for (int i = 0; i < card.n; i++)
			printk(" [dev %u proto %u type %u code %u info %08x]", card.ans[i].devno, card.ans[i].proto,
			       card.ans[i].type, card.ans[i].code, ntohl(card.ans[i].info));
		printk("\n");
	}
	return fit;
}

void ip_table(struct selftest_ctx *__kt)
{
	// With the limit at 0 no error is held back, so a case's answer doesn't depend on how many
	// errors earlier cases drew. The value is put back at the end because rate_limit_case needs
	// it.
	int saved_rate = net()->ipv4->sysctl_icmp_ratelimit;
	net()->ipv4->sysctl_icmp_ratelimit = 0;
	int *ignore = &net()->ipv4->sysctl_icmp_echo_ignore_broadcasts, saved_ignore = *ignore;
	for (const auto &row : ip_cases) {
		// Both setters run for each row, also when nothing changes, and each flushes the route
		// cache. A route cached for one case, or changed by its redirect or MTU message, therefore
		// doesn't carry over to the next.
		set_forwarding(row.forwarding);
		set_source_route(row.source_route);
		*ignore = !row.echo_broadcasts;
		KT_EXPECT(run_case(row.c));
	}
	*ignore = saved_ignore;
	set_forwarding(false);
	set_source_route(false);
	net()->ipv4->sysctl_icmp_ratelimit = saved_rate;
}

// The report an error about the bound socket's datagram queues for it:
// the error, the message's type and its word, a parameter problem's as
// the pointer it names.
struct report_case {
	const char *what;
	u8 type, code;
	// In host order here and turned round when the message is built: 7u << 24 puts 7 in the first
	// byte on the wire, where a parameter problem has its pointer.
	u32 word; // the message's 4 bytes after its sum
	u32 err, info;
};

const report_case report_cases[] = {
	{"port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED, 0},
	{"time exceeded", ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, EHOSTUNREACH, 0},
	{"parameter problem at byte 7", ICMP_PARAMETERPROB, 0, 7u << 24, EPROTO, 7},
};

bool report_fits(const report_case &c)
{
	u8 q[64];
	// The quote names BOUND as source port, so the error belongs to the unconnected socket. That
	// one hears of it through its error queue because open_sockets set IP_RECVERR on it.
	unsigned n = quoted(q, IPPROTO_UDP, BOUND, PEER_PORT, 28);
	ip_spec s;
	s.proto = IPPROTO_ICMP;
	unsigned len = ip_build(pkt, s, body, icmp_body(body, c.type, c.code, htonl(c.word), q, n));
	frame_in(0, pkt, len, ETH_P_IP, l2::host);
	struct socket *sock = socks[S_BOUND];
	sock->sk->sk_err = 0;
	// The union gives the byte array the alignment of a cmsghdr. The room is for the report
	// together with the address that follows it; with less, the control message would be cut.
	union {
		struct cmsghdr h;
		u8 b[CMSG_SPACE(sizeof(struct sock_extended_err) + sizeof(struct sockaddr_in))];
	} ctl = {};
	struct kvec v = {rbuf, PKT_SIZE};
	struct msghdr m = {};
	m.msg_control = &ctl;
	m.msg_controllen = sizeof(ctl);
	int got = kernel_recvmsg(sock, &m, &v, 1, v.iov_len, MSG_DONTWAIT | MSG_ERRQUEUE);
	struct sock_extended_err ee;
	memcpy(&ee, CMSG_DATA(&ctl.h), sizeof(ee));
	// A negative got means that nothing was queued. The level, the type and the origin are checked
	// before the values, since only an ICMP report has these fields with this meaning.
	bool fit = got >= 0 && ctl.h.cmsg_level == SOL_IP && ctl.h.cmsg_type == IP_RECVERR &&
		   ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == c.type && ee.ee_code == c.code &&
		   ee.ee_errno == c.err && ee.ee_info == c.info;
	if (!fit)
		printk(KERN_ERR "ipv4_wire_fuzz: report of \"%s\": read %d, errno %u, type %u, info %08x\n", c.what, got,
		       ee.ee_errno, ee.ee_type, ee.ee_info);
	(void)drain();
	return fit;
}

void report_table(struct selftest_ctx *__kt)
{
	for (const auto &c : report_cases)
		KT_EXPECT(report_fits(c));
}

// A redirect from the next hop of a cached route that names no source
// (as an unbound socket's does): to a gateway already resolved the
// route moves; to one not yet resolved it stays, and resolution of the
// gateway starts.
void redirect_case(struct selftest_ctx *__kt)
{
	// An address on the first card's subnet with no host behind it. As it is on the link, the
	// route to it has HOP itself as gateway, and that makes HOP the one entitled to redirect it.
	constexpr const char *HOP = "10.4.0.77";
	static const struct {
		// PADDR has a permanent neighbour entry from fuzz_all and so counts as resolved. The other
		// address is on the same link but has no entry when the redirect arrives.
		const char *gw;
		bool moves;
	} cases[] = {{PADDR, true}, {"10.4.0.88", false}};
	for (const auto &c : cases) {
		struct flowi fl = {};
		fl.daddr = in_aton(HOP);
		struct rtable *rt = nullptr;
		KT_EXPECT_EQ(ip_route_output_key(net(), &rt, &fl), 0);
		if (!rt)
			return;
		// This confirms the starting point: the stack chose LADDR as source, and the route still
		// goes to HOP. Without it, a route that had moved earlier could pass for one the redirect
		// moved.
		KT_EXPECT(rt->rt_gateway == in_aton(HOP) && rt->rt_src == in_aton(LADDR));
		ip_rt_put(rt);
		u8 q[28], l4[8] = {(u8)(BOUND >> 8), (u8)BOUND, (u8)(PEER_PORT >> 8), (u8)PEER_PORT, 0, 8, 0, 0};
		ip_spec quote;
		quote.src = LADDR;
		quote.dst = HOP;
		unsigned n = ip_build(q, quote, l4, sizeof(l4));
		ip_spec s;
		s.proto = IPPROTO_ICMP;
		// The redirect is sent from HOP, the current next hop, and quotes a datagram from LADDR to
		// HOP, so that it matches the cached route.
		s.src = HOP;
		unsigned len =
			ip_build(pkt, s, body, icmp_body(body, ICMP_REDIRECT, ICMP_REDIR_HOST, in_aton(c.gw), q, n));
		frame_in(0, pkt, len, ETH_P_IP, l2::host);
		// Resolution has started when the gateway's entry is incomplete.
		__be32 gw = in_aton(c.gw);
		// The look-up returns a reference, released below. For the gateway that was resolved from
		// the start the entry isn't judged, only whether the route moved.
		struct neighbour *nb = neigh_lookup(net()->ipv4->arp, &gw, devs[0]);
		KT_EXPECT(c.moves || (nb && (nb->state & NUD_INCOMPLETE)));
		if (nb)
			neigh_release(nb);
		rt = nullptr;
		fl.saddr = 0; // the look-up filled in the source it chose
		KT_EXPECT_EQ(ip_route_output_key(net(), &rt, &fl), 0);
		if (rt) {
			// Both signs are needed: the gateway is the one named and the route is flagged as
			// redirected. When it must stay, the gateway has to be HOP still and not some third
			// address.
			bool moved = rt->rt_gateway == in_aton(c.gw) && (rt->rt_flags & RTCF_REDIRECTED);
			KT_EXPECT(moved == c.moves && (moved || rt->rt_gateway == in_aton(HOP)));
			ip_rt_put(rt);
		}
		// The next round looks up the same destination and must not find the route this one
		// changed.
		rt_cache_flush(net(), 0);
	}
}

// Errors a flood of unknown protocols draws: a burst, then one a
// second.
void rate_limit_case(struct selftest_ctx *__kt)
{
	// Read as a starting value, because the counter may already have moved before this case.
	unsigned long limited = (unsigned long)atomic_read(&net()->ipv4->counters[ICMP_OutRateLimited]);
	ip_spec s;
	s.proto = UNKNOWN_PROTO;
	s.src = "10.4.0.77"; // a route of its own, its bucket full
	// With a permanent entry for the sender the errors leave at once. Otherwise an ARP request
	// would go out in their place and be captured and counted as an answer.
	set_gateway_state(devs[0], s.src, NUD_PERMANENT);
	int answered = 0;
	for (int i = 0; i < 40; i++) {
		unsigned len = ip_build(pkt, s, body, raw12(body, s));
		frame_in(0, pkt, len, ETH_P_IP, l2::host);
		answered += card.n;
	}
	// The test doesn't move the clock during the 40 packets, so nearly all the answers come from
	// the initial burst. A range is accepted since the size of the burst is not fixed here.
	KT_EXPECT(answered >= 2 && answered <= 8);
	clock_forward(3 * HZ);
	int later = 0;
	for (int i = 0; i < 10; i++) {
		unsigned len = ip_build(pkt, s, body, raw12(body, s));
		frame_in(0, pkt, len, ETH_P_IP, l2::host);
		later += card.n;
	}
	// Three seconds at one a second allow about three more answers, with one either way for
	// rounding.
	KT_EXPECT(later >= 2 && later <= 4);
	// Each of the 50 packets must be either answered or counted as held back. With 6 answered
	// first and 3 later, the counter has to have risen by 41.
	KT_EXPECT_EQ(count(V4(ICMP_OutRateLimited)) - limited, 50ul - answered - later);
}

// ---- fragments ----

struct piece {
	// Offsets must be multiples of 8, because piece_in shifts them into the header's 8-byte units.
	// Lengths are free, and a piece of 30 bytes with more to follow is one of the cases.
	u16 off, len; // bytes of the datagram after its header
	bool more;
};

enum class dgram : u8 { udp, echo, raw, tcp_syn };

struct frag_case {
	const char *what;
	dgram kind;
	u16 size; // of the datagram after its header
	// Unused places are all zero, and that is how frag_fits finds the end of the list. A
	// zero-length piece can still be listed as long as its offset or its more flag is set.
	piece pieces[6];
	// A named counter here also says that the datagram is never completed: frag_fits then expects
	// one failure in place of one success.
	outcome want; // after the last piece
	bool expire = false; // the clock then runs past the time-out
};

// The datagram's bytes after its header.
unsigned dgram_body(u8 *b, dgram k, unsigned size, u16 tag)
{
	switch (k) {
	case dgram::udp:
		// size counts the transport header too, so UDP and echo carry size - 8 bytes of pattern. A
		// 72-byte UDP datagram is read as 64.
		return udp_body(b, PADDR, LADDR, PEER_PORT, BOUND, size - 8, tag);
	case dgram::echo:
		// The data is prepared in rbuf because b is where the finished message goes, behind an
		// 8-byte header.
		for (unsigned i = 0; i < size - 8; i++)
			rbuf[i] = pat(tag, i);
		return icmp_body(b, ICMP_ECHO, 0, htonl(tag), rbuf, size - 8);
	case dgram::raw:
		for (unsigned i = 0; i < size; i++)
			b[i] = pat(tag, i);
		return size;
	case dgram::tcp_syn: {
		struct wire_seg s = {};
		s.sport = PEER_PORT;
		s.dport = TCP_PORT + 1;
		s.seq = tag;
		s.flags = TCPH_SYN;
		// The SYN carries data only to give the segment the wanted size, so that it can be cut
		// into pieces. size must be at least the TCP header's 20 bytes, which the table and the
		// generator's minimum of 24 both keep.
		s.datalen = size - sizeof(struct tcphdr);
		struct sk_buff *skb = tcp_segment_build(PADDR, LADDR, s);
		if (!skb)
			return 0;
		memcpy(b, skb->data + sizeof(struct iphdr), size);
		kfree_skb(skb);
		return size;
	}
	}
	return 0;
}

u8 dgram_proto(dgram k)
{
	return k == dgram::udp ? IPPROTO_UDP : k == dgram::raw ? RAW_PROTO : k == dgram::tcp_syn ? IPPROTO_TCP : IPPROTO_ICMP;
}

// One piece of the datagram whose bytes are in body, its header's
// identification id; each piece carries the datagram's true bytes.
void piece_in(dgram k, u16 id, const piece &p, const u8 *whole, const u8 *opt = nullptr, u8 optlen = 0)
{
	ip_spec s;
	s.opt = opt;
	s.optlen = optlen;
	s.proto = dgram_proto(k);
	s.id = id;
	// Offset 32 becomes 4 in the field, with the more-fragments flag in the bits above. Each piece
	// gets a header and a header sum of its own, while the transport sum lies in the first piece
	// and covers the whole datagram.
	s.frag = (u16)((p.more ? IP_MF : 0) | (p.off >> 3));
	unsigned len = ip_build(pkt, s, whole + p.off, p.len);
	frame_in(0, pkt, len, ETH_P_IP, l2::host);
}

// Pieces are listed in order of arrival as offset, length and whether more follow. Those that
// complete expect one datagram of size - 8 bytes for UDP. The ones with expire set leave a queue
// that only the time-out can remove, and they expect time exceeded only if the piece at offset 0
// had come, as the error has to quote it.
const frag_case frag_cases[] = {
	{"in order", dgram::udp, 72, {{0, 32, true}, {32, 40, false}}, {.reader = S_BOUND, .reads = 64}},
	{"last first", dgram::udp, 72, {{32, 40, false}, {0, 32, true}}, {.reader = S_BOUND, .reads = 64}},
	{"exact duplicate", dgram::udp, 72, {{0, 32, true}, {0, 32, true}, {32, 40, false}},
	 {.reader = S_BOUND, .reads = 64}},
	{"overlapping the head", dgram::udp, 72, {{0, 32, true}, {24, 48, false}}, {.reader = S_BOUND, .reads = 64}},
	{"overlapping the tail", dgram::udp, 72, {{16, 56, false}, {0, 24, true}}, {.reader = S_BOUND, .reads = 64}},
	{"inside both", dgram::udp, 72, {{0, 16, true}, {40, 32, false}, {8, 40, true}}, {.reader = S_BOUND, .reads = 64}},
	{"covering others", dgram::udp, 96, {{16, 8, true}, {32, 16, true}, {0, 64, true}, {64, 32, false}},
	 {.reader = S_BOUND, .reads = 88}},
	{"inside one", dgram::udp, 72, {{0, 48, true}, {16, 16, true}, {48, 24, false}}, {.reader = S_BOUND, .reads = 64}},
	{"a zero-length piece", dgram::udp, 72, {{0, 32, true}, {32, 0, true}, {32, 40, false}},
	 {.reader = S_BOUND, .reads = 64}},
	{"a piece not of whole eights", dgram::udp, 72, {{0, 30, true}, {24, 48, false}}, {.reader = S_BOUND, .reads = 64}},
	{"8-byte pieces", dgram::udp, 48,
	 {{40, 8, false}, {0, 8, true}, {32, 8, true}, {8, 8, true}, {24, 8, true}, {16, 8, true}},
	 {.reader = S_BOUND, .reads = 40}},
	{"two lasts", dgram::udp, 72, {{32, 40, false}, {32, 48, false}, {0, 32, true}}, {.reader = S_BOUND, .reads = 64}},
	{"a last short of the others", dgram::udp, 72, {{0, 48, true}, {32, 8, false}},
	 {.moves = IP(IPSTATS_ReasmTimeout), .answer = ICMP_TIME_EXCEEDED, .code = ICMP_EXC_FRAGTIME}, true},
	{"past 65535", dgram::udp, 72, {{0, 32, true}, {65528, 16, false}},
	 {.moves = IP(IPSTATS_ReasmTimeout), .answer = ICMP_TIME_EXCEEDED, .code = ICMP_EXC_FRAGTIME}, true},
	{"the first never comes", dgram::udp, 72, {{32, 40, false}}, {.moves = IP(IPSTATS_ReasmTimeout)}, true},
	{"the last never comes", dgram::udp, 72, {{0, 32, true}},
	 {.moves = IP(IPSTATS_ReasmTimeout), .answer = ICMP_TIME_EXCEEDED, .code = ICMP_EXC_FRAGTIME}, true},
	{"an echo", dgram::echo, 1208, {{0, 600, true}, {600, 608, false}}, {.answer = ICMP_ECHOREPLY}},
	{"for a raw socket", dgram::raw, 100, {{48, 52, false}, {0, 48, true}}, {.reader = S_RAW, .reads = 100}},
	{"a SYN to a closed port", dgram::tcp_syn, 60, {{0, 16, true}, {16, 44, false}}, {.answer = RESET}},
};

bool frag_fits(const frag_case &c, u16 id)
{
	// The identification doubles as the pattern's tag. Each case has its own, so bytes left over
	// from an earlier datagram would fail the pattern check.
	dgram_body(body, c.kind, c.size, id);
	unsigned long fails = count(IP(IPSTATS_ReasmFails)), oks = count(IP(IPSTATS_ReasmOKs)),
		      timeouts = count(IP(IPSTATS_ReasmTimeout)), reqds = count(IP(IPSTATS_ReasmReqds));
	int malformed = card.malformed, answers = 0;
	unsigned long sent = 0;
	struct answer last = {};
	for (const piece &p : c.pieces) {
		// Tests all three members, since {32, 0, true} is a real piece of length zero and must be
		// sent.
		if (!p.len && !p.off && !p.more)
			break;
		piece_in(c.kind, id, p, body);
		sent++;
		answers += card.n;
		if (card.n)
			last = card.ans[0];
	}
	if (c.expire) {
		// frame_in isn't used for the time-out, so the capture is opened by hand around the
		// clock's advance. n must be reset first or the last piece's answers would be counted
		// twice.
		card.n = 0;
		card.capture = true; // the time-out's answer, sent from a timer
		card.capture_cpu = smp_processor_id();
		clock_forward(35 * HZ);
		card.capture = false;
		answers += card.n;
		if (card.n)
			last = card.ans[0];
	}
	bool fit = card.malformed == malformed;
	if (c.want.answer == NO_ANSWER)
		fit = fit && answers == 0;
	else if (c.want.answer == RESET)
		fit = fit && answers == 1 && last.proto == IPPROTO_TCP && last.daddr == in_aton(PADDR);
	else
		fit = fit && answers == 1 && last.proto == IPPROTO_ICMP && last.type == c.want.answer &&
		      last.code == c.want.code &&
		      (last.type != ICMP_ECHOREPLY || last.tot == sizeof(struct iphdr) + c.size);
	// The quote must be of the datagram's first piece: the identification matches, and byte 20,
	// the first after a plain header, equals the first byte of body.
	if (c.want.answer == ICMP_TIME_EXCEEDED)
		fit = fit && ntohs(((struct iphdr *)last.quote)->id) == id && last.quote[28 - 8] == body[0];
	bool completes = c.want.moves.s == set::none;
	// The comparisons with a bool demand exactly one or none: a finished queue adds one to
	// ReasmOKs and nothing to ReasmFails, an abandoned one the reverse. ReasmReqds must rise once
	// for each piece, duplicates and refused ones included.
	fit = fit && count(IP(IPSTATS_ReasmOKs)) - oks == completes && count(IP(IPSTATS_ReasmFails)) - fails == !completes &&
	      count(IP(IPSTATS_ReasmTimeout)) - timeouts == c.expire && count(IP(IPSTATS_ReasmReqds)) - reqds == sent;
	// The step of S_RAW - S_BOUND makes the loop visit the bound and the raw socket and skip the
	// connected one, which none of these datagrams are for.
	for (int i = S_BOUND; i <= S_RAW; i += S_RAW - S_BOUND) {
		bool p = true;
		int n = read_one(socks[i], &p);
		int want = c.want.reader == i ? c.want.reads + (i == S_RAW ? (int)sizeof(struct iphdr) : 0) : -EAGAIN;
		fit = fit && n == want && p;
	}
	// Checked after each case and not only at the end, so a queue or a byte of memory left behind
	// is blamed on the case that left it.
	fit = fit && ip_frag_nqueues() == 0 && ip_frag_mem() == 0;
	if (!fit)
		printk(KERN_ERR "ipv4_wire_fuzz: fragments \"%s\": %d answers, queues %d, memory %d\n", c.what, answers,
		       ip_frag_nqueues(), ip_frag_mem());
	return fit;
}

void frag_table(struct selftest_ctx *__kt)
{
	u16 id = 100;
	for (const auto &c : frag_cases)
		KT_EXPECT(frag_fits(c, id++));
	// A queue left holding an older datagram's piece while its source
	// sent more than ipfrag_max_dist fragments elsewhere starts over: a
	// piece reusing the identification is not joined to the old one.
	{
		unsigned long fails = count(IP(IPSTATS_ReasmFails)), oks = count(IP(IPSTATS_ReasmOKs));
		const piece head = {0, 32, true}, tail = {32, 40, false};
		// The two halves of identification 3000 are cut from datagrams with different tags, 0x5A01
		// here and 0x5A02 below. Joined by mistake, they would fail the UDP sum or the pattern.
		dgram_body(body, dgram::udp, 72, 0x5A01);
		piece_in(dgram::udp, 3000, head, body);
		// Each round sends two pieces, so 80 fragments from the same source pass while the old
		// head waits. These 40 datagrams complete, which accounts for the 40 successes expected
		// below.
		for (u16 i = 1; i <= 40; i++) {
			dgram_body(body, dgram::udp, 72, (u16)(3000 + i));
			piece_in(dgram::udp, (u16)(3000 + i), head, body);
			piece_in(dgram::udp, (u16)(3000 + i), tail, body);
		}
		// The 40 datagrams are read off first, so that the later -EAGAIN speaks only of the reused
		// identification.
		KT_EXPECT(drain());
		dgram_body(body, dgram::udp, 72, 0x5A02);
		piece_in(dgram::udp, 3000, tail, body);
		KT_EXPECT_EQ(count(IP(IPSTATS_ReasmOKs)) - oks, 40ul);
		// One failure is for the old head, dropped when the tail arrives. The tail then waits in a
		// new queue whose head never comes, and the clock's advance turns that into the second
		// failure.
		KT_EXPECT_EQ(count(IP(IPSTATS_ReasmFails)) - fails, 1ul);
		KT_EXPECT_EQ(read_one(socks[S_BOUND], nullptr), -EAGAIN);
		clock_forward(35 * HZ);
		KT_EXPECT_EQ(count(IP(IPSTATS_ReasmFails)) - fails, 2ul);
		KT_EXPECT_EQ(ip_frag_nqueues(), 0);
		KT_EXPECT_EQ(ip_frag_mem(), 0);
	}
	// Queues past the memory limit: the oldest go, each a failure,
	// and the rest time out.
	unsigned long fails = count(IP(IPSTATS_ReasmFails));
	int peak = 0;
	// Each datagram gets only its first 1024 of 1032 bytes, so none completes. 400 such pieces are
	// at least 409600 bytes, well over the 262144 the check below allows, and some queues have to
	// be thrown out early.
	for (u16 i = 0; i < 400; i++) {
		const piece p = {0, 1024, true};
		dgram_body(body, dgram::udp, 1032, i);
		piece_in(dgram::udp, (u16)(1000 + i), p, body);
		peak = ip_frag_mem() > peak ? ip_frag_mem() : peak;
	}
	KT_EXPECT(count(IP(IPSTATS_ReasmFails)) > fails);
	// The limit may be passed by the piece that triggers the clearing, for which 4096 bytes are
	// allowed.
	KT_EXPECT(peak <= 256 * 1024 + 4096);
	clock_forward(35 * HZ);
	// A queue fails once, by eviction or by time-out. A larger sum would mean that one was counted
	// twice, a smaller one that it vanished uncounted.
	KT_EXPECT_EQ(count(IP(IPSTATS_ReasmFails)) - fails, 400ul);
	KT_EXPECT_EQ(ip_frag_mem(), 0);
}

// ---- ARP ----

struct arp_case {
	// Left at their defaults the members describe a sound request from the peer for LADDR. Cases
	// use designated initialisers, so the order of the members matters here as well.
	const char *what;
	u16 hrd = ARPHRD_ETHER, pro = ETH_P_IP;
	u8 hln = ETH_ALEN, pln = 4;
	u16 op = ARPOP_REQUEST;
	const char *sip = PADDR, *tip = LADDR;
	const u8 *sha = PEER_MAC;
	u8 cut = 0; // bytes cut from the frame
	bool dropped = false; // ARP_Dropped moves
	u16 reply = 0;	      // the opcode answered, 0 for none
	bool learnt = false;  // the sender's entry made
};

// The sender's address is a separate argument so that one case can serve many senders, as the
// flood and the generator need. The addresses are laid out for lengths 6 and 4 even when hln or
// pln claim otherwise: only the header's claim is wrong, not the bytes behind it. The target
// hardware address stays zero.
void arp_in(const arp_case &c, const char *sip)
{
	u8 f[28] = {};
	auto *arp = (struct arphdr *)f;
	arp->ar_hrd = htons(c.hrd);
	arp->ar_pro = htons(c.pro);
	arp->ar_hln = c.hln;
	arp->ar_pln = c.pln;
	arp->ar_op = htons(c.op);
	u8 *p = f + sizeof(*arp);
	memcpy(p, c.sha, ETH_ALEN);
	__be32 s = in_aton(sip), t = in_aton(c.tip);
	memcpy(p + 6, &s, 4);
	memcpy(p + 16, &t, 4);
	// Cutting shortens the frame from the end, so the last bytes of the target IP go first; a cut
	// of 9 leaves 19 of 28. Replies are addressed to the card and the rest to the broadcast.
	frame_in(0, f, sizeof(f) - c.cut, ETH_P_ARP, c.op == ARPOP_REPLY ? l2::host : l2::bcast);
}

// The senders are addresses that the earlier tables leave alone, because learnt is judged by
// whether an entry exists afterwards. The refused cases can share one address, since none of them
// may create it.
const arp_case arp_cases[] = {
	{.what = "a request for us", .sip = "10.4.0.50", .reply = ARPOP_REPLY, .learnt = true},
	{.what = "a request for another", .sip = "10.4.0.51", .tip = "10.4.0.99"},
	{.what = "a probe for us", .sip = "0.0.0.0", .reply = ARPOP_REPLY},
	{.what = "a reverse request", .op = 3, .sip = "10.4.0.52", .dropped = true},
	{.what = "opcode 0", .op = 0, .sip = "10.4.0.52", .dropped = true},
	{.what = "hardware length 5", .hln = 5, .sip = "10.4.0.53", .dropped = true},
	{.what = "protocol length 6", .pln = 6, .sip = "10.4.0.53", .dropped = true},
	{.what = "protocol IPv6", .pro = 0x86DD, .sip = "10.4.0.53", .dropped = true},
	{.what = "hardware 99", .hrd = 99, .sip = "10.4.0.53", .dropped = true},
	{.what = "cut short", .sip = "10.4.0.53", .cut = 9, .dropped = true},
	{.what = "for a multicast address", .sip = "10.4.0.53", .tip = GROUP, .dropped = true},
	{.what = "for loopback", .sip = "10.4.0.53", .tip = "127.0.0.1", .dropped = true},
	{.what = "a gratuitous reply", .op = ARPOP_REPLY, .sip = "10.4.0.54", .tip = "10.4.0.54", .learnt = true},
};

bool arp_learnt(const char *sip)
{
	__be32 ip = in_aton(sip);
	struct neighbour *n = neigh_lookup(net()->ipv4->arp, &ip, devs[0]);
	if (n)
		neigh_release(n);
	// The pointer is only tested for null here; the reference it stood for is already given back.
	return n;
}

bool arp_fits(const arp_case &c)
{
	unsigned long dropped = count(V4(ARP_Dropped));
	int malformed = card.malformed;
	arp_in(c, c.sip);
	bool fit = card.malformed == malformed && count(V4(ARP_Dropped)) - dropped == c.dropped;
	// The answer's sender must be the address that was asked for, and it must be directed to the
	// hardware address the request came from.
	if (c.reply)
		fit = fit && card.n == 1 && card.ans[0].arp_op == c.reply && card.ans[0].arp_sip == in_aton(c.tip) &&
		      !memcmp(card.ans[0].arp_tha, PEER_MAC, ETH_ALEN);
	else
		fit = fit && card.n == 0;
	// A probe has no sender address to look up, so learning isn't judged for 0.0.0.0.
	fit = fit && (strcmp(c.sip, "0.0.0.0") == 0 || arp_learnt(c.sip) == c.learnt);
	if (!fit)
		printk(KERN_ERR "ipv4_wire_fuzz: ARP \"%s\": %d answers\n", c.what, card.n);
	return fit;
}

void arp_table(struct selftest_ctx *__kt)
{
	// The gratuitous reply from an unknown sender is expected to make an entry, which depends on
	// this setting. The old value is put back at the end of the table.
	int *accept = &ipv4_devconf_all(net())->arp_accept, saved = *accept;
	*accept = 1;
	for (const auto &c : arp_cases)
		KT_EXPECT(arp_fits(c));
	// Replies and requests claiming the peer's address from another
	// card leave its permanent entry as it was set.
	__be32 peer = in_aton(PADDR);
	static const u16 claims[] = {ARPOP_REPLY, ARPOP_REQUEST};
	for (u16 op : claims) {
		const arp_case claim = {.what = "claim", .op = op};
		arp_in(claim, PADDR);
		struct neighbour *n = neigh_lookup(net()->ipv4->arp, &peer, devs[0]);
		// Three things must hold: the entry is there, it is still permanent, and its hardware
		// address isn't the one the claim carried.
		KT_EXPECT(n && n->state == NUD_PERMANENT && memcmp(n->hw_addr, PEER_MAC, ETH_ALEN) != 0);
		if (n)
			neigh_release(n);
	}
	// A known sender that moved asks for another host on the segment,
	// forwarding on: its entry takes the new address once the lock time
	// has passed.
	set_forwarding(true);
	static const u8 moved_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x46, 9};
	const arp_case known = {.what = "known", .sip = "10.4.0.61"};
	const arp_case moved = {.what = "moved", .sip = "10.4.0.61", .tip = "10.4.0.99", .sha = moved_mac};
	arp_in(known, known.sip);
	// Without the pause the second message would fall within the lock time that keeps a fresh
	// entry from changing, and the old address would rightly stay.
	clock_forward(2 * HZ);
	arp_in(moved, moved.sip);
	__be32 moved_ip = in_aton(moved.sip);
	struct neighbour *mn = neigh_lookup(net()->ipv4->arp, &moved_ip, devs[0]);
	KT_EXPECT(mn && !memcmp(mn->hw_addr, moved_mac, ETH_ALEN));
	if (mn)
		neigh_release(mn);
	set_forwarding(false);
	// A flood of senders, each learnt or refused: the table stays
	// within its hard limit.
	struct neigh_table *tbl = net()->ipv4->arp;
	const arp_case grat = {.what = "flood", .op = ARPOP_REPLY};
	char sip[20];
	for (int i = 0; i < 1500; i++) {
		snprintf(sip, sizeof(sip), "10.4.%d.%d", 8 + i / 250, 1 + i % 250);
		arp_in(grat, sip);
		// The clock moves half a second after each hundred senders, 7.5 seconds in all, so the
		// table's time-based clearing gets its turn as well as the limit on new entries.
		if (i % 100 == 99)
			clock_forward(HZ / 2);
	}
	KT_EXPECT(atomic_read(&tbl->entries) <= tbl->gc_thresh3);
	*accept = saved;
}

// ---- the seeded generator ----

struct fuzz_row {
	u32 seed;
	int steps;
};
constexpr fuzz_row rows[] = {{3, 1500}, {11, 1500}, {2027, 1500}, {65521, 1500}};

// Random option bytes: known kinds with lengths and pointers near their
// edges, or noise.
u8 random_options(rng &r, u8 *o)
{
	static const u8 kinds[] = {IPOPT_END,  IPOPT_NOOP, IPOPT_RR,  IPOPT_TIMESTAMP, IPOPT_LSRR,
				   IPOPT_SSRR, IPOPT_RA,   IPOPT_SEC, IPOPT_CIPSO,     0x99};
	// A multiple of 4 from 0 to 40, the most option bytes an IP header holds, which is why callers
	// pass 40-byte arrays. ip_build then has no padding to add.
	u8 n = (u8)(4 * r.below(11));
	for (u8 i = 0; i < n; i++)
		o[i] = (u8)r.next();
	for (u8 at = 0; at + 2 < n && r.pct(70);) {
		o[at] = kinds[r.below(ARRAY_SIZE(kinds))];
		// Mostly 3 to 20, close to the sizes at which slots fit or just don't: 7 is a record route
		// with one slot, and 8 or 9 leaves part of one. Otherwise anything up to 43, past the end
		// of any header.
		u8 len = (u8)(r.pct(70) ? 4 * r.below(4) + 3 + r.below(6) : r.below(44));
		o[at + 1] = len;
		o[at + 2] = (u8)(r.pct(70) ? 4 * r.below(4) + 1 + r.below(5) : r.next());
		if (o[at] == IPOPT_TIMESTAMP)
			o[at + 3] = (u8)((r.below(16) << 4) | r.below(5));
		// A length of 0 or 1 still moves on by one byte, so the loop advances each time. Longer
		// steps can pass n, and the loop's condition then ends it.
		at = (u8)(at + (len >= 2 ? len : 1));
	}
	return n;
}

// Pieces of a datagram of size bytes: random cuts at eights, some
// pieces dropped, doubled or stretched over their neighbours, in any
// order.
unsigned random_pieces(rng &r, unsigned size, piece *out, unsigned max)
{
	unsigned n = 0;
	// Cuts are 8 to 32 bytes in half the draws and up to 320 in the others. If max pieces are used
	// up before size is reached, the rest of the datagram isn't sent at all and its queue has to
	// time out.
	for (unsigned off = 0; off < size && n < max;) {
		unsigned len = 8 * (1 + r.below(r.pct(50) ? 4 : 40));
		if (off + len > size)
			len = size - off;
		out[n++] = {(u16)off, (u16)len, off + len < size};
		off += len;
	}
	// n can grow inside the loop, so the copies it appends are visited too and may be stretched,
	// emptied or doubled in turn, until max is reached.
	for (unsigned i = 0; i < n; i++) {
		if (r.pct(10) && n < max)
			out[n++] = out[i];
		if (r.pct(10)) { // stretched over the next, or odd, within what was sent
			unsigned longer = out[i].len + (r.pct(50) ? 8 * r.below(4) : r.below(8));
			// Clipped to what remains of the datagram, so a stretched piece reads only bytes that
			// were built in body, and pieces that overlap agree on the bytes they share.
			out[i].len = (u16)(longer < size - out[i].off ? longer : size - out[i].off);
		}
		if (r.pct(3))
			out[i].len = 0;
	}
	// A shuffle from the end down, each place exchanged with a random one at or below it. Because
	// it comes before the last piece is dropped, the piece that never arrives can be any of them.
	for (unsigned i = n; i > 1; i--) {
		unsigned j = r.below(i);
		piece t = out[i - 1];
		out[i - 1] = out[j];
		out[j] = t;
	}
	if (r.pct(10) && n > 1)
		n--; // one never comes
	return n;
}

// Taken before and after a seed. rmem is indexed like socks, and after a full drain each entry
// must be 0, while skbs must only be back at its earlier value, as the rest of the system holds
// buffers of its own.
struct leak_counts {
	long skbs;
	int rmem[3];
};

struct leak_counts leak_counts_now()
{
	struct leak_counts l = {slab_in_use(skb_cache, "/ipv4wire-proc/slabinfo", proc_buf, PROC_SIZE), {}};
	for (int i = S_BOUND; i <= S_RAW; i++)
		l.rmem[i] = atomic_read(&socks[i]->sk->sk_rmem_alloc);
	return l;
}

void fuzz_one(struct selftest_ctx *__kt, const fuzz_row &row)
{
	rng r(row.seed);
	// Lets fragment queues of an earlier part run out before the first count. If they ended during
	// the seed instead, the later count would be lower and could hide a leak of the same size.
	clock_forward(40 * HZ); // what came before settled
	struct leak_counts before = leak_counts_now();
	KT_EXPECT(before.skbs >= 0);
	int bad_reads = 0, malformed = card.malformed;
	u8 opt[40];
	piece pieces[48];
	// Well apart from the identifications 1 to 8 used by the other kinds, and far enough from the
	// top that 1500 steps can't wrap it. It starts over with each seed, which the 40 seconds at
	// the start allow.
	u16 raw_id = 0x8000;
	for (int step = 0; step < row.steps; step++) {
		// One draw picks the kind of step: 25 in 100 a mutated case, 30 fragments, 15 ICMP errors,
		// 12 UDP, 4 IGMP, 4 odd link types, 5 ARP and 5 a move of the clock.
		unsigned what = r.below(100);
		// Bytes a mutation spoilt may be read as they came where no
		// sum covers them (a zero UDP sum, a raw socket).
		bool spoilt = false;
		if (r.pct(3))
			set_forwarding(r.pct(50));
		if (r.pct(2))
			set_source_route(r.pct(50));
		if (what < 25) { // a case of the table, mutated
			// A copy, so mutations don't reach the table. The row's expected outcome and switches
			// are ignored: from here on only soundness, reads and leaks are judged.
			ip_case c = ip_cases[r.below(ARRAY_SIZE(ip_cases))].c;
			unsigned blen = c.body(body, c.ip);
			if (r.pct(50)) {
				c.ip.optlen = random_options(r, opt);
				c.ip.opt = opt;
			}
			unsigned len = ip_build(pkt, c.ip, body, blen);
			// None to three bytes are changed. The XOR value is at least 1, so a chosen byte does
			// change, though a second hit on the same place may restore it.
			for (unsigned i = r.below(4); i--;)
				pkt[r.below(len)] ^= (u8)(1 + r.below(255));
			if (r.pct(50)) { // the header's sum made good again
				auto *iph = (struct iphdr *)pkt;
				// The sum is taken over the true header length and not over the ihl field, which a
				// flip may have altered. Without this repair most mutations of the header would
				// end at the sum test and not reach the code behind it.
				iph->check = 0;
				iph->check = ip_fast_csum(iph, ip_hlen(c.ip) / 4);
			}
			if (r.pct(10))
				len = r.below(len + 1);
			frame_in(0, pkt, len, ETH_P_IP, c.ip.to, in_aton(c.ip.dst));
			spoilt = true;
		} else if (what < 55) { // a datagram in pieces
			static const dgram kinds[] = {dgram::udp, dgram::udp, dgram::echo, dgram::raw, dgram::tcp_syn};
			dgram k = kinds[r.below(ARRAY_SIZE(kinds))];
			// 24 to 423 bytes in most draws and up to 1923 in the rest, always enough for the
			// largest transport header used, TCP's 20.
			unsigned size = 24 + r.below(r.pct(80) ? 400 : 1900);
			// Few, so queues meet reused ones, except for raw sockets'
			// datagrams, whose pieces no sum could tell apart.
			u16 id = k == dgram::raw ? raw_id++ : (u16)(r.below(8) + 1);
			// The bytes follow from the identification alone: pieces of
			// datagrams that shared one mix as the protocol lets them,
			// and still read true where reassembly put them right.
			dgram_body(body, k, size, id);
			unsigned n = random_pieces(r, size, pieces, ARRAY_SIZE(pieces));
			// All the pieces of one datagram get the same options, each in a header of its own, so
			// reassembly also meets pieces whose headers have options.
			u8 optlen = r.pct(20) ? random_options(r, opt) : 0;
			for (unsigned i = 0; i < n; i++)
				piece_in(k, id, pieces[i], body, opt, optlen);
		} else if (what < 70) { // an error quoting a socket's datagram, cut anywhere
			static const u8 types[] = {ICMP_DEST_UNREACH, ICMP_SOURCE_QUENCH, ICMP_REDIRECT, ICMP_TIME_EXCEEDED,
						   ICMP_PARAMETERPROB};
			static const u8 protos[] = {IPPROTO_UDP, IPPROTO_TCP, RAW_PROTO, IPPROTO_ICMP};
			u8 proto = protos[r.below(ARRAY_SIZE(protos))];
			u8 q[64];
			// The cut is drawn below 40 but quoted returns at most 28, so roughly a quarter of the
			// quotes come whole and the others end anywhere in the header or the ports.
			unsigned n = quoted(q, proto, proto == IPPROTO_TCP ? TCP_PORT : r.pct(50) ? CONN : BOUND, PEER_PORT,
					    r.below(40), (u8)(r.pct(90) ? 5 : r.below(16)));
			// Byte 20 is the first after the quoted header, the type when the quote is of an ICMP
			// message. It varies so that errors about errors occur too. The test on n keeps this
			// to quotes that reach that byte.
			if (proto == IPPROTO_ICMP && n > 20)
				q[20] = (u8)r.below(20);
			if (r.pct(20) && n >= 4) { // the length the path MTU guess starts from
				// Bytes 2 and 3 are the quoted total length, filled with anything from 0 to 65535.
				// The quoted header's own sum isn't made again.
				q[2] = (u8)r.next();
				q[3] = (u8)r.next();
			}
			// Values on both sides of 68, the smallest MTU IPv4 allows, with the two extremes.
			// Redirects draw one of these as gateway in about 3 of 10 cases, which gives addresses
			// that make no sense on this link.
			static const u16 mtus[] = {0, 1, 67, 68, 576, 1500, 65535};
			u8 type = types[r.below(ARRAY_SIZE(types))];
			// A redirect names a gateway on the link, or anywhere.
			__be32 info = type == ICMP_REDIRECT && r.pct(70) ? htonl(0x0A040000u | (2 + r.below(8)))
									  : htonl(mtus[r.below(ARRAY_SIZE(mtus))]);
			ip_spec s;
			s.proto = IPPROTO_ICMP;
			// Hop counts 0 to 2 are enough for a packet to this host but put those for FAR at the
			// edge, where forwarding has to drop the error without answering it with another.
			s.ttl = (u8)r.below(3);
			s.dst = r.pct(80) ? LADDR : r.pct(50) ? BCAST : FAR;
			s.to = s.dst == BCAST ? l2::bcast : l2::host;
			unsigned blen = icmp_body(body, type, (u8)r.below(17), info, q, n, r.pct(5));
			frame_in(0, pkt, ip_build(pkt, s, body, blen), ETH_P_IP, s.to);
		} else if (what < 82) { // UDP of any length and sum
			static const u16 ports[] = {BOUND, CONN, UNBOUND};
			static const char *const dsts[] = {LADDR, LADDR, BCAST, GROUP, STRANGER};
			ip_spec s;
			s.dst = dsts[r.below(ARRAY_SIZE(dsts))];
			// Among these destinations only the two groups begin with the digit 2, so the first
			// character is enough to choose the link address.
			s.to = s.dst == BCAST ? l2::bcast : s.dst[0] == '2' ? l2::mcast : l2::host;
			unsigned n = r.below(64);
			// The true length is n + 8. The draw goes from 0 to n + 15, so it covers lengths under
			// the header, inside the datagram, exact, and up to 7 bytes past its end.
			int ulen = r.pct(60) ? -1 : (int)r.below(n + 16);
			usum sum = r.pct(70) ? usum::good : r.pct(50) ? usum::zero : usum::bad;
			unsigned blen = udp_body(body, s.src, s.dst, r.pct(80) ? PEER_PORT : PEER_PORT + 1,
						 ports[r.below(ARRAY_SIZE(ports))], n, (u16)r.next(), ulen, sum);
			frame_in(0, pkt, ip_build(pkt, s, body, blen), ETH_P_IP, s.to, in_aton(s.dst));
		} else if (what < 86) { // IGMP of any version and length
			static const u8 types[] = {IGMP_HOST_MEMBERSHIP_QUERY, IGMP_HOST_MEMBERSHIP_REPORT,
						   IGMPV2_HOST_MEMBERSHIP_REPORT, IGMPV3_HOST_MEMBERSHIP_REPORT,
						   IGMP_HOST_LEAVE_MESSAGE, IGMP_PIM};
			ip_spec s;
			s.proto = IPPROTO_IGMP;
			s.ttl = 1;
			s.dst = r.pct(50) ? GROUP : "224.0.0.1";
			s.to = l2::mcast;
			u8 extra[24];
			unsigned n = r.below(sizeof(extra) + 1);
			// Half the extra bytes are 0 to 3, so that fields holding versions and counts often
			// have small values the parser follows, not just large ones it turns away at once.
			for (unsigned i = 0; i < n; i++)
				extra[i] = (u8)(r.pct(50) ? r.below(4) : r.next());
			unsigned blen = icmp_body(body, types[r.below(ARRAY_SIZE(types))], (u8)r.next(),
						  r.pct(70) ? in_aton(GROUP) : 0, extra, n, r.pct(10));
			// Cuts the message after its sum was made, down to nothing at times. The sum then
			// mostly fails, and the length tests before it have to hold.
			if (r.pct(10))
				blen = r.below(blen);
			frame_in(0, pkt, ip_build(pkt, s, body, blen), ETH_P_IP, s.to, in_aton(s.dst));
		} else if (what < 90) { // what the classifier meets: 802.3 lengths, tags, other hosts' frames
			// Values below 0x0600 in this field are 802.3 lengths and not types, so 0x05DC and
			// 0x0600 stand on either side of that border. The IP and ARP types are there so that
			// noise also reaches those two parsers.
			static const u16 types[] = {0x0000, 0x05DC, 0x0600, ETH_P_8021Q, ETH_P_IP, ETH_P_ARP, 0x88B5};
			static const l2 tos[] = {l2::host, l2::bcast, l2::mcast, l2::other};
			unsigned n = r.below(80);
			for (unsigned i = 0; i < n; i++)
				pkt[i] = (u8)(r.pct(20) ? 0xFF : r.next());
			frame_in(0, pkt, n, types[r.below(ARRAY_SIZE(types))], tos[r.below(ARRAY_SIZE(tos))]);
			spoilt = true;
		} else if (what < 95) { // ARP, right or wrong
			arp_case c = arp_cases[r.below(ARRAY_SIZE(arp_cases))];
			if (r.pct(30))
				c.op = (u16)r.below(5);
			if (r.pct(10))
				c.hln = (u8)r.below(8);
			// A cut of up to 28 can take the whole ARP message and leave a frame that ends with
			// its link header.
			if (r.pct(20))
				c.cut = (u8)r.below(29);
			char sip[20];
			// Random senders include the peer, whose entry is permanent, and this host's own
			// address, besides hosts that are unknown or were learnt earlier.
			snprintf(sip, sizeof(sip), "10.4.%u.%u", r.below(8), r.below(256));
			arp_in(c, r.pct(50) ? c.sip : sip);
		} else { // time passes
			// Mostly a few seconds, so that rate limits recover and replies to group queries fall
			// due. One time in five it is 10 to 39 seconds, which can carry waiting fragments past
			// their time-out.
			clock_forward(r.pct(80) ? (1 + r.below(5)) * HZ : (10 + r.below(30)) * HZ);
		}
		// drain stands first so that it runs at each step, even one whose reads aren't judged;
		// left full, the sockets would start to refuse datagrams. All bad reads are counted but
		// only the first three printed.
		if (!drain() && !spoilt && bad_reads++ < 3)
			printk(KERN_ERR "ipv4_wire_fuzz: seed %u step %d: a socket read bytes nobody sent\n", row.seed, step);
	}
	KT_EXPECT_EQ(bad_reads, 0);
	KT_EXPECT_EQ(card.malformed, malformed);
	// Both switches may be on after the last step. They are put back for the next seed, and the
	// flush drops cached routes, which could still hold references.
	set_forwarding(false);
	set_source_route(false);
	// The clock runs on before the counts so that unfinished fragment queues end and free their
	// buffers. Taken earlier, the count would show them as leaks.
	clock_forward(40 * HZ);
	KT_EXPECT(drain());
	KT_EXPECT_EQ(ip_frag_nqueues(), 0);
	KT_EXPECT_EQ(ip_frag_mem(), 0);
	struct neigh_table *tbl = net()->ipv4->arp;
	KT_EXPECT(atomic_read(&tbl->entries) <= tbl->gc_thresh3);
	struct leak_counts after = leak_counts_now();
	// Equality is asked for, not merely no growth: fewer buffers than before would mean that one
	// was freed twice or that the first count was taken too early.
	KT_EXPECT_EQ(after.skbs, before.skbs);
	for (int i = S_BOUND; i <= S_RAW; i++)
		KT_EXPECT_EQ(after.rmem[i], 0);
	printk(KERN_INFO "ipv4_wire_fuzz: seed %u: %d frames sent\n", row.seed, card.total);
}

void fuzz_all(struct selftest_ctx *__kt)
{
	// Everything set up here is undone in reverse at the end of the function. Failed checks don't
	// return early after this point, so sockets, cards, the environment and the mount are all
	// taken down whatever the tables found.
	proc_buf = (char *)vmalloc(PROC_SIZE);
	// One block cut into pkt, body and rbuf, so a single kfree of pkt releases all three and the
	// other two pointers must not be freed.
	pkt = (u8 *)kzalloc(3 * PKT_SIZE, GFP_KERNEL);
	envp = (struct test_env *)kzalloc(sizeof(*envp), GFP_KERNEL);
	KT_EXPECT(proc_buf && pkt && envp);
	if (!proc_buf || !pkt || !envp) {
		// vfree and kfree accept null, so whichever allocations succeeded are released without
		// further tests.
		vfree(proc_buf);
		kfree(pkt);
		kfree(envp);
		return;
	}
	body = pkt + PKT_SIZE;
	rbuf = body + PKT_SIZE;
	// The mount and directory calls below expect user-space pointers. Widening the address limit
	// lets them take the kernel strings given here, and the old limit must be restored before
	// returning.
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_mkdir("/ipv4wire-proc", 0555);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/ipv4wire-proc", (char *)"proc", 0, nullptr), 0L);
	KT_EXPECT(start_env(envp, 232, "/ipv4wire"));
	// Each step needs the one before: no card without the environment's namespaces, no second
	// without the first. The array then holds null from the first failure on, and the test below
	// catches it.
	devs[0] = envp->ns ? env_dev(envp, card_setup, "iw0") : nullptr;
	devs[1] = devs[0] ? env_dev(envp, card_setup, "iw1") : nullptr;
	KT_EXPECT(devs[0] && devs[1]);
	if (devs[0] && devs[1]) {
		KT_EXPECT_EQ(add_addr(devs[0], LADDR, 16), 0);
		KT_EXPECT_EQ(add_addr(devs[1], FADDR, 24), 0);
		// Permanent entries for the peer and the far host let answers and forwarded packets leave
		// within the same receive. With no entry they would wait behind an ARP request, and the
		// capture would hold that request in their place.
		set_gateway_state(devs[0], PADDR, NUD_PERMANENT);
		set_gateway_state(devs[1], FAR, NUD_PERMANENT);
		// A throwaway buffer, only to find which cache its structure belongs to. It is freed at
		// once, before any count is taken.
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		skb_cache = skb ? cache_of(skb) : nullptr;
		kfree_skb(skb);
		// The tables below run if all four sockets exist, even when the connect or the join has
		// failed; that failure is already recorded by this check.
		KT_EXPECT(open_sockets());
		if (socks[S_BOUND] && socks[S_CONN] && socks[S_RAW] && socks[S_TCP]) {
			// Errors about UDP lower the path MTU to the peer: the
			// fragments' whole echo goes first.
			// and the ARP flood fills the neighbour table last.
			frag_table(__kt);
			ip_table(__kt);
			report_table(__kt);
			redirect_case(__kt);
			rate_limit_case(__kt);
			arp_table(__kt);
			// The seeds come after the ARP flood, so they start with a well-filled neighbour
			// table, and each one checks that it is still within its hard limit.
			for (const auto &row : rows)
				fuzz_one(__kt, row);
			if (card.first_bad)
				printk(KERN_ERR "ipv4_wire_fuzz: first unsound frame: %s\n", card.first_bad);
			KT_EXPECT(card.reports > 0); // the group's, joined and queried
		}
		// Sockets go before the cards: the bound one is a member of GROUP on the first card, and
		// its release ends that membership while the card still exists. The reference in the loop
		// lets each slot be set to null.
		for (struct socket *&s : socks)
			if (s) {
				sock_release(s);
				s = nullptr;
			}
		// The cards belong to the environment's network, so they are unregistered from inside it
		// and before it is stopped. Their destructor frees them.
		in_env(envp, [&] {
			unregister_netdev(devs[1]);
			unregister_netdev(devs[0]);
		});
	}
	KT_EXPECT(stop_env(envp));
	finish_env(envp);
	(void)sys_umount((char *)"/ipv4wire-proc", 0);
	(void)sys_rmdir("/ipv4wire-proc");
	// Restored only after the unmount and the rmdir, which also pass kernel strings.
	set_fs(old_fs);
	vfree(proc_buf);
	kfree(pkt);
	kfree(envp);
}

} // namespace

// Its counts need caches of their own, and its clock moves the others'
// deadlines too: it runs only in a boot of its own.
KSELFTEST_THREADS(ipv4_wire_fuzz)
{
	// slub_nomerge keeps the allocator from merging caches of like size. With merging, the count
	// of sk_buff objects in use would include those of unrelated caches and could change without
	// any leak here. The search string has a space on both sides, so only the whole word between
	// other options matches.
	if (!strstr(saved_command_line, " slub_nomerge ")) {
		KT_SKIP("needs slub_nomerge and a boot of its own");
		return;
	}
	fuzz_all(KT_CTX);
}
