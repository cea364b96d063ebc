// The IPv4 services on a connection hash table: the local port of a bind
// or listen with its conflicts and reuse, the automatic port search, the
// listener a segment reaches, and the port of a connect with its sharing
// and time-wait take-over.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "net_fakes.h"
#include "inet_hash_fixture.h"
#include "fake_mib.h"
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <kavix/sched.h>
#include <net/inet6_hashtables.h>
#include <net/tcp_conn.h>
#include <kavix/random32.h>
#include <kavix/slab.h>
#include <kavix/ve.h>

namespace {

u32 next_random;
// The keyed hash's answer, and what it was asked last.
u32 ephemeral_offset;
struct {
	u32 saddr, daddr;
	u16 dport;
} ephemeral_asked;
int twsk_unique_answer; // what the protocol's take-over test says
int twsk_reuse_asked;	// its reuse argument, -1 until asked
int tw_freed;
int inuse;

} // namespace

extern "C" {
volatile unsigned long jiffies;
int schedule_work(struct work_struct *) { return 1; }
int del_timer(struct timer_list *) { return 0; }
u32 random32(void) { return next_random; }
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
	ephemeral_asked = {saddr, daddr, dport};
	return ephemeral_offset;
}
void sk_free(struct sock *) { ADD_FAILURE() << "a socket's last reference went"; }
void tcp_tw_put(struct tcp_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->sk_refcount)) {
		tw_freed++;
		free(tw);
	}
}
}

namespace {

constexpr __be32 ANY = 0, LOCAL = 0x0100000a, OTHER_LOCAL = 0x0200000a;

struct Sock : inet_connection_sock {
	struct ipv6_pinfo v6;
};

class InetHash : public ::testing::Test, protected SmallHashTables {
protected:
	struct ve_struct env_a {}, env_b {};
	std::vector<Sock *> socks;
	std::vector<struct tcp_timewait_sock *> tws;

	void SetUp() override
	{
		init_tables();
		env_a.veid = 0;
		env_b.veid = 128; // the same buckets as env_a for every port
		next_random = 0;
		sysctl_local_port_range[0] = 40000;
		sysctl_local_port_range[1] = 40001;
		printk_log().clear();
	}
	void TearDown() override
	{
		for (Sock *s : socks) {
			if (s->icsk_bind_hash) {
				hlist_del(&s->sk_bind_link);
				inet_bind_bucket_destroy(h.bind_bucket_cachep, s->icsk_bind_hash);
			}
			free(s);
		}
		for (struct tcp_timewait_sock *tw : tws) {
			hlist_del(&tw->sk_bind_link);
			inet_bind_bucket_destroy(h.bind_bucket_cachep, tw->tw_bind_hash);
			free(tw);
		}
		for (auto &b : bhash)
			EXPECT_TRUE(hlist_empty(&b.chain)) << "a bucket outlived its owners";
		EXPECT_EQ(netfake::bh_depth, 0);
		sysctl_local_port_range[0] = 32768;
		sysctl_local_port_range[1] = 61000;
	}

