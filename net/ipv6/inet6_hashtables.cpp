// The IPv6 operations on a transport protocol's connection hash tables,
// for an IPv6 module that brings the tables and the sockets: hashing,
// the established and listener lookups, and the port choice of a connect.
// Every hash is salted with the owning environment and every match
// compares it, so two environments may hold equal 4-tuples.
#include <net/inet6_hashtables.h>
#include <net/tcp.h>
#include <kavix/jhash.h>
#include <kavix/random.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/bottom_half.h>

namespace {

// Only the last words of the addresses are mixed: a mapped and a
// compatible address share a bucket and are told apart by the match.
unsigned int ehashfn(const struct in6_addr *laddr, unsigned short lport, const struct in6_addr *faddr, __be16 fport,
		     const struct ve_struct *ve)
{
	return jhash_3words(laddr->s6_addr32[3], faddr->s6_addr32[3], (u32)lport ^ (u32)fport ^ inet_env_fold(ve),
			    inet_ehash_secret);
}

unsigned int sk_ehashfn(struct sock *sk, unsigned short lport)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	return ehashfn(&np->rcv_saddr, lport, &np->daddr, inet_sk(sk)->dport, sk->sk_owner_env);
}

bool device_ok(const struct sock_common *sk, int dif) { return !sk->sk_bound_ifindex || sk->sk_bound_ifindex == dif; }

// A full socket of env ve connected from saddr:sport to daddr:lport.
bool established_match(struct sock_common *sc, unsigned int hash, const struct in6_addr *saddr, __be16 sport,
		       const struct in6_addr *daddr, unsigned short lport, int dif, const struct ve_struct *ve)
{
	auto *sk = static_cast<struct sock *>(sc);
	if (sk->sk_hash != hash || sk->sk_family != AF_INET6 || sk->sk_owner_env != ve || !device_ok(sk, dif))
		return false;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	return inet->dport == sport && inet->num == lport && ipv6_addr_equal(&np->daddr, saddr) &&
	       ipv6_addr_equal(&np->rcv_saddr, daddr);
}

// Time-wait sockets keep an environment that may be gone by the time they
// expire; they are told apart by its id.
bool timewait_match(struct sock_common *sc, const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
		    unsigned short lport, int dif, const struct ve_struct *ve)
{
	if (sc->sk_family != AF_INET6 || !device_ok(sc, dif))
		return false;
	struct tcp6_timewait_sock *tw = tcp6_twsk(sc);
	return tw->tw_dport == sport && tw->tw_num == lport && tw->tw_owner_env->veid == ve->veid &&
	       ipv6_addr_equal(&tw->tw_v6_daddr, saddr) && ipv6_addr_equal(&tw->tw_v6_rcv_saddr, daddr);
}

} // namespace

KAPI void __inet6_hash(struct inet_hashinfo *hashinfo, struct sock *sk)
{
	CONN_ASSERT(sk_unhashed(sk));
	if (sk->sk_state == TCP_LISTEN) {
		ListenWriteGuard g(hashinfo);
		sk_add_node(sk, &hashinfo->listening_hash[inet_lhashfn(inet_sk(sk)->num, sk->sk_owner_env)]);
	} else {
		unsigned int hash = sk_ehashfn(sk, inet_sk(sk)->num);
		sk->sk_hash = hash;
		WriteBhGuard g(inet_ehash_lockp(hashinfo, hash));
		sk_add_node(sk, &inet_ehash_head(hashinfo, hash)->chain);
	}
	sk->sk_prot->inuse_add(sk->sk_prot, 1);
}

KAPI struct sock_common *__inet6_lookup_established(struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
						    __be16 sport, const struct in6_addr *daddr, unsigned short hnum,
						    int dif)
{
	struct ve_struct *ve = get_exec_env();
	unsigned int hash = ehashfn(daddr, hnum, saddr, sport, ve);
	struct inet_ehash_bucket *head = inet_ehash_head(hashinfo, hash);
	ReadGuard g(inet_ehash_lockp(hashinfo, hash));
	struct hlist_node *n;
	hlist_for_each(n, &head->chain) {
		struct sock_common *sc = hlist_entry(n, struct sock_common, sk_hash_link);
		if (established_match(sc, hash, saddr, sport, daddr, hnum, dif, ve)) {
			atomic_inc(&sc->sk_refcount);
			return sc;
		}
	}
	hlist_for_each(n, &head->twchain) {
		struct sock_common *sc = hlist_entry(n, struct sock_common, sk_hash_link);
		if (timewait_match(sc, saddr, sport, daddr, hnum, dif, ve)) {
			atomic_inc(&sc->sk_refcount);
			return sc;
		}
	}
	return nullptr;
}

