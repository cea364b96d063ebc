// The fragment-queue engine on a protocol of the test's own (a queue per
// 32-bit key, records of a chosen size): one queue per key however often
// it is asked for, eviction of the oldest down to the low threshold, a
// re-keyed hash under which every queue is still found, time-outs, and
// every queue destroyed exactly once with all memory back.
#include <kavix/selftest.h>
#include <kavix/bottom_half.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <net/inet_frag.h>

namespace {

struct test_queue {
	struct inet_frag_queue q;
	u32 key;
};

struct inet_frags_ctl ctl = {270000, 196608, 10 * HZ, 600 * HZ};
struct inet_frags f;
int destroyed, expired;

unsigned int hash_of(u32 key) { return (key * 0x9e370001u ^ f.rnd) & (INETFRAGS_HASHSZ - 1); }
unsigned int hashfn(struct inet_frag_queue *q) { return hash_of(container_of(q, struct test_queue, q)->key); }
void constructor(struct inet_frag_queue *q, void *key) { container_of(q, struct test_queue, q)->key = *(u32 *)key; }
void destructor(struct inet_frag_queue *) { destroyed++; }
int match(struct inet_frag_queue *q, void *key) { return container_of(q, struct test_queue, q)->key == *(u32 *)key; }

void expire(unsigned long data)
{
	auto *q = (struct inet_frag_queue *)data;
	spin_lock(&q->lock);
	if (!(q->last_in & COMPLETE))
		inet_frag_kill(q, &f);
	spin_unlock(&q->lock);
	inet_frag_put(q, &f);
	expired++;
}

// The queue of key, with the caller's reference.
struct inet_frag_queue *find(u32 key)
{
	local_bh_disable();
	unsigned int h;
	{
		ReadGuard g(&f.lock);
		h = hash_of(key);
	}
	struct inet_frag_queue *q = inet_frag_find(&f, &key, h);
	local_bh_enable();
	return q;
}

void kill_and_put(struct inet_frag_queue *q)
{
	local_bh_disable();
	spin_lock(&q->lock);
	inet_frag_kill(q, &f);
	spin_unlock(&q->lock);
	inet_frag_put(q, &f);
	local_bh_enable();
}

} // namespace

KSELFTEST_THREADS(inet_frag)
{
	f.ctl = &ctl;
	f.qsize = 2700;
	f.hashfn = hashfn;
	f.constructor = constructor;
	f.destructor = destructor;
	f.skb_free = nullptr;
	f.match = match;
	f.frag_expire = expire;
	inet_frags_init(&f);

	// 100 queues of 2700 bytes: 270000 bytes, each key once.
	constexpr int N = 100;
	struct inet_frag_queue *qs[N];
	for (u32 k = 0; k < N; k++) {
		qs[k] = find(k);
		KT_EXPECT(qs[k] != nullptr);
		if (!qs[k])
			return;
		struct inet_frag_queue *again = find(k); // asked again: the same queue
		KT_EXPECT(again == qs[k]);
		if (again)
			inet_frag_put(again, &f);
		inet_frag_put(qs[k], &f);
	}
	KT_EXPECT_EQ(f.nqueues, N);
	KT_EXPECT_EQ(atomic_read(&f.mem), N * 2700);

	// The seed drawn again: every queue still found, none made.
	u32 old_rnd = f.rnd;
	local_bh_disable();
	inet_frag_secret_rebuild((unsigned long)&f);
	local_bh_enable();
	KT_EXPECT(f.rnd != old_rnd);
	bool kept = true;
	for (u32 k = 0; k < N; k++) {
		struct inet_frag_queue *q = find(k);
		kept &= q == qs[k];
		if (q)
			inet_frag_put(q, &f);
	}
	KT_EXPECT(kept);
	KT_EXPECT_EQ(f.nqueues, N);

	// Eviction: the oldest go until memory is at or below 196608 bytes;
	// (270000 - 196608) / 2700 rounded up is 28.
	local_bh_disable();
	int evicted = inet_frag_evictor(&f);
	local_bh_enable();
	KT_EXPECT_EQ(evicted, 28);
	KT_EXPECT_EQ(destroyed, 28);
	KT_EXPECT(atomic_read(&f.mem) <= ctl.low_thresh);
	KT_EXPECT_EQ(f.nqueues, N - 28);
	// The youngest survived: asked for, the same record comes back.
	struct inet_frag_queue *young = find(N - 1);
	KT_EXPECT(young == qs[N - 1]);
	if (young)
		inet_frag_put(young, &f);

	// Time-outs: a short one kills the rest once each, none twice, and a
	// kill after the timer ran takes no second timer reference.
	ctl.timeout = 2;
	struct inet_frag_queue *late = find(1000);
	KT_EXPECT(late != nullptr);
	for (int i = 0; i < 50 && !(late && expired); i++)
		msleep(10);
	KT_EXPECT_EQ(expired, 1);
	if (late)
		kill_and_put(late); // already complete: only the reference goes
	// The rest, each found again and killed: the kill drops the table's
	// and the timer's references, the put the finder's.
	bool same = true;
	for (u32 k = 28; k < N; k++) {
		struct inet_frag_queue *q = find(k);
		same &= q == qs[k];
		if (q)
			kill_and_put(q);
	}
	KT_EXPECT(same);
	KT_EXPECT_EQ(f.nqueues, 0);
	KT_EXPECT_EQ(destroyed, N + 1);
	KT_EXPECT_EQ(atomic_read(&f.mem), 0);
	inet_frags_fini(&f);
}
