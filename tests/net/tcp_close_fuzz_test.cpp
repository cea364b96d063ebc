// Two engines with the state machine streaming to each other, then closing
// (one side first, the other after it, both at once, or one aborting) while
// forged segments reach them: FINs, RSTs and SYNs in and out of the window,
// data past a FIN, ACKs of data never sent, duplicates and reordering. After
// every segment the queues stay consistent, the state is one the segment
// could lead to, nothing is queued past a FIN the reader took and a closed
// socket takes no more buffers; teardown gives back every buffer.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_slab.h"
#include "net_fakes.h"
#include "tcp_harness.h"
#include "tcp_fuzz.h"
#include <net/tcp_conn.h>
#include <kavix/string.h>

using namespace tcpharness;

namespace statefake {
extern std::vector<int> time_waits;
extern std::vector<const struct sock *> time_wait_socks;
} // namespace statefake

namespace {

// What a segment can do to a connection, as its flags and payload say.
enum Kind : unsigned { kAck = 1, kFin = 2, kRst = 4, kSyn = 8, kData = 16, kAll = 31 };

// The states reachable from s by one segment of the kinds given: the ACK
// of our FIN first, then the peer's FIN (in order, or out of order and
// completed by data), and a reset or an abort on either. Rounds chain
// several segments, for a tick.
std::set<int> reachable(int s, unsigned kinds, int rounds)
{
	auto step = [](std::set<int> &out, unsigned kind) {
		std::set<int> in = out;
		for (int t : in) {
			if ((kind & kAck) && t == TCP_FIN_WAIT1)
				out.insert(TCP_FIN_WAIT2);
			if ((kind & kAck) && t == TCP_CLOSING)
				out.insert(TCP_TIME_WAIT);
			if ((kind & kAck) && t == TCP_LAST_ACK)
				out.insert(TCP_CLOSE);
			if ((kind & (kFin | kData)) && t == TCP_ESTABLISHED)
				out.insert(TCP_CLOSE_WAIT);
			if ((kind & (kFin | kData)) && t == TCP_FIN_WAIT1)
				out.insert(TCP_CLOSING);
			if ((kind & (kFin | kData)) && t == TCP_FIN_WAIT2)
				out.insert(TCP_TIME_WAIT);
			// Data after the receiving side shut down aborts.
			if ((kind & (kRst | kSyn)) || ((kind & kData) && t != TCP_ESTABLISHED))
				out.insert(TCP_CLOSE);
		}
	};
	std::set<int> out = {s};
	for (int r = 0; r < rounds; r++)
		for (unsigned kind : {(unsigned)kAck, kFin | kData, kRst | kSyn | kData})
			step(out, kinds & kind);
	// Time-wait is recorded, and the socket goes on CLOSED.
	if (out.count(TCP_TIME_WAIT))
		out.insert(TCP_CLOSE);
	return out;
}

enum class Plan { OneThenOther, BothAtOnce, Abort };

class CloseFuzzer : public Fuzzer {
public:
	CloseFuzzer(u32 seed, Options o, u32 loss_ppm) : Fuzzer(seed, o, loss_ppm, tcp_rcv_state_process)
	{
		refuse_closes_pct = 99;
		begin();
	}

	unsigned ticks = 0, close_at = 0, time_waits = 0, aborts = 0, completed = 0, resets_asked = 0;
	unsigned states_seen = 0; // a bit per state any endpoint was in
	Plan plan = Plan::OneThenOther;
	int first = 0;
	bool tainted = false;		 // a forged segment ended or cut the stream
	int state[2] = {};		 // as last checked
	unsigned step_time_waits = 0; // time-waits recorded before the step
	bool done_seen[2] = {};
	u32 done_nxt[2] = {};
	int rmem_closed[2] = {}, wmem_closed[2] = {};