KAPI struct sock *inet6_lookup_listener(struct inet_hashinfo *hashinfo, const struct in6_addr *daddr,
					unsigned short hnum, int dif)
{
	struct ve_struct *ve = get_exec_env();
	struct sock *result = nullptr;
	int hiscore = 0;
	ReadGuard g(&hashinfo->lhash_lock);
	struct hlist_node *n;
	hlist_for_each(n, &hashinfo->listening_hash[inet_lhashfn(hnum, ve)]) {
		auto *sk = static_cast<struct sock *>(hlist_entry(n, struct sock_common, sk_hash_link));
		if (inet_sk(sk)->num != hnum || sk->sk_family != AF_INET6 || sk->sk_owner_env != ve)
			continue;
		int score = 1;
		struct ipv6_pinfo *np = inet6_sk(sk);
		if (!ipv6_addr_any(&np->rcv_saddr)) {
			if (!ipv6_addr_equal(&np->rcv_saddr, daddr))
				continue;
			score++;
		}
		if (sk->sk_bound_ifindex) {
			if (sk->sk_bound_ifindex != dif)
				continue;
			score++;
		}
		if (score > hiscore) {
			hiscore = score;
			result = sk;
			if (score == 3)
				break;
		}
	}
	if (result)
		sock_hold(result);
	return result;
}

KAPI struct sock_common *inet6_lookup(struct inet_hashinfo *hashinfo, const struct in6_addr *saddr, __be16 sport,
				      const struct in6_addr *daddr, __be16 dport, int dif)
{
	local_bh_disable();
	struct sock_common *sk = __inet6_lookup_established(hashinfo, saddr, sport, daddr, ntohs(dport), dif);
	if (!sk)
		sk = inet6_lookup_listener(hashinfo, daddr, ntohs(dport), dif);
	local_bh_enable();
	return sk;
}

// Whether sk may connect from lport: no live connection of its 4-tuple,
// and a time-wait one only when its protocol lets it be taken over. When
// unique, the socket takes the port and enters the established table.
// A time-wait socket taken over goes to *twp, or is released here.
static int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
				     unsigned short lport, struct tcp_timewait_sock **twp)
{
	struct ve_struct *ve = sk->sk_owner_env;
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int dif = sk->sk_bound_ifindex;
	unsigned int hash = ehashfn(&np->rcv_saddr, lport, &np->daddr, inet->dport, ve);
	struct inet_ehash_bucket *head = inet_ehash_head(hinfo, hash);
	struct tcp_timewait_sock *tw = nullptr;
	{
		WriteBhGuard g(inet_ehash_lockp(hinfo, hash));
		struct hlist_node *n;
		hlist_for_each(n, &head->twchain) {
			struct sock_common *sc = hlist_entry(n, struct sock_common, sk_hash_link);
			if (!timewait_match(sc, &np->daddr, inet->dport, &np->rcv_saddr, lport, dif, ve))
				continue;
			if (!sk->sk_prot->twsk_prot->twsk_unique(sk, tcp_twsk(sc), twp != nullptr))
				return -EADDRNOTAVAIL;
			tw = tcp_twsk(sc);
			break;
		}
		hlist_for_each(n, &head->chain) {
			struct sock_common *sc = hlist_entry(n, struct sock_common, sk_hash_link);
			if (established_match(sc, hash, &np->daddr, inet->dport, &np->rcv_saddr, lport, dif, ve)) {
				if (tw)
					tcp_tw_put(tw); // the uniqueness test's
				return -EADDRNOTAVAIL;
			}
		}
		inet_ehash_take(sk, head, hash, lport);
	}
	inet_twsk_hand_over(death_row, tw, twp);
	return 0;
}

KAPI int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	return __inet_hash_connect(death_row, sk,
				   secure_ipv6_port_ephemeral(np->rcv_saddr.s6_addr32, np->daddr.s6_addr32, inet->dport),
				   __inet6_check_established, __inet6_hash);
}
