// Futexes from user mode: threads made with clone's thread flags, a mutex
// and a condition variable built on futexes under contention with exact
// counts, the wait errors, requeue and wake-op, priority-inheritance locks,
// robust lists recovered when a thread dies holding locks, and the futex
// descriptor.
#include "runtime/ulib.h"
#include <kavix/futex.h>
#include <kavix/time.h>
#include <kavix/mman.h>

#define PAGE 4096L
static long mmap_(long addr, long len, long prot, long flags) { return sc(__NR_mmap2, addr, len, prot, flags, -1, 0); }
static const long RW = PROT_READ | PROT_WRITE;

static u32 cmpxchg32(volatile u32 *p, u32 old, u32 n) { return __sync_val_compare_and_swap(p, old, n); }
static u32 xchg32(volatile u32 *p, u32 n) { return __atomic_exchange_n(p, n, __ATOMIC_SEQ_CST); }

// The calling thread's id (set_tid_address answers with it; the main
// thread has no clear-tid word to lose).
static u32 main_tid(void) { return (u32)sc(__NR_set_tid_address, 0); }

// Waiting for another thread: a short sleep rather than a yield, so a
// processor with nothing else to run goes idle. Under an emulator that runs
// its virtual processors in turn, a yielding spinner could otherwise leave
// the processor of the thread it waits for nothing but its timer interrupts.
static void yield_(void)
{
	struct timespec ts = {0, 100000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

// How many sleep on the word: a requeue onto itself moves nobody and
// counts them all.
static long waiters_on(volatile u32 *w)
{
	return ufutex(w, FUTEX_REQUEUE, 0, (const struct timespec *)0x7fffffff, w);
}

// A queued priority-inheritance waiter makes that count refuse.
static bool wait_for_pi_waiter(volatile u32 *w)
{
	for (int i = 0; i < 100000; i++) {
		if (waiters_on(w) == -EINVAL)
			return true;
		yield_();
	}
	return false;
}

// Sleeps rather than yields between looks: a yield keeps the yielder's
// place in the fair queue, so a new thread placed after it could wait a
// whole slice of the yielder's own time before it gets to block.
static bool wait_for_waiters(volatile u32 *w, long n)
{
	struct timespec ms = {0, 1000000};
	for (int i = 0; i < 2000; i++) {
		if (waiters_on(w) == n)
			return true;
		sc(__NR_nanosleep, (long)&ms, 0);
	}
	return false;
}

// ---- a mutex and a condition variable ------------------------------------------------

// 0 free, 1 locked, 2 locked with sleepers.
struct umutex {
	volatile u32 v;
};

static void mutex_lock(struct umutex *m)
{
	u32 c = cmpxchg32(&m->v, 0, 1);
	if (!c)
		return;
	if (c != 2)
		c = xchg32(&m->v, 2);
	while (c) {
		ufutex(&m->v, FUTEX_WAIT, 2);
		c = xchg32(&m->v, 2);
	}
}

static void mutex_unlock(struct umutex *m)
{
	if (__sync_fetch_and_sub(&m->v, 1) != 1) {
		m->v = 0;
		ufutex(&m->v, FUTEX_WAKE, 1);
	}
}

struct ucond {
	volatile u32 seq;
};

static void cond_wait(struct ucond *c, struct umutex *m)
{
	u32 seq = c->seq;
	mutex_unlock(m);
	ufutex(&c->seq, FUTEX_WAIT, seq);
	// Woken or requeued onto the mutex: take it as contended.
	while (xchg32(&m->v, 2))
		ufutex(&m->v, FUTEX_WAIT, 2);
}

static void cond_signal(struct ucond *c)
{
	__sync_fetch_and_add(&c->seq, 1);
	ufutex(&c->seq, FUTEX_WAKE, 1);
}

// Wakes one and moves the rest onto the mutex, where unlocks hand it on
// one by one instead of all of them waking to fight for it.
static void cond_broadcast(struct ucond *c, struct umutex *m)
{
	u32 seq = __sync_add_and_fetch(&c->seq, 1);
	ufutex(&c->seq, FUTEX_CMP_REQUEUE, 1, (const struct timespec *)0x7fffffff, &m->v, seq);
}

static struct umutex count_lock;
static volatile unsigned long counter;
#define COUNT_THREADS 4
#define COUNT_LOOPS 3000

static int count_worker(void *)
{
	for (int i = 0; i < COUNT_LOOPS; i++) {
		mutex_lock(&count_lock);
		unsigned long v = counter;
		// Long enough inside for the tick to switch threads here.
		uspin(20);
		counter = v + 1;
		mutex_unlock(&count_lock);
	}
	return 0;
}

// A bounded queue: producers wait while full, consumers while empty.
#define QCAP 4
#define PRODUCERS 2
#define CONSUMERS 3
#define ITEMS 800
static struct {
	struct umutex lock;
	struct ucond not_empty, not_full;
	unsigned long items[QCAP];
	unsigned head, tail, count;
	bool done;
	unsigned long consumed, sum;
} q;

static int producer(void *arg)
{
	unsigned long base = (unsigned long)arg * ITEMS;
	for (unsigned long i = 1; i <= ITEMS; i++) {
		mutex_lock(&q.lock);
		while (q.count == QCAP)
			cond_wait(&q.not_full, &q.lock);
		q.items[q.tail] = base + i;
		q.tail = (q.tail + 1) % QCAP;
		q.count++;
		cond_signal(&q.not_empty);
		mutex_unlock(&q.lock);
	}
	return 0;
}

static int consumer(void *)
{
	for (;;) {
		mutex_lock(&q.lock);
		while (!q.count && !q.done)
			cond_wait(&q.not_empty, &q.lock);
		if (!q.count) {
			mutex_unlock(&q.lock);
			return 0;
		}
		q.sum += q.items[q.head];
		q.head = (q.head + 1) % QCAP;
		q.count--;
		q.consumed++;
		cond_signal(&q.not_full);
		mutex_unlock(&q.lock);
	}
}

static int tls_worker(void *arg)
{
	struct uthread *self = (struct uthread *)arg;
	self->tls[0] = self->tid;
	uspin(1000);
	self->tls[1] = self->tid && uthread_tls_word() == self->tid;
	return 0;
}

static void test_threads_and_locks(void)
{
	group("threads");
	// Each thread reads its own TLS block through the same %gs slot.
	struct uthread t[COUNT_THREADS];
	for (auto &x : t)
		CHECK_EQ(uthread_start(&x, tls_worker, &x), 0);
	for (auto &x : t) {
		uthread_join(&x);
		CHECK_EQ(x.tid, 0u);
		CHECK_EQ(x.tls[1], 1u);
	}
	CHECK(t[0].tls[0] != t[1].tls[0]);

	group("mutex");
	counter = 0;
	for (auto &x : t)
		CHECK_EQ(uthread_start(&x, count_worker, nullptr), 0);
	for (auto &x : t)
		uthread_join(&x);
	CHECK_EQ(counter, COUNT_THREADS * COUNT_LOOPS);
	CHECK_EQ(count_lock.v, 0u);

	group("condvar");
	umemset(&q, 0, sizeof(q));
	struct uthread prod[PRODUCERS], cons[CONSUMERS];
	for (int i = 0; i < CONSUMERS; i++)
		CHECK_EQ(uthread_start(&cons[i], consumer, nullptr), 0);
	for (long i = 0; i < PRODUCERS; i++)
		CHECK_EQ(uthread_start(&prod[i], producer, (void *)i), 0);
	for (auto &x : prod)
		uthread_join(&x);
	mutex_lock(&q.lock);
	q.done = true;
	cond_broadcast(&q.not_empty, &q.lock);
	mutex_unlock(&q.lock);
	for (auto &x : cons)
		uthread_join(&x);
	unsigned long n = PRODUCERS * ITEMS;
	CHECK_EQ(q.consumed, n);
	CHECK_EQ(q.sum, n * (n + 1) / 2);
}

// ---- wait and wake ---------------------------------------------------------------------

static volatile u32 word, word2;
static volatile long order[8];
static volatile int order_n;

static int waiter(void *arg)
{
	long id = (long)arg;
	long r = ufutex(&word, FUTEX_WAIT, 0);
	order[__sync_fetch_and_add(&order_n, 1)] = id;
	return r == 0 ? 0 : 1;
}

static void test_wait_wake(void)
{
	group("wait");
	word = 1;
	// A word that no longer holds the value: back at once.
	CHECK_EQ(ufutex(&word, FUTEX_WAIT, 0), -EAGAIN);
	CHECK_EQ(ufutex(&word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0), -EAGAIN);

	struct timespec ts = {0, 2000000};
	CHECK_EQ(ufutex(&word, FUTEX_WAIT, 1, &ts), -ETIMEDOUT);
	CHECK_EQ(ufutex(&word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 1, &ts), -ETIMEDOUT);
	struct timespec bad[] = {{1, 1000000000}, {-1, 0}, {0, -1}};
	for (auto &b : bad)
		CHECK_EQ(ufutex(&word, FUTEX_WAIT, 1, &b), -EINVAL);
	CHECK_EQ(ufutex(&word, FUTEX_WAIT, 1, (const struct timespec *)16), -EFAULT);

	// Bad words: unaligned, unmapped, kernel memory; unknown commands.
	long page = mmap_(0, PAGE, RW, MAP_PRIVATE | MAP_ANONYMOUS);
	sc(__NR_munmap, page, PAGE);
	struct {
		volatile u32 *w;
		int op;
		long err;
	} cases[] = {
		{(volatile u32 *)((char *)&word + 1), FUTEX_WAIT, -EINVAL},
		{(volatile u32 *)((char *)&word + 2), FUTEX_WAKE, -EINVAL},
		{(volatile u32 *)page, FUTEX_WAIT, -EFAULT},
		{(volatile u32 *)page, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, -EFAULT},
		{(volatile u32 *)page, FUTEX_WAKE, -EFAULT},
		{(volatile u32 *)0xc0001000, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, -EFAULT},
		{(volatile u32 *)0xc0001000, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, -EFAULT},
		{&word, 9, -ENOSYS},
		{&word, 127, -ENOSYS},
	};
	for (auto &c : cases)
		CHECK_EQ(ufutex(c.w, c.op, 0), c.err);
	// An unmapped private word has no sleepers to wake.
	CHECK_EQ(ufutex((volatile u32 *)page, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1), 0);

	group("wake order");
	// Three sleepers of normal priority: one wake takes the one that
	// waited longest.
	word = 0;
	order_n = 0;
	struct uthread t[3];
	for (long i = 0; i < 3; i++) {
		CHECK_EQ(uthread_start(&t[i], waiter, (void *)i), 0);
		CHECK(wait_for_waiters(&word, i + 1));
	}
	// Each woken sleeper is given the processor by sleeping: a yield keeps
	// the yielder's place in the fair queue, so a woken thread placed after
	// it may wait a whole slice of the yielder's own time.
	struct timespec ms = {0, 1000000};
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(ufutex(&word, FUTEX_WAKE, 1), 1);
		for (int j = 0; j < 2000 && order_n == i; j++)
			sc(__NR_nanosleep, (long)&ms, 0);
	}
	for (auto &x : t)
		uthread_join(&x);
	CHECK_EQ(order_n, 3);
	CHECK(order[0] == 0 && order[1] == 1 && order[2] == 2);

	group("private and shared");
	// The same word under a private and a shared key: different futexes.
	word = 0;
	order_n = 0;
	CHECK_EQ(uthread_start(&t[0], waiter, (void *)0), 0);
	CHECK(wait_for_waiters(&word, 1));
	CHECK_EQ(ufutex(&word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1), 0);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE, 1), 1);
	uthread_join(&t[0]);
}