	void begin()
	{
		plan = (Plan)r.below(3);
		first = (int)r.below(2);
		close_at = ticks + 20 + r.below(150);
		tainted = false;
		for (int i = 0; i < 2; i++) {
			state[i] = TCP_ESTABLISHED;
			done_seen[i] = false;
		}
		statefake::time_waits.clear();
		statefake::time_wait_socks.clear();
		step_time_waits = 0;
	}

	// The user's close: no more writing, and the FIN after what was written.
	void user_close(int i)
	{
		struct sock *sk = l->ep[i].tp;
		struct tcp_sock *tp = l->ep[i].tp;
		int next = sk->sk_state == TCP_ESTABLISHED ? TCP_FIN_WAIT1
			   : sk->sk_state == TCP_CLOSE_WAIT ? TCP_LAST_ACK
							    : -1;
		if (next < 0 || fin_sent[i])
			return;
		l->enter(i);
		l->ep[i].to_send = 0;
		tcp_set_state(sk, next);
		fin_sent[i] = true;
		fin_seq[i] = tp->write_end;
		tcp_send_fin(sk);
		state[i] = next;
	}

	// The user aborts: a reset to the peer, and the socket is done.
	void user_abort(int i)
	{
		struct sock *sk = l->ep[i].tp;
		if (sk->sk_state == TCP_CLOSE)
			return;
		l->enter(i);
		l->ep[i].to_send = 0;
		tcp_send_active_reset(sk, GFP_KERNEL);
		tcp_done(sk);
		state[i] = TCP_CLOSE;
		rmem_closed[i] = atomic_read(&sk->sk_rmem_alloc);
		wmem_closed[i] = sk->sk_wmem_queued;
		aborts++;
	}

	// The users' part of the plan, once per tick.
	void users()
	{
		if (ticks < close_at)
			return;
		switch (plan) {
		case Plan::BothAtOnce:
			user_close(0);
			user_close(1);
			break;
		case Plan::OneThenOther:
			user_close(first);
			// The other side closes once it has read the FIN.
			if (fin_read[1 - first] && r.pct(5))
				user_close(1 - first);
			break;
		case Plan::Abort:
			if (ticks == close_at)
				user_abort(first);
			break;
		}
	}

	// The checks this fuzzer adds to the queue checks, after a step that
	// could take the kinds given: a forged segment's or everything a tick
	// can deliver.
	bool check_states(const char *what, int to, unsigned kinds)
	{
		if (!check(what))
			return false;
		for (int i = 0; i < 2 && failure.empty(); i++) {
			struct sock *sk = l->ep[i].tp;
			struct tcp_sock *tp = l->ep[i].tp;
			int now = sk->sk_state;
			bool tw = false;
			for (size_t k = step_time_waits; k < statefake::time_wait_socks.size(); k++)
				tw |= statefake::time_wait_socks[k] == sk;
			if (tw)
				time_waits++;
			int reached = tw ? TCP_TIME_WAIT : now;
			std::string c;
			if (i == to || to < 0) {
				std::set<int> ok = reachable(state[i], kinds, to < 0 ? 3 : 1);
				if (!ok.count(reached))
					c = "state " + std::to_string(state[i]) + " -> " + std::to_string(reached) +
					    " by kinds " + std::to_string(kinds);
			} else if (reached != state[i]) {
				c = "state of the other endpoint moved";
			}
			states_seen |= 1u << state[i] | 1u << reached;
			// After the peer's FIN the sequence space ends there.
			if (c.empty() && sock_flag(sk, SOCK_DONE)) {
				if (!done_seen[i]) {
					done_seen[i] = true;
					done_nxt[i] = tp->rcv_nxt;
				} else if (tp->rcv_nxt != done_nxt[i]) {
					c = "rcv_nxt moved past the FIN";
				}
				if (c.empty() && skb_peek(&tp->ooo_queue))
					c = "out-of-order data kept after the FIN";
			}
			bool fin_queued = false;
			for (struct sk_buff *skb = skb_peek(&sk->sk_receive_queue); skb && c.empty();
			     skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next) {
				if (fin_queued || (done_seen[i] && after(TCP_SKB_CB(skb)->seg_end, done_nxt[i])))
					c = "data queued past a FIN";
				fin_queued = tcp_hdr(skb)->flags & TCPH_FIN;
			}
			if (c.empty() && fin_read[i] && skb_peek(&sk->sk_receive_queue))
				c = "data queued after the FIN the reader took";
			// A closed socket takes no more buffers.
			if (c.empty() && now == TCP_CLOSE) {
				if (state[i] != TCP_CLOSE || tw) {
					rmem_closed[i] = atomic_read(&sk->sk_rmem_alloc);
					wmem_closed[i] = sk->sk_wmem_queued;
				} else if (atomic_read(&sk->sk_rmem_alloc) > rmem_closed[i] ||
					   sk->sk_wmem_queued > wmem_closed[i]) {
					c = "a closed socket took buffers: rmem " +
					    std::to_string(atomic_read(&sk->sk_rmem_alloc)) + " wmem " +
					    std::to_string(sk->sk_wmem_queued);
				} else {
					rmem_closed[i] = atomic_read(&sk->sk_rmem_alloc);
					wmem_closed[i] = sk->sk_wmem_queued;
				}
			}
			if (!c.empty())
				failure = std::string(what) + " (segment " + std::to_string(injected) + ", episode from " +
					  std::to_string(episode_start) + "), endpoint " + std::to_string(i) + ": " + c;
			state[i] = now;
		}
		step_time_waits = (unsigned)statefake::time_waits.size();
		return failure.empty();
	}

