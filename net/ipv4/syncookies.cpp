// SYN cookies: when a listener's table of open requests is full, the
// SYN-ACK's sequence number carries a keyed hash of the connection, a
// minute counter and an MSS index instead of a request kept in memory;
// the handshake's ACK gives it back and the request is rebuilt from it.
#include <net/tcp_conn.h>
#include <kavix/cryptohash.h>
#include <kavix/random.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/string.h>

namespace {

// Two sets: words 1-12 fill the hashed block, 13-17 replace SHA-1's
// initial state.
u32 syncookie_secret[2][18];
bool secret_ready;

// Four connection words and twelve secret words exactly fill SHA-1's 16-word block, so one
// transform is enough. It runs on a copy of the initial state because sha_transform overwrites the
// digest.
u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int set)
{
	u32 block[16], digest[5], w[SHA_WORKSPACE_WORDS];
	block[0] = (u32)saddr;
	block[1] = (u32)daddr;
	block[2] = ((u32)sport << 16) + (u32)dport;
	block[3] = count;
	memcpy(block + 4, &syncookie_secret[set][1], 12 * sizeof(u32));
	memcpy(digest, &syncookie_secret[set][13], sizeof(digest));
	sha_transform(digest, reinterpret_cast<const char *>(block), w);
	return digest[1];
}

// MSS values minus one; the eight indexes a cookie can carry.
constexpr u16 msstab[] = {63, 255, 511, 535, 1023, 1439, 1459, 4311, 65535};
constexpr u32 COOKIE_BITS = 24, COOKIE_MASK = (1u << COOKIE_BITS) - 1;

u32 cookie_minute() { return (u32)(jiffies / (60 * HZ)); }

} // namespace

KAPI void init_syncookies(void)
{
	// A cookie can be checked only with the secrets that made it, so a second call must not draw
	// new ones.
	if (!secret_ready) {
		get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
		secret_ready = true;
	}
}

KAPI u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 count, u32 data)
{
	// Set 0 with count 0 gives an offset the check can remove before it knows the minute. Masking
	// the low part to 24 bits keeps a carry out of the minute's 8 bits.
	return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIE_BITS) +
	       ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIE_MASK);
}

KAPI u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
			      u32 count, u32 maxdiff)
{
	cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
	// For a cookie made at minute 258 and checked at 260, the top byte is 2 and (260 - 2) & 0xFF
	// gives 2, so the hash is redone for 258.
	u32 diff = (count - (cookie >> COOKIE_BITS)) & 0xFF;
	if (diff >= maxdiff)
		return 0xFFFFFFFF;
	return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIE_MASK;
}

KAPI u32 cookie_v4_init_sequence(struct sock *sk, struct sk_buff *skb, u16 *mssp)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	u16 mss = *mssp;
	tcp_sk(sk)->synq_overflow_time = jiffies;
	// An MSS of 64 or more is rounded down to a table value: 1460 stops at index 6 and stays 1460,
	// 1400 stops at index 4 and becomes 1024.
	unsigned idx = 0;
	while (idx < 7 && mss > msstab[idx + 1])
		idx++;
	*mssp = (u16)(msstab[idx] + 1);
	tcp_count(SyncookiesSent);
	return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq), cookie_minute(), idx);
}

// Returns sk itself when no cookie was accepted, nullptr when a good cookie could not be made into
// a connection, and the child socket otherwise.
KAPI struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 cookie = ntohl(th->ack_seq) - 1;
	if (!sysctl_tcp_syncookies || !(th->flags & TCPH_ACK))
		return sk;
	u32 idx = 0xFFFFFFFF;
	// Past three seconds since this listener last sent a cookie, idx keeps its out-of-range value
	// and the ACK is refused without hashing.
	if (!time_after(jiffies, tcp_sk(sk)->synq_overflow_time + 3 * HZ))
		idx = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq) - 1,
					   cookie_minute(), 4);
	if (idx >= 8) {
		tcp_count(SyncookiesFailed);
		return sk;
	}
	tcp_count(SyncookiesRecv);
	struct request_sock *req = reqsk_alloc(sk->sk_prot->rsk_prot);
	if (!req)
		return nullptr;
	struct tcp_request_sock *treq = tcp_rsk(req);
	treq->peer_isn = ntohl(th->seq) - 1;
	treq->own_isn = cookie;
	req->req_mss = (u16)(msstab[idx] + 1);
	treq->req_peer_port = th->source;
	treq->req_local_addr = iph->daddr;
	treq->req_peer_addr = iph->saddr;
	treq->req_opts = tcp_v4_save_options(skb);
	treq->md5_ops = nullptr;
	treq->req_flags = 0;
	// The cookie carries no window scaling, so both shifts are zero and the window selection below
	// is passed 0 for it.
	treq->req_peer_wscale = treq->req_own_wscale = 0;
	req->req_expires = 0;
	req->req_retrans = 0;
	req->req_ts_echo = 0;
	req->req_child = nullptr;
	struct dst_entry *dst = inet_csk_route_req(sk, req);
	if (!dst) {
		reqsk_free(req);
		return nullptr;
	}
	req->req_window_clamp = dst->metrics[RTAX_WINDOW - 1];
	u8 ws = 0;
	tcp_select_initial_window(tcp_full_space(sk), req->req_mss, &req->req_rcv_wnd, &req->req_window_clamp, 0, &ws);
	treq->req_own_wscale = ws;
	struct sock *child = inet_csk(sk)->family_ops->syn_recv_sock(sk, skb, req, dst);
	if (child)
		inet_csk_reqsk_queue_add(sk, req, child);
	else
		reqsk_free(req);
	return child;
}