// ---- requeue and wake-op -------------------------------------------------------------------

static int waiter2(void *)
{
	// Woken either on word (directly) or on word2 (after a requeue).
	return ufutex(&word, FUTEX_WAIT, 0) == 0 ? 0 : 1;
}

static int waiter_on2(void *)
{
	return ufutex(&word2, FUTEX_WAIT, word2) == 0 ? 0 : 1;
}

static void test_requeue_wake_op(void)
{
	group("requeue");
	struct uthread t[5];
	word = 0;
	word2 = 0;
	for (auto &x : t)
		CHECK_EQ(uthread_start(&x, waiter2, nullptr), 0);
	CHECK(wait_for_waiters(&word, 5));
	// A changed word refuses the compare-requeue and moves nobody.
	CHECK_EQ(ufutex(&word, FUTEX_CMP_REQUEUE, 1, (const struct timespec *)10, &word2, 1), -EAGAIN);
	CHECK_EQ(waiters_on(&word), 5);
	// Wake one, move four: the count is both together.
	CHECK_EQ(ufutex(&word, FUTEX_CMP_REQUEUE, 1, (const struct timespec *)10, &word2, 0), 5);
	CHECK_EQ(waiters_on(&word), 0);
	CHECK_EQ(waiters_on(&word2), 4);
	// The plain requeue with a limit moves two back.
	CHECK_EQ(ufutex(&word2, FUTEX_REQUEUE, 0, (const struct timespec *)2, &word), 2);
	CHECK_EQ(waiters_on(&word2), 2);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE, 10), 2);
	CHECK_EQ(ufutex(&word2, FUTEX_WAKE, 10), 2);
	for (auto &x : t)
		uthread_join(&x);

	group("wake op");
	// op ADD 1 on word2, compare old > 0: waiters of word2 are woken
	// only when the old value was positive.
	struct {
		u32 old;
		long woken;
	} ops[] = {{0, 1}, {5, 2}};
	for (auto &o : ops) {
		word = 0;
		word2 = o.old;
		CHECK_EQ(uthread_start(&t[0], waiter2, nullptr), 0);
		CHECK_EQ(uthread_start(&t[1], waiter_on2, nullptr), 0);
		CHECK(wait_for_waiters(&word, 1));
		CHECK(wait_for_waiters(&word2, 1));
		CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 1, (const struct timespec *)1, &word2,
				FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0)),
			 o.woken);
		CHECK_EQ(word2, o.old + 1);
		CHECK_EQ(waiters_on(&word2), 2 - o.woken);
		word2 = 0;
		ufutex(&word2, FUTEX_WAKE, 1);
		uthread_join(&t[0]);
		uthread_join(&t[1]);
	}
	// A shifted argument, the other operations, and bad codes.
	word2 = 0xf0;
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, &word2, FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 1, 0, 0)), 0);
	CHECK_EQ(word2, 0xf2u);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, &word2, FUTEX_OP(FUTEX_OP_ANDN, 0xf0, 0, 0)), 0);
	CHECK_EQ(word2, 2u);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, &word2, FUTEX_OP(FUTEX_OP_XOR, 3, 0, 0)), 0);
	CHECK_EQ(word2, 1u);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, &word2, FUTEX_OP(FUTEX_OP_SET, -1, 0, 0)), 0);
	CHECK_EQ(word2, 0xffffffffu);
	// Refused codes and shift counts leave the word as it was.
	static const struct {
		int op;
		long err;
	} refused[] = {
		{FUTEX_OP(6, 0, 0, 0), -ENOSYS},
		{FUTEX_OP(FUTEX_OP_ADD, 1, 7, 0), -ENOSYS},
		{FUTEX_OP(FUTEX_OP_SET, 1, 15, 0), -ENOSYS},
		{FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 32, 0, 0), -EINVAL},
		{FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, -1, 0, 0), -EINVAL},
	};
	for (const auto &r : refused) {
		word2 = 0x1234;
		CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, &word2, (u32)r.op), r.err);
		CHECK_EQ(word2, 0x1234u);
	}
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, (volatile u32 *)0xc0000000, 0), -EFAULT);
	// A word on a read-only page faults for good, and the address space's
	// lock a shared key takes is given back: the unmap below needs it.
	long ro = mmap_(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, 0, (volatile u32 *)ro, 0), -EFAULT);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 0, 0, (volatile u32 *)ro, 0), -EFAULT);
	CHECK_EQ(sc(__NR_munmap, ro, PAGE), 0);
}

