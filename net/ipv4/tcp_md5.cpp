// TCP MD5 signatures over IPv4 (RFC 2385): the key list each socket keeps
// per peer, the signing pool shared by every socket while any key exists,
// the digest of a segment and the check every segment of a full socket
// meets first. Keys change under the socket's ownership (setsockopt) or in
// softirq with its owner lock held (a child inheriting its listener's key).
// A digest that cannot be computed is an error, never a zero signature.
#include <net/tcp_md5.h>
#include <net/tcp_conn.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <kavix/tcp.h>
#include <kavix/in.h>
#include <kavix/ip.h>
#include <kavix/netdevice.h>
#include <kavix/net_ratelimit.h>
#include <kavix/scatterlist.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/preempt.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

// ---- the signing pool ----

static DEFINE_SPINLOCK(tcp_md5sig_pool_lock);
// An array indexed by CPU number, set while somebody needs digests and null otherwise. The pointer
// and tcp_md5sig_users change together under tcp_md5sig_pool_lock; users above zero with a null
// pointer means that the first user is still building.
struct tcp_md5sig_pool **tcp_md5sig_pool;
// Holds one count for each key on a socket's list, and one for each __tcp_get_md5sig_pool not yet
// given back. tcp_time_wait keeps such a count for as long as the time-wait socket carries its
// key.
int tcp_md5sig_users;

KAPI void __tcp_free_md5sig_pool(struct tcp_md5sig_pool **pool)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct tcp_md5sig_pool *p = pool[cpu];
		// A build that failed part way leaves null slots, and perhaps one entry without a hash, so
		// both are tested here.
		if (!p)
			continue;
		if (p->md5_desc.tfm)
			crypto_free_hash(p->md5_desc.tfm);
		kfree(p);
	}
	kfree(pool);
}

KAPI struct tcp_md5sig_pool **__tcp_alloc_md5sig_pool(void)
{
	// Zeroed, since the cleanup after a failure tells unbuilt slots by their null.
	auto **pool = (struct tcp_md5sig_pool **)kzalloc(NR_CPUS * sizeof(struct tcp_md5sig_pool *), GFP_KERNEL);
	if (!pool)
		return nullptr;
	int cpu;
	for_each_possible_cpu(cpu) {
		auto *p = (struct tcp_md5sig_pool *)kzalloc(sizeof(struct tcp_md5sig_pool), GFP_KERNEL);
		if (!p)
			goto fail;
		// Stored before the hash is allocated, so that a failure below frees this entry with the
		// rest.
		pool[cpu] = p;
		// Type 0 with the ASYNC bit in the mask asks for a synchronous implementation, as the
		// digest is finished in place without waiting.
		struct crypto_hash *hash = crypto_alloc_hash("md5", 0, CRYPTO_ALG_ASYNC);
		// The result goes through a local first: an error pointer left in tfm would be handed to
		// crypto_free_hash by the cleanup.
		if (IS_ERR(hash) || !hash)
			goto fail;
		p->md5_desc.tfm = hash;
	}
	return pool;
fail:
	__tcp_free_md5sig_pool(pool);
	return nullptr;
}

KAPI struct tcp_md5sig_pool **tcp_alloc_md5sig_pool(void)
{
	for (;;) {
		{
			SpinBhGuard g(&tcp_md5sig_pool_lock);
			// Taking the count from 0 to 1 makes this caller the builder. Anyone who finds it
			// already raised either shares the finished pool or gives the count back and tries
			// again.
			if (tcp_md5sig_users++ != 0) {
				if (tcp_md5sig_pool)
					return tcp_md5sig_pool;
				// Someone else is building it: wait outside the lock.
				tcp_md5sig_users--;
				// Leaving the guard's scope releases the lock, which the builder needs in order to
				// install its pool.
				goto again;
			}
		}
		{
			// The first user builds it, sleeping, without the lock.
			struct tcp_md5sig_pool **pool = __tcp_alloc_md5sig_pool();
			struct tcp_md5sig_pool **spare = nullptr;
			{
				SpinBhGuard g(&tcp_md5sig_pool_lock);
				if (!pool) {
					// The count goes back to zero, so the next caller becomes the builder instead
					// of waiting for a pool that is not coming.
					tcp_md5sig_users--;
					return nullptr;
				}
				// An installed pool wins over the one just built; the spare is freed below, once
				// the lock is dropped.
				if (tcp_md5sig_pool) {
					spare = pool;
					pool = tcp_md5sig_pool;
				} else {
					tcp_md5sig_pool = pool;
				}
			}
			if (spare)
				__tcp_free_md5sig_pool(spare);
			return pool;
		}
	again:
		cpu_relax();
	}
}