	Sock *sock(struct ve_struct *ve, __be32 laddr, int reuse = 0, int dev = 0, int state = TCP_CLOSE)
	{
		auto *s = static_cast<Sock *>(calloc(1, sizeof(Sock)));
		s->sk_family = AF_INET;
		s->sk_state = (unsigned char)state;
		s->sk_reuse = (unsigned char)reuse;
		s->sk_bound_ifindex = dev;
		s->sk_owner_env = ve;
		atomic_set(&s->sk_refcount, 1);
		s->rcv_saddr = laddr;
		socks.push_back(s);
		return s;
	}
	int bind(Sock *s, unsigned short port) { return inet_csk_get_port(&h, s, port, inet_csk_bind_conflict); }
	// A bound socket's connection ended: its time-wait socket holds the
	// port in its place.
	struct tcp_timewait_sock *to_time_wait(Sock *s)
	{
		auto *tw = static_cast<struct tcp_timewait_sock *>(calloc(1, sizeof(struct tcp_timewait_sock)));
		tw->sk_family = AF_INET;
		tw->sk_state = TCP_TIME_WAIT;
		tw->sk_reuse = s->sk_reuse;
		tw->sk_bound_ifindex = s->sk_bound_ifindex;
		tw->tw_owner_env = s->sk_owner_env;
		tw->tw_rcv_saddr = s->rcv_saddr;
		tw->tw_num = s->num;
		tw->tw_bind_hash = s->icsk_bind_hash;
		hlist_add_head(&tw->sk_bind_link, &s->icsk_bind_hash->owners);
		hlist_del_init(&s->sk_bind_link);
		s->icsk_bind_hash = nullptr;
		tws.push_back(tw);
		return tw;
	}
	Sock *listener(struct ve_struct *ve, __be32 laddr, unsigned short port, int dev = 0, int family = AF_INET)
	{
		Sock *s = sock(ve, laddr, 0, dev, TCP_LISTEN);
		s->sk_family = (unsigned short)family;
		s->num = port;
		hlist_add_head(&s->sk_hash_link, &h.listening_hash[inet_lhashfn(port, ve)]);
		return s;
	}
};

TEST_F(InetHash, BindConflictsByReuseListenDeviceAndAddress)
{
	// The first socket holds the port; the second asks for it.
	struct Row {
		const char *what;
		__be32 addr1;
		int reuse1, dev1, state1;
		__be32 addr2;
		int reuse2, dev2;
		int want;
	} rows[] = {
		{"same address, no reuse", LOCAL, 0, 0, TCP_CLOSE, LOCAL, 0, 0, 1},
		{"any address meets a bound one", LOCAL, 0, 0, TCP_CLOSE, ANY, 0, 0, 1},
		{"a bound address meets any", ANY, 0, 0, TCP_CLOSE, LOCAL, 0, 0, 1},
		{"different addresses", LOCAL, 0, 0, TCP_CLOSE, OTHER_LOCAL, 0, 0, 0},
		{"both allow reuse", LOCAL, 1, 0, TCP_CLOSE, LOCAL, 1, 0, 0},
		{"only the holder allows reuse", LOCAL, 1, 0, TCP_CLOSE, LOCAL, 0, 0, 1},
		{"only the newcomer allows reuse", LOCAL, 0, 0, TCP_CLOSE, LOCAL, 1, 0, 1},
		{"reuse against a listener", LOCAL, 1, 0, TCP_LISTEN, LOCAL, 1, 0, 1},
		{"a listener elsewhere", LOCAL, 1, 0, TCP_LISTEN, OTHER_LOCAL, 1, 0, 0},
		{"different devices", LOCAL, 0, 1, TCP_CLOSE, LOCAL, 0, 2, 0},
		{"one device and any", LOCAL, 0, 1, TCP_CLOSE, LOCAL, 0, 0, 1},
		{"the same device", LOCAL, 0, 2, TCP_CLOSE, LOCAL, 0, 2, 1},
	};
	for (const Row &r : rows) {
		Sock *first = sock(&env_a, r.addr1, r.reuse1, r.dev1, r.state1);
		ASSERT_EQ(bind(first, 5000), 0) << r.what;
		Sock *second = sock(&env_a, r.addr2, r.reuse2, r.dev2);
		EXPECT_EQ(bind(second, 5000), r.want) << r.what;
		EXPECT_EQ(second->num, r.want ? 0 : 5000) << r.what;
		EXPECT_EQ(!second->icsk_bind_hash, r.want == 1) << r.what;
		// The same question against its time-wait socket.
		if (second->icsk_bind_hash) {
			hlist_del_init(&second->sk_bind_link);
			inet_bind_bucket_destroy(h.bind_bucket_cachep, second->icsk_bind_hash);
			second->icsk_bind_hash = nullptr;
		}
		if (r.state1 != TCP_LISTEN) {
			to_time_wait(first);
			Sock *third = sock(&env_a, r.addr2, r.reuse2, r.dev2);
			EXPECT_EQ(bind(third, 5000), r.want) << r.what << " (time-wait holder)";
		}
		TearDown();
		socks.clear();
		tws.clear();
		SetUp();
	}
	// Another environment's holder is never in the way.
	ASSERT_EQ(bind(sock(&env_a, LOCAL), 5000), 0);
	EXPECT_EQ(bind(sock(&env_b, LOCAL), 5000), 0);
}

TEST_F(InetHash, FastReuseFollowsTheOwners)
{
	Sock *a = sock(&env_a, LOCAL, 1);
	ASSERT_EQ(bind(a, 6000), 0);
	struct inet_bind_bucket *tb = a->icsk_bind_hash;
	EXPECT_EQ(tb->fast_reuse, 1);
	// A reuse socket joins without the conflict test: the holder has since
	// cleared its option.
	a->sk_reuse = 0;
	Sock *b = sock(&env_a, LOCAL, 1);
	EXPECT_EQ(bind(b, 6000), 0);
	EXPECT_EQ(b->icsk_bind_hash, tb);
	// A listener closes the bucket to reuse; its own port stays.
	b->sk_state = TCP_LISTEN;
	a->sk_reuse = 1;
	EXPECT_EQ(bind(b, 6000), 0);
	EXPECT_EQ(tb->fast_reuse, 0);
	EXPECT_EQ(bind(sock(&env_a, LOCAL, 1), 6000), 1);
	// A socket without reuse makes a bucket closed from the start.
	Sock *c = sock(&env_a, LOCAL);
	ASSERT_EQ(bind(c, 6001), 0);
	EXPECT_EQ(c->icsk_bind_hash->fast_reuse, 0);
	EXPECT_EQ(bind(sock(&env_a, LOCAL, 1), 6001), 1);
	// The kernel's own reuse request skips every test.
	Sock *forced = sock(&env_a, LOCAL, 2);
	EXPECT_EQ(bind(forced, 6001), 0);
	EXPECT_EQ(forced->icsk_bind_hash, c->icsk_bind_hash);
	EXPECT_TRUE(printk_log().empty());
}

TEST_F(InetHash, AutomaticPortSearchesFromTheRover)
{
	// From low + random % 2, on past high back to low; a bucket of
	// another environment blocks nothing.
	next_random = 1;
	Sock *b_holder = sock(&env_b, ANY);
	ASSERT_EQ(bind(b_holder, 40001), 0);
	Sock *first = sock(&env_a, ANY, 1);
	ASSERT_EQ(bind(first, 0), 0);
	EXPECT_EQ(first->num, 40001);
	EXPECT_EQ(first->icsk_bind_hash->fast_reuse, 1);
	Sock *second = sock(&env_a, ANY, 1);
	ASSERT_EQ(bind(second, 0), 0);
	EXPECT_EQ(second->num, 40000);
	// Both ports have a bucket in this environment: even reuse is refused.
	Sock *third = sock(&env_a, ANY, 1);
	EXPECT_EQ(bind(third, 0), 1);
	EXPECT_EQ(third->num, 0);
	EXPECT_EQ(third->icsk_bind_hash, nullptr);
}

TEST_F(InetHash, ListenerScoresFamilyAddressAndDevice)
{
	// Ports 80 and 112 share a listening chain; env_b's sockets share it
	// too. Hashing puts a listener first, so the full match sits behind
	// partial ones of the same query.
	Sock *on_both = listener(&env_a, OTHER_LOCAL, 80, 3);
	listener(&env_a, ANY, 80, 3);
	Sock *wild = listener(&env_a, ANY, 80);
	Sock *v6_wild = listener(&env_a, ANY, 80, 0, AF_INET6);
	Sock *on_addr = listener(&env_a, LOCAL, 80);
	Sock *on_dev = listener(&env_a, ANY, 80, 2);
	Sock *other_port = listener(&env_a, LOCAL, 112);
	Sock *b_own = listener(&env_b, LOCAL, 80, 1);
	listener(&env_b, ANY, 81, 5);
	struct Row {
		const char *what;
		__be32 daddr;
		unsigned short port;
		int dif;
		struct ve_struct *ve;
		Sock *want;
	} rows[] = {
		{"address and device", OTHER_LOCAL, 80, 3, &env_a, on_both},
		{"address bound beats the wildcard", LOCAL, 80, 1, &env_a, on_addr},
		{"device bound beats the wildcard", LOCAL + 1, 80, 2, &env_a, on_dev},
		{"address before device: the first of equals", LOCAL, 80, 2, &env_a, on_dev},
		{"an IPv4 wildcard beats an IPv6 one ahead of it", OTHER_LOCAL, 80, 1, &env_a, wild},
		{"the other port of the chain", LOCAL, 112, 0, &env_a, other_port},
		{"the other environment's own", LOCAL, 80, 1, &env_b, b_own},
		{"the other environment's device", LOCAL, 80, 3, &env_b, nullptr},
		{"no listener on the port", LOCAL, 81, 0, &env_a, nullptr},
	};
	for (const Row &r : rows) {
		struct sock *got = __inet_lookup_listener(&h, r.ve, r.daddr, r.port, r.dif);
		EXPECT_EQ(got, static_cast<struct sock *>(r.want)) << r.what;
		if (got) {
			EXPECT_EQ(atomic_read(&got->sk_refcount), 2) << r.what << ": the lookup's reference";
			sock_put(got);
		}
	}
	EXPECT_NE(v6_wild, nullptr);
}

TEST_F(InetHash, LoneListenerIsCheckedBeforeItIsTaken)
{
	// One socket in the chain: it is the answer only when it fits.
	Sock *l = listener(&env_a, LOCAL, 80);
	struct Row {
		const char *what;
		__be32 daddr;
		unsigned short port;
		struct ve_struct *ve;
		bool hit;
	} rows[] = {
		{"its address", LOCAL, 80, &env_a, true},
		{"another address", OTHER_LOCAL, 80, &env_a, false},
		{"another port of its chain", LOCAL, 112, &env_a, false},
		{"another environment", LOCAL, 80, &env_b, false},
	};
	for (const Row &r : rows) {
		struct sock *got = __inet_lookup_listener(&h, r.ve, r.daddr, r.port, 0);
		EXPECT_EQ(got, r.hit ? static_cast<struct sock *>(l) : nullptr) << r.what;
		if (got)
			sock_put(got);
	}
	// Bound to a device it is scored: any other device misses it.
	l->sk_bound_ifindex = 4;
	EXPECT_EQ(__inet_lookup_listener(&h, &env_a, LOCAL, 80, 3), nullptr);
	struct sock *got = __inet_lookup_listener(&h, &env_a, LOCAL, 80, 4);
	EXPECT_EQ(got, static_cast<struct sock *>(l));
	if (got)
		sock_put(got);
}

// ---- connect ----

int fake_unique(struct sock *, struct tcp_timewait_sock *tw, int reuse)
{
	twsk_reuse_asked = reuse;
	if (twsk_unique_answer)
		atomic_inc(&tw->sk_refcount);
	return twsk_unique_answer;
}
void fake_inuse_add(struct proto *, int inc) { inuse += inc; }

struct timewait_sock_ops tw_ops = {.twsk_slab = nullptr, .twsk_obj_size = 0, .twsk_unique = fake_unique};
struct proto prot = [] {
	struct proto p {};
	p.inuse_add = fake_inuse_add;
	p.twsk_prot = &tw_ops;
	return p;
}();

constexpr __be32 PEER = 0x0900000a, PEER2 = 0x0a00000a;
constexpr __be16 HTTPS = 0xbb01; // 443 on the wire

class InetConnect : public ::testing::Test, protected SmallHashTables {
protected:
	Env env_a{0}, env_b{128};
	std::vector<Sock *> socks;
	long live_at_start = 0;