	void step_tick()
	{
		ticks++;
		// Sending on a closed socket fails.
		for (auto &e : l->ep)
			if (e.tp->sk_state == TCP_CLOSE)
				e.to_send = 0;
		users();
		tick();
		check_states("tick", -1, kAll);
	}

	void forge()
	{
		int to = (int)r.below(2);
		l->enter(to);
		g = Rng(r.next());
		Forged f = r.pct(15) ? Forged{valid(to), to} : mutate(to);
		// SYNs in every state.
		if (r.pct(4))
			f.w.flags |= TCPH_SYN;
		if (r.pct(10))
			held.push_back(f);
		if (!held.empty() && r.pct(8)) {
			send(held[r.below((u32)held.size())]);
			if (held.size() > 16)
				held.erase(held.begin());
		}
		send(f);
		if (r.pct(5))
			send(f);
	}

	// Both ends closed: the stream arrived whole unless a forged segment
	// or an abort cut it, and teardown frees everything.
	bool over(unsigned limit)
	{
		bool closed[2] = {l->ep[0].tp->sk_state == TCP_CLOSE, l->ep[1].tp->sk_state == TCP_CLOSE};
		bool cut = tainted || plan == Plan::Abort;
		// A cut stream ends the episode once the reset had time to
		// arrive: the harness has no listener-less port to answer the
		// other side with one.
		bool cut_over = cut && (closed[0] || closed[1] || ticks > close_at + 1000) && ticks > close_at + 20;
		if (!(closed[0] && closed[1]) && !cut_over && ticks < limit)
			return false;
		// TCP_FUZZ_TRACE_EPISODES=1 lists how each episode ended.
		if (getenv("TCP_FUZZ_TRACE_EPISODES"))
			printf("episode from %u: plan %d first %d tainted %d states %d %d ticks %u close_at %u\n", episode_start,
			       (int)plan, first, tainted, l->ep[0].tp->sk_state, l->ep[1].tp->sk_state, ticks, close_at);
		if (failure.empty() && !cut) {
			// What arrived before the close is still the reader's.
			for (int i = 0; i < 2; i++) {
				l->enter(i);
				read(i);
			}
			if (!closed[0] || !closed[1])
				failure = "the close stalled (episode from segment " + std::to_string(episode_start) +
					  "), states " + std::to_string(l->ep[0].tp->sk_state) + " " +
					  std::to_string(l->ep[1].tp->sk_state);
			for (int i = 0; i < 2 && failure.empty(); i++)
				if (l->ep[1 - i].delivered != l->ep[i].written)
					failure = "stream cut short by the close: " + std::to_string(l->ep[1 - i].delivered) +
						  "/" + std::to_string(l->ep[i].written);
			completed++;
		}
		held.clear();
		resets_asked += l->resets_asked;
		finish(true);
		return true;
	}

