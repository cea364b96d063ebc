// The IPv6 operations on a connection hash table: listener scoring,
// established and time-wait matches, two environments with equal
// 4-tuples, and the port choice of a connect with its time-wait take-over.
#include <gtest/gtest.h>
#include <cstdlib>
#include <tuple>
#include <vector>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "net_fakes.h"
#include "inet_hash_fixture.h"
#include "fake_mib.h"
#include <net/inet6_hashtables.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/ve.h>

namespace {

// Builds sockets by hand on small hash tables, runs the IPv6 lookup and connect functions over
// them, and compares the returned pointers with the sockets put in. These four variables link a
// test to the fakes: it sets the offset and the take-over answer before a connect, and the fakes
// read them or count into the other two. SetUp resets all four. Lookups work in the current
// environment, so a test calls enter before it asks on behalf of another one. TearDown frees the
// plain sockets, while a test disposes of the time-wait sockets it made.
u32 ephemeral_offset;
int twsk_unique_answer; // what the protocol's take-over test says
int tw_freed;
int inuse;

} // namespace

extern "C" {
volatile unsigned long jiffies;
int schedule_work(struct work_struct *) { return 1; }
u32 random32(void) { return 0; }
// The addresses and port are ignored, so a test alone decides the offset at which a connect's port
// search begins.
u32 secure_ipv6_port_ephemeral(const u32 *, const u32 *, u16) { return ephemeral_offset; }
u32 secure_ipv4_port_ephemeral(u32, u32, u16)
{
	ADD_FAILURE() << "an IPv4 connect's search";
	return 0;
}
int del_timer(struct timer_list *) { return 0; }
// The tables never hold the last reference of a socket.
void sk_free(struct sock *) { ADD_FAILURE() << "a socket's last reference went"; }
// Frees with free because to_time_wait allocates with calloc. After the put that drops the last
// reference the pointer is dead, so tests read the count before it.
void tcp_tw_put(struct tcp_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->sk_refcount)) {
		tw_freed++;
		free(tw);
	}
}
}

namespace {

// A yes comes with a reference for the caller. In a take-over the count goes from 2 to 3 here,
// then loses one to deschedule and one to the caller's put, which leaves the 1 the tests expect.
int fake_unique(struct sock *, struct tcp_timewait_sock *tw, int)
{
	if (twsk_unique_answer)
		atomic_inc(&tw->sk_refcount);
	return twsk_unique_answer;
}
// Adds up the signed changes, so inuse is the number of sockets hashed less those unhashed through
// the protocol.
void fake_inuse_add(struct proto *, int inc) { inuse += inc; }

struct timewait_sock_ops tw_ops = {.twsk_slab = nullptr, .twsk_obj_size = 0, .twsk_unique = fake_unique};
struct proto prot = [] {
	struct proto p {};
	p.inuse_add = fake_inuse_add;
	p.twsk_prot = &tw_ops;
	return p;
}();

// Writes 16-bit groups byte by byte in network order: first goes to bytes 0 and 1, sixth to 10 and
// 11, last to 14 and 15. a6(0x2001, 9) is 2001::9, and a6(0, 1, 0xffff) is ::ffff:0:1.
struct in6_addr a6(u16 first, u16 last, u16 sixth = 0)
{
	struct in6_addr a {};
	a.s6_addr[0] = (u8)(first >> 8);
	a.s6_addr[1] = (u8)first;
	a.s6_addr[10] = (u8)(sixth >> 8);
	a.s6_addr[11] = (u8)sixth;
	a.s6_addr[14] = (u8)(last >> 8);
	a.s6_addr[15] = (u8)last;
	return a;
}
const struct in6_addr ANY = a6(0, 0), LOCAL = a6(0x2001, 1), OTHER_LOCAL = a6(0x2001, 2), PEER = a6(0x2001, 9),
		      PEER2 = a6(0x2001, 10);

// Keeps the IPv6 part in the same allocation as the socket. pinet6 points into the block itself,
// so one free releases both and the struct must not be copied elsewhere.
struct Sock6 : inet_connection_sock {
	struct ipv6_pinfo v6;
};

class Inet6Hash : public ::testing::Test, protected SmallHashTables {
protected:
	// Folds of 0 and 128 put a port of both into the same listening bucket.
	Env env_a{0}, env_b{128};
	// Owns what sock() allocates, hashed or not; TearDown frees it without looking at reference
	// counts.
	std::vector<Sock6 *> socks;
	// Bind buckets are not released by TearDown, so slab counts are compared with this starting
	// value and not with zero.
	long live_at_start = 0;

