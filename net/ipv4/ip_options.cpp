// IPv4 header options: checked once per received packet into its control
// block, or once per user setting into a record the socket keeps; written
// into outgoing headers, trimmed for later fragments, turned around for
// replies, undone for users, updated when forwarding, and a received
// source route followed through this host's addresses.
//
// Offsets in a record count from the start of the IP header, so that a
// received packet's record points straight into its header; a user's
// record holds the bytes itself, 20 bytes "after" a header that is not
// there, and the same offsets apply to them.
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <kavix/capability.h>
#include <kavix/errno.h>
#include <kavix/net_ratelimit.h>
#include <kavix/netdevice.h>
#include <kavix/printk.h>
#include <kavix/rtmsg.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <asm/uaccess.h>

namespace {

constexpr int IPH = sizeof(struct iphdr);

// Milliseconds since midnight UTC, as time-stamp options carry them.
__be32 ms_of_day(void)
{
	struct timeval tv;
	do_gettimeofday(&tv);
	return htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000));
}

void put32(u8 *at, __be32 v) { memcpy(at, &v, 4); }
__be32 get32(const u8 *at)
{
	__be32 v;
	memcpy(&v, at, 4);
	return v;
}

// Where the option bytes of a record start: in the record, or after the
// header of skb.
u8 *opt_bytes(struct ipv4_options *opt, struct sk_buff *skb)
{
	return opt->opt_in_record ? opt->__data : skb->network_header + IPH;
}

// A route or time record may come once, with at least this length and
// pointer: the byte at fault, or none.
u8 *record_fault(u8 *optptr, bool seen, int minlen, int minptr)
{
	if (seen)
		return optptr;
	if (optptr[1] < minlen)
		return optptr + 1;
	if (optptr[2] < minptr)
		return optptr + 2;
	return nullptr;
}

int record_size(int optlen) { return (int)sizeof(struct ipv4_options) + ((optlen + 3) & ~3); }

} // namespace