	std::vector<Forged> held; // for duplicates and reordering

private:
	void send(const Forged &f)
	{
		struct sock *sk = l->ep[f.to].tp;
		int s0 = sk->sk_state;
		bool done0 = sock_flag(sk, SOCK_DONE);
		unsigned tw0 = (unsigned)statefake::time_waits.size();
		inject(f);
		// Payload as the receiver frames it: a data offset short of the
		// options makes them data.
		unsigned opts = std::min(((unsigned)f.w.options.size() + 3) & ~3u, 40u), total = 20 + opts + (unsigned)f.w.data.size();
		unsigned hlen = f.w.doff ? f.w.doff * 4u : 20 + opts;
		bool payload = hlen >= 20 && hlen < total;
		unsigned kinds = (f.w.flags & TCPH_ACK ? kAck : 0) | (f.w.flags & TCPH_FIN ? kFin : 0) |
				 (f.w.flags & TCPH_RST ? kRst : 0) | (f.w.flags & TCPH_SYN ? kSyn : 0) |
				 (payload ? kData : 0);
		// A forged close taken ends the stream early: what arrives
		// after it is no longer owed.
		bool ends = kinds & (kRst | kSyn | kData);
		if ((ends && sk->sk_state == TCP_CLOSE && s0 != TCP_CLOSE && statefake::time_waits.size() == tw0) ||
		    (sock_flag(sk, SOCK_DONE) && !done0))
			tainted = true;
		check_states("forged segment", f.to, kinds);
	}
};

class TcpCloseFuzz : public ::testing::TestWithParam<Seed> {};

TEST_P(TcpCloseFuzz, ForgedSegmentsDuringClosesKeepTheStateMachineSound)
{
	const Seed &s = GetParam();
	long slab_before = fakeslab::live();
	Options o = seed_options(s);
	constexpr unsigned kSegments = 6000;
	unsigned all_states = 0, episodes = 0, completed = 0, time_waits = 0;
	{
		CloseFuzzer fz(seed_value(s), o, s.loss_ppm);
		while (fz.injected < kSegments && fz.failure.empty()) {
			fz.step_tick();
			for (unsigned k = fz.r.below(3); k && fz.failure.empty(); k--)
				fz.forge();
			if (fz.failure.empty() && fz.over(fz.close_at + 20000) && fz.failure.empty()) {
				fz.start();
				fz.begin();
			}
		}
		if (fz.l)
			fz.finish(true);
		EXPECT_EQ(fz.failure, "") << "seed " << s.seed;
		all_states = fz.states_seen;
		episodes = fz.episodes;
		completed = fz.completed;
		time_waits = fz.time_waits;
		printf("seed %u: %u segments, %u episodes, %u closed cleanly, %u time-waits, %u aborts, %u resets "
		       "asked, states %#x\n",
		       s.seed, fz.injected, episodes, completed, time_waits, fz.aborts, fz.resets_asked, all_states);
	}
	// A fuzzer that never reaches the closing states tests nothing.
	for (int st : {TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_CLOSE_WAIT, TCP_LAST_ACK, TCP_TIME_WAIT, TCP_CLOSE})
		EXPECT_TRUE(all_states & (1u << st)) << "state " << st << " never reached";
	EXPECT_GT(completed, 0u);
	EXPECT_EQ(fakeslab::live(), slab_before) << "buffers leaked";
}

const Seed seeds[] = {
	{11, true, true, 0},
	{12, true, true, 20000},
	{13, true, false, 20000},
	{14, false, true, 20000},
};

INSTANTIATE_TEST_SUITE_P(Seeds, TcpCloseFuzz, ::testing::ValuesIn(seeds), seed_name);

} // namespace
