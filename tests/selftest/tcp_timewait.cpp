// The death row of time-wait sockets on a row of the test's own: which
// calendar or wheel slot a socket lands in, rescheduling, the calendar's
// run to idle, the wheel's kill quota with the work item taking the rest,
// and each socket's count and memory in the beancounter of the socket it
// came from. The sockets are real time-wait sockets of a kernel TCP
// socket, on no table; the clock is moved as the wire fuzzers move it.
#include <kavix/selftest.h>
#include <kavix/beancounter.h>
#include <kavix/net.h>
#include <kavix/slab.h>
#include <kavix/workqueue.h>
#include <kavix/bottom_half.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/cpumask.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp_conn.h>
#include <net/sock.h>
#include <net/ip.h>
#include "tcp_wire.h"

namespace {

constexpr unsigned long LEN = TCP_TIMEWAIT_LEN, PERIOD = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS;
constexpr int MANY = 250;

struct inet_timewait_death_row row;

void row_init()
{
	row = {};
	spin_lock_init(&row.row_lock);
	SpinGuard g(&row.row_lock);
	row.cal_hand = -1;
	setup_timer(&row.cal_timer, inet_twdr_twcal_tick, (unsigned long)&row);
	row.wheel_period = (int)PERIOD;
	INIT_WORK(&row.kill_work, inet_twdr_twkill_work);
	setup_timer(&row.wheel_timer, inet_twdr_hangman, (unsigned long)&row);
	row.hashinfo = &tcp_hashinfo;
	row.max_buckets = 16384;
	row.ub_counting = 1;
}

bool on_list(struct hlist_head *h, struct tcp_timewait_sock *tw)
{
	for (struct hlist_node *n = h->first; n; n = n->next)
		if (n == &tw->tw_death_node)
			return true;
	return false;
}

int list_len(struct hlist_head *h)
{
	int n = 0;
	for (struct hlist_node *p = h->first; p; p = p->next)
		n++;
	return n;
}

unsigned long counter(enum linux_mib c) { return snmp_fold_field(&init_net.ipv4->mib_ext, c); }

int scheduled()
{
	SpinBhGuard g(&row.row_lock);
	return row.scheduled_count;
}

// A time-wait socket as TCP would make one of sk; the caller's reference.
struct tcp_timewait_sock *make_tw(struct sock *sk)
{
	local_bh_disable();
	struct tcp_timewait_sock *tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
	local_bh_enable();
	return tw;
}

void schedule(struct tcp_timewait_sock *tw, unsigned long timeo)
{
	inet_twsk_schedule(tw, &row, timeo, LEN);
}

// Where scheduling puts a socket, each case on a calendar at rest. The
// clock ticks meanwhile: the moment scheduling saw is between the reads
// before and after.
void slot_cases(struct selftest_ctx *__kt, struct sock *sk)
{
	static const struct {
		unsigned long timeo;
		int ahead; // slots ahead of the wheel's hand; -1: on the calendar
	} cases[] = {
		{LEN, 7},  {LEN - 1, 7}, {2 * PERIOD + 1, 3}, {PERIOD, 1}, {4096, 1},
		{3969, 1}, {3968, -1},	 {3500, -1},	      {129, -1},   {1, -1},
	};
	for (const auto &c : cases) {
		struct tcp_timewait_sock *tw = make_tw(sk);
		KT_EXPECT(tw != nullptr);
		if (!tw)
			return;
		unsigned long before = jiffies;
		schedule(tw, c.timeo);
		unsigned long after = jiffies;
		bool fit;
		{
			SpinBhGuard g(&row.row_lock);
			unsigned long at = row.wheel_timer.expires - PERIOD;
			fit = at - before <= after - before && row.scheduled_count == 1 && timer_pending(&row.wheel_timer);
			if (c.ahead >= 0) {
				fit = fit && on_list(&row.wheel[(row.wheel_pos + c.ahead) & 7], tw) &&
				      tw->tw_ttd == at + c.timeo && row.cal_hand == -1;
			} else {
				// A calendar at rest starts with its hand on now.
				unsigned long due = (c.timeo + 127) / 128;
				fit = fit && row.cal_hand == 0 && row.cal_start == at && on_list(&row.cal_rows[due], tw) &&
				      tw->tw_ttd == at + due * 128 && timer_pending(&row.cal_timer) &&
				      row.cal_timer.expires == tw->tw_ttd;
			}
		}
		if (!fit)
			printk(KERN_ERR "tcp_timewait: timeo %lu not in its slot\n", c.timeo);
		KT_EXPECT(fit);
		inet_twsk_deschedule(tw, &row);
		KT_EXPECT_EQ(scheduled(), 0);
		KT_EXPECT(!timer_pending(&row.wheel_timer));
		KT_EXPECT_EQ(atomic_read(&tw->sk_refcount), 1);
		tcp_tw_put(tw);
		// Back at rest for the next case.
		del_timer_sync(&row.cal_timer);
		SpinBhGuard g(&row.row_lock);
		row.cal_hand = -1;
	}
}

// A rescheduled socket moves and is counted once; a running calendar
// takes a socket relative to its hand and is re-armed for an earlier
// one; its run past 32 slots with nothing left leaves it at rest.
void calendar_cases(struct selftest_ctx *__kt, struct sock *sk, struct user_beancounter *ub)
{
	struct tcp_timewait_sock *a = make_tw(sk), *b = make_tw(sk), *c = make_tw(sk);
	KT_EXPECT(a && b && c);
	if (!a || !b || !c)
		return;
	unsigned long killed0 = counter(TWKilled);
	schedule(a, LEN);
	schedule(a, 3500);
	KT_EXPECT_EQ(scheduled(), 1);
	KT_EXPECT_EQ(ub->tw_count, 1);
	KT_EXPECT_EQ(atomic_read(&a->sk_refcount), 2); // ours and the row's
	unsigned long t0;
	{
		SpinBhGuard g(&row.row_lock);
		t0 = row.cal_start;
		KT_EXPECT(!on_list(&row.wheel[(row.wheel_pos + 7) & 7], a));
		KT_EXPECT(row.cal_hand == 0 && on_list(&row.cal_rows[28], a));
		KT_EXPECT_EQ(row.cal_timer.expires, t0 + 28 * 128);
	}
	schedule(b, 200); // slot 2: the calendar's timer comes earlier
	{
		SpinBhGuard g(&row.row_lock);
		KT_EXPECT(on_list(&row.cal_rows[2], b));
		KT_EXPECT_EQ(row.cal_timer.expires, b->tw_ttd);
	}
	KT_EXPECT_EQ(scheduled(), 2);
	KT_EXPECT_EQ(ub->tw_count, 2);
	tcp_tw_put(b); // the row holds it alone now
	clock_forward(2 * 128, 128);
	// b's slot is past and killed; the hand is on the first slot to come,
	// its timer for a's.
	{
		SpinBhGuard g(&row.row_lock);
		KT_EXPECT_EQ(row.cal_hand, 3);
		KT_EXPECT_EQ(row.cal_start, t0 + 3 * 128);
		KT_EXPECT(timer_pending(&row.cal_timer) && row.cal_timer.expires == t0 + 28 * 128);
		KT_EXPECT_EQ(row.scheduled_count, 1);
	}
	KT_EXPECT_EQ(counter(TWKilled), killed0 + 1);
	KT_EXPECT_EQ(ub->tw_count, 1);
	schedule(c, 3500);
	{
		SpinBhGuard g(&row.row_lock);
		KT_EXPECT(on_list(&row.cal_rows[(3 + 28) & 31], c));
	}
	KT_EXPECT_EQ(ub->tw_count, 2);
	tcp_tw_put(a);
	tcp_tw_put(c);
	clock_forward(33 * 128, 128);
	{
		SpinBhGuard g(&row.row_lock);
		KT_EXPECT_EQ(row.cal_hand, -1);
		KT_EXPECT(!timer_pending(&row.cal_timer));
		KT_EXPECT_EQ(row.scheduled_count, 0);
		KT_EXPECT(!timer_pending(&row.wheel_timer));
	}
	KT_EXPECT_EQ(counter(TWKilled), killed0 + 3);
	KT_EXPECT_EQ(ub->tw_count, 0);
}

// One wheel slot of MANY sockets: one turn of the hangman kills 101 of
// them, the work item the rest.
void quota_case(struct selftest_ctx *__kt, struct sock *sk, struct user_beancounter *ub)
{
	unsigned long tw0 = counter(TW);
	int made = 0;
	for (; made < MANY; made++) {
		struct tcp_timewait_sock *tw = make_tw(sk);
		if (!tw)
			break;
		schedule(tw, PERIOD); // one slot ahead of the hand
		tcp_tw_put(tw);
	}
	KT_EXPECT_EQ(made, MANY);
	KT_EXPECT_EQ(scheduled(), made);
	KT_EXPECT_EQ(ub->tw_count, made);
	// The hangman's turns, run here with the work item's processor held:
	// the first meets the empty slot under the hand, the second the full one.
	int pos0;
	{
		SpinBhGuard g(&row.row_lock);
		pos0 = row.wheel_pos;
		KT_EXPECT_EQ(list_len(&row.wheel[(pos0 + 1) & 7]), made);
	}
	local_bh_disable();
	unsigned slot = (unsigned)(pos0 + 1) & 7;
	bool first_idle, quota;
	inet_twdr_hangman((unsigned long)&row);
	{
		SpinGuard g(&row.row_lock);
		first_idle = row.scheduled_count == made && row.wheel_pos == (int)slot && !row.work_slots;
	}
	inet_twdr_hangman((unsigned long)&row);
	{
		SpinGuard g(&row.row_lock);
		int left = made - (INET_TWDR_TWKILL_QUOTA + 1);
		quota = row.scheduled_count == left && row.work_slots == 1U << slot &&
			list_len(&row.wheel[slot]) == left && timer_pending(&row.wheel_timer) &&
			row.wheel_pos == (int)((slot + 1) & 7);
	}
	local_bh_enable();
	KT_EXPECT(first_idle);
	KT_EXPECT(quota);
	KT_EXPECT_EQ(ub->tw_count, made - (INET_TWDR_TWKILL_QUOTA + 1));
	flush_scheduled_work();
	{
		SpinBhGuard g(&row.row_lock);
		KT_EXPECT_EQ(row.scheduled_count, 0);
		KT_EXPECT_EQ(row.work_slots, 0U);
		KT_EXPECT(hlist_empty(&row.wheel[slot]));
	}
	KT_EXPECT_EQ(counter(TW), tw0 + (unsigned long)made);
	KT_EXPECT_EQ(ub->tw_count, 0);
	// The timer still armed finds nothing and stops.
	clock_forward(PERIOD, PERIOD);
	KT_EXPECT(!timer_pending(&row.wheel_timer));
}

} // namespace