	void SetUp() override
	{
		init_tables();
		enter(&env_a.ve);
		ephemeral_offset = 0;
		ephemeral_asked = {};
		twsk_unique_answer = 0;
		twsk_reuse_asked = -1;
		tw_freed = inuse = 0;
		printk_log().clear();
		live_at_start = fakeslab::live();
		sysctl_local_port_range[0] = 40000;
		sysctl_local_port_range[1] = 40001;
	}
	void TearDown() override
	{
		for (Sock *s : socks)
			free(s);
		enter(&netfake::env);
		EXPECT_EQ(netfake::bh_depth, 0);
		EXPECT_TRUE(printk_log().empty()) << printk_log();
		sysctl_local_port_range[0] = 32768;
		sysctl_local_port_range[1] = 61000;
	}

	Sock *sock(Env &e, __be32 laddr, unsigned short lport, __be32 raddr, __be16 rport, int dev = 0)
	{
		auto *s = static_cast<Sock *>(calloc(1, sizeof(Sock)));
		s->sk_family = AF_INET;
		s->sk_state = TCP_SYN_SENT;
		s->sk_bound_ifindex = dev;
		s->sk_prot = &prot;
		s->sk_owner_env = &e.ve;
		atomic_set(&s->sk_refcount, 1);
		s->rcv_saddr = s->saddr = laddr;
		s->peer_addr = raddr;
		s->dport = rport;
		s->num = lport;
		s->sport = htons(lport);
		socks.push_back(s);
		return s;
	}
	// A port bound by bind: its bucket does not share with connects.
	struct inet_bind_bucket *bind(Sock *s, unsigned short port)
	{
		struct inet_bind_hashbucket *head = &bhash[inet_bhashfn(port, s->sk_owner_env, BH)];
		SpinGuard g(&head->lock);
		struct inet_bind_bucket *tb = inet_bind_bucket_find(head, port, s->sk_owner_env);
		if (!tb)
			tb = inet_bind_bucket_create(h.bind_bucket_cachep, head, port, s->sk_owner_env);
		inet_bind_hash(s, tb, port);
		return tb;
	}
	// The connection ends in time-wait as TCP would end it: the time-wait
	// socket takes its place on the chain and among the port's owners.
	struct tcp_timewait_sock *to_time_wait(Sock *s)
	{
		auto *tw = static_cast<struct tcp_timewait_sock *>(calloc(1, sizeof(struct tcp_timewait_sock)));
		tw->sk_family = AF_INET;
		tw->sk_state = TCP_TIME_WAIT;
		tw->sk_bound_ifindex = s->sk_bound_ifindex;
		tw->sk_hash = s->sk_hash;
		tw->tw_owner_env = s->sk_owner_env;
		tw->tw_num = s->num;
		tw->tw_sport = s->sport;
		tw->tw_dport = s->dport;
		tw->tw_daddr = s->peer_addr;
		tw->tw_rcv_saddr = s->rcv_saddr;
		atomic_set(&tw->sk_refcount, 2); // the chain's and the death row's
		hlist_add_head(&tw->sk_hash_link, &ehash[s->sk_hash & (EH - 1)].twchain);
		hlist_del_init(&s->sk_hash_link);
		if (struct inet_bind_bucket *tb = s->icsk_bind_hash) {
			tw->tw_bind_hash = tb;
			hlist_add_head(&tw->sk_bind_link, &tb->owners);
			hlist_del_init(&s->sk_bind_link);
			s->icsk_bind_hash = nullptr;
		}
		return tw;
	}
	// What the established chains hold for the 4-tuple in env_a: the
	// full socket, else the time-wait one, else none.
	struct sock_common *find(__be32 faddr, __be16 fport, __be32 laddr, unsigned short lport)
	{
		struct inet_ehash_bucket *b = &ehash[inet_ehashfn(laddr, lport, faddr, fport, &env_a.ve) & (EH - 1)];
		struct hlist_node *n;
		hlist_for_each(n, &b->chain) {
			auto *sk = static_cast<Sock *>(hlist_entry(n, struct sock_common, sk_hash_link));
			if (sk->peer_addr == faddr && sk->dport == fport && sk->rcv_saddr == laddr && sk->num == lport)
				return sk;
		}
		hlist_for_each(n, &b->twchain) {
			struct tcp_timewait_sock *tw = tcp_twsk(hlist_entry(n, struct sock_common, sk_hash_link));
			if (tw->tw_daddr == faddr && tw->tw_dport == fport && tw->tw_rcv_saddr == laddr &&
			    tw->tw_num == lport)
				return tw;
		}
		return nullptr;
	}
	static int owners(struct inet_bind_bucket *tb)
	{
		int n = 0;
		struct hlist_node *p;
		hlist_for_each(p, &tb->owners) n++;
		return n;
	}
};

TEST_F(InetConnect, SharesOnlyConnectMadePortsAndOnlyTowardsOtherPeers)
{
	// With 40000 held by bind, every automatic connect lands on 40001,
	// which connects from one address to different peers share.
	Sock *bound = sock(env_a, ANY, 0, ANY, 0);
	bind(bound, 40000);
	Sock *c1 = sock(env_a, LOCAL, 0, PEER, HTTPS);
	Sock *c2 = sock(env_a, LOCAL, 0, PEER2, HTTPS);
	Sock *c3 = sock(env_a, LOCAL, 0, PEER, HTTPS);
	for (auto [s, offset] : {std::pair{c1, 0u}, std::pair{c2, 1u}}) {
		ephemeral_offset = offset;
		ASSERT_EQ(inet_hash_connect(&row, s), 0);
		EXPECT_EQ(s->num, 40001);
		EXPECT_EQ(s->sport, htons(40001));
		EXPECT_EQ(s->icsk_bind_hash->fast_reuse, -1);
	}
	ephemeral_offset = 7;
	EXPECT_EQ(inet_hash_connect(&row, c3), -EADDRNOTAVAIL) << "the 4-tuple of c1 again";
	EXPECT_EQ(c3->num, 0);
	EXPECT_TRUE(sk_unhashed(c3));
	EXPECT_EQ(c3->icsk_bind_hash, nullptr);
	EXPECT_EQ(c1->icsk_bind_hash, c2->icsk_bind_hash);
	EXPECT_EQ(owners(c1->icsk_bind_hash), 2);
	EXPECT_EQ(find(PEER, HTTPS, LOCAL, 40001), static_cast<struct sock_common *>(c1));
	EXPECT_EQ(find(PEER2, HTTPS, LOCAL, 40001), static_cast<struct sock_common *>(c2));
	EXPECT_EQ(inuse, 2);
	// Another local address to the same peer is another 4-tuple.
	Sock *c4 = sock(env_a, OTHER_LOCAL, 0, PEER, HTTPS);
	ASSERT_EQ(inet_hash_connect(&row, c4), 0);
	EXPECT_EQ(c4->num, 40001);
	// A bind that meets a connect-made bucket is tested for conflicts,
	// never let in as a fast reuser.
	Sock *b = sock(env_a, LOCAL, 0, ANY, 0);
	b->sk_reuse = 1;
	EXPECT_EQ(inet_csk_get_port(&h, b, 40001, inet_csk_bind_conflict), 1);
}

TEST_F(InetConnect, SearchStartsFromTheDestinationsOffsetAndTheHint)
{
	// Ten ports: candidate i is low + (i + offset + hint) mod 10, and a
	// success moves the hint on by the candidates it took. The hint is
	// where earlier connects left it: the ports are told from the first.
	sysctl_local_port_range[1] = 40009;
	ephemeral_offset = 3;
	Sock *c1 = sock(env_a, LOCAL, 0, PEER, HTTPS);
	ASSERT_EQ(inet_hash_connect(&row, c1), 0);
	EXPECT_EQ(ephemeral_asked.saddr, (u32)LOCAL);
	EXPECT_EQ(ephemeral_asked.daddr, (u32)PEER);
	EXPECT_EQ(ephemeral_asked.dport, HTTPS);
	auto after = [first = c1->num](int k) { return (unsigned short)(40000 + (first - 40000 + k) % 10); };
	// The same offset again with its first candidate held by bind: the
	// second one, and the hint grows by two.
	bind(sock(env_a, ANY, 0, ANY, 0), after(1));
	Sock *c2 = sock(env_a, LOCAL, 0, PEER, HTTPS);
	ASSERT_EQ(inet_hash_connect(&row, c2), 0);
	EXPECT_EQ(c2->num, after(2));
	ephemeral_offset = 13; // the same place modulo the range
	Sock *c3 = sock(env_a, LOCAL, 0, PEER2, HTTPS);
	ASSERT_EQ(inet_hash_connect(&row, c3), 0);
	EXPECT_EQ(c3->num, after(3));
	// An offset of its own for another destination.
	ephemeral_offset = 13 + 4;
	Sock *c4 = sock(env_a, LOCAL, 0, PEER2, HTTPS);
	ASSERT_EQ(inet_hash_connect(&row, c4), 0);
	EXPECT_EQ(c4->num, after(8));
}

TEST_F(InetConnect, ExhaustedRangeGivesAddressNotAvailable)
{
	// Every port held by bind.
	Sock *b1 = sock(env_a, ANY, 0, ANY, 0), *b2 = sock(env_a, ANY, 0, ANY, 0);
	bind(b1, 40000);
	bind(b2, 40001);
	Sock *c = sock(env_a, LOCAL, 0, PEER, HTTPS);
	EXPECT_EQ(inet_hash_connect(&row, c), -EADDRNOTAVAIL);
	EXPECT_EQ(c->num, 0);
	EXPECT_TRUE(sk_unhashed(c));
	EXPECT_EQ(c->icsk_bind_hash, nullptr);
	// Another environment: env_a's buckets leave its ports free, until
	// each port carries this very 4-tuple.
	enter(&env_b.ve);
	for (u32 offset : {0u, 1u}) {
		ephemeral_offset = offset;
		ASSERT_EQ(inet_hash_connect(&row, sock(env_b, LOCAL, 0, PEER, HTTPS)), 0);
	}
	Sock *third = sock(env_b, LOCAL, 0, PEER, HTTPS);
	EXPECT_EQ(inet_hash_connect(&row, third), -EADDRNOTAVAIL);
	EXPECT_TRUE(sk_unhashed(third));
	EXPECT_EQ(inuse, 2);
}

TEST_F(InetConnect, BucketThatCannotBeMadeEndsTheSearch)
{
	Sock *c = sock(env_a, LOCAL, 0, PEER, HTTPS);
	fakeslab::fail_next(1);
	EXPECT_EQ(inet_hash_connect(&row, c), -EADDRNOTAVAIL);
	fakeslab::fail_next(0);
	EXPECT_EQ(c->num, 0);
	EXPECT_TRUE(sk_unhashed(c));
	EXPECT_EQ(fakeslab::live(), live_at_start);
	ASSERT_EQ(inet_hash_connect(&row, c), 0);
	EXPECT_EQ(fakeslab::live(), live_at_start + 1);
}

TEST_F(InetConnect, AutomaticPortTakesOverTimeWait)
{
	// Both ports connect-made, each holding only a time-wait socket of
	// the very 4-tuple the next connect wants.
	std::vector<struct tcp_timewait_sock *> tws;
	for (u32 offset : {1u, 0u}) {
		ephemeral_offset = offset;
		Sock *old = sock(env_a, LOCAL, 0, PEER, HTTPS);
		ASSERT_EQ(inet_hash_connect(&row, old), 0);
		tws.push_back(to_time_wait(old));
	}
	ASSERT_NE(tws[0]->tw_num, tws[1]->tw_num);
	Sock *c = sock(env_a, LOCAL, 0, PEER, HTTPS);
	twsk_unique_answer = 0;
	EXPECT_EQ(inet_hash_connect(&row, c), -EADDRNOTAVAIL) << "time-wait refuses the take-over";
	EXPECT_EQ(twsk_reuse_asked, 1) << "an automatic port asks for reuse";
	EXPECT_EQ(env_a.ext.read(TWRecycled), 0);

	twsk_unique_answer = 1;
	ASSERT_EQ(inet_hash_connect(&row, c), 0);
	struct tcp_timewait_sock *taken = c->num == tws[0]->tw_num ? tws[0] : tws[1];
	struct tcp_timewait_sock *kept = taken == tws[0] ? tws[1] : tws[0];
	EXPECT_EQ(find(PEER, HTTPS, LOCAL, c->num), static_cast<struct sock_common *>(c));
	EXPECT_EQ(env_a.ext.read(TWRecycled), 1);
	// The taken-over socket left its chain and its port: only the chain's
	// reference went with deschedule, the death row's is left.
	EXPECT_TRUE(hlist_unhashed(&taken->sk_hash_link));
	EXPECT_EQ(taken->tw_bind_hash, nullptr);
	EXPECT_EQ(atomic_read(&taken->sk_refcount), 1);
	EXPECT_EQ(owners(c->icsk_bind_hash), 1);
	EXPECT_EQ(find(PEER, HTTPS, LOCAL, kept->tw_num), static_cast<struct sock_common *>(kept));
	EXPECT_EQ(tw_freed, 0);
	tcp_tw_put(taken);
	EXPECT_EQ(tw_freed, 1);
	hlist_del(&kept->sk_hash_link);
	hlist_del(&kept->sk_bind_link);
	inet_bind_bucket_destroy(h.bind_bucket_cachep, kept->tw_bind_hash);
	free(kept);
}

TEST_F(InetConnect, BoundPort)
{
	// Alone on its port: hashed at once.
	Sock *alone = sock(env_a, LOCAL, 0, PEER, HTTPS);
	bind(alone, 7000);
	EXPECT_EQ(inet_hash_connect(&row, alone), 0);
	EXPECT_EQ(find(PEER, HTTPS, LOCAL, 7000), static_cast<struct sock_common *>(alone));

	// Sharing the port with the time-wait socket of its own 4-tuple: the
	// protocol decides, without reuse asked, and a take-over releases
	// the time-wait socket.
	Sock *old = sock(env_a, LOCAL, 0, PEER2, HTTPS);
	struct inet_bind_bucket *tb = bind(old, 7001);
	ASSERT_EQ(inet_hash_connect(&row, old), 0);
	struct tcp_timewait_sock *tw = to_time_wait(old);
	for (int answer : {0, 1}) {
		twsk_unique_answer = answer;
		Sock *c = sock(env_a, LOCAL, 0, PEER2, HTTPS);
		bind(c, 7001);
		int err = inet_hash_connect(&row, c);
		EXPECT_EQ(twsk_reuse_asked, 0);
		if (!answer) {
			EXPECT_EQ(err, -EADDRNOTAVAIL);
			EXPECT_TRUE(sk_unhashed(c));
			hlist_del_init(&c->sk_bind_link);
			continue;
		}
		ASSERT_EQ(err, 0);
		EXPECT_EQ(find(PEER2, HTTPS, LOCAL, 7001), static_cast<struct sock_common *>(c));
		EXPECT_EQ(owners(tb), 1);
	}
	EXPECT_EQ(env_a.ext.read(TWRecycled), 1);
	EXPECT_EQ(atomic_read(&tw->sk_refcount), 1) << "the death row's is left";
	tcp_tw_put(tw);
	EXPECT_EQ(tw_freed, 1);

	// A live connection of the same 4-tuple on the port refuses; one
	// to another peer does not.
	Sock *dup = sock(env_a, LOCAL, 0, PEER2, HTTPS);
	bind(dup, 7001);
	EXPECT_EQ(inet_hash_connect(&row, dup), -EADDRNOTAVAIL);
	EXPECT_TRUE(sk_unhashed(dup));
	hlist_del_init(&dup->sk_bind_link);
	Sock *other = sock(env_a, LOCAL, 0, PEER, HTTPS);
	bind(other, 7001);
	EXPECT_EQ(inet_hash_connect(&row, other), 0);
	// Another environment's equal 4-tuple is no duplicate.
	enter(&env_b.ve);
	Sock *b = sock(env_b, LOCAL, 0, PEER2, HTTPS);
	bind(b, 7001);
	EXPECT_EQ(inet_hash_connect(&row, b), 0);
	EXPECT_EQ(inuse, 5); // the time-wait one's full socket counted in too
}

} // namespace
