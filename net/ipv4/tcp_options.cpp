// TCP header options: reading the received option area into the
// connection's option state, and writing the SYN and ordinary option
// blocks. The segment builders reserve the room these write.
#include <net/tcp.h>
#include <kavix/printk.h>
#include <kavix/string.h>

// Walks received options as kind, length and value within the option area the header declares.
// MSS, window scale and SACK permission count only on a SYN not yet established; time stamps and
// SACK blocks are also taken later. Both builders write whole 32-bit words and return the position
// after the last. They check no room, so the caller must size the header from the same settings.
static inline u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

extern "C" void tcp_parse_options(struct sk_buff *skb, struct tcp_sock *tp, int established)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *start = reinterpret_cast<const u8 *>(th);
	int length = (int)tcp_hdr_len(th) - (int)sizeof(*th);
	const u8 *ptr = start + sizeof(*th);
	auto &opt = tp->rx_opt;
	bool syn = th->flags & TCPH_SYN;

	// Cleared for each segment, since seg_tsval and seg_tsecr keep their old values when no time
	// stamp is accepted.
	opt.saw_ts = 0;
	while (length > 0) {
		int kind = *ptr++;
		if (kind == TCPOPT_EOL)
			return;
		if (kind == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		int size = *ptr++;
		// The size includes the kind and length bytes. A size of 0 would step back over them and
		// leave length unchanged, so the loop would never end.
		if (size < 2 || size > length)
			return; // a broken length ends the list; what came before stands
		switch (kind) {
		case TCPOPT_MSS:
			if (size == TCPOLEN_MSS && syn && !established) {
				u16 v = get_be16(ptr);
				if (v) {
					// A zero user_mss sets no cap; with 1400 set, an offered 1460 is stored as
					// 1400.
					if (opt.user_mss && opt.user_mss < v)
						v = opt.user_mss;
					opt.peer_mss = v;
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (size == TCPOLEN_WINDOW && syn && !established && sysctl_tcp_window_scaling) {
				int shift = *ptr;
				opt.wscale_on = 1;
				if (shift > TCP_MAX_WSCALE) {
					if (printk_ratelimit())
						printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d "
								 ">14 received.\n",
						       shift);
					shift = TCP_MAX_WSCALE;
				}
				opt.peer_wscale = shift;
			}
			break;
		case TCPOPT_SACK_PERM:
			if (size == TCPOLEN_SACK_PERM && syn && !established && sysctl_tcp_sack) {
				opt.sack_flags = TCP_SACK_ON;
				opt.dsack_pending = 0;
				opt.sack_blocks = opt.sack_blocks_out = 0;
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (size == TCPOLEN_TIMESTAMP &&
			    ((established && opt.ts_on) || (!established && sysctl_tcp_timestamps))) {
				opt.saw_ts = 1;
				opt.seg_tsval = tcp_opt_be32(ptr);
				opt.seg_tsecr = tcp_opt_be32(ptr + 4);
			}
			break;
		case TCPOPT_SACK:
			// Only the option's offset from the TCP header is kept, for whole blocks: after NOP,
			// NOP and no other option it is 22.
			if (size >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			    !((size - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && (opt.sack_flags & TCP_SACK_ON))
				TCP_SKB_CB(skb)->sack_state = (u8)(ptr - 2 - start);
			break;
		default:
			break; // MD5 is checked by the signature code; unknown kinds skipped
		}
		// ptr already stands past kind and length, but length still counts them.
		ptr += size - 2;
		length -= size;
	}
}

extern "C" int tcp_fast_parse_options(struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp)
{
	return tcp_parse_established_options(skb, th, tp);
}

static inline __be32 opt_word(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

extern "C" __be32 *tcp_syn_build_options(__be32 *ptr, int mss, int ts, int sack, int offer_wscale, int wscale,
					u32 tstamp, u32 ts_recent, __u8 **md5_hash)
{
	*ptr++ = htonl((u32)TCPOPT_MSS << 24 | (u32)TCPOLEN_MSS << 16 | (u32)(mss & 0xffff));
	if (ts) {
		// SACK permission takes the two bytes that NOPs would fill, so it adds no length beside
		// time stamps.
		if (sack)
			*ptr++ = opt_word(TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
		else
			*ptr++ = opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
		*ptr++ = htonl(tstamp);
		*ptr++ = htonl(ts_recent);
	} else if (sack) {
		*ptr++ = opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM);
	}
	if (offer_wscale)
		*ptr++ = opt_word(TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, (u8)wscale);
	if (md5_hash) {
		*ptr++ = opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG);
		*md5_hash = reinterpret_cast<__u8 *>(ptr);
		// Four words leave 16 bytes for the digest, which the caller fills in through md5_hash.
		ptr += 4;
	}
	return ptr;
}

extern "C" __be32 *tcp_build_and_update_options(__be32 *ptr, struct tcp_sock *tp, u32 tstamp, __u8 **md5_hash)
{
	auto &opt = tp->rx_opt;
	if (opt.ts_on)
		ptr = tcp_put_tstamp_option(ptr, tstamp, opt.ts_to_echo);
	// The block count must still match the one the header length was worked out from.
	if (opt.sack_blocks_out)
		ptr = tcp_put_sack_option(ptr, tp);
	if (md5_hash) {
		*ptr++ = opt_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG);
		*md5_hash = reinterpret_cast<__u8 *>(ptr);
		ptr += 4;
	}
	return ptr;
}