// Its clock moves every other deadline too, and another processor's
// timers would not see it: it runs only in a boot of its own.
KSELFTEST_THREADS(tcp_timewait)
{
	static const char own[] = "selftest=tcp_timewait";
	const char *named = strstr(saved_command_line, own);
	if (!named || (named[sizeof(own) - 1] && named[sizeof(own) - 1] != ' ') || num_online_cpus() > 1) {
		KT_SKIP("moves the clock: needs a boot of its own on one processor");
		return;
	}
	struct user_beancounter *ub = get_beancounter_byuid(4242, 1);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	struct socket *sock = nullptr;
	// The socket, and so its time-wait sockets, belong to ub, as an
	// accepted child belongs to its environment's.
	struct user_beancounter *saved = set_exec_ub(ub);
	int err = sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);
	if (!err && ub_sock_charge(sock->sk, PF_INET, SOCK_STREAM)) {
		sock_release(sock);
		err = -ENOMEM;
	}
	set_exec_ub(saved);
	KT_EXPECT_EQ(err, 0);
	if (err) {
		put_beancounter(ub);
		return;
	}
	struct sock *sk = sock->sk;
	KT_EXPECT(sk->sk_ub_charge.bc == ub);
	row_init();
	// Memory: each socket charged to ub as one object of the cache.
	unsigned long held0 = ub->parms[UB_KMEMSIZE].held;
	struct tcp_timewait_sock *tw = make_tw(sk);
	KT_EXPECT(tw != nullptr);
	if (tw) {
		KT_EXPECT(tw->tw_ub == ub && atomic_read(&tw->sk_refcount) == 1 && hlist_unhashed(&tw->tw_death_node));
		KT_EXPECT_EQ(ub->parms[UB_KMEMSIZE].held,
			     held0 + (unsigned long)kmem_cache_objuse(tcp_prot.twsk_prot->twsk_slab));
		tcp_tw_put(tw);
		KT_EXPECT_EQ(ub->parms[UB_KMEMSIZE].held, held0);
	}
	slot_cases(__kt, sk);
	calendar_cases(__kt, sk, ub);
	quota_case(__kt, sk, ub);
	KT_EXPECT_EQ(ub->parms[UB_KMEMSIZE].held, held0);
	del_timer_sync(&row.cal_timer);
	del_timer_sync(&row.wheel_timer);
	sock_release(sock);
	put_beancounter(ub);
}
