// Two TCP engines joined by a fake link on a fake clock. The link drops,
// duplicates, delays, reorders and marks segments by rules and a seeded
// random table; the harness plays the parts the engine leaves to others:
// the handshake's outcome, the sending and reading user, and the timers
// (a time-out enters loss recovery or F-RTO from the harness clock).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <net/tcp.h>

namespace tcpharness {

struct Options {
	bool sack = true;
	bool timestamps = true;
	bool wscale = true;
	bool ecn = false;
	bool mtu_probing = false; // search from the base MSS up
	bool tso = false;         // the route segments: buffers of several segments
	int mtu = 1500;
	int rcvbuf = 256 * 1024;
	int sndbuf = 256 * 1024;
	const char *cong = "cubic";
	u32 iss_a = 1000, iss_b = 50000;
	u32 ts_offset_a = 0, ts_offset_b = 0;
};

// One segment as the link sees it.
struct Seg {
	int from; // 0 = a, 1 = b
	u32 seq, ack, len;
	u8 flags;
	bool retrans; // data starting below the sender's highest sent sequence
};

// A segment as bytes on the wire, parsed or to be built.
struct WireSeg {
	u32 seq = 0, ack = 0;
	u16 window = 0xffff;
	u8 flags = TCPH_ACK;
	u16 urg = 0;
	std::vector<u8> options; // padded to words by inject
	std::vector<u8> data;
	u8 doff = 0;             // 0: from the options; else forced (words)
	u8 tos = 0;
	u16 segs = 1;            // segments the buffer held when it left
};

// A counter of an endpoint's environment: an extended one or one of the
// TCP group.
struct Counter {
	bool ext;
	int index;
	constexpr Counter(enum linux_mib c) : ext(true), index(c) {}
	constexpr Counter(enum tcp_mib c) : ext(false), index(c) {}
};

// What the link does with a segment.
struct Verdict {
	bool drop = false;
	bool duplicate = false;
	unsigned extra_delay = 0;
	bool mark_ce = false;
};

struct Endpoint {
	struct tcp_sock *tp = nullptr;
	struct ve_struct *env = nullptr;
	u64 to_send = 0;    // bytes the user still writes
	u64 written = 0;    // bytes handed to the engine
	u64 delivered = 0;  // bytes read, in order
	bool reading = true;
	bool bad_data = false;
	u32 highest_sent = 0; // end of the highest data sent
	unsigned rtos = 0;    // time-outs the harness clock fired
	u32 cwnd_at_rto = 0;  // the window when the last one fired
	unsigned probes = 0;  // zero-window probes seen leaving
};

// The retransmit-queue hints against a fresh walk of the write queue:
// empty when they hold, else what is wrong.
std::string check_hints(struct sock *sk);

class Link {
public:
	explicit Link(const Options &o, u32 seed = 1);
	~Link();

	Endpoint ep[2];
	unsigned delay = 1; // ticks each way
	// Random impairments in parts per million, applied to data from a.
	u32 loss_ppm = 0, dup_ppm = 0, reorder_ppm = 0;
	unsigned reorder_delay = 5;
	// A rule that sees every segment before the random table.
	std::function<void(const Seg &, Verdict &)> rule;
	// Called after every segment leaves an endpoint, with its state then.
	std::function<void(const Seg &, struct tcp_sock *)> on_send;

	// Scripted peer: nothing crosses the link; what leaves is kept in
	// out[i] and segments reach an endpoint only through inject().
	bool isolated = false;
	std::vector<WireSeg> out[2];
	void inject(int to, const WireSeg &s);
	// The same in two steps: the buffer as the wire hands it over, and
	// its processing by the endpoint.
	struct sk_buff *make_seg(int to, const WireSeg &s);
	void receive(int to, struct sk_buff *skb);
	// Segments arrive with their checksum not yet verified (as the IPv4
	// receive path leaves longer ones), and damaged: one data byte (the
	// checksum field without data) changed after it was summed.
	bool checksum_unverified = false;
	bool checksum_damaged = false;
	// The state machine's receive call: set, a segment for a socket not
	// ESTABLISHED goes to it as the IPv4 receive path sends it there, and
	// a result asking for a reset is counted and the buffer freed, as
	// that path does; unset, every segment goes to the established path.
	using StateRcv = int (*)(struct sock *, struct sk_buff *, const struct tcphdr *, unsigned);
	StateRcv state_rcv = nullptr;
	unsigned resets_asked = 0;
	// Queues len bytes of the pattern on endpoint i and pushes them.
	void user_write(int i, u32 len);

	// a writes bytes of the test pattern to b.
	void send(u64 bytes) { ep[0].to_send += bytes; }
	// Runs until b read everything a wrote and a's queue is empty, or
	// the tick limit passes; false on the limit.
	bool run(unsigned max_ticks);
	// One tick of the clock.
	void tick();
	// The scoreboard and counts are consistent; the first failure as text.
	std::string check(int i) const;
	int counter(int i, Counter c) const;
	struct sock *sk(int i) const { return ep[i].tp; }
	// Makes endpoint i's environment current, as the engine needs when a
	// test calls it directly.
	void enter(int i) const;
	// Gives the shared route a neighbour (or takes it away); the tick it
	// was last confirmed at, 0 for never.
	void route_neighbour(bool on);
	unsigned long neighbour_confirmed() const;
	std::string failures; // consistency failures seen during run()
	unsigned drops = 0;   // segments the link dropped

private:
	struct InFlight {
		unsigned at;
		int to;
		struct sk_buff *skb;
	};
	std::vector<InFlight> wire_;
	u64 rng_;
	u32 random_ppm();
	void write(int i);
	void read(int i);
	void timers(int i);
	void deliver(const InFlight &f);

public:
	int xmit(struct sk_buff *skb); // the address family's queue-transmit

private:
	// One segment on the wire; a buffer of several reaches the wire cut
	// by TCP's segmentation, as the device layer would.
	int wire_one(struct sk_buff *skb, struct tcp_sock *from_tp);
};

// The byte at offset n of the test stream.
inline u8 pattern(u64 n) { return (u8)(n * 7 + (n >> 11)); }

// What a reader does once it has taken data: the receive space follows
// it, and a window grown to twice what the peer was last offered (or
// reopened from none) is announced at once.
void window_update_after_read(struct sock *sk);

} // namespace tcpharness