// ---- priority inheritance ------------------------------------------------------------------

static volatile u32 pi_word;
static volatile int pi_counter;

static long pi_lock(volatile u32 *w, u32 tid)
{
	if (!cmpxchg32(w, 0, tid))
		return 0;
	return ufutex(w, FUTEX_LOCK_PI, 0);
}

static long pi_unlock(volatile u32 *w, u32 tid)
{
	if (cmpxchg32(w, tid, 0) == tid)
		return 0;
	return ufutex(w, FUTEX_UNLOCK_PI, 0);
}

struct pi_arg {
	struct uthread t;
	volatile int got;
	volatile long ret;
};

static int pi_waiter(void *arg)
{
	struct pi_arg *a = (struct pi_arg *)arg;
	a->ret = ufutex(&pi_word, FUTEX_LOCK_PI, 0);
	a->got = 1;
	if (a->ret)
		return 1;
	// The word names us (with the waiters bit the kernel set).
	bool ok = (pi_word & FUTEX_TID_MASK) == a->t.tid;
	return pi_unlock(&pi_word, a->t.tid) == 0 && ok ? 0 : 1;
}

static int pi_counter_worker(void *arg)
{
	struct uthread *self = (struct uthread *)arg;
	for (int i = 0; i < 500; i++) {
		if (pi_lock(&pi_word, self->tid))
			return 1;
		int v = pi_counter;
		uspin(20);
		pi_counter = v + 1;
		if (pi_unlock(&pi_word, self->tid))
			return 1;
	}
	return 0;
}