KAPI void tcp_free_md5sig_pool(void)
{
	struct tcp_md5sig_pool **pool = nullptr;
	{
		SpinBhGuard g(&tcp_md5sig_pool_lock);
		// The last user unhooks the pool under the lock, so no new user can find it, and frees it
		// after the lock is released. Each call must match one successful allocation or get.
		if (--tcp_md5sig_users == 0) {
			pool = tcp_md5sig_pool;
			tcp_md5sig_pool = nullptr;
		}
	}
	if (pool)
		__tcp_free_md5sig_pool(pool);
}

KAPI struct tcp_md5sig_pool *__tcp_get_md5sig_pool(int cpu)
{
	struct tcp_md5sig_pool *p;
	{
		SpinBhGuard g(&tcp_md5sig_pool_lock);
		if (!tcp_md5sig_pool)
			return nullptr;
		// The count is taken together with the pointer, so the pool outlives the digest even if
		// the last key is deleted meanwhile. On success the caller owes one put.
		tcp_md5sig_users++;
		p = tcp_md5sig_pool[cpu];
	}
	// An empty slot gives the caller nothing to put, so the count is returned here.
	if (!p)
		tcp_free_md5sig_pool();
	return p;
}

KAPI void __tcp_put_md5sig_pool(void) { tcp_free_md5sig_pool(); }

// ---- the key list ----

KAPI struct tcp_md5sig_key *tcp_v4_md5_do_lookup(struct sock *sk, __be32 addr)
{
	// The result points into the entries array, which adding a key may reallocate and deleting one
	// shifts or frees. It must not be kept across either.
	struct tcp_md5sig_info *info = tcp_sk(sk)->md5sig_info;
	if (!info)
		return nullptr;
	for (u32 i = 0; i < info->entry_count; i++)
		if (info->entries[i].key_addr == addr)
			return &info->entries[i];
	return nullptr;
}

KAPI struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, struct sock *addr_sk)
{
	// The list searched is sk's, while the address comes from addr_sk, which may be a different
	// socket.
	return tcp_v4_md5_do_lookup(sk, inet_sk(addr_sk)->peer_addr);
}

KAPI struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
	return tcp_v4_md5_do_lookup(sk, tcp_rsk(req)->req_peer_addr);
}

// Every segment of a signing socket is built and signed by TCP itself.
static void md5_list_started(struct sock *sk) { sk->sk_route_caps &= ~(u32)NETIF_F_GSO_MASK; }