	void SetUp() override
	{
		init_tables();
		enter(&env_a.ve);
		ephemeral_offset = 0;
		twsk_unique_answer = 0;
		tw_freed = inuse = 0;
		printk_log().clear();
		live_at_start = fakeslab::live();
		// Both ends belong to the range, so a search has just two candidates and a test can fill
		// them with two sockets.
		sysctl_local_port_range[0] = 40000;
		sysctl_local_port_range[1] = 40001;
	}
	void TearDown() override
	{
		for (Sock6 *s : socks)
			free(s);
		// The current environment may be a member of this fixture, which is about to be destroyed,
		// so the task is pointed back at one that outlives it.
		enter(&netfake::env);
		EXPECT_EQ(netfake::bh_depth, 0);
	}

	Sock6 *sock(Env &e, int state, const struct in6_addr &laddr, unsigned short lport, int dev = 0,
		    const struct in6_addr &raddr = ANY, unsigned short rport = 0)
	{
		// Zeroed memory leaves the hash and bind links unhashed and the bucket pointer null, the
		// state that hashing and connect expect of a new socket.
		auto *s = static_cast<Sock6 *>(calloc(1, sizeof(Sock6)));
		s->sk_family = AF_INET6;
		s->sk_state = (unsigned char)state;
		s->sk_bound_ifindex = dev;
		s->sk_prot = &prot;
		s->sk_owner_env = &e.ve;
		// This is the test's own reference. Hashing and lookups add theirs on top, so dropping
		// those never brings the count to zero.
		atomic_set(&s->sk_refcount, 1);
		s->pinet6 = &s->v6;
		s->v6.rcv_saddr = laddr;
		s->v6.saddr = laddr;
		s->v6.daddr = raddr;
		// num is in host order while sport and dport are in network order. A zero lport means no
		// port yet, which makes a connect search for one.
		s->num = lport;
		s->sport = htons(lport);
		s->dport = htons(rport);
		socks.push_back(s);
		return s;
	}
	Sock6 *listener(Env &e, const struct in6_addr &laddr, unsigned short port, int dev = 0)
	{
		Sock6 *s = sock(e, TCP_LISTEN, laddr, port, dev);
		__inet6_hash(&h, s);
		return s;
	}
	Sock6 *established(Env &e, const struct in6_addr &laddr, unsigned short lport, const struct in6_addr &raddr,
			   unsigned short rport, int dev = 0)
	{
		Sock6 *s = sock(e, TCP_ESTABLISHED, laddr, lport, dev, raddr, rport);
		__inet6_hash(&h, s);
		return s;
	}
	// A port bound by bind: its bucket does not share with connects.
	struct inet_bind_bucket *bind(Sock6 *s, unsigned short port)
	{
		// The bucket index depends on the environment as well as the port, so it has to be
		// computed with the owner of the socket.
		struct inet_bind_hashbucket *head = &bhash[inet_bhashfn(port, s->sk_owner_env, BH)];
		SpinGuard g(&head->lock);
		// Makes a new bucket without looking for an existing one, so call this once per port and
		// environment. Further sockets join through inet_bind_hash with the bucket returned here.
		struct inet_bind_bucket *tb = inet_bind_bucket_create(h.bind_bucket_cachep, head, port, s->sk_owner_env);
		inet_bind_hash(s, tb, port);
		return tb;
	}
	// The connection ends in time-wait as TCP would end it: the time-wait
	// socket takes its place on the chain and among the port's owners.
	struct tcp6_timewait_sock *to_time_wait(Sock6 *s)
	{
		auto *tw = static_cast<struct tcp6_timewait_sock *>(calloc(1, sizeof(struct tcp6_timewait_sock)));
		tw->sk_family = AF_INET6;
		tw->sk_state = TCP_TIME_WAIT;
		tw->sk_bound_ifindex = s->sk_bound_ifindex;
		// The hash is copied, not computed again, so the time-wait socket lands in the same chain
		// as the connection it replaces.
		tw->sk_hash = s->sk_hash;
		tw->tw_owner_env = s->sk_owner_env;
		tw->tw_num = s->num;
		tw->tw_sport = s->sport;
		tw->tw_dport = s->dport;
		tw->tw_v6_daddr = s->v6.daddr;
		tw->tw_v6_rcv_saddr = s->v6.rcv_saddr;
		atomic_set(&tw->sk_refcount, 2); // the chain's and the death row's
		// EH is a power of two, so the mask picks the chain: a hash of 22 gives 22 & 3 = 2.
		// Time-wait sockets hang on twchain, apart from the full sockets of the same slot.
		hlist_add_head(&tw->sk_hash_link, &ehash[s->sk_hash & (EH - 1)].twchain);
		hlist_del_init(&s->sk_hash_link);
		// Sockets from established() have no bucket, and their time-wait socket then keeps a null
		// tw_bind_hash.
		if (struct inet_bind_bucket *tb = s->icsk_bind_hash) {
			tw->tw_bind_hash = tb;
			hlist_add_head(&tw->sk_bind_link, &tb->owners);
			// Unlinking alone does not release the bucket; the time-wait socket is by now among
			// its owners and keeps it in use.
			hlist_del_init(&s->sk_bind_link);
			s->icsk_bind_hash = nullptr;
		}
		return tw;
	}
	// Arguments are seen from an arriving segment: saddr and sport are the peer's, daddr and dport
	// are local. sport is converted to network order, but dport stays in host order for this
	// lookup. The reference is dropped at once, so the result serves for comparison; it may be a
	// time-wait socket, hence the common type.
	struct sock_common *find(const struct in6_addr &saddr, unsigned short sport, const struct in6_addr &daddr,
				 unsigned short dport, int dif = 0)
	{
		struct sock_common *sc = __inet6_lookup_established(&h, &saddr, htons(sport), &daddr, dport, dif);
		if (sc)
			atomic_dec(&sc->sk_refcount);
		return sc;
	}
	struct sock *find_listener(const struct in6_addr &daddr, unsigned short port, int dif)
	{
		struct sock *sk = inet6_lookup_listener(&h, &daddr, port, dif);
		if (sk)
			sock_put(sk);
		return sk;
	}
	// Counts full and time-wait sockets alike, since both hang on the bucket's owners list.
	static int owners(struct inet_bind_bucket *tb)
	{
		int n = 0;
		struct hlist_node *p;
		hlist_for_each(p, &tb->owners) n++;
		return n;
	}
};

TEST_F(Inet6Hash, ListenerScoresAddressAndDevice)
{
	// Ports 80 and 112 share a listening bucket; only the port's own
	// sockets count.
	// Hashing puts a listener first in its chain: the full match is
	// behind a partial one for the same query.
	Sock6 *on_both = listener(env_a, OTHER_LOCAL, 80, 3);
	listener(env_a, ANY, 80, 3);
	Sock6 *wild = listener(env_a, ANY, 80);
	Sock6 *on_addr = listener(env_a, LOCAL, 80);
	Sock6 *on_dev = listener(env_a, ANY, 80, 2);
	Sock6 *other_port = listener(env_a, LOCAL, 112);
	// Bound to device 4 and placed ahead of the wildcard, this socket would win the query for
	// device 4 if its family were not checked.
	Sock6 *v4 = listener(env_a, ANY, 80, 4);
	v4->sk_family = AF_INET;
	// Same bucket, same port, and an exact match for LOCAL on device 1: env_a's query for that
	// pair would return it if environments were ignored.
	listener(env_b, LOCAL, 80, 1);
	struct Row {
		const char *what;
		struct in6_addr daddr;
		unsigned short port;
		int dif;
		Sock6 *want;
	} rows[] = {
		{"address and device", OTHER_LOCAL, 80, 3, on_both},
		{"address bound beats the wildcard", LOCAL, 80, 1, on_addr},
		{"device bound beats the wildcard", PEER, 80, 2, on_dev},
		{"address before device: the first of equals", LOCAL, 80, 2, on_dev},
		{"a bound address elsewhere is skipped", OTHER_LOCAL, 80, 1, wild},
		{"only the wildcard fits", PEER, 80, 9, wild},
		{"an IPv4 socket is no IPv6 listener", PEER, 80, 4, wild},
		{"the other port of the bucket", LOCAL, 112, 0, other_port},
		{"no listener on the port", LOCAL, 81, 0, nullptr},
	};
	for (const Row &r : rows) {
		struct sock *got = inet6_lookup_listener(&h, &r.daddr, r.port, r.dif);
		EXPECT_EQ(got, static_cast<struct sock *>(r.want)) << r.what;
		if (got) {
			// One reference is the test's from sock(), one the chain's, one the lookup's.
			EXPECT_EQ(atomic_read(&got->sk_refcount), 3) << r.what << ": the chain's and the lookup's";
			sock_put(got);
		}
	}
	// Eight calls of listener(), counted in both environments and including the one whose family
	// changed afterwards.
	EXPECT_EQ(inuse, 8);
}

TEST_F(Inet6Hash, EstablishedMatchesTheWholeTuple)
{
	// ::ffff:10.0.0.1 and ::10.0.0.1 end in the same word, so they hash
	// alike: only the full address tells them apart.
	struct in6_addr mapped = a6(0, 0x0001, 0xffff), compat = a6(0, 0x0001);
	mapped.s6_addr[12] = compat.s6_addr[12] = 10;
	Sock6 *s_mapped = established(env_a, LOCAL, 5000, mapped, 6000);
	Sock6 *s_compat = established(env_a, LOCAL, 5000, compat, 6000);
	Sock6 *s_dev = established(env_a, LOCAL, 5001, PEER, 6000, 2);
	Sock6 *s_plain = established(env_a, LOCAL, 5002, PEER, 6000);
	// Rows name the peer first, the reverse of established(): the socket made with LOCAL 5000 and
	// mapped 6000 is asked for as mapped 6000 to LOCAL 5000.
	struct Row {
		const char *what;
		struct in6_addr saddr;
		unsigned short sport;
		struct in6_addr daddr;
		unsigned short dport;
		int dif;
		Sock6 *want;
	} rows[] = {
		{"v4-mapped peer", mapped, 6000, LOCAL, 5000, 1, s_mapped},
		{"v4-compatible peer", compat, 6000, LOCAL, 5000, 1, s_compat},
		{"bound device", PEER, 6000, LOCAL, 5001, 2, s_dev},
		{"another device", PEER, 6000, LOCAL, 5001, 1, nullptr},
		{"unbound: any device", PEER, 6000, LOCAL, 5002, 7, s_plain},
		{"other peer port", PEER, 6001, LOCAL, 5002, 0, nullptr},
		{"other local port", PEER, 6000, LOCAL, 5003, 0, nullptr},
		{"other peer", PEER2, 6000, LOCAL, 5002, 0, nullptr},
		{"other local address", PEER, 6000, OTHER_LOCAL, 5002, 0, nullptr},
		{"ports swapped", PEER, 5002, LOCAL, 6000, 0, nullptr},
	};
	for (const Row &r : rows)
		EXPECT_EQ(find(r.saddr, r.sport, r.daddr, r.dport, r.dif), static_cast<struct sock_common *>(r.want))
			<< r.what;
}

TEST_F(Inet6Hash, TimeWaitFoundAfterTheFullSocketLeft)
{
	Sock6 *s = established(env_a, LOCAL, 5000, PEER, 6000, 2);
	struct tcp6_timewait_sock *tw = to_time_wait(s);
	EXPECT_EQ(find(PEER, 6000, LOCAL, 5000, 2), static_cast<struct sock_common *>(tw));
	EXPECT_EQ(find(PEER, 6000, LOCAL, 5000, 3), nullptr) << "bound to another device";
	EXPECT_EQ(find(PEER2, 6000, LOCAL, 5000, 2), nullptr);
	// Another environment whose hash of the 4-tuple picks the same chain.
	std::vector<Env *> tried;
	Env *other = nullptr;
	// With four chains, some id below 64 is expected to share the slot of the time-wait socket.
	// Without a shared slot the next check would pass by looking in a different chain, and the
	// environment test would prove nothing.
	for (envid_t id = 1; id < 64 && !other; id++) {
		tried.push_back(new Env(id));
		Sock6 *probe = sock(*tried.back(), TCP_ESTABLISHED, LOCAL, 5000, 2, PEER, 6000);
		__inet6_hash(&h, probe);
		// The probe is hashed just to learn its hash. Left on the chain it would itself answer the
		// lookup made in its environment.
		hlist_del_init(&probe->sk_hash_link);
		if ((probe->sk_hash & (EH - 1)) == (tw->sk_hash & (EH - 1)))
			other = tried.back();
	}
	ASSERT_NE(other, nullptr);
	enter(&other->ve);
	EXPECT_EQ(find(PEER, 6000, LOCAL, 5000, 2), nullptr) << "another environment";
	// An environment made again with the same id finds what its
	// predecessor left in time-wait.
	Env again(0);
	enter(&again.ve);
	EXPECT_EQ(find(PEER, 6000, LOCAL, 5000, 2), static_cast<struct sock_common *>(tw));
	// The socket still has both references, so it is unlinked and freed directly instead of
	// through tcp_tw_put.
	hlist_del(&tw->sk_hash_link);
	free(tw);
	for (Env *e : tried)
		delete e;
}

TEST_F(Inet6Hash, EnvironmentsKeepEqualTuplesApart)
{
	Sock6 *la = listener(env_a, LOCAL, 80), *lb = listener(env_b, LOCAL, 80);
	Sock6 *ea = established(env_a, LOCAL, 80, PEER, 6000), *eb = established(env_b, LOCAL, 80, PEER, 6000);
	for (auto [env, l, e] : {std::tuple{&env_a, la, ea}, std::tuple{&env_b, lb, eb}}) {
		enter(&env->ve);
		EXPECT_EQ(find(PEER, 6000, LOCAL, 80), static_cast<struct sock_common *>(e)) << env->ve.veid;
		EXPECT_EQ(find_listener(LOCAL, 80, 0), static_cast<struct sock *>(l)) << env->ve.veid;
		// Unlike find(), this call takes the local port in network order too. Peer port 6001 has
		// no connection, so the search goes on to the listeners.
		struct sock_common *sc = inet6_lookup(&h, &PEER, htons(6001), &LOCAL, htons(80), 0);
		EXPECT_EQ(sc, static_cast<struct sock_common *>(l)) << "no connection: the listener";
		if (sc)
			atomic_dec(&sc->sk_refcount);
		sc = inet6_lookup(&h, &PEER, htons(6000), &LOCAL, htons(80), 0);
		EXPECT_EQ(sc, static_cast<struct sock_common *>(e)) << "the connection before the listener";
		if (sc)
			atomic_dec(&sc->sk_refcount);
	}
}

TEST_F(Inet6Hash, HashingTwiceIsReported)
{
	Sock6 *s = established(env_a, LOCAL, 5000, PEER, 6000);
	// Checks that the first hashing logged nothing, so the message looked for below must come from
	// the second.
	EXPECT_EQ(printk_log(), "");
	__inet6_hash(&h, s);
	EXPECT_NE(printk_log().find("KERNEL: assertion (sk_unhashed(sk)) failed"), std::string::npos) << printk_log();
}

TEST_F(Inet6Hash, ConnectSharesOnlyConnectMadePorts)
{
	// With 40000 held by bind, every automatic connect lands on 40001,
	// which connects to different peers share.
	Sock6 *bound = sock(env_a, TCP_LISTEN, ANY, 0);
	bind(bound, 40000);
	Sock6 *c1 = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	Sock6 *c2 = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER2, 443);
	Sock6 *c3 = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	// The offsets differ by one in a range of two, yet both searches have to end on 40001 because
	// the bucket at 40000 came from bind.
	for (auto [s, offset] : {std::pair{c1, 0u}, std::pair{c2, 1u}}) {
		ephemeral_offset = offset;
		ASSERT_EQ(inet6_hash_connect(&row, s), 0);
		EXPECT_EQ(s->num, 40001);
		EXPECT_EQ(s->sport, htons(40001));
		// The value -1 marks a bucket made by connect, and this mark is what lets c2 join the
		// bucket of c1.
		EXPECT_EQ(s->icsk_bind_hash->fast_reuse, -1);
	}
	ephemeral_offset = 7;
	EXPECT_EQ(inet6_hash_connect(&row, c3), -EADDRNOTAVAIL) << "the 4-tuple of c1 again";
	// A refused connect leaves the socket without a port and off the chains, so the caller can try
	// again with it.
	EXPECT_EQ(c3->num, 0);
	EXPECT_TRUE(sk_unhashed(c3));
	EXPECT_EQ(c1->icsk_bind_hash, c2->icsk_bind_hash);
	EXPECT_EQ(owners(c1->icsk_bind_hash), 2);
	EXPECT_EQ(find(PEER, 443, LOCAL, 40001), static_cast<struct sock_common *>(c1));
	EXPECT_EQ(find(PEER2, 443, LOCAL, 40001), static_cast<struct sock_common *>(c2));
	EXPECT_EQ(inuse, 2);
}