// Priority inheritance seen in the run order: on one processor a
// medium-priority thread that spins keeps a low-priority owner from
// running, unless the high-priority waiter lends the owner its priority.
constexpr long SCHED_NORMAL_ = 0, SCHED_FIFO_ = 1;
constexpr long BOOST_SPIN_LIMIT = 20000000; // the medium thread gives up after this

struct boost_arg {
	struct uthread t;
	int prio;
	volatile int ok;
};
static volatile int boost_locked, boost_stop, boost_gave_up, boost_got_while_spinning;

static long set_policy(long policy, int prio) { return sc(__NR_sched_setscheduler, 0, policy, (long)&prio); }

static int boost_low(void *arg)
{
	struct boost_arg *a = (struct boost_arg *)arg;
	if (set_policy(SCHED_FIFO_, a->prio) || pi_lock(&pi_word, a->t.tid))
		return 1;
	boost_locked = 1;
	// Held until the high-priority thread waits for it.
	while (!(pi_word & FUTEX_WAITERS))
		ucpu_relax();
	a->ok = pi_unlock(&pi_word, a->t.tid) == 0;
	return 0;
}

static int boost_medium(void *arg)
{
	struct boost_arg *a = (struct boost_arg *)arg;
	if (set_policy(SCHED_FIFO_, a->prio))
		return 1;
	for (long i = 0; i < BOOST_SPIN_LIMIT && !boost_stop; i++)
		;
	if (!boost_stop)
		boost_gave_up = 1;
	a->ok = 1;
	return 0;
}