KAPI int tcp_v4_md5_do_add(struct sock *sk, __be32 addr, u8 *newkey, u8 newkeylen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_key *key = tcp_v4_md5_do_lookup(sk, addr);
	// Replacing a key keeps its entry and the pool count it already holds. newkey belongs to this
	// function from the call on: it is stored here or freed on every failure.
	if (key) {
		kfree(key->key_bytes);
		key->key_bytes = newkey;
		key->key_len = newkeylen;
		return 0;
	}
	if (!tp->md5sig_info) {
		tp->md5sig_info = (struct tcp_md5sig_info *)kzalloc(sizeof(*tp->md5sig_info), GFP_ATOMIC);
		if (!tp->md5sig_info) {
			kfree(newkey);
			return -ENOMEM;
		}
		md5_list_started(sk);
	}
	// One count per entry, taken before the list changes, so a failure here leaves the keys as
	// they were.
	if (!tcp_alloc_md5sig_pool()) {
		kfree(newkey);
		return -ENOMEM;
	}
	struct tcp_md5sig_info *info = tp->md5sig_info;
	// The array grows by one entry at a time; room left by an earlier deletion is used first.
	if (info->entry_count == info->entry_room) {
		auto *keys = (struct tcp_md5sig_key *)kmalloc((info->entry_room + 1) * sizeof(struct tcp_md5sig_key), GFP_ATOMIC);
		if (!keys) {
			kfree(newkey);
			tcp_free_md5sig_pool();
			return -ENOMEM;
		}
		if (info->entry_count)
			memcpy(keys, info->entries, info->entry_count * sizeof(struct tcp_md5sig_key));
		kfree(info->entries);
		info->entries = keys;
		info->entry_room++;
	}
	struct tcp_md5sig_key &e = info->entries[info->entry_count++];
	e.key_bytes = newkey;
	e.key_len = newkeylen;
	e.key_addr = addr;
	return 0;
}

KAPI int tcp_v4_md5_add_func(struct sock *sk, struct sock *addr_sk, u8 *newkey, u8 newkeylen)
{
	return tcp_v4_md5_do_add(sk, inet_sk(addr_sk)->peer_addr, newkey, newkeylen);
}

KAPI int tcp_v4_md5_do_del(struct sock *sk, __be32 addr)
{
	struct tcp_md5sig_info *info = tcp_sk(sk)->md5sig_info;
	if (!info)
		return -ENOENT;
	for (u32 i = 0; i < info->entry_count; i++) {
		if (info->entries[i].key_addr != addr)
			continue;
		kfree(info->entries[i].key_bytes);
		// With the last key gone the array goes too, and the room must drop to zero with it, or
		// the next add would write through a null pointer.
		if (--info->entry_count == 0) {
			kfree(info->entries);
			info->entries = nullptr;
			info->entry_room = 0;
		} else {
			// The count is already lowered, so it gives the entries behind the gap: deleting index
			// 0 of 3 moves 2, deleting index 2 moves none.
			memmove(&info->entries[i], &info->entries[i + 1],
				(info->entry_count - i) * sizeof(info->entries[0]));
		}
		tcp_free_md5sig_pool();
		return 0;
	}
	return -ENOENT;
}

KAPI void tcp_v4_clear_md5_list(struct sock *sk)
{
	struct tcp_md5sig_info *info = tcp_sk(sk)->md5sig_info;
	if (!info)
		return;
	for (u32 i = 0; i < info->entry_count; i++) {
		kfree(info->entries[i].key_bytes);
		// Each entry gives back the pool count it took when it was added.
		tcp_free_md5sig_pool();
	}
	info->entry_count = 0;
	kfree(info->entries);
	info->entries = nullptr;
	info->entry_room = 0;
}

KAPI int tcp_v4_parse_md5_keys(struct sock *sk, char *optval, int optlen)
{
	struct tcp_md5sig cmd;
	if (optlen < (int)sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(&cmd, optval, sizeof(cmd)))
		return -EFAULT;
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&cmd.tcpm_addr);
	if (sin->sin_family != AF_INET)
		return -EINVAL;
	struct tcp_sock *tp = tcp_sk(sk);
	// A zero length asks for deletion, and is handled before a list would be created for it.
	if (!cmd.tcpm_keylen) {
		if (!tp->md5sig_info)
			return -ENOENT;
		return tcp_v4_md5_do_del(sk, sin->sin_addr.s_addr);
	}
	// This bound keeps the copy inside tcpm_key.
	if (cmd.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
		return -EINVAL;
	if (!tp->md5sig_info) {
		tp->md5sig_info = (struct tcp_md5sig_info *)kzalloc(sizeof(*tp->md5sig_info), GFP_KERNEL);
		if (!tp->md5sig_info)
			return -EINVAL;
		md5_list_started(sk);
	}
	u8 *newkey = (u8 *)kmemdup(cmd.tcpm_key, cmd.tcpm_keylen, GFP_KERNEL);
	if (!newkey)
		return -ENOMEM;
	// Ownership of newkey passes on here, so there is nothing to free whatever comes back.
	return tcp_v4_md5_do_add(sk, sin->sin_addr.s_addr, newkey, (u8)cmd.tcpm_keylen);
}