KAPI int ip_options_compile(struct ipv4_options *opt, struct sk_buff *skb)
{
	struct rtable *rt = skb ? skb_rtable(skb) : nullptr;
	u8 *base; // the first option byte; its header offset is IPH
	if (!opt) {
		opt = &IPCB(skb)->opt;
		opt->opt_len = (u8)(ip_hdrlen(skb) - IPH);
		opt->opt_in_record = 0;
		base = skb->network_header + IPH;
	} else {
		base = opt_bytes(opt, skb);
	}
	auto off = [&](const u8 *p) { return (u8)(p - base + IPH); };
	__be32 spec_dst = rt ? rt->rt_spec_dst : skb ? ip_hdr(skb)->daddr : 0;
	struct net *net = skb ? dev_net(skb->dev ? skb->dev : skb->dst->dev) : current_net();
	u8 *optptr = base, *bad = nullptr;

	for (int l = opt->opt_len; l > 0;) {
		if (*optptr == IPOPT_END) {
			// Padding: whatever follows the end must be zero.
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr) {
					*optptr = IPOPT_END;
					opt->changed = 1;
				}
			}
			break;
		}
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		int optlen = l >= 2 ? optptr[1] : 0;
		if (optlen < 2 || optlen > l) {
			bad = optptr;
			break;
		}
		u8 &ptr = optptr[2];
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3) {
				bad = optptr + 1;
				break;
			}
			if (ptr < 4) {
				bad = optptr + 2;
				break;
			}
			if (opt->srr_off) {
				bad = optptr;
				break;
			}
			if (!skb) {
				// A user's route names the first hop first: it
				// becomes the destination, the rest move up.
				if (ptr != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					bad = optptr + 1;
					break;
				}
				memcpy(&opt->final_dst, optptr + 3, 4);
				if (optlen > 7)
					memmove(optptr + 3, optptr + 7, (size_t)(optlen - 7));
			}
			opt->strict_route = *optptr == IPOPT_SSRR;
			opt->srr_off = off(optptr);
			break;
		case IPOPT_RR:
			if ((bad = record_fault(optptr, opt->rr_off, 3, 4)))
				break;
			if (ptr <= optlen) {
				if (ptr + 3 > optlen) {
					bad = optptr + 2;
					break;
				}
				if (skb) {
					put32(optptr + ptr - 1, spec_dst);
					opt->changed = 1;
				}
				ptr = (u8)(ptr + 4);
				opt->rr_need_addr = 1;
			}
			opt->rr_off = off(optptr);
			break;
		case IPOPT_TIMESTAMP:
			if ((bad = record_fault(optptr, opt->ts_off, 4, 5)))
				break;
			if (ptr <= optlen) {
				u8 *timeptr = nullptr;
				if (ptr + 3 > optlen) {
					bad = optptr + 2;
					break;
				}
				switch (optptr[3] & 0xF) {
				case IPOPT_TS_TSONLY:
					opt->ts_off = off(optptr);
					if (skb)
						timeptr = optptr + ptr - 1;
					opt->ts_need_time = 1;
					ptr = (u8)(ptr + 4);
					break;
				case IPOPT_TS_TSANDADDR:
					if (ptr + 7 > optlen) {
						bad = optptr + 2;
						break;
					}
					opt->ts_off = off(optptr);
					if (skb) {
						put32(optptr + ptr - 1, spec_dst);
						timeptr = optptr + ptr + 3;
					}
					opt->ts_need_addr = 1;
					opt->ts_need_time = 1;
					ptr = (u8)(ptr + 8);
					break;
				case IPOPT_TS_PRESPEC:
					if (ptr + 7 > optlen) {
						bad = optptr + 2;
						break;
					}
					opt->ts_off = off(optptr);
					// Another host's turn: leave it for that host.
					if (inet_addr_type(net, get32(optptr + ptr - 1)) == RTN_UNICAST)
						break;
					if (skb)
						timeptr = optptr + ptr + 3;
					opt->ts_need_time = 1;
					ptr = (u8)(ptr + 8);
					break;
				default:
					if (!skb && !capable(CAP_NET_RAW))
						bad = optptr + 3;
					break;
				}
				if (bad)
					break;
				if (timeptr) {
					put32(timeptr, ms_of_day());
					opt->changed = 1;
				}
			} else {
				// Full: count the host that could not record.
				unsigned overflow = optptr[3] >> 4;
				if (overflow == 15) {
					bad = optptr + 3;
					break;
				}
				opt->ts_off = off(optptr);
				if (skb) {
					optptr[3] = (u8)((optptr[3] & 0xF) | ((overflow + 1) << 4));
					opt->changed = 1;
				}
			}
			break;
		case IPOPT_RA:
			if (optlen < 4) {
				bad = optptr + 1;
				break;
			}
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->ra_off = off(optptr);
			break;
		case IPOPT_CIPSO:
			// Labels nobody here can verify are refused.
			if (!(!skb && !capable(CAP_NET_RAW)) && !opt->cipso_off)
				opt->cipso_off = off(optptr);
			bad = optptr;
			break;
		default:
			if (!skb && !capable(CAP_NET_RAW))
				bad = optptr;
			break;
		}
		if (bad)
			break;
		l -= optlen;
		optptr += optlen;
	}
	if (!bad)
		return 0;
	if (skb)
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)off(bad) << 24));
	return -EINVAL;
}

KAPI void ip_options_build(struct sk_buff *skb, struct ipv4_options *opt, __be32 daddr, struct rtable *rt,
			   int is_frag)
{
	u8 *iph = skb->network_header;
	memcpy(&IPCB(skb)->opt, opt, sizeof(struct ipv4_options));
	memcpy(iph + IPH, opt->__data, opt->opt_len);
	opt = &IPCB(skb)->opt;
	opt->opt_in_record = 0;

	if (opt->srr_off)
		put32(iph + opt->srr_off + iph[opt->srr_off + 1] - 4, daddr);
	if (!is_frag) {
		if (opt->rr_need_addr)
			ip_rt_get_source(iph + opt->rr_off + iph[opt->rr_off + 2] - 5, rt);
		if (opt->ts_need_addr)
			ip_rt_get_source(iph + opt->ts_off + iph[opt->ts_off + 2] - 9, rt);
		if (opt->ts_need_time)
			put32(iph + opt->ts_off + iph[opt->ts_off + 2] - 5, ms_of_day());
		return;
	}
	if (opt->rr_off) {
		memset(iph + opt->rr_off, IPOPT_NOOP, iph[opt->rr_off + 1]);
		opt->rr_off = 0;
		opt->rr_need_addr = 0;
	}
	if (opt->ts_off) {
		memset(iph + opt->ts_off, IPOPT_NOOP, iph[opt->ts_off + 1]);
		opt->ts_off = 0;
		opt->ts_need_addr = 0;
		opt->ts_need_time = 0;
	}
}