static int boost_high(void *arg)
{
	struct boost_arg *a = (struct boost_arg *)arg;
	if (set_policy(SCHED_FIFO_, a->prio) || pi_lock(&pi_word, a->t.tid))
		return 1;
	boost_got_while_spinning = !boost_gave_up;
	boost_stop = 1;
	a->ok = pi_unlock(&pi_word, a->t.tid) == 0;
	return 0;
}

static void test_pi_boost(void)
{
	group("pi boost");
	unsigned long one = 1, all = ~0UL;
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, sizeof(one), (long)&one), 0);
	CHECK_EQ(set_policy(SCHED_FIFO_, 30), 0);
	pi_word = 0;
	boost_locked = 0;
	boost_stop = 0;
	boost_gave_up = 0;
	boost_got_while_spinning = 0;
	static struct boost_arg low, medium, high;
	low = {};
	medium = {};
	high = {};
	low.prio = 10;
	medium.prio = 20;
	high.prio = 25;
	// The threads start at this thread's priority and lower their own.
	CHECK_EQ(uthread_start(&low.t, boost_low, &low), 0);
	struct timespec ms = {0, 1000000};
	for (int i = 0; i < 2000 && !boost_locked; i++)
		sc(__NR_nanosleep, (long)&ms, 0);
	CHECK(boost_locked);
	CHECK_EQ(uthread_start(&medium.t, boost_medium, &medium), 0);
	CHECK_EQ(uthread_start(&high.t, boost_high, &high), 0);
	uthread_join(&high.t);
	uthread_join(&medium.t);
	uthread_join(&low.t);
	CHECK(low.ok && medium.ok && high.ok);
	CHECK(boost_got_while_spinning);
	CHECK_EQ(pi_word, 0u);
	CHECK_EQ(set_policy(SCHED_NORMAL_, 0), 0);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, sizeof(all), (long)&all), 0);
}

static void test_pi(void)
{
	u32 me = main_tid();
	group("pi uncontended");
	pi_word = 0;
	// A free word is taken without any kernel state, and given back.
	CHECK_EQ(ufutex(&pi_word, FUTEX_LOCK_PI, 0), 0);
	CHECK_EQ(pi_word, me);
	CHECK_EQ(ufutex(&pi_word, FUTEX_LOCK_PI, 0), -EDEADLK);
	CHECK_EQ(ufutex(&pi_word, FUTEX_TRYLOCK_PI, 0), -EDEADLK);
	CHECK_EQ(ufutex(&pi_word, FUTEX_UNLOCK_PI, 0), 0);
	CHECK_EQ(pi_word, 0u);
	// Unlocking a word someone else holds changes nothing.
	pi_word = me + 1;
	CHECK_EQ(ufutex(&pi_word, FUTEX_UNLOCK_PI, 0), -EPERM);
	CHECK_EQ(pi_word, me + 1);
	// A word whose owner died (tid 0) is taken over; the mark stays.
	pi_word = FUTEX_OWNER_DIED;
	CHECK_EQ(ufutex(&pi_word, FUTEX_LOCK_PI, 0), 0);
	CHECK_EQ(pi_word, FUTEX_OWNER_DIED | me);
	pi_word = 0;
	// Names no thread: nobody to lend a priority to.
	pi_word = 0x3ffffff0;
	CHECK_EQ(ufutex(&pi_word, FUTEX_LOCK_PI, 0), -ESRCH);
	CHECK_EQ(pi_word, 0x3ffffff0u | FUTEX_WAITERS);
	pi_word = 0;
	CHECK_EQ(ufutex((volatile u32 *)0xc0000000, FUTEX_LOCK_PI, 0), -EFAULT);
	CHECK_EQ(ufutex((volatile u32 *)((char *)&pi_word + 2), FUTEX_LOCK_PI, 0), -EINVAL);

	group("pi contended");
	// We hold it; a waiter sets the waiters bit and sleeps in the kernel;
	// our unlock hands it over with the word naming the waiter.
	CHECK_EQ(pi_lock(&pi_word, me), 0);
	struct pi_arg a;
	a.got = 0;
	CHECK_EQ(uthread_start(&a.t, pi_waiter, &a), 0);
	CHECK(wait_for_pi_waiter(&pi_word));
	CHECK_EQ(pi_word, me | FUTEX_WAITERS);
	CHECK_EQ(a.got, 0);
	CHECK_EQ(ufutex(&pi_word, FUTEX_TRYLOCK_PI, 0), -EDEADLK);
	// A word rewritten to name another owner than the one the waiter
	// boosts is refused, and left as it was.
	pi_word = 0x3ffffff0 | FUTEX_WAITERS;
	CHECK_EQ(ufutex(&pi_word, FUTEX_TRYLOCK_PI, 0), -EINVAL);
	CHECK_EQ(pi_word, 0x3ffffff0 | FUTEX_WAITERS);
	pi_word = me | FUTEX_WAITERS;

	// Waking or moving a PI waiter any other way is refused and leaves
	// it waiting for the hand-over.
	CHECK_EQ(ufutex(&pi_word, FUTEX_WAKE, 1), -EINVAL);
	CHECK_EQ(ufutex(&pi_word, FUTEX_REQUEUE, 0, (const struct timespec *)1, &word2), -EINVAL);
	CHECK_EQ(ufutex(&pi_word, FUTEX_CMP_REQUEUE, 0, (const struct timespec *)1, &word2, pi_word), -EINVAL);
	// The refused operation leaves the other word alone.
	word2 = 5;
	CHECK_EQ(ufutex(&pi_word, FUTEX_WAKE_OP, 1, 0, &word2, FUTEX_OP(FUTEX_OP_SET, 0, 0, 0)), -EINVAL);
	CHECK_EQ(word2, 5u);
	CHECK_EQ(ufutex(&word, FUTEX_WAKE_OP, 1, 0, &pi_word, FUTEX_OP(FUTEX_OP_SET, 0, 0, 0)), -EINVAL);
	CHECK_EQ(pi_word, me | FUTEX_WAITERS);
	CHECK_EQ(waiters_on(&word2), 0);
	CHECK_EQ(a.got, 0);

	CHECK_EQ(pi_unlock(&pi_word, me), 0);
	uthread_join(&a.t);
	CHECK_EQ(a.got, 1);
	CHECK_EQ(a.ret, 0);
	CHECK_EQ(pi_word, 0u);

	group("pi counter");
	pi_word = 0;
	pi_counter = 0;
	struct uthread t[3];
	for (auto &x : t)
		CHECK_EQ(uthread_start(&x, pi_counter_worker, &x), 0);
	for (auto &x : t)
		uthread_join(&x);
	CHECK_EQ(pi_counter, 3 * 500);
	CHECK_EQ(pi_word, 0u);
}