// ---- the digest ----

KAPI int tcp_v4_do_calc_md5_hash(u8 *digest, struct tcp_md5sig_key *key, __be32 saddr, __be32 daddr,
				 struct tcphdr *th, int protocol, unsigned tcplen)
{
	int err = -ENOMEM;
	add_preempt_count(1);
	struct tcp_md5sig_pool *hp = __tcp_get_md5sig_pool(smp_processor_id());
	if (hp) {
		hp->ip4.saddr = saddr;
		hp->ip4.daddr = daddr;
		hp->ip4.pad = 0;
		hp->ip4.protocol = (u8)protocol;
		hp->ip4.len = htons((u16)tcplen);
		// The checksum is not signed: it is filled in after the digest.
		__u16 check = th->check;
		// The saved value is put back below whether or not hashing succeeds, so the header leaves
		// as it came.
		th->check = 0;
		struct scatterlist sg[4];
		sg_init_table(sg, 4);
		unsigned n = 0, nbytes = 0;
		sg_set_buf(&sg[n++], &hp->ip4, sizeof(hp->ip4));
		// Only the fixed header is hashed, not the options, so the digest can be written into the
		// segment's own option. With 20 bytes of options, 100 of data and a 5-byte key, the sum is
		// 12 + 20 + 100 + 5 = 137.
		sg_set_buf(&sg[n++], th, sizeof(*th));
		nbytes += sizeof(hp->ip4) + sizeof(*th);
		// tcplen counts header, options and data, so a bare ACK gives zero here and adds no data
		// entry.
		int data_len = (int)tcplen - (int)tcp_hdr_len(th);
		if (data_len > 0) {
			sg_set_buf(&sg[n++], (u8 *)th + tcp_hdr_len(th), (unsigned)data_len);
			nbytes += (unsigned)data_len;
		}
		if (key->key_len) {
			sg_set_buf(&sg[n++], key->key_bytes, key->key_len);
			nbytes += key->key_len;
		}
		// Data and key are both optional, so the end mark moves to the last entry really filled.
		sg_mark_end(&sg[n - 1]);
		struct hash_desc *desc = &hp->md5_desc;
		err = crypto_hash_init(desc);
		if (!err)
			err = crypto_hash_update(desc, sg, nbytes);
		if (!err)
			err = crypto_hash_final(desc, digest);
		th->check = check;
		__tcp_put_md5sig_pool();
	}
	sub_preempt_count(1);
	if (err)
		memset(digest, 0, TCP_MD5_DIGEST_LEN);
	return err;
}

KAPI int tcp_v4_calc_md5_hash(u8 *digest, struct tcp_md5sig_key *key, struct sock *sk, struct dst_entry *dst,
			      struct request_sock *req, struct tcphdr *th, int protocol, unsigned tcplen)
{
	__be32 saddr, daddr;
	// Addresses are in sending order, ours first. tcp_make_synack passes no socket, so that the
	// request's addresses are used.
	if (sk) {
		saddr = inet_sk(sk)->saddr;
		daddr = inet_sk(sk)->peer_addr;
	} else if (req) {
		// A source route's first hop is not the end the peer checks.
		saddr = tcp_rsk(req)->req_local_addr;
		daddr = tcp_rsk(req)->req_peer_addr;
	} else {
		struct rtable *rt = dst_rtable(dst);
		saddr = rt->rt_src;
		daddr = rt->rt_dst;
	}
	return tcp_v4_do_calc_md5_hash(digest, key, saddr, daddr, th, protocol, tcplen);
}

// ---- arriving segments ----