KAPI void ip_options_fragment(struct sk_buff *skb)
{
	struct ipv4_options *opt = &IPCB(skb)->opt;
	u8 *optptr = skb->network_header + IPH;
	int l = opt->opt_len;
	while (l > 0) {
		if (*optptr == IPOPT_END)
			return;
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		int optlen = l >= 2 ? optptr[1] : 0;
		if (optlen < 2 || optlen > l)
			return;
		if (!(*optptr & IPOPT_COPY))
			memset(optptr, IPOPT_NOOP, (size_t)optlen);
		l -= optlen;
		optptr += optlen;
	}
	opt->ts_off = 0;
	opt->rr_off = 0;
	opt->rr_need_addr = 0;
	opt->ts_need_addr = 0;
	opt->ts_need_time = 0;
}

KAPI int ip_options_echo(struct ipv4_options *dopt, struct sk_buff *skb)
{
	memset(dopt, 0, sizeof(struct ipv4_options));
	dopt->opt_in_record = 1;
	const struct ipv4_options *sopt = &IPCB(skb)->opt;
	// A header without options may carry a stale record of another layer.
	if (sopt->opt_len == 0 || ip_hdr(skb)->ihl == 5)
		return 0;
	const u8 *sptr = skb->network_header;
	u8 *dptr = dopt->__data;
	struct rtable *rt = skb_rtable(skb);
	__be32 daddr = rt ? rt->rt_spec_dst : ip_hdr(skb)->daddr;

	if (sopt->rr_off) {
		int optlen = sptr[sopt->rr_off + 1];
		int soffset = sptr[sopt->rr_off + 2];
		dopt->rr_off = (u8)(dopt->opt_len + IPH);
		memcpy(dptr, sptr + sopt->rr_off, (size_t)optlen);
		if (sopt->rr_need_addr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = (u8)(soffset + 4);
			dopt->rr_need_addr = 1;
		}
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	if (sopt->ts_off) {
		int optlen = sptr[sopt->ts_off + 1];
		int soffset = sptr[sopt->ts_off + 2];
		dopt->ts_off = (u8)(dopt->opt_len + IPH);
		memcpy(dptr, sptr + sopt->ts_off, (size_t)optlen);
		if (soffset <= optlen) {
			if (sopt->ts_need_addr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_need_addr = 1;
				soffset += 4;
			}
			if (sopt->ts_need_time) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
					dopt->ts_need_time = 1;
					soffset += 4;
				} else {
					// A prespecified slot is the reply's only
					// when it names a host other than this one.
					dopt->ts_need_time = 0;
					if (soffset + 7 <= optlen) {
						__be32 addr = get32(dptr + soffset - 1);
						if (inet_addr_type(dev_net(skb->dst->dev), addr) != RTN_UNICAST) {
							dopt->ts_need_time = 1;
							soffset += 8;
						}
					}
				}
			}
			dptr[2] = (u8)soffset;
		}
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	if (sopt->srr_off) {
		const u8 *start = sptr + sopt->srr_off;
		int optlen = start[1];
		int soffset = start[2]; // 1-based, the next hop's slot
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			// The hops it passed, last first: the last becomes the
			// reply's first hop, the others its route.
			memcpy(&dopt->final_dst, start + soffset - 1, 4);
			int doffset = 4;
			for (soffset -= 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(dptr + doffset - 1, start + soffset - 1, 4);
			// A first hop that was the sender itself goes (RFC 1812).
			if (memcmp(&ip_hdr(skb)->saddr, start + soffset + 3, 4) == 0)
				doffset -= 4;
			if (doffset > 3) {
				put32(dptr + doffset - 1, daddr);
				dptr[0] = start[0];
				dptr[1] = (u8)(doffset + 3);
				dptr[2] = 4;
				dptr += doffset + 3;
				dopt->srr_off = (u8)(dopt->opt_len + IPH);
				dopt->opt_len = (u8)(dopt->opt_len + doffset + 3);
				dopt->strict_route = sopt->strict_route;
			}
		}
	}
	if (sopt->cipso_off) {
		int optlen = sptr[sopt->cipso_off + 1];
		dopt->cipso_off = (u8)(dopt->opt_len + IPH);
		memcpy(dptr, sptr + sopt->cipso_off, (size_t)optlen);
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	while (dopt->opt_len & 3) {
		*dptr++ = IPOPT_END;
		dopt->opt_len++;
	}
	return 0;
}

KAPI void ip_options_undo(struct ipv4_options *opt)
{
	// Offsets count from a header that would stand before the bytes.
	auto at = [&](u8 off) { return opt->__data + off - IPH; };
	if (opt->srr_off) {
		u8 *optptr = at(opt->srr_off);
		memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
		memcpy(optptr + 3, &opt->final_dst, 4);
	}
	if (opt->rr_need_addr) {
		u8 *optptr = at(opt->rr_off);
		optptr[2] = (u8)(optptr[2] - 4);
		memset(optptr + optptr[2] - 1, 0, 4);
	}
	if (opt->ts_off) {
		u8 *optptr = at(opt->ts_off);
		if (opt->ts_need_time) {
			optptr[2] = (u8)(optptr[2] - 4);
			memset(optptr + optptr[2] - 1, 0, 4);
			if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
				optptr[2] = (u8)(optptr[2] - 4);
		}
		if (opt->ts_need_addr) {
			optptr[2] = (u8)(optptr[2] - 4);
			memset(optptr + optptr[2] - 1, 0, 4);
		}
	}
}

namespace {

// A zeroed record with room for optlen bytes raised to whole words.
struct ipv4_options *options_alloc(int optlen)
{
	return (struct ipv4_options *)kzalloc((size_t)record_size(optlen), GFP_KERNEL);
}

int options_finish(struct ipv4_options **optp, struct ipv4_options *opt, int optlen)
{
	while (optlen & 3)
		opt->__data[optlen++] = IPOPT_END;
	opt->opt_len = (u8)optlen;
	opt->opt_in_record = 1;
	if (optlen && ip_options_compile(opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	kfree(*optp);
	*optp = opt;
	return 0;
}

} // namespace

KAPI int ip_options_get(struct ipv4_options **optp, unsigned char *data, int optlen)
{
	if (optlen < 0 || optlen > MAX_IPOPTLEN)
		return -EINVAL;
	struct ipv4_options *opt = options_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen)
		memcpy(opt->__data, data, (size_t)optlen);
	return options_finish(optp, opt, optlen);
}

KAPI int ip_options_get_from_user(struct ipv4_options **optp, const unsigned char *data, int optlen)
{
	if (optlen < 0 || optlen > MAX_IPOPTLEN)
		return -EINVAL;
	struct ipv4_options *opt = options_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen && copy_from_user(opt->__data, data, (unsigned long)optlen)) {
		kfree(opt);
		return -EFAULT;
	}
	return options_finish(optp, opt, optlen);
}

KAPI void ip_forward_options(struct sk_buff *skb)
{
	struct ipv4_options *opt = &IPCB(skb)->opt;
	struct rtable *rt = skb_rtable(skb);
	u8 *iph = skb->network_header;

	if (opt->rr_need_addr) {
		ip_rt_get_source(iph + opt->rr_off + iph[opt->rr_off + 2] - 5, rt);
		opt->changed = 1;
	}
	if (opt->srr_hit) {
		u8 *optptr = iph + opt->srr_off;
		int srrptr = optptr[2], srrspace = optptr[1];
		for (; srrptr + 3 <= srrspace; srrptr += 4) {
			if (get32(optptr + srrptr - 1) == rt->rt_dst)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->changed = 1;
			ip_rt_get_source(optptr + srrptr - 1, rt);
			ip_hdr(skb)->daddr = rt->rt_dst;
			optptr[2] = (u8)(srrptr + 4);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "ip_forward(): Argh! Destination lost!\n");
		}
		if (opt->ts_need_addr) {
			ip_rt_get_source(iph + opt->ts_off + iph[opt->ts_off + 2] - 9, rt);
			opt->changed = 1;
		}
	}
	if (opt->changed) {
		opt->changed = 0;
		ip_send_check(ip_hdr(skb));
	}
}

