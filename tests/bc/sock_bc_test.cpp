// Socket and buffer accounting on the socket layer's sock and buffer
// records and the real beancounter core: the reservations a
// socket starts with, the share of the room above the barrier, netlink's
// rule, the wait list and its wake-up, the generous return, TCP receive
// pressure, buffer charge sizes and the levels below the top.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "fake_printk.h"
#include "hosted.h"
#include "bc_fakes.h"
#include <kavix/beancounter.h>
#include <kavix/errno.h>
#include <net/sock.h>

extern "C" {
int max_threads = 300;
unsigned long num_physpages = 65536;
volatile unsigned long jiffies;
struct kmem_cache *filp_cachep;
long schedule_timeout(long timeout) { return timeout; }
void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }
void sk_free(struct sock *) {}
void ub_init_task_bc(struct task_beancounter *) {} // the task's reserves play no part here
}

namespace {

constexpr unsigned long MB = 1048576;

struct fake_sock {
	struct sock sk{}; // first: the callbacks find the fake from it
	struct socket sock{};
	int woken = 0;
	fake_sock(int family, int type)
	{
		sk.sk_family = (unsigned short)family;
		sk.sk_type = (unsigned short)type;
		atomic_set(&sk.sk_refcount, 1);
		rwlock_init(&sk.sk_callback_lock);
		sk.sk_socket = &sock;
		sock.sk = &sk;
		sk.sk_write_queue.next = sk.sk_write_queue.prev = (struct sk_buff *)&sk.sk_write_queue;
		sk.sk_write_space = [](struct sock *s) {
			reinterpret_cast<fake_sock *>(s)->woken++;
		};
	}
	struct sock_beancounter &bc() { return sk.sk_ub_charge; }
	bool nospace() const { return sock.flags == ((1UL << SOCK_ASYNC_NOSPACE) | (1UL << SOCK_NOSPACE)); }
};

// A buffer whose data area is `data` bytes.
struct fake_skb {
	struct sk_buff skb{};
	unsigned char area[8192]{};
	struct skb_shared_info info{};
	explicit fake_skb(unsigned long data)
	{
		skb.head = area;
		skb.end = area + data;
		__builtin_memcpy(skb.end, &info, sizeof(info));
	}
	void set_frags(u16 n) { skb_shinfo(&skb)->nr_frags = n; }
};

class SockBc : public ::testing::Test {
protected:
	struct user_beancounter *ub = nullptr;
	void SetUp() override
	{
		bcfake::reset_task();
		printk_log().clear();
		ub_init_early();
		ub_init_late();
		// A beancounter of its own for every test: the registry outlives them.
		static unsigned int next_id = 101;
		ub = get_beancounter_byuid(next_id++, 1);
		ASSERT_NE(ub, nullptr);
		init_beancounter_nolimits(ub);
		bcfake::task.task_bc.exec_bc = ub;
	}
	struct ub_resource &res(int r, struct user_beancounter *b = nullptr) { return (b ? b : ub)->parms[r]; }
	void limits(int r, unsigned long barrier, unsigned long limit)
	{
		res(r).barrier = barrier;
		res(r).limit = limit;
	}
};

// A TCP socket reserves ahead only while its beancounter has room to spare.
TEST_F(SockBc, ATcpSocketStartsWithReservesOnlyBelowAnEighthOfAGenerousBarrier)
{
	struct row {
		unsigned long barrier, held_before;
		unsigned long send, recv;
	} rows[] = {
		{8 * MB, 0, 8944, 16384},
		{8 * MB, MB, 0, 0}, // held would pass an eighth
		{MB / 2, 0, 0, 0},  // a barrier under 1 MB
		// Up to an eighth exactly still reserves.
		{8 * MB, MB - 16384, 8944, 16384},
		{8 * MB, MB - 16383, 8944, 0}, // the pool one byte past it
	};
	for (const row &r : rows) {
		limits(UB_TCPSNDBUF, r.barrier, UB_MAXVALUE);
		limits(UB_TCPRCVBUF, r.barrier, UB_MAXVALUE);
		res(UB_TCPSNDBUF).held = res(UB_TCPRCVBUF).held = r.held_before;
		res(UB_TCPSNDBUF).maxheld = 0;
		fake_sock s(2, 1);
		ASSERT_EQ(ub_sock_charge(&s.sk, 2, 1), 0);
		EXPECT_EQ(s.bc().send_reserve, r.send) << r.held_before;
		EXPECT_EQ(s.bc().recv_pool, r.recv) << r.held_before;
		EXPECT_EQ(res(UB_TCPSNDBUF).held, r.held_before + r.send);
		EXPECT_EQ(res(UB_TCPRCVBUF).held, r.held_before + r.recv);
		EXPECT_EQ(res(UB_TCPSNDBUF).maxheld, 0UL); // the reserve moves held alone
		EXPECT_EQ(res(UB_NUMTCPSOCK).held, 1UL);
		EXPECT_EQ(ub->rmem_thres, r.barrier / 2);
		ub_sock_uncharge(&s.sk);
		EXPECT_EQ(res(UB_TCPSNDBUF).held, r.held_before);
		EXPECT_EQ(res(UB_TCPRCVBUF).held, r.held_before);
		EXPECT_EQ(res(UB_NUMTCPSOCK).held, 0UL);
		EXPECT_EQ(s.bc().bc, nullptr);
	}
	// Only stream sockets of the Internet families are TCP.
	fake_sock u(1, 1);
	ASSERT_EQ(ub_sock_charge(&u.sk, 1, 1), 0);
	EXPECT_EQ(res(UB_NUMOTHERSOCK).held, 1UL);
	EXPECT_EQ(u.bc().send_reserve, 0UL);
	ub_sock_uncharge(&u.sk);
	limits(UB_NUMOTHERSOCK, 0, 0);
	EXPECT_EQ(ub_sock_charge(&u.sk, 1, 1), -ENOMEM);
	EXPECT_EQ(res(UB_NUMOTHERSOCK).failcnt, 1UL);
}

// Above the barrier each socket may take its share of the room up to the
// limit: over_barrier * socket limit + barrier <= limit; netlink none.
TEST_F(SockBc, AboveTheBarrierASocketTakesOnlyItsShareAndNetlinkNothing)
{
	limits(UB_OTHERSOCKBUF, 10000, 30000);
	limits(UB_NUMOTHERSOCK, 10, 10); // a share of (30000 - 10000) / 10 each
	fake_sock s(1, 2);
	ASSERT_EQ(ub_sock_charge(&s.sk, 1, 2), 0);
	res(UB_OTHERSOCKBUF).held = 10000;
	EXPECT_EQ(ub_sock_make_wreserv(&s.sk, UB_OTHERSOCKBUF, 2000), 0);
	EXPECT_EQ(s.bc().over_barrier, 2000UL);
	EXPECT_EQ(s.bc().send_reserve, 2000UL);
	EXPECT_EQ(res(UB_OTHERSOCKBUF).maxheld, 12000UL);
	EXPECT_FALSE(s.nospace());
	// One byte more than the share.
	EXPECT_EQ(ub_sock_make_wreserv(&s.sk, UB_OTHERSOCKBUF, 2001), -ENOMEM);
	EXPECT_EQ(s.bc().over_barrier, 2000UL);
	EXPECT_EQ(s.bc().send_reserve, 2000UL);
	EXPECT_EQ(res(UB_OTHERSOCKBUF).held, 12000UL);
	EXPECT_EQ(res(UB_OTHERSOCKBUF).failcnt, 1UL);
	EXPECT_TRUE(s.nospace());
	// Taking from the reservation: what it holds, no more.
	EXPECT_EQ(ub_sock_getwres_other(&s.sk, 1500), 0);
	EXPECT_EQ(s.bc().send_reserve, 500UL);

	fake_sock nl(16, 3);
	ASSERT_EQ(ub_sock_charge(&nl.sk, 16, 3), 0);
	EXPECT_EQ(ub_sock_make_wreserv(&nl.sk, UB_OTHERSOCKBUF, 1), -ENOMEM);
	EXPECT_EQ(nl.bc().over_barrier, 0UL);
	ub_sock_uncharge(&nl.sk);

	// A socket limit of "none" cannot wrap the share into a pass.
	limits(UB_NUMOTHERSOCK, UB_MAXVALUE, UB_MAXVALUE);
	EXPECT_EQ(ub_sock_make_wreserv(&s.sk, UB_OTHERSOCKBUF, 4000), -ENOMEM);

	// Freed with the above-barrier bytes still counted: the socket says so.
	ub_sock_uncharge(&s.sk);
	EXPECT_NE(printk_log().find("<4>ub_sock_uncharge: wch=1500 for ub "), std::string::npos);
	EXPECT_EQ(res(UB_NUMOTHERSOCK).held, 0UL);
}

// Growth of the reservation within the barrier is granted only within the
// limit too, and moves maxheld; a refusal leaves held and the reserve.
TEST_F(SockBc, AReservationWithinTheBarrierIsStillBoundByTheLimit)
{
	// held counts the 500 already reserved; the growth is size - 500.
	struct row {
		unsigned long barrier, limit, held, size;
		int err;
		unsigned long held_after, reserve_after, failcnt, maxheld;
	} rows[] = {
		{10000, 10000, 8000, 2500, 0, 10000, 2500, 0, 10000},    // exactly to both
		{10000, 9000, 8000, 2500, -ENOMEM, 8000, 500, 1, 0},     // past the limit alone
		{10000, 10000, 8000, 2501, -ENOMEM, 8000, 500, 1, 0},    // one byte past both
		{10000, 10000, 9999, 500, 0, 9999, 500, 0, 0},           // the reserve suffices
	};
	for (const row &r : rows) {
		limits(UB_OTHERSOCKBUF, r.barrier, r.limit);
		limits(UB_NUMOTHERSOCK, 1, 1); // no share above the barrier
		fake_sock s(1, 2);
		ASSERT_EQ(ub_sock_charge(&s.sk, 1, 2), 0);
		res(UB_OTHERSOCKBUF).held = r.held - 500;
		ASSERT_EQ(ub_sock_make_wreserv(&s.sk, UB_OTHERSOCKBUF, 500), 0);
		res(UB_OTHERSOCKBUF).maxheld = res(UB_OTHERSOCKBUF).failcnt = 0;
		EXPECT_EQ(ub_sock_make_wreserv(&s.sk, UB_OTHERSOCKBUF, r.size), r.err) << r.size;
		EXPECT_EQ(res(UB_OTHERSOCKBUF).held, r.held_after) << r.size;
		EXPECT_EQ(s.bc().send_reserve, r.reserve_after) << r.size;
		EXPECT_EQ(res(UB_OTHERSOCKBUF).failcnt, r.failcnt) << r.size;
		EXPECT_EQ(res(UB_OTHERSOCKBUF).maxheld, r.maxheld) << r.size;
		EXPECT_EQ(s.nospace(), r.err != 0) << r.size;
		EXPECT_EQ(s.bc().over_barrier, 0UL);
		ub_sock_uncharge(&s.sk);
		EXPECT_EQ(res(UB_OTHERSOCKBUF).held, r.held - 500);
		res(UB_OTHERSOCKBUF).held = 0;
	}
}

// A socket refused space waits on its beancounter's list and is woken, in
// order, when another returns space beyond what it keeps.
TEST_F(SockBc, AWaitingSocketIsWokenWhenAnotherReturnsSpace)
{
	limits(UB_OTHERSOCKBUF, 4000, 4000);
	fake_sock a(1, 2), b(1, 2), c(1, 2);
	for (fake_sock *s : {&a, &b, &c})
		ASSERT_EQ(ub_sock_charge(&s->sk, 1, 2), 0);
	ASSERT_EQ(ub_sock_make_wreserv(&a.sk, UB_OTHERSOCKBUF, 3000), 0);
	EXPECT_EQ(ub_sock_snd_queue_add(&b.sk, UB_OTHERSOCKBUF, 2000), -ENOMEM);
	EXPECT_EQ(ub_sock_snd_queue_add(&c.sk, UB_OTHERSOCKBUF, 2000), -ENOMEM);
	EXPECT_EQ(ub_sock_snd_queue_add(&b.sk, UB_OTHERSOCKBUF, 2000), -ENOMEM); // queued once
	EXPECT_EQ(ub->other_wait_list.next, &b.bc().wait_link);
	EXPECT_EQ(ub->other_wait_list.prev, &c.bc().wait_link);

	// a gives back 2000 and keeps 1000: room for b, not then for c.
	ub_sock_retwres_other(&a.sk, 0, 1000);
	EXPECT_EQ(a.bc().send_reserve, 1000UL);
	EXPECT_EQ(b.woken, 1);
	EXPECT_EQ(b.bc().send_reserve, 2000UL);
	EXPECT_EQ(c.woken, 0);
	EXPECT_EQ(ub->other_wait_list.next, &c.bc().wait_link);
	EXPECT_EQ(res(UB_OTHERSOCKBUF).held, 3000UL);

	// A socket taken off its list is not woken.
	ub_sock_sndqueuedel(&c.sk);
	ub_sock_retwres_other(&b.sk, 0, 0);
	EXPECT_EQ(c.woken, 0);
	EXPECT_TRUE(list_empty(&ub->other_wait_list));
	// A successful try cancels the caller's sleep.
	bcfake::task.state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(ub_sock_snd_queue_add(&c.sk, UB_OTHERSOCKBUF, 2000), 0);
	EXPECT_EQ(bcfake::task.state, TASK_RUNNING);
	for (fake_sock *s : {&a, &b, &c})
		ub_sock_uncharge(&s->sk);
	EXPECT_EQ(res(UB_OTHERSOCKBUF).held, 0UL);
}

// Under an eighth of a barrier of 1 MB or more a returned buffer grows the
// reservation; otherwise what exceeds keep goes back.
TEST_F(SockBc, ReturnsBelowAnEighthOfAGenerousBarrierGrowTheReserve)
{
	limits(UB_TCPSNDBUF, 8 * MB, 16 * MB);
	fake_sock s(2, 1);
	ASSERT_EQ(ub_sock_charge(&s.sk, 2, 1), 0);
	fake_skb buf(1000);
	ASSERT_EQ(ub_sock_tcp_chargesend(&s.sk, &buf.skb, UB_BARRIER), 0);
	unsigned long size = buf.skb.charge_size;
	EXPECT_EQ(s.bc().send_reserve, 8944 - size); // from the reservation
	EXPECT_EQ(buf.skb.owner_sock, &s.sk);
	ub_skb_uncharge(&buf.skb);
	EXPECT_EQ(s.bc().send_reserve, 8944UL);
	EXPECT_EQ(buf.skb.charge_ub, nullptr);

	res(UB_TCPSNDBUF).held = 2 * MB; // no longer generous
	ASSERT_EQ(ub_sock_tcp_chargesend(&s.sk, &buf.skb, UB_BARRIER), 0);
	ub_skb_uncharge(&buf.skb);
	EXPECT_EQ(s.bc().send_reserve, 8944 - size); // keep = the reserve before
	EXPECT_EQ(res(UB_TCPSNDBUF).held, 2 * MB - size);
	ub_sock_uncharge(&s.sk);
}

// A TCP receive in the soft mode passes the barrier within the limit and
// the socket's share and raises the pressure; it falls as buffers go.
TEST_F(SockBc, TcpReceivePressureRisesAboveTheBarrierAndFallsBelowIt)
{
	limits(UB_TCPRCVBUF, 8000, 20000);
	limits(UB_NUMTCPSOCK, 4, 4);
	fake_sock s(2, 1);
	ASSERT_EQ(ub_sock_charge(&s.sk, 2, 1), 0);
	fake_skb a(1000), b(1000);
	ASSERT_EQ(skb_charge_fullsize(&a.skb), 2236UL);
	res(UB_TCPRCVBUF).held = 5000;
	EXPECT_EQ(ub_sock_tcp_chargerecv(&s.sk, &a.skb, UB_RECV_SOFT), 0); // 7236: under the barrier
	EXPECT_EQ(ub->rmem_pressure, 0);
	EXPECT_EQ(ub_sock_tcp_chargerecv(&s.sk, &b.skb, UB_RECV_HARD), -ENOMEM);
	EXPECT_EQ(res(UB_TCPRCVBUF).failcnt, 1UL);
	// With data queued, room for one segment of the largest size for
	// every socket is kept back: 9472 + 3000 * 4 is past the limit.
	ub->maxadvmss = 3000;
	atomic_set(&s.sk.sk_rmem_alloc, 1);
	EXPECT_EQ(ub_sock_tcp_chargerecv(&s.sk, &b.skb, UB_RECV_SOFT), -ENOMEM);
	atomic_set(&s.sk.sk_rmem_alloc, 0);
	EXPECT_EQ(ub_sock_tcp_chargerecv(&s.sk, &b.skb, UB_RECV_SOFT), 0);
	EXPECT_EQ(ub->rmem_pressure, 2);
	EXPECT_EQ(res(UB_TCPRCVBUF).held, 9472UL);
	EXPECT_EQ(res(UB_TCPRCVBUF).failcnt, 2UL);
	fake_skb c(1000);
	res(UB_TCPRCVBUF).limit = 9472;
	EXPECT_EQ(ub_sock_tcp_chargerecv(&s.sk, &c.skb, UB_RECV_FORCE), 0); // never refused
	ub_skb_uncharge(&c.skb);

	ub_skb_uncharge(&b.skb); // 7236: at most the barrier
	EXPECT_EQ(ub->rmem_pressure, 1);
	ub_skb_uncharge(&a.skb); // 5000: at most three quarters of it
	EXPECT_EQ(ub->rmem_pressure, 0);
	EXPECT_EQ(res(UB_TCPRCVBUF).held, 5000UL);
	res(UB_TCPRCVBUF).held = 0;
	ub_sock_uncharge(&s.sk);
}

// A received datagram is charged along the whole chain under each level's
// barrier; its release returns every level.
TEST_F(SockBc, AReceivedDatagramIsChargedAlongTheChainWithinEachBarrier)
{
	constexpr unsigned long CHARGE = 2236; // a 1000-byte data area
	struct user_beancounter *sub = get_subbeancounter_byid(ub, 7, 1);
	ASSERT_NE(sub, nullptr);
	init_beancounter_nolimits(sub);
	struct row {
		bool in_sub;
		unsigned long top_barrier, sub_barrier;
		int err;
		bool top_fails, sub_fails;
	} rows[] = {
		{false, 1000 + CHARGE, 0, 0, false, false},         // to the barrier exactly
		{false, 1000 + CHARGE - 1, 0, -ENOMEM, true, false}, // one byte past it
		{true, UB_MAXVALUE, 500 + CHARGE, 0, false, false},
		{true, UB_MAXVALUE, 500 + CHARGE - 1, -ENOMEM, false, true}, // the sub refuses
		{true, 1000 + CHARGE - 1, UB_MAXVALUE, -ENOMEM, true, false}, // the top refuses
	};
	for (const row &r : rows) {
		struct user_beancounter *own = r.in_sub ? sub : ub;
		bcfake::task.task_bc.exec_bc = own;
		limits(UB_DGRAMRCVBUF, r.top_barrier, UB_MAXVALUE);
		sub->parms[UB_DGRAMRCVBUF].barrier = r.in_sub ? r.sub_barrier : UB_MAXVALUE;
		sub->parms[UB_DGRAMRCVBUF].limit = UB_MAXVALUE;
		for (struct user_beancounter *b : {ub, sub})
			b->parms[UB_DGRAMRCVBUF].maxheld = b->parms[UB_DGRAMRCVBUF].failcnt = 0;
		res(UB_DGRAMRCVBUF).held = 1000;
		res(UB_DGRAMRCVBUF, sub).held = 500;
		fake_sock s(2, 2);
		ASSERT_EQ(ub_sock_charge(&s.sk, 2, 2), 0);
		fake_skb buf(1000);
		unsigned long top_charge = r.err ? 0 : CHARGE, sub_charge = r.err || !r.in_sub ? 0 : CHARGE;
		EXPECT_EQ(ub_sockrcvbuf_charge(&s.sk, &buf.skb), r.err) << r.top_barrier << " " << r.sub_barrier;
		EXPECT_EQ(res(UB_DGRAMRCVBUF).held, 1000 + top_charge);
		EXPECT_EQ(res(UB_DGRAMRCVBUF, sub).held, 500 + sub_charge);
		EXPECT_EQ(res(UB_DGRAMRCVBUF).maxheld, r.err ? 0 : 1000 + CHARGE);
		EXPECT_EQ(res(UB_DGRAMRCVBUF).failcnt, r.top_fails ? 1UL : 0UL);
		EXPECT_EQ(res(UB_DGRAMRCVBUF, sub).failcnt, r.sub_fails ? 1UL : 0UL);
		if (r.err) {
			EXPECT_EQ(buf.skb.charge_ub, nullptr);
		} else {
			EXPECT_EQ(buf.skb.charge_ub, own);
			EXPECT_EQ(buf.skb.charge_size, CHARGE);
			EXPECT_EQ(buf.skb.charge_resource, (u32)UB_DGRAMRCVBUF);
			EXPECT_EQ(buf.skb.owner_sock, &s.sk);
			ub_skb_uncharge(&buf.skb);
			EXPECT_EQ(buf.skb.charge_ub, nullptr);
			EXPECT_EQ(buf.skb.charge_size, 0U);
		}
		EXPECT_EQ(res(UB_DGRAMRCVBUF).held, 1000UL);
		EXPECT_EQ(res(UB_DGRAMRCVBUF, sub).held, 500UL);
		ub_sock_uncharge(&s.sk);
	}
	res(UB_DGRAMRCVBUF, sub).held = 0;
	bcfake::task.task_bc.exec_bc = ub;
	put_beancounter(sub);
}

// A sent buffer's release returns othersockbuf on every level, lowers its
// socket's above-barrier total and wakes the socket that waits for room.
TEST_F(SockBc, ASentBufferReleasedReturnsItsRoomAndWakesAWaiter)
{
	for (bool in_sub : {false, true}) {
		struct user_beancounter *sub = get_subbeancounter_byid(ub, 9, 1);
		ASSERT_NE(sub, nullptr);
		init_beancounter_nolimits(sub);
		bcfake::task.task_bc.exec_bc = in_sub ? sub : ub;
		limits(UB_NUMOTHERSOCK, UB_MAXVALUE, UB_MAXVALUE);
		fake_sock a(2, 2), b(2, 2);
		ASSERT_EQ(ub_sock_charge(&a.sk, 2, 2), 0);
		ASSERT_EQ(ub_sock_charge(&b.sk, 2, 2), 0);
		limits(UB_OTHERSOCKBUF, 2000, 5000);
		limits(UB_NUMOTHERSOCK, 1, 1); // a share of 3000 above the barrier
		ASSERT_EQ(ub_sock_getwres_other(&a.sk, 3000), 0);
		EXPECT_EQ(a.bc().send_reserve, 0UL);
		EXPECT_EQ(a.bc().over_barrier, 3000UL);
		fake_skb buf(0);
		ub_skb_set_charge(&buf.skb, &a.sk, 3000, UB_OTHERSOCKBUF);
		EXPECT_EQ(res(UB_OTHERSOCKBUF, sub).held, in_sub ? 3000UL : 0UL);
		// b's 2500 is within its share but, beside a's 3000, past the
		// limit: it waits.
		EXPECT_EQ(ub_sock_snd_queue_add(&b.sk, UB_OTHERSOCKBUF, 2500), -ENOMEM);
		EXPECT_EQ(b.woken, 0);

		ub_skb_uncharge(&buf.skb);
		EXPECT_EQ(buf.skb.charge_ub, nullptr);
		EXPECT_EQ(a.bc().over_barrier, 0UL);
		EXPECT_EQ(b.woken, 1);
		EXPECT_EQ(b.bc().send_reserve, 2500UL);
		EXPECT_TRUE(list_empty(&ub->other_wait_list));
		EXPECT_EQ(res(UB_OTHERSOCKBUF).held, 2500UL);
		EXPECT_EQ(res(UB_OTHERSOCKBUF, sub).held, in_sub ? 2500UL : 0UL);
		ub_sock_uncharge(&b.sk);
		printk_log().clear();
		ub_sock_uncharge(&a.sk);
		EXPECT_EQ(printk_log().find("wch="), std::string::npos); // nothing left above the barrier
		EXPECT_EQ(res(UB_OTHERSOCKBUF).held, 0UL);
		EXPECT_EQ(res(UB_OTHERSOCKBUF, sub).held, 0UL);
		bcfake::task.task_bc.exec_bc = ub;
		put_beancounter(sub);
	}
}

// The charge of a buffer: the power of two for its data and shared info,
// the descriptor, its page fragments and its fragment list.
TEST_F(SockBc, ABufferIsChargedItsWholeFootprint)
{
	struct row {
		unsigned long data;
		u16 frags;
		unsigned long charge;
	} rows[] = {
		{0, 0, 512 + 188},      // (0 + 363) & ~127 = 256, + 236 = 492 -> 512
		{148, 0, 1024 + 188},   // 384 + 236 = 620 -> 1024
		{1000, 0, 2048 + 188},  // 1280 + 236 = 1516 -> 2048
		{1000, 2, 2236 + 8192}, // and two pages
		{3800, 0, 8192 + 188},  // 4096 + 236 = 4332 -> 8192
		{3604, 0, 4096 + 188},  // 3840 + 236 = 4076 -> 4096
		{3605, 0, 8192 + 188},  // 3968 + 236 = 4204 -> 8192
	};
	for (const row &r : rows) {
		fake_skb b(r.data);
		b.set_frags(r.frags);
		EXPECT_EQ(skb_charge_fullsize(&b.skb), r.charge) << r.data;
	}
	fake_skb head(1000), tail(0);
	skb_shinfo(&head.skb)->frag_list = &tail.skb;
	EXPECT_EQ(skb_charge_fullsize(&head.skb), 2236UL + 700UL);
}

// A sub-beancounter's socket is charged on the top and forced below it;
// the top's barrier decides.
TEST_F(SockBc, ASubBeancounterSocketIsChargedOnTheTopAndForcedBelow)
{
	struct user_beancounter *sub = get_subbeancounter_byid(ub, 5, 1);
	ASSERT_NE(sub, nullptr);
	bcfake::task.task_bc.exec_bc = sub;
	limits(UB_NUMOTHERSOCK, 1, 1);
	sub->parms[UB_NUMOTHERSOCK].limit = sub->parms[UB_NUMOTHERSOCK].barrier = 0;
	fake_sock s(1, 2);
	ASSERT_EQ(ub_sock_charge(&s.sk, 1, 2), 0); // the sub's own limit is not asked
	EXPECT_EQ(res(UB_NUMOTHERSOCK).held, 1UL);
	EXPECT_EQ(res(UB_NUMOTHERSOCK, sub).held, 1UL);
	EXPECT_EQ(ub_sock_make_wreserv(&s.sk, UB_OTHERSOCKBUF, 3000), 0);
	EXPECT_EQ(res(UB_OTHERSOCKBUF, sub).held, 3000UL);
	fake_sock t(1, 2);
	EXPECT_EQ(ub_sock_charge(&t.sk, 1, 2), -ENOMEM); // the top's limit
	ub_sock_uncharge(&s.sk);
	EXPECT_EQ(res(UB_NUMOTHERSOCK, sub).held, 0UL);
	EXPECT_EQ(res(UB_OTHERSOCKBUF, sub).held, 0UL);
	EXPECT_EQ(res(UB_OTHERSOCKBUF).held, 0UL);
}

// A TCP send page comes from the reservation, else from an enlarged one
// with the rest forced; detaching gives it back or to the last buffer.
TEST_F(SockBc, ASendPageIsReservedWholeAndDetachedBack)
{
	limits(UB_TCPSNDBUF, 8 * MB, 16 * MB);
	fake_sock s(2, 1);
	ASSERT_EQ(ub_sock_charge(&s.sk, 2, 1), 0);
	EXPECT_EQ(ub_sock_tcp_chargepage(&s.sk), 0);
	EXPECT_EQ(s.bc().send_reserve, 8944UL - 4096);
	ub_sock_tcp_detachpage(&s.sk); // empty write queue
	EXPECT_EQ(s.bc().send_reserve, 8944UL);

	// A barrier reached: 1792 more fit, the rest of the page is forced.
	s.bc().send_reserve = 0;
	limits(UB_TCPSNDBUF, 10000, 10000);
	res(UB_TCPSNDBUF).held = 10000 - 1792;
	EXPECT_EQ(ub_sock_tcp_chargepage(&s.sk), 0);
	EXPECT_EQ(s.bc().send_reserve, 0UL);
	EXPECT_EQ(res(UB_TCPSNDBUF).held, 10000UL - 1792 + 4096);
	res(UB_TCPSNDBUF).held = 10000;
	EXPECT_EQ(ub_sock_tcp_chargepage(&s.sk), -ENOMEM);

	// Too many orphans: a quarter of the socket barrier.
	limits(UB_NUMTCPSOCK, 40, 40);
	EXPECT_EQ(__ub_too_many_orphans(&s.sk, 9), 0);
	EXPECT_NE(__ub_too_many_orphans(&s.sk, 10), 0);
	res(UB_TCPSNDBUF).held = 8944;
	s.bc().send_reserve = 0;
	ub_sock_uncharge(&s.sk);
}

} // namespace