TEST_F(Inet6Hash, ConsecutiveConnectsSpreadOverThePorts)
{
	// The same offset for both: the search remembers where it ended.
	Sock6 *c1 = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	Sock6 *c2 = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER2, 443);
	ASSERT_EQ(inet6_hash_connect(&row, c1), 0);
	ASSERT_EQ(inet6_hash_connect(&row, c2), 0);
	// The remembered position carries over from earlier connects, so the test compares the two
	// ports with each other and not with fixed numbers.
	EXPECT_NE(c1->num, c2->num);
}

TEST_F(Inet6Hash, ConnectRunsOutOfPorts)
{
	Sock6 *b1 = sock(env_a, TCP_CLOSE, ANY, 0), *b2 = sock(env_a, TCP_CLOSE, ANY, 0);
	bind(b1, 40000);
	bind(b2, 40001);
	Sock6 *c = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	EXPECT_EQ(inet6_hash_connect(&row, c), -EADDRNOTAVAIL);
	// Another environment's buckets leave the ports free for this one,
	// where a bucket that cannot be made ends the search.
	enter(&env_b.ve);
	Sock6 *starved = sock(env_b, TCP_SYN_SENT, LOCAL, 0, 0, PEER2, 443);
	// One failed allocation is enough: the search gives up there and does not go on to the other
	// free port.
	fakeslab::fail_next(1);
	EXPECT_EQ(inet6_hash_connect(&row, starved), -EADDRNOTAVAIL);
	fakeslab::fail_next(0);
	EXPECT_EQ(starved->num, 0);
	Sock6 *other = sock(env_b, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	EXPECT_EQ(inet6_hash_connect(&row, other), 0);
	// Two buckets from bind in env_a and one from the last connect; the failed attempt adds none.
	EXPECT_EQ(fakeslab::live(), live_at_start + 3);
}

TEST_F(Inet6Hash, AutomaticConnectTakesOverTimeWait)
{
	// Both ports of the range connect-made, each holding only a time-wait
	// socket of the very 4-tuple the next connect wants.
	std::vector<struct tcp6_timewait_sock *> tws;
	std::vector<struct inet_bind_bucket *> buckets;
	// The take-over answer is still 0 here, so the second connect cannot displace the first one's
	// time-wait socket and must end on the other port, whichever candidate it tries first.
	for (u32 offset : {1u, 0u}) {
		ephemeral_offset = offset;
		Sock6 *old = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
		ASSERT_EQ(inet6_hash_connect(&row, old), 0);
		buckets.push_back(old->icsk_bind_hash);
		tws.push_back(to_time_wait(old));
	}
	ASSERT_NE(tws[0]->tw_num, tws[1]->tw_num);
	Sock6 *c = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	twsk_unique_answer = 0;
	EXPECT_EQ(inet6_hash_connect(&row, c), -EADDRNOTAVAIL) << "time-wait refuses the take-over";
	EXPECT_EQ(env_a.ext.read(TWRecycled), 0);

	twsk_unique_answer = 1;
	ASSERT_EQ(inet6_hash_connect(&row, c), 0);
	// Which port is taken depends on the remembered search position, so the test works out the
	// pair from the result.
	struct tcp6_timewait_sock *taken = c->num == tws[0]->tw_num ? tws[0] : tws[1];
	struct tcp6_timewait_sock *kept = taken == tws[0] ? tws[1] : tws[0];
	EXPECT_EQ(find(PEER, 443, LOCAL, c->num), static_cast<struct sock_common *>(c));
	EXPECT_EQ(env_a.ext.read(TWRecycled), 1);
	// The taken-over socket left its chain and its port: only the chain's
	// reference went with deschedule, the death row's is left.
	EXPECT_TRUE(hlist_unhashed(&taken->sk_hash_link));
	EXPECT_EQ(taken->tw_bind_hash, nullptr);
	EXPECT_EQ(atomic_read(&taken->sk_refcount), 1);
	EXPECT_EQ(owners(c->icsk_bind_hash), 1);
	EXPECT_EQ(find(PEER, 443, LOCAL, kept->tw_num), static_cast<struct sock_common *>(kept));
	EXPECT_EQ(tw_freed, 0);
	tcp_tw_put(taken);
	EXPECT_EQ(tw_freed, 1);
	hlist_del(&kept->sk_hash_link);
	free(kept);
}

TEST_F(Inet6Hash, BoundConnect)
{
	// Alone on its port: hashed at once.
	Sock6 *alone = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 443);
	bind(alone, 7000);
	EXPECT_EQ(inet6_hash_connect(&row, alone), 0);
	EXPECT_EQ(find(PEER, 443, LOCAL, 7000), static_cast<struct sock_common *>(alone));

	// Sharing the port with the time-wait socket of its own 4-tuple: the
	// protocol decides, and a take-over releases the time-wait socket.
	Sock6 *old = sock(env_a, TCP_ESTABLISHED, LOCAL, 0, 0, PEER, 444);
	struct inet_bind_bucket *tb = bind(old, 7001);
	__inet6_hash(&h, old);
	struct tcp6_timewait_sock *tw = to_time_wait(old);
	// Refusal has to come first, since a take-over removes the time-wait socket that both rounds
	// ask about.
	for (int answer : {0, 1}) {
		twsk_unique_answer = answer;
		Sock6 *c = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 444);
		// Joining the existing bucket gives it a second owner, so connect cannot take the path for
		// a socket alone on its port and has to look for a duplicate.
		inet_bind_hash(c, tb, 7001);
		int err = inet6_hash_connect(&row, c);
		if (!answer) {
			EXPECT_EQ(err, -EADDRNOTAVAIL);
			EXPECT_TRUE(sk_unhashed(c));
			// The refused socket leaves the owners by hand; otherwise the count after the
			// take-over would be 2 and not 1.
			hlist_del_init(&c->sk_bind_link);
			continue;
		}
		ASSERT_EQ(err, 0);
		EXPECT_EQ(find(PEER, 444, LOCAL, 7001), static_cast<struct sock_common *>(c));
		EXPECT_EQ(owners(tb), 1);
	}
	EXPECT_EQ(env_a.ext.read(TWRecycled), 1);
	EXPECT_EQ(atomic_read(&tw->sk_refcount), 1) << "the death row's is left";
	tcp_tw_put(tw);
	EXPECT_EQ(tw_freed, 1);

	// A live connection of the same 4-tuple on the port refuses.
	Sock6 *dup = sock(env_a, TCP_SYN_SENT, LOCAL, 0, 0, PEER, 444);
	// The socket that took over in the loop is still hashed with this 4-tuple, so dup meets a full
	// connection and the protocol's answer of 1 does not help it.
	inet_bind_hash(dup, tb, 7001);
	EXPECT_EQ(inet6_hash_connect(&row, dup), -EADDRNOTAVAIL);
	EXPECT_TRUE(sk_unhashed(dup));
}

TEST_F(Inet6Hash, DescheduleFreesTheLastOwnersBucket)
{
	Sock6 *s = sock(env_a, TCP_ESTABLISHED, LOCAL, 0, 0, PEER, 443);
	bind(s, 7002);
	__inet6_hash(&h, s);
	// Taken while the bucket exists. The time-wait socket comes from calloc, so it does not
	// disturb the slab count.
	long with_bucket = fakeslab::live();
	struct tcp6_timewait_sock *tw = to_time_wait(s);
	// The time-wait socket is by now the bucket's sole owner, so taking it off the port releases
	// the bucket as well. One of its two references goes too.
	inet_twsk_deschedule(tw, &row);
	EXPECT_EQ(fakeslab::live(), with_bucket - 1);
	EXPECT_EQ(find(PEER, 443, LOCAL, 7002), nullptr);
	EXPECT_EQ(atomic_read(&tw->sk_refcount), 1);
	tcp_tw_put(tw);
}

} // namespace