KAPI int ip_options_rcv_srr(struct sk_buff *skb)
{
	struct ipv4_options *opt = &IPCB(skb)->opt;
	if (!opt->srr_off)
		return 0;
	if (skb->packet_kind != PACKET_HOST)
		return -EINVAL;
	struct rtable *rt = skb_rtable(skb);
	if (rt->rt_type == RTN_UNICAST) {
		if (!opt->strict_route)
			return 0;
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	struct iphdr *iph = ip_hdr(skb);
	u8 *optptr = skb->network_header + opt->srr_off;
	int srrptr, srrspace;
	for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(opt->srr_off + 2) << 24));
			return -EINVAL;
		}
		__be32 nexthop = get32(optptr + srrptr - 1);
		struct dst_entry *orefdst = skb->dst;
		skb->dst = nullptr;
		int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		struct rtable *rt2 = skb_rtable(skb);
		if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			if (skb->dst)
				dst_release(skb->dst);
			skb->dst = orefdst;
			return -EINVAL;
		}
		dst_release(orefdst);
		if (rt2->rt_type != RTN_LOCAL)
			break;
		// This host again: take the next hop.
		iph->daddr = nexthop;
		opt->changed = 1;
	}
	if (srrptr <= srrspace) {
		opt->srr_hit = 1;
		opt->changed = 1;
	}
	return 0;
}