// ---- robust lists ------------------------------------------------------------------------

// A lock as user space links it into its robust list: the entry, then
// the word futex_offset bytes further.
struct rlock {
	struct robust_list link;
	volatile u32 word;
};

static struct robust_list_head rhead;
static struct rlock rl[3];
static volatile int robust_ready;

static void robust_init(struct robust_list_head *h)
{
	h->list.next = &h->list;
	h->futex_offset = __builtin_offsetof(struct rlock, word);
	h->list_op_pending = nullptr;
}

static void robust_push(struct robust_list_head *h, struct robust_list *e, bool pi)
{
	e->next = h->list.next;
	h->list.next = (struct robust_list *)((unsigned long)e | (pi ? 1 : 0));
}

// Takes rl[0] (with a sleeper to come), rl[1] (none) and, as a pending
// entry, rl[2]; then dies holding all three.
static int robust_owner(void *arg)
{
	struct uthread *self = (struct uthread *)arg;
	robust_init(&rhead);
	for (int i = 0; i < 2; i++) {
		rl[i].word = self->tid;
		robust_push(&rhead, &rl[i].link, false);
	}
	rl[2].word = self->tid;
	rhead.list_op_pending = &rl[2].link;
	if (sc(__NR_set_robust_list, (long)&rhead, sizeof(rhead)))
		return 1;
	robust_ready = 1;
	while (!(rl[0].word & FUTEX_WAITERS))
		yield_();
	return 0;
}

static int robust_waiter(void *)
{
	for (;;) {
		u32 v = rl[0].word;
		if (v & FUTEX_OWNER_DIED)
			return 0;
		if (cmpxchg32(&rl[0].word, v, v | FUTEX_WAITERS) != v)
			continue;
		ufutex(&rl[0].word, FUTEX_WAIT, v | FUTEX_WAITERS);
	}
}

// A PI robust lock: taken through the kernel, a waiter queued on it.
static int robust_pi_owner(void *arg)
{
	struct uthread *self = (struct uthread *)arg;
	robust_init(&rhead);
	rl[0].word = 0;
	if (pi_lock(&rl[0].word, self->tid))
		return 1;
	robust_push(&rhead, &rl[0].link, true);
	if (sc(__NR_set_robust_list, (long)&rhead, sizeof(rhead)))
		return 1;
	robust_ready = 1;
	while (!(rl[0].word & FUTEX_WAITERS))
		yield_();
	// Let the waiter reach its sleep on the rt_mutex.
	uspin(200000);
	return 0;
}

static volatile long pi_taker_ret = 1;
static volatile u32 pi_taker_word, pi_taker_tid;
static int robust_pi_taker(void *arg)
{
	pi_taker_tid = ((struct uthread *)arg)->tid;
	pi_taker_ret = ufutex(&rl[0].word, FUTEX_LOCK_PI, 0);
	pi_taker_word = rl[0].word;
	return 0;
}

// Lists a dying thread must get through: one that never comes back to
// its head, one into unmapped and kernel memory, and one of 3000 entries
// of which the first 2048 and the pending one are marked.
#define LONG_LIST 3000
static struct rlock *long_list;
struct corrupt_arg {
	struct uthread t;
	long kind;
};

