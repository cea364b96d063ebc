// The IPv4 services on a connection hash table: the local port of a bind
// or listen with its conflicts and reuse, the automatic port search, and
// the listener a segment reaches.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "net_fakes.h"
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/tcp_conn.h>
#include <kavix/random32.h>
#include <kavix/slab.h>
#include <kavix/ve.h>

namespace {

u32 next_random;

} // namespace

extern "C" {
volatile unsigned long jiffies;
u32 random32(void) { return next_random; }
void sk_free(struct sock *) { ADD_FAILURE() << "a socket's last reference went"; }
}

namespace {

constexpr __be32 ANY = 0, LOCAL = 0x0100000a, OTHER_LOCAL = 0x0200000a;

struct Sock : inet_connection_sock {
	struct ipv6_pinfo v6;
};

class InetHash : public ::testing::Test {
protected:
	static constexpr unsigned BH = 8;
	struct inet_bind_hashbucket bhash[BH];
	struct inet_hashinfo h {};
	struct ve_struct env_a {}, env_b {};
	std::vector<Sock *> socks;
	std::vector<struct tcp_timewait_sock *> tws;

	void SetUp() override
	{
		for (auto &b : bhash) {
			spin_lock_init(&b.lock);
			INIT_HLIST_HEAD(&b.chain);
		}
		h.bhash = bhash;
		h.bhash_size = BH;
		rwlock_init(&h.lhash_lock);
		atomic_set(&h.lhash_users, 0);
		init_waitqueue_head(&h.lhash_wait);
		for (auto &l : h.listening_hash)
			INIT_HLIST_HEAD(&l);
		static struct kmem_cache *cache =
			kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0, 0, nullptr);
		h.bind_bucket_cachep = cache;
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

} // namespace