// The digest a header's options carry, or none; a malformed option ends
// the search, and so does a signature option of the wrong size, whose 16
// bytes could lie past the header.
static const u8 *md5_option(const struct tcphdr *th)
{
	int length = (int)tcp_hdr_len(th) - (int)sizeof(*th);
	const u8 *p = reinterpret_cast<const u8 *>(th + 1);
	while (length > 0) {
		int opcode = *p++;
		if (opcode == TCPOPT_EOL)
			return nullptr;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		int opsize = *p++;
		// The size includes the two bytes already read; a size of 0 would otherwise step back and
		// loop for ever.
		if (opsize < 2 || opsize > length)
			return nullptr;
		if (opcode == TCPOPT_MD5SIG)
			return opsize == TCPOLEN_MD5SIG ? p : nullptr;
		p += opsize - 2;
		length -= opsize;
	}
	return nullptr;
}

KAPI int tcp_v4_inbound_md5_hash(struct sock *sk, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct tcphdr *th = tcp_hdr(skb);
	struct tcp_md5sig_key *expected = tcp_v4_md5_do_lookup(sk, iph->saddr);
	// Too few option bytes to hold a signature, so the option walk is skipped. Zero lets the
	// segment through, 1 refuses it.
	if ((int)tcp_hdr_len(th) - (int)sizeof(*th) < TCPOLEN_MD5SIG) {
		if (!expected)
			return 0;
		tcp_count(TCPMD5NotFound);
		return 1;
	}
	const u8 *found = md5_option(th);
	if (!expected && !found)
		return 0;
	if (!found) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_INFO "MD5 Hash expected but NOT found (%u.%u.%u.%u, %d)->(%u.%u.%u.%u, %d)\n",
			       NIPQUAD(iph->saddr), ntohs(th->source), NIPQUAD(iph->daddr), ntohs(th->dest));
		tcp_count(TCPMD5NotFound);
		return 1;
	}
	if (!expected) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_INFO "MD5 Hash NOT expected but found (%u.%u.%u.%u, %d)->(%u.%u.%u.%u, %d)\n",
			       NIPQUAD(iph->saddr), ntohs(th->source), NIPQUAD(iph->daddr), ntohs(th->dest));
		tcp_count(TCPMD5Unexpected);
		return 1;
	}
	// The digest reads the data after the header in one piece.
	if (skb_linearize(skb)) {
		tcp_count(TCPMD5Failure);
		return 1;
	}
	// Linearizing may move the header to new memory, so all three pointers into it are taken
	// again; the key lies outside the buffer and stays good.
	iph = ip_hdr(skb);
	th = tcp_hdr(skb);
	found = md5_option(th);
	u8 newhash[TCP_MD5_DIGEST_LEN];
	// skb->len serves as the TCP length, so the buffer's data must begin at the TCP header.
	int err = tcp_v4_do_calc_md5_hash(newhash, expected, iph->saddr, iph->daddr, th, sk->sk_protocol, skb->len);
	if (err || memcmp(found, newhash, sizeof(newhash))) {
		if (net_ratelimit())
			printk(KERN_INFO "MD5 Hash failed for (%u.%u.%u.%u, %d)->(%u.%u.%u.%u, %d)%s\n", NIPQUAD(iph->saddr),
			       ntohs(th->source), NIPQUAD(iph->daddr), ntohs(th->dest), "");
		tcp_count(TCPMD5Failure);
		return 1;
	}
	return 0;
}

// ---- the operations ----

const struct tcp_sock_af_ops tcp_sock_ipv4_specific = {
	.peer_key_lookup = tcp_v4_md5_lookup,
	.calc_hash = tcp_v4_calc_md5_hash,
	.key_add = tcp_v4_md5_add_func,
	.parse_keys = tcp_v4_parse_md5_keys,
};

// tcp_make_synack finds the key through this table, by the request's peer address in the
// listener's list, then signs with the listener's own calc_hash.
const struct tcp_request_sock_af_ops tcp_request_sock_ipv4_ops = {
	.peer_key_lookup = tcp_v4_reqsk_md5_lookup,
};