static int robust_corrupt(void *arg)
{
	struct corrupt_arg *a = (struct corrupt_arg *)arg;
	static struct robust_list_head h;
	static struct rlock loop;
	robust_init(&h);
	if (a->kind == 0) {
		loop.word = a->t.tid;
		loop.link.next = &loop.link;
		h.list.next = &loop.link;
	} else if (a->kind == 1) {
		h.list.next = (struct robust_list *)0x10;
		h.list_op_pending = (struct robust_list *)0xc0000000;
	} else {
		for (int i = LONG_LIST - 1; i >= 0; i--) {
			long_list[i].word = a->t.tid;
			robust_push(&h, &long_list[i].link, false);
		}
		h.list_op_pending = &long_list[LONG_LIST - 1].link;
	}
	return sc(__NR_set_robust_list, (long)&h, sizeof(h)) ? 1 : 0;
}

static void test_robust(void)
{
	group("robust calls");
	struct robust_list_head h;
	robust_init(&h);
	CHECK_EQ(sc(__NR_set_robust_list, (long)&h, 16), -EINVAL);
	CHECK_EQ(sc(__NR_set_robust_list, (long)&h, sizeof(h)), 0);
	struct robust_list_head *got = nullptr;
	size_t len = 0;
	CHECK_EQ(sc(__NR_get_robust_list, 0, (long)&got, (long)&len), 0);
	CHECK(got == &h);
	CHECK_EQ(len, 12u);
	CHECK_EQ(sc(__NR_get_robust_list, 0x3ffffff0, (long)&got, (long)&len), -ESRCH);
	CHECK_EQ(sc(__NR_get_robust_list, 0, 0xc0000000, (long)&len), -EFAULT);
	CHECK_EQ(sc(__NR_set_robust_list, 0, sizeof(h)), 0);

	group("robust death");
	// The owner dies holding three locks: the one with a sleeper keeps
	// the waiters bit and its sleeper wakes; the others are marked alone,
	// the pending entry included.
	umemset(rl, 0, sizeof(rl));
	robust_ready = 0;
	struct uthread owner, w;
	CHECK_EQ(uthread_start(&owner, robust_owner, &owner), 0);
	while (!robust_ready)
		yield_();
	CHECK_EQ(uthread_start(&w, robust_waiter, nullptr), 0);
	uthread_join(&owner);
	uthread_join(&w);
	CHECK_EQ(rl[0].word, FUTEX_WAITERS | FUTEX_OWNER_DIED);
	CHECK_EQ(rl[1].word, FUTEX_OWNER_DIED);
	CHECK_EQ(rl[2].word, FUTEX_OWNER_DIED);

	group("robust pi death");
	// A PI lock held at death goes to its waiter, marked owner-died.
	robust_ready = 0;
	CHECK_EQ(uthread_start(&owner, robust_pi_owner, &owner), 0);
	while (!robust_ready)
		yield_();
	CHECK_EQ(uthread_start(&w, robust_pi_taker, &w), 0);
	uthread_join(&owner);
	uthread_join(&w);
	CHECK_EQ(pi_taker_ret, 0);
	CHECK_EQ(pi_taker_word & ~FUTEX_WAITERS, FUTEX_OWNER_DIED | pi_taker_tid);

	group("robust corrupt");
	long_list = (struct rlock *)mmap_(0, LONG_LIST * sizeof(struct rlock), RW, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(is_addr((long)long_list));
	for (long kind = 0; kind < 3; kind++) {
		struct corrupt_arg a;
		a.kind = kind;
		CHECK_EQ(uthread_start(&a.t, robust_corrupt, &a), 0);
		uthread_join(&a.t);
	}
	int marked = 0, kept = 0;
	for (int i = 0; i < LONG_LIST - 1; i++) {
		if (long_list[i].word == FUTEX_OWNER_DIED)
			marked++;
		else if (!(long_list[i].word & FUTEX_OWNER_DIED))
			kept++;
	}
	CHECK_EQ(marked, ROBUST_LIST_LIMIT);
	CHECK_EQ(kept, LONG_LIST - 1 - ROBUST_LIST_LIMIT);
	CHECK_EQ(long_list[ROBUST_LIST_LIMIT - 1].word, FUTEX_OWNER_DIED);
	CHECK(long_list[ROBUST_LIST_LIMIT].word != FUTEX_OWNER_DIED);
	CHECK_EQ(long_list[LONG_LIST - 1].word, FUTEX_OWNER_DIED);
	sc(__NR_munmap, (long)long_list, LONG_LIST * sizeof(struct rlock));
}

// ---- the futex descriptor -------------------------------------------------------------------

static long read_events(long fd)
{
	struct {
		int fd;
		short events, revents;
	} p = {(int)fd, 0x41 /* POLLIN | POLLRDNORM */, 0};
	return sc(__NR_poll, (long)&p, 1, 0) == 1 ? p.revents : 0;
}

static void test_futex_fd(void)
{
	group("futex descriptor");
	static volatile u32 fw;
	CHECK_EQ(ufutex(&fw, FUTEX_FD, 65), -EINVAL);
	CHECK_EQ(ufutex((volatile u32 *)((char *)&fw + 1), FUTEX_FD, 0), -EINVAL);
	CHECK_EQ(ufutex((volatile u32 *)0xc0001000L, FUTEX_FD, 0), -EFAULT);

	const int sig = SIGRTMIN + 3;
	u64 set = 1ULL << (sig - 1);
	CHECK_EQ(sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8), 0);
	long fd = ufutex(&fw, FUTEX_FD, sig);
	long quiet = ufutex(&fw, FUTEX_FD, 0);
	CHECK(fd >= 0 && quiet >= 0);
	// Each descriptor is a sleeper on the shared key, woken in order.
	CHECK_EQ(waiters_on(&fw), 2);
	CHECK_EQ(read_events(fd), 0);
	CHECK_EQ(ufutex(&fw, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1), 0);
	CHECK_EQ(ufutex(&fw, FUTEX_WAKE, 1), 1);
	CHECK_EQ(read_events(fd), 0x41 /* POLLIN | POLLRDNORM */);
	CHECK_EQ(read_events(quiet), 0);
	// The woken one signals its owner with the descriptor in the record.
	struct siginfo si;
	CHECK_EQ(take_signal(set, &si), sig);
	CHECK_EQ(si.si_code, POLL_IN & 0xffff);
	CHECK_EQ(si.si_fd, fd);
	CHECK_EQ(si.si_band, 0x41);
	// Closing takes a descriptor's sleeper off the futex.
	CHECK_EQ(sc(__NR_close, quiet), 0);
	CHECK_EQ(waiters_on(&fw), 0);
	CHECK_EQ(sc(__NR_close, fd), 0);
	CHECK_EQ(take_signal(set, &si), 0);
	CHECK_EQ(sc(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, (long)&set, 0, 8), 0);
}

// ---- another user's threads ---------------------------------------------------------------

// A waiter on a PI futex boosts the owner the word names and hangs state on
// it: an owner of another user is not found. Nor may that user's robust
// list be read, except with CAP_SYS_PTRACE.
static volatile u32 *other_word;
static long other_ready[2], other_go[2];
static u32 root_tid;

static int as_user(void *)
{
	if (sc(__NR_setuid32, 1000))
		return 1;
	struct robust_list_head *got = nullptr;
	size_t len = 0;
	if (sc(__NR_get_robust_list, root_tid, (long)&got, (long)&len) != -EPERM)
		return 2;
	if (sc(__NR_get_robust_list, sc(__NR_gettid), (long)&got, (long)&len) != 0)
		return 3;
	// Not found at once, where a wait would have lasted to the time-out.
	struct timespec until;
	sc(__NR_clock_gettime, 0 /* CLOCK_REALTIME */, (long)&until);
	until.tv_sec += 1;
	long r = ufutex(other_word, FUTEX_LOCK_PI, 0, &until);
	if (r != -ESRCH)
		return r == -ETIMEDOUT ? 4 : 5;
	char c;
	sc(__NR_write, other_ready[1], (long)"r", 1);
	sc(__NR_read, other_go[0], (long)&c, 1);
	return 0;
}

static void test_other_users(void)
{
	group("another user's futexes");
	long page = mmap_(0, PAGE, RW, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(page));
	other_word = (volatile u32 *)page;
	root_tid = main_tid();
	*other_word = root_tid; // held by this root thread
	CHECK_EQ(sc(__NR_pipe, (long)other_ready), 0);
	CHECK_EQ(sc(__NR_pipe, (long)other_go), 0);
	long pid = ufork();
	if (pid == 0)
		uexit(as_user(nullptr));
	// A child that gave up early ends the read below.
	sc(__NR_close, other_ready[1]);
	sc(__NR_close, other_go[0]);
	char c;
	if (sc(__NR_read, other_ready[0], (long)&c, 1) == 1) {
		// Root may look at the user's list.
		struct robust_list_head *got = nullptr;
		size_t len = 0;
		CHECK_EQ(sc(__NR_get_robust_list, pid, (long)&got, (long)&len), 0);
		CHECK_EQ(len, 12u);
		sc(__NR_write, other_go[1], (long)"g", 1);
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	if (status)
		uprintf("  the user's checks: status %x\n", status);
	CHECK_EQ(status, 0);
	sc(__NR_close, other_ready[0]);
	sc(__NR_close, other_go[1]);
	sc(__NR_munmap, page, PAGE);
}

int test_main(int argc, char **argv)
{
	test_threads_and_locks();
	test_wait_wake();
	test_requeue_wake_op();
	test_pi();
	test_pi_boost();
	test_robust();
	test_other_users();
	test_futex_fd();
	return 0;
}
