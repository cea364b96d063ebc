// A seeded fuzzer of the futex call, priority-inheritance words and robust
// lists: every command and flag on private, shared, file-backed, read-only,
// unmapped, unaligned and kernel addresses with words, counts, operations
// and timeouts drawn at random, each result checked against a model of the
// single-threaded call; then waits ended by wakes, requeues, signals and
// kills, PI owners that die or deadlock, and robust lists of every shape
// walked as threads and processes exit or exec. Runs as init of its own
// initrd; every wait has a deadline, and the kernel must give back the
// threads and memory it took.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <kavix/futex.h>
#include <kavix/mman.h>
#include <kavix/time.h>

namespace {

constexpr long PAGE = 4096;
constexpr long RW = PROT_READ | PROT_WRITE;
constexpr int SIGUSR1_ = 10, SIGKILL_ = 9;
constexpr unsigned long SA_RESTART_ = 0x10000000;
#define PROC "/ff_proc"

long mmap_(long addr, long len, long prot, long flags, long fd = -1)
{
	return sc(__NR_mmap2, addr, len, prot, flags, fd, 0);
}

using rng = urng;
rng seed = {0x9e3779b9};
unsigned long calls, exits_walked;

u32 my_tid() { return (u32)sc(__NR_gettid); }

// Ids no thread has: a dead owner as a forged word names it.
constexpr u32 DEAD_TID = 0x3ffffff0;

struct timespec deadline_in(long ms, int clock)
{
	struct timespec ts;
	sc(__NR_clock_gettime, clock, (long)&ts);
	ts.tv_sec += ms / 1000;
	ts.tv_nsec += (ms % 1000) * 1000000;
	if (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}
	return ts;
}

void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

// Sleepers on the word: a requeue onto itself moves nobody and counts all
// (-EINVAL once a PI waiter is among them).
long waiters_on(volatile u32 *w, int flags = 0)
{
	return ufutex(w, FUTEX_REQUEUE | flags, 0, (const struct timespec *)0x7fffffff, w);
}

bool wait_for_waiters(volatile u32 *w, long n, int flags = 0)
{
	for (int i = 0; i < 3000; i++) {
		if (waiters_on(w, flags) == n)
			return true;
		sleep_ms(1);
	}
	return false;
}

// A join with a deadline: a thread that never gets out of its exit shows
// as this check's failure.
bool join(struct uthread *t)
{
	for (int i = 0; i < 100 && t->tid; i++) {
		struct timespec ts = {0, 100000000};
		u32 tid = t->tid;
		if (tid)
			ufutex(&t->tid, FUTEX_WAIT, tid, &ts);
	}
	if (t->tid)
		return false;
	uthread_join(t);
	exits_walked++;
	return true;
}

long uwait_deadline(long pid, int *status)
{
	for (int i = 0; i < 1000; i++) {
		long r = sc(__NR_wait4, pid, (long)status, 1 /* WNOHANG */, 0);
		if (r != 0)
			return r;
		sleep_ms(10);
	}
	return 0;
}

// ---- the addresses the calls get ----

enum kind { PRIV, UNALIGNED, NULLP, KERN, NONE, RO, SHANON, SHFILE, KINDS };
const char *const kind_name[KINDS] = {"private", "unaligned", "unmapped", "kernel", "no-access",
				      "read-only", "shared anonymous", "shared file"};
volatile u32 *base[KINDS];

// What the key lookup gives for the kind: private keys only check the
// range, shared ones need a readable mapping.
long key_err(kind k, bool shared)
{
	switch (k) {
	case UNALIGNED:
		return -EINVAL;
	case KERN:
		return -EFAULT;
	case NULLP:
		return shared ? -EFAULT : 0;
	case NONE:
		return shared ? -EACCES : 0;
	default:
		return 0;
	}
}
bool readable(kind k) { return k != NULLP && k != KERN && k != NONE; }
bool writable(kind k) { return readable(k) && k != RO; }

volatile u32 *addr_of(kind k, u32 slot)
{
	if (k == UNALIGNED)
		return (volatile u32 *)((char *)base[PRIV] + 4 * (slot % 16) + 1 + slot % 3);
	if (k == NULLP)
		return (volatile u32 *)(unsigned long)(4 * (slot % 1024));
	if (k == KERN)
		return (volatile u32 *)(0xc0000000UL + 4096UL * (slot % 4096) + 4 * (slot % 1024));
	return base[k] + slot % 16;
}

// The words a call may find: free, ours, with the flags, a dead owner's.
u32 word_value(u32 me)
{
	static const u32 shapes[] = {0, 1, FUTEX_WAITERS, FUTEX_OWNER_DIED, FUTEX_WAITERS | FUTEX_OWNER_DIED,
				     DEAD_TID, DEAD_TID | FUTEX_OWNER_DIED, DEAD_TID | FUTEX_WAITERS};
	u32 r = seed.below(12);
	if (r < 8)
		return shapes[r];
	if (r == 8)
		return me;
	if (r == 9)
		return me | FUTEX_WAITERS;
	if (r == 10)
		return me | FUTEX_OWNER_DIED;
	return seed.next();
}

// The timeouts: none, expired, short, out of range, huge, unmapped.
struct tcase {
	long sec, nsec;
	enum { NONE_, SHORT, INVALID, HUGE, BADPTR } what;
};
const tcase timeouts[] = {
	{0, 0, tcase::NONE_},	  {0, 0, tcase::SHORT},		  {0, 20000, tcase::SHORT},
	{-1, 0, tcase::INVALID},  {0, 1000000000, tcase::INVALID}, {0, -1, tcase::INVALID},
	{0x7fffffff, 999999999, tcase::HUGE}, {0, 0, tcase::BADPTR},
};

// The model of one call made with no other sleeper anywhere: its result
// and what the two words hold afterwards.
struct call {
	int op;
	kind k1, k2;
	volatile u32 *a1, *a2;
	u32 val, val2, val3;
	const tcase *t;
};

int op_check(u32 op)
{
	u32 o = (op >> 28) & 7, c = (op >> 24) & 15;
	int arg = ((int)op << 8) >> 20;
	if (o > FUTEX_OP_XOR || c > FUTEX_OP_CMP_GE)
		return -ENOSYS;
	if ((op & (FUTEX_OP_OPARG_SHIFT << 28)) && (arg < 0 || arg > 31))
		return -EINVAL;
	return 0;
}

u32 op_apply(u32 op, u32 old)
{
	u32 o = (op >> 28) & 7;
	int arg = ((int)op << 8) >> 20;
	if (op & (FUTEX_OP_OPARG_SHIFT << 28))
		arg = (int)(1u << arg);
	switch (o) {
	case FUTEX_OP_SET:
		return (u32)arg;
	case FUTEX_OP_ADD:
		return old + (u32)arg;
	case FUTEX_OP_OR:
		return old | (u32)arg;
	case FUTEX_OP_ANDN:
		return old & ~(u32)arg;
	default:
		return old ^ (u32)arg;
	}
}

u32 peek(kind k, volatile u32 *a) { return readable(k) && k != UNALIGNED ? *a : 0; }

long model_one(const call &c, u32 me, u32 *w1, u32 *w2)
{
	int cmd = c.op & FUTEX_CMD_MASK;
	bool shared = !(c.op & FUTEX_PRIVATE_FLAG);
	*w1 = peek(c.k1, c.a1);
	*w2 = peek(c.k2, c.a2);
	bool timed = cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI;
	if (timed && c.t->what == tcase::BADPTR)
		return -EFAULT;
	if (timed && c.t->what == tcase::INVALID)
		return -EINVAL;
	long e;
	switch (cmd) {
	case FUTEX_WAIT:
		if ((e = key_err(c.k1, shared)))
			return e;
		if (!readable(c.k1))
			return -EFAULT;
		return *w1 != c.val ? -EAGAIN : -ETIMEDOUT;
	case FUTEX_WAKE:
		return key_err(c.k1, shared);
	case FUTEX_FD:
		if (c.val > 64)
			return -EINVAL;
		return key_err(c.k1, true) ?: 1;
	case FUTEX_REQUEUE:
	case FUTEX_CMP_REQUEUE:
		if ((e = key_err(c.k1, shared)) || (e = key_err(c.k2, shared)))
			return e;
		if (cmd == FUTEX_CMP_REQUEUE) {
			if (!readable(c.k1))
				return -EFAULT;
			if (*w1 != c.val3)
				return -EAGAIN;
		}
		return 0;
	case FUTEX_WAKE_OP:
		if ((e = op_check(c.val3)) || (e = key_err(c.k1, shared)) || (e = key_err(c.k2, shared)))
			return e;
		if (!writable(c.k2))
			return -EFAULT;
		*w2 = op_apply(c.val3, *w2);
		return 0;
	case FUTEX_LOCK_PI:
	case FUTEX_TRYLOCK_PI: {
		if ((e = key_err(c.k1, shared)))
			return e;
		if (!writable(c.k1))
			return -EFAULT;
		u32 v = *w1;
		if (!v) {
			*w1 = me;
			return 0;
		}
		if ((v & FUTEX_TID_MASK) == me)
			return -EDEADLK;
		if (!(v & FUTEX_TID_MASK)) {
			*w1 = v | me;
			return 0;
		}
		if (v & FUTEX_OWNER_DIED) {
			*w1 = FUTEX_OWNER_DIED | FUTEX_WAITERS | me;
			return 0;
		}
		*w1 = v | FUTEX_WAITERS;
		return -ESRCH;
	}
	case FUTEX_UNLOCK_PI: {
		if (!readable(c.k1))
			return -EFAULT;
		u32 v = c.k1 == UNALIGNED ? *(volatile u32 *)c.a1 : *w1;
		if ((v & FUTEX_TID_MASK) != me)
			return -EPERM;
		if ((e = key_err(c.k1, shared)))
			return e;
		if (!writable(c.k1))
			return -EFAULT;
		// Owner-died words are left for user space to repair.
		if (!(v & FUTEX_OWNER_DIED))
			*w1 = 0;
		return 0;
	}
	default:
		return -ENOSYS;
	}
}

// One word named twice ends as the call left it.
long model(const call &c, u32 me, u32 *w1, u32 *w2)
{
	long r = model_one(c, me, w1, w2);
	if (c.a1 == c.a2 && c.k1 != UNALIGNED) {
		if ((c.op & FUTEX_CMD_MASK) == FUTEX_WAKE_OP)
			*w1 = *w2;
		else
			*w2 = *w1;
	}
	return r;
}

const int ops[] = {FUTEX_WAIT,	      FUTEX_WAKE,    FUTEX_FD,	       FUTEX_REQUEUE, FUTEX_CMP_REQUEUE,
		   FUTEX_WAKE_OP,     FUTEX_LOCK_PI, FUTEX_UNLOCK_PI,  FUTEX_TRYLOCK_PI, 9,
		   10,		      127,	     0x100,	       0x7fffff00};

// Which pids are taken: a random word naming a live task would make a
// PI lock wait for it, which the single-threaded model has no answer for.
bool tid_free(u32 v)
{
	u32 t = v & FUTEX_TID_MASK;
	return !t || t == my_tid() || t >= 0x10000;
}

u32 random_op3()
{
	u32 r = seed.next();
	if (seed.below(4))
		r &= ~0x08000000u; // mostly known operations
	if (seed.below(3) == 0)
		r = (r & ~0x00fff000u) | (seed.below(40) << 12); // shift counts round the edge
	return r;
}

void fuzz_calls(unsigned long n)
{
	group("every command on every kind of address, checked against the model");
	u32 me = my_tid();
	unsigned long bad = 0, per_kind[KINDS] = {};
	for (unsigned long i = 0; i < n; i++) {
		call c;
		c.op = ops[seed.below(sizeof(ops) / sizeof(ops[0]))] | (seed.below(2) ? FUTEX_PRIVATE_FLAG : 0);
		c.k1 = (kind)seed.below(KINDS);
		c.k2 = seed.below(4) ? c.k1 : (kind)seed.below(KINDS);
		u32 s1 = seed.next(), s2 = seed.below(3) ? seed.next() : s1;
		c.a1 = addr_of(c.k1, s1);
		c.a2 = addr_of(c.k2, s2);
		volatile u32 *const as[2] = {c.a1, c.a2};
		const kind ks[2] = {c.k1, c.k2};
		for (int j = 0; j < 2; j++) {
			if (writable(ks[j]) && ks[j] != UNALIGNED) {
				u32 v = word_value(me);
				*as[j] = tid_free(v) ? v : v & ~FUTEX_TID_MASK;
			}
		}
		c.t = &timeouts[seed.below(sizeof(timeouts) / sizeof(timeouts[0]))];
		u32 w1 = peek(c.k1, c.a1);
		static const u32 counts[] = {0, 1, 2, 0x7fffffff, 0x80000000, 0xffffffff};
		c.val = seed.below(2) ? w1 : (seed.below(2) ? counts[seed.below(6)] : seed.next());
		c.val2 = counts[seed.below(6)];
		c.val3 = (c.op & FUTEX_CMD_MASK) == FUTEX_WAKE_OP ? random_op3() : (seed.below(2) ? w1 : seed.next());
		int cmd = c.op & FUTEX_CMD_MASK;
		// A wait that matches needs a deadline the model can name.
		if (cmd == FUTEX_WAIT && (c.t->what == tcase::NONE_ || c.t->what == tcase::HUGE))
			c.val = ~w1;
		if (cmd == FUTEX_FD && seed.below(2))
			c.val = seed.below(70);

		struct timespec ts = {c.t->sec, c.t->nsec};
		const struct timespec *tp = nullptr;
		if (c.t->what == tcase::BADPTR)
			tp = (const struct timespec *)(seed.below(2) ? 0xc0000000UL : 0x10UL);
		else if (c.t->what != tcase::NONE_)
			tp = &ts;
		// A PI lock's time is absolute on the real-time clock.
		if (cmd == FUTEX_LOCK_PI && c.t->what == tcase::SHORT)
			ts = deadline_in(1, 0);
		// Requeue and wake-op take a count where the others take a time.
		if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP)
			tp = (const struct timespec *)(unsigned long)c.val2;

		u32 want1, want2;
		long want = model(c, me, &want1, &want2);
		long got = ufutex(c.a1, c.op, c.val, tp, c.a2, c.val3);
		calls++;
		per_kind[c.k1]++;
		if (cmd == FUTEX_FD && got >= 0) {
			sc(__NR_close, got);
			got = 1;
		}
		u32 now1 = peek(c.k1, c.a1), now2 = peek(c.k2, c.a2);
		if (got != want || now1 != want1 || now2 != want2) {
			if (bad++ < 12)
				uprintf("  call %lu: op %x on %s %p and %s %p val %x val2 %x val3 %x: %ld, words %x %x; "
					"the model %ld, %x %x\n",
					i, c.op, kind_name[c.k1], (void *)c.a1, kind_name[c.k2], (void *)c.a2, c.val, c.val2,
					c.val3, got, now1, now2, want, want1, want2);
		}
	}
	uprintf("futexfuzz: %lu calls, %lu off the model\n", n, bad);
	CHECK_EQ(bad, 0);
	for (int k = 0; k < KINDS; k++)
		CHECK(per_kind[k] > n / KINDS / 2);
}

// ---- many sleepers ----

struct sleeper {
	struct uthread t;
	volatile u32 *word;
	volatile long ret = 1;
	int flags = 0;
};

int sleep_on(void *arg)
{
	sleeper *s = (sleeper *)arg;
	struct timespec ts = {10, 0};
	s->ret = ufutex(s->word, FUTEX_WAIT | s->flags, *s->word, &ts);
	return 0;
}

void test_many_sleepers()
{
	group("sleepers woken and requeued by exact counts");
	static volatile u32 w, w2;
	constexpr int N = 8;
	static sleeper s[N];
	static volatile u32 none;
	const int flag_sets[2] = {0, FUTEX_PRIVATE_FLAG};
	for (int flags : flag_sets) {
		w = 7;
		w2 = 0;
		for (auto &x : s) {
			x.word = &w;
			x.ret = 1;
			x.flags = flags;
			CHECK_EQ(uthread_start(&x.t, sleep_on, &x), 0);
		}
		CHECK(wait_for_waiters(&w, N, flags));
		CHECK_EQ(ufutex(&w, FUTEX_WAKE | flags, 3), 3);
		CHECK_EQ(ufutex(&w, FUTEX_CMP_REQUEUE | flags, 1, (const struct timespec *)2, &w2, 6), -EAGAIN);
		CHECK_EQ(ufutex(&w, FUTEX_CMP_REQUEUE | flags, 1, (const struct timespec *)2, &w2, 7), 3);
		CHECK_EQ(waiters_on(&w2, flags), 2);
		// Onto itself: nobody moves, all are counted.
		CHECK_EQ(ufutex(&w, FUTEX_REQUEUE | flags, 0, (const struct timespec *)0x7fffffff, &w), 2);
		// Wake-op whose comparison fails wakes the first word only.
		CHECK_EQ(ufutex(&none, FUTEX_WAKE_OP | flags, 1, (const struct timespec *)5, &w,
				FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0)),
			 0);
		CHECK_EQ(w, 8u);
		// More asked than sleep: the number that did.
		CHECK_EQ(ufutex(&w, FUTEX_WAKE | flags, 0x7fffffff), 2);
		CHECK_EQ(ufutex(&w2, FUTEX_WAKE_OP | flags, 5, (const struct timespec *)5, &w,
				FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_EQ, 8)),
			 2);
		for (auto &x : s) {
			CHECK(join(&x.t));
			CHECK_EQ(x.ret, 0);
		}
	}
}

// ---- signals and kills ----

volatile int handled;
void on_usr1(int, siginfo_t *, void *) { handled = handled + 1; }
struct usigaction {
	void (*handler)(int, siginfo_t *, void *);
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};
long set_handler(unsigned long flags)
{
	struct usigaction sa = {on_usr1, 0x4 /* SA_SIGINFO */ | flags, nullptr, {0, 0}};
	return sc(__NR_rt_sigaction, SIGUSR1_, (long)&sa, 0, 8);
}

struct sig_case {
	const char *name;
	unsigned long flags;
	bool timed;
	long want; // what the wait gives after the signal and then a wake
};
const sig_case sig_cases[] = {
	{"no restart, untimed", 0, false, -EINTR},
	{"no restart, timed", 0, true, -EINTR},
	{"restart, untimed", SA_RESTART_, false, 0},
	// A handler ends a timed wait whatever its flags: only a stop and a
	// continue restart it (below).
	{"restart, timed", SA_RESTART_, true, -EINTR},
};

struct sig_sleeper {
	struct uthread t;
	volatile u32 word;
	bool timed;
	volatile long ret;
};

int sig_sleep(void *arg)
{
	sig_sleeper *s = (sig_sleeper *)arg;
	struct timespec ts = {8, 0};
	s->ret = ufutex(&s->word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, s->timed ? &ts : nullptr);
	return 0;
}

void test_signals()
{
	group("waits a signal interrupts: ended or restarted");
	static sig_sleeper s;
	for (const auto &c : sig_cases) {
		CHECK_EQ(set_handler(c.flags), 0);
		handled = 0;
		s.word = 0;
		s.timed = c.timed;
		s.ret = 1;
		CHECK_EQ(uthread_start(&s.t, sig_sleep, &s), 0);
		bool asleep = wait_for_waiters(&s.word, 1, FUTEX_PRIVATE_FLAG);
		CHECK(asleep);
		CHECK_EQ(sc(__NR_tgkill, sc(__NR_getpid), s.t.tid, SIGUSR1_), 0);
		for (int i = 0; i < 2000 && !handled; i++)
			sleep_ms(1);
		CHECK_EQ(handled, 1);
		if (c.want == 0) {
			// Back asleep after the handler: a wake ends it.
			CHECK(wait_for_waiters(&s.word, 1, FUTEX_PRIVATE_FLAG));
			CHECK_EQ(ufutex(&s.word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1), 1);
		}
		CHECK(join(&s.t));
		if (s.ret != c.want)
			uprintf("  %s: %ld\n", c.name, s.ret);
		CHECK_EQ(s.ret, c.want);
	}

	group("a timed wait stopped and continued keeps its deadline");
	long page = mmap_(0, PAGE, RW, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(page));
	volatile u32 *w = (volatile u32 *)page;
	*w = 0;
	int status = 0;
	long pid = ufork();
	if (!pid) {
		struct timespec ts = {0, 400000000}, t0, t1;
		sc(__NR_clock_gettime, 1, (long)&t0);
		long r = ufutex(w, FUTEX_WAIT, 0, &ts);
		sc(__NR_clock_gettime, 1, (long)&t1);
		long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
		uexit(r != -ETIMEDOUT ? 1 : ms < 390 ? 2 : ms > 1500 ? 3 : 0);
	}
	CHECK(wait_for_waiters(w, 1));
	CHECK_EQ(sc(__NR_kill, pid, 19 /* SIGSTOP */), 0);
	sleep_ms(50);
	CHECK_EQ(sc(__NR_kill, pid, 18 /* SIGCONT */), 0);
	CHECK_EQ(uwait_deadline(pid, &status), pid);
	if (status)
		uprintf("  stopped wait: status %x\n", status);
	CHECK_EQ(status, 0);
	exits_walked++;

	group("processes killed while they wait, plain and PI");
	*w = 0;
	pid = ufork();
	if (!pid) {
		ufutex(w, FUTEX_WAIT, 0);
		uexit(3);
	}
	CHECK(wait_for_waiters(w, 1));
	CHECK_EQ(sc(__NR_kill, pid, SIGKILL_), 0);
	CHECK_EQ(uwait_deadline(pid, &status), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL_);
	CHECK_EQ(waiters_on(w), 0);
	exits_walked++;

	// A PI waiter killed: its state goes with it; the owner unlocks as if
	// nobody waited.
	volatile u32 *pw = w + 1;
	*pw = my_tid();
	pid = ufork();
	if (!pid) {
		ufutex(pw, FUTEX_LOCK_PI, 0);
		uexit(3);
	}
	for (int i = 0; i < 3000 && waiters_on(pw) != -EINVAL; i++)
		sleep_ms(1);
	CHECK_EQ(waiters_on(pw), -EINVAL);
	CHECK_EQ(*pw, my_tid() | FUTEX_WAITERS);
	CHECK_EQ(sc(__NR_kill, pid, SIGKILL_), 0);
	CHECK_EQ(uwait_deadline(pid, &status), pid);
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(waiters_on(pw), 0);
	CHECK_EQ(ufutex(pw, FUTEX_UNLOCK_PI, 0), 0);
	CHECK_EQ(*pw, 0u);
	exits_walked++;
	sc(__NR_munmap, page, PAGE);
	struct usigaction dfl = {nullptr, 0, nullptr, {0, 0}};
	CHECK_EQ(sc(__NR_rt_sigaction, SIGUSR1_, (long)&dfl, 0, 8), 0);
}

char self_path[] = "/futexfuzz";

// ---- priority inheritance with other threads ----

struct pi_taker {
	struct uthread t;
	volatile u32 *word, *second;
	volatile long ret = 1, ret2 = 1;
	volatile u32 seen = 0;
	volatile int holding = 0;
	volatile u32 self = 0; // the taker's own id, for a taker that may be gone before its starter looks
};

// Takes word (with a deadline); then, when second is set, holds word and
// waits for second as well.
int pi_take(void *arg)
{
	pi_taker *p = (pi_taker *)arg;
	p->self = my_tid();
	struct timespec until = deadline_in(6000, 0);
	p->ret = ufutex(p->word, FUTEX_LOCK_PI, 0, &until);
	p->seen = *p->word;
	if (p->second) {
		p->holding = 1;
		until = deadline_in(6000, 0);
		p->ret2 = ufutex(p->second, FUTEX_LOCK_PI, 0, &until);
		if (!p->ret2)
			p->ret2 = ufutex(p->second, FUTEX_UNLOCK_PI, 0);
	}
	if (!p->ret)
		ufutex(p->word, FUTEX_UNLOCK_PI, 0);
	return 0;
}

bool wait_pi_waiter(volatile u32 *w)
{
	for (int i = 0; i < 3000; i++) {
		if (waiters_on(w) == -EINVAL)
			return true;
		sleep_ms(1);
	}
	return false;
}

void test_pi_threads()
{
	group("PI hand-over names the new owner");
	static volatile u32 l1, l2;
	static pi_taker p;
	u32 me = my_tid();
	l1 = 0;
	CHECK_EQ(ufutex(&l1, FUTEX_LOCK_PI, 0), 0);
	p.word = &l1;
	p.second = nullptr;
	p.ret = 1;
	CHECK_EQ(uthread_start(&p.t, pi_take, &p), 0);
	CHECK(wait_pi_waiter(&l1));
	CHECK_EQ(l1, me | FUTEX_WAITERS);
	// A waiter's priority changes while it sleeps on the rt_mutex.
	int prio = 20;
	CHECK_EQ(sc(__NR_sched_setscheduler, p.t.tid, 1 /* SCHED_FIFO */, (long)&prio), 0);
	prio = 0;
	CHECK_EQ(sc(__NR_sched_setscheduler, p.t.tid, 0 /* SCHED_OTHER */, (long)&prio), 0);
	u32 tid = p.t.tid;
	CHECK_EQ(ufutex(&l1, FUTEX_UNLOCK_PI, 0), 0);
	CHECK(join(&p.t));
	CHECK_EQ(p.ret, 0);
	CHECK_EQ(p.seen & ~FUTEX_WAITERS, tid);
	CHECK_EQ(l1, 0u);

	group("PI words forged while a waiter sleeps are refused");
	// The kernel's state names the owner; a word rewritten behind its back
	// to another owner, live, dead or none, must not be attached to.
	l1 = 0;
	CHECK_EQ(ufutex(&l1, FUTEX_LOCK_PI, 0), 0);
	p.word = &l1;
	p.second = nullptr;
	p.ret = 1;
	CHECK_EQ(uthread_start(&p.t, pi_take, &p), 0);
	CHECK(wait_pi_waiter(&l1));
	const u32 forged[] = {DEAD_TID | FUTEX_WAITERS, 2 | FUTEX_WAITERS, p.t.tid | FUTEX_WAITERS};
	for (u32 f : forged) {
		l1 = f;
		struct timespec soon = deadline_in(50, 0);
		CHECK_EQ(ufutex(&l1, FUTEX_LOCK_PI, 0, &soon), -EINVAL);
		CHECK_EQ(ufutex(&l1, FUTEX_TRYLOCK_PI, 0), -EINVAL);
		CHECK_EQ(l1, f);
	}
	l1 = me | FUTEX_WAITERS;
	tid = p.t.tid;
	CHECK_EQ(ufutex(&l1, FUTEX_UNLOCK_PI, 0), 0);
	CHECK(join(&p.t));
	CHECK_EQ(p.ret, 0);
	CHECK_EQ(p.seen & ~FUTEX_WAITERS, tid);

	group("PI deadlock of two threads is refused or ends at the deadline");
	l1 = 0;
	l2 = 0;
	CHECK_EQ(ufutex(&l2, FUTEX_LOCK_PI, 0), 0);
	p.word = &l1;
	p.second = &l2;
	p.ret = 1;
	p.ret2 = 1;
	p.holding = 0;
	CHECK_EQ(uthread_start(&p.t, pi_take, &p), 0);
	CHECK(wait_pi_waiter(&l2));
	CHECK_EQ(p.holding, 1);
	struct timespec until = deadline_in(1500, 0);
	long r = ufutex(&l1, FUTEX_LOCK_PI, 0, &until);
	CHECK(r == -EDEADLK || r == -ETIMEDOUT);
	CHECK_EQ(ufutex(&l2, FUTEX_UNLOCK_PI, 0), 0);
	CHECK(join(&p.t));
	CHECK_EQ(p.ret, 0);
	CHECK_EQ(p.ret2, 0);
	CHECK_EQ(l1 & ~FUTEX_WAITERS, 0u);
	CHECK_EQ(l2, 0u);

	group("PI owner killed holding the lock: the waiter gets it, owner-died");
	long page = mmap_(0, PAGE, RW, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(page));
	volatile u32 *w = (volatile u32 *)page;
	*w = 0;
	w[1] = 0;
	long pid = ufork();
	if (!pid) {
		if (ufutex(w, FUTEX_LOCK_PI, 0))
			uexit(1);
		w[1] = 1;
		for (;;)
			sleep_ms(1000);
	}
	for (int i = 0; i < 3000 && !w[1]; i++)
		sleep_ms(1);
	CHECK_EQ(*w, (u32)pid);
	p.word = w;
	p.second = nullptr;
	p.ret = 1;
	CHECK_EQ(uthread_start(&p.t, pi_take, &p), 0);
	CHECK(wait_pi_waiter(w));
	tid = p.t.tid;
	CHECK_EQ(sc(__NR_kill, pid, SIGKILL_), 0);
	int status = 0;
	CHECK_EQ(uwait_deadline(pid, &status), pid);
	CHECK(join(&p.t));
	CHECK_EQ(p.ret, 0);
	CHECK_EQ(p.seen & ~FUTEX_WAITERS, tid | FUTEX_OWNER_DIED);
	exits_walked++;

	group("PI owner that execs holding the lock: the waiter gets it, owner-died");
	*w = 0;
	w[1] = 0;
	pid = ufork();
	if (!pid) {
		if (ufutex(w, FUTEX_LOCK_PI, 0))
			uexit(1);
		w[1] = 1;
		while (waiters_on(w) != -EINVAL)
			sleep_ms(1);
		char arg[] = "pi-exec";
		char *argv[] = {self_path, arg, nullptr};
		char *envp[] = {nullptr};
		sc(__NR_execve, (long)self_path, (long)argv, (long)envp);
		uexit(2);
	}
	for (int i = 0; i < 3000 && !w[1]; i++)
		sleep_ms(1);
	p.ret = 1;
	CHECK_EQ(uthread_start(&p.t, pi_take, &p), 0);
	// The owner may be gone already, and the taker with it, its id
	// cleared from p.t: it keeps its own.
	CHECK(join(&p.t));
	tid = p.self;
	CHECK_EQ(p.ret, 0);
	CHECK_EQ(p.seen & ~FUTEX_WAITERS, tid | FUTEX_OWNER_DIED);
	CHECK_EQ(uwait_deadline(pid, &status), pid);
	CHECK_EQ(status, 0);
	exits_walked++;

	group("PI words forged with a live kernel thread's id wait to the deadline");
	l1 = 2; // kthreadd's pid
	until = deadline_in(20, 0);
	CHECK_EQ(ufutex(&l1, FUTEX_LOCK_PI, 0, &until), -ETIMEDOUT);
	CHECK_EQ(l1, 2u | FUTEX_WAITERS);
	CHECK_EQ(ufutex(&l1, FUTEX_TRYLOCK_PI, 0), -EWOULDBLOCK);
	CHECK_EQ(waiters_on(&l1), 0);
	sc(__NR_munmap, page, PAGE);
}

// ---- robust lists ----

struct rlock {
	struct robust_list link;
	volatile u32 word;
};
constexpr long OFF = __builtin_offsetof(struct rlock, word);

enum class shape { CYCLE1, CYCLE2, UNMAPPED_HEAD, KERNEL_HEAD, KERNEL_ENTRY, BAD_OFFSET, KERNEL_OFFSET,
		   UNALIGNED_OFFSET, PENDING_ONLY, PENDING_IN_LIST, PENDING_UNMAPPED, LONG, PI_BIT };
struct robust_case {
	const char *name;
	shape s;
	int marked; // words marked owner-died after the exit
};
const robust_case robust_cases[] = {
	{"an entry that points at itself", shape::CYCLE1, 1},
	{"two entries in a cycle without the head", shape::CYCLE2, 2},
	{"a head in unmapped memory", shape::UNMAPPED_HEAD, 0},
	{"a head in the kernel's half", shape::KERNEL_HEAD, 0},
	{"an entry in the kernel's half", shape::KERNEL_ENTRY, 1},
	{"an offset into unmapped memory", shape::BAD_OFFSET, 0},
	{"an offset into the kernel's half", shape::KERNEL_OFFSET, 0},
	{"an offset off the word's alignment", shape::UNALIGNED_OFFSET, 0},
	{"a pending entry alone", shape::PENDING_ONLY, 1},
	{"a pending entry also in the list", shape::PENDING_IN_LIST, 3},
	{"a pending entry unmapped", shape::PENDING_UNMAPPED, 3},
	{"a list past the walk's limit", shape::LONG, ROBUST_LIST_LIMIT + 1},
	{"entries marked PI with no PI state", shape::PI_BIT, 3},
};

constexpr int LONG_N = ROBUST_LIST_LIMIT + 200;
struct rlock *locks; // LONG_N of them

struct robust_arg {
	struct uthread t;
	const robust_case *c;
	volatile long ret = 1;
};

void link_n(struct robust_list_head *h, int n, bool pi)
{
	h->list.next = &h->list;
	for (int i = n - 1; i >= 0; i--) {
		locks[i].link.next = h->list.next;
		h->list.next = (struct robust_list *)((unsigned long)&locks[i].link | pi);
	}
}

// Builds the case's list with every lock held by the calling thread.
long build_list(const robust_case &c, struct robust_list_head *h, u32 tid)
{
	for (int i = 0; i < LONG_N; i++)
		locks[i].word = tid;
	h->futex_offset = OFF;
	h->list_op_pending = nullptr;
	switch (c.s) {
	case shape::CYCLE1:
		locks[0].link.next = &locks[0].link;
		h->list.next = &locks[0].link;
		break;
	case shape::CYCLE2:
		locks[0].link.next = &locks[1].link;
		locks[1].link.next = &locks[0].link;
		h->list.next = &locks[0].link;
		break;
	case shape::UNMAPPED_HEAD:
		return sc(__NR_set_robust_list, 0x10, sizeof(*h));
	case shape::KERNEL_HEAD:
		return sc(__NR_set_robust_list, 0xc0001000L, sizeof(*h));
	case shape::KERNEL_ENTRY:
		link_n(h, 1, false);
		locks[0].link.next = (struct robust_list *)0xc0000000UL;
		break;
	case shape::BAD_OFFSET:
		link_n(h, 3, false);
		h->futex_offset = -(long)(unsigned long)locks + 16;
		break;
	case shape::KERNEL_OFFSET:
		link_n(h, 3, false);
		h->futex_offset = (long)(0xc0000000UL - (unsigned long)locks);
		break;
	case shape::UNALIGNED_OFFSET:
		link_n(h, 3, false);
		h->futex_offset = OFF + 1;
		break;
	case shape::PENDING_ONLY:
		h->list.next = &h->list;
		h->list_op_pending = &locks[0].link;
		break;
	case shape::PENDING_IN_LIST:
		link_n(h, 3, false);
		h->list_op_pending = &locks[1].link;
		break;
	case shape::PENDING_UNMAPPED:
		link_n(h, 3, false);
		h->list_op_pending = (struct robust_list *)0x20;
		break;
	case shape::LONG:
		link_n(h, LONG_N - 1, false);
		h->list_op_pending = &locks[LONG_N - 1].link;
		break;
	case shape::PI_BIT:
		link_n(h, 3, true);
		break;
	}
	return sc(__NR_set_robust_list, (long)h, sizeof(*h));
}

int robust_die(void *arg)
{
	robust_arg *a = (robust_arg *)arg;
	static struct robust_list_head h;
	a->ret = build_list(*a->c, &h, a->t.tid);
	return 0;
}

int count_marked()
{
	int n = 0;
	for (int i = 0; i < LONG_N; i++)
		n += (locks[i].word & FUTEX_OWNER_DIED) != 0;
	return n;
}

bool child_says(long pid, int code)
{
	int status = -1;
	if (uwait_deadline(pid, &status) != pid)
		return false;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
		uprintf("  child status %x\n", status);
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

void test_robust()
{
	group("robust-list calls");
	static struct robust_list_head h;
	h.list.next = &h.list;
	const long bad_lens[] = {0, 4, 11, 13, 24, -1};
	for (long len : bad_lens)
		CHECK_EQ(sc(__NR_set_robust_list, (long)&h, len), -EINVAL);
	struct robust_list_head *got = nullptr;
	size_t len = 0;
	CHECK_EQ(sc(__NR_get_robust_list, 0, (long)&got, 0xc0000000L), -EFAULT);
	CHECK_EQ(sc(__NR_get_robust_list, DEAD_TID, (long)&got, (long)&len), -ESRCH);
	long pid = ufork();
	if (!pid) {
		if (sc(__NR_setresgid32, 65534, 65534, 65534) || sc(__NR_setresuid32, 65534, 65534, 65534))
			uexit(1);
		uexit(sc(__NR_get_robust_list, 1, (long)&got, (long)&len) == -EPERM ? 0 : 2);
	}
	CHECK(child_says(pid, 0));

	group("robust lists of every shape walked at thread exit");
	locks = (struct rlock *)mmap_(0, LONG_N * sizeof(struct rlock), RW, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(is_addr((long)locks));
	if (!is_addr((long)locks))
		return;
	static robust_arg a;
	for (const auto &c : robust_cases) {
		a.c = &c;
		a.ret = 1;
		CHECK_EQ(uthread_start(&a.t, robust_die, &a), 0);
		bool out = join(&a.t);
		CHECK(out);
		CHECK_EQ(a.ret, 0);
		int marked = count_marked();
		if (marked != c.marked)
			uprintf("  %s: %d marked\n", c.name, marked);
		CHECK_EQ(marked, c.marked);
	}

	group("robust locks of a process that exits and one that execs");
	long page = mmap_(0, PAGE, RW, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(page));
	struct rlock *sl = (struct rlock *)page;
	for (int execs = 0; execs < 2; execs++) {
		sl[0].word = 0;
		sl[1].word = 0;
		pid = ufork();
		if (!pid) {
			static struct robust_list_head ch;
			u32 me = my_tid();
			ch.futex_offset = OFF;
			ch.list_op_pending = nullptr;
			sl[0].link.next = &ch.list;
			ch.list.next = &sl[0].link;
			sl[0].word = me;
			sl[1].word = me;
			if (sc(__NR_set_robust_list, (long)&ch, sizeof(ch)))
				uexit(1);
			if (execs) {
				char arg[] = "robust-exec";
				char *argv[] = {self_path, arg, nullptr};
				char *envp[] = {nullptr};
				sc(__NR_execve, (long)self_path, (long)argv, (long)envp);
				uexit(2);
			}
			uexit(0);
		}
		CHECK(child_says(pid, 0));
		CHECK_EQ(sl[0].word, FUTEX_OWNER_DIED);
		// A word the list does not name is not the kernel's to mark.
		CHECK_EQ(sl[1].word, (u32)pid);
		exits_walked++;
	}
	sc(__NR_munmap, page, PAGE);
	sc(__NR_munmap, (long)locks, LONG_N * sizeof(struct rlock));
}

// The image a robust-list holder exec'd: the old image's list means
// nothing here.
int robust_exec_child()
{
	struct robust_list_head *got = (struct robust_list_head *)1;
	size_t len = 0;
	if (sc(__NR_get_robust_list, 0, (long)&got, (long)&len) || len != 12)
		return 3;
	return got ? 4 : 0;
}

// ---- what the run leaves behind ----

long slab_bytes() { return uslab_bytes(PROC "/slabinfo"); }

long proc_number(const char *path, const char *key)
{
	static char text[8192];
	if (uslurp(path, text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, key);
}

bool set_up()
{
	sc(__NR_mkdir, (long)PROC, 0755);
	if (sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0))
		return false;
	long priv = mmap_(0, PAGE, RW, MAP_PRIVATE | MAP_ANONYMOUS);
	long none = mmap_(0, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS);
	long ro = mmap_(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	long shanon = mmap_(0, PAGE, RW, MAP_SHARED | MAP_ANONYMOUS);
	sc(__NR_mkdir, (long)"/tmp", 01777);
	long fd = sc(__NR_open, (long)"/tmp/futexfuzz.words", 0102 /* O_RDWR | O_CREAT */, 0600);
	if (fd < 0 || sc(__NR_ftruncate, fd, PAGE))
		return false;
	long shfile = mmap_(0, PAGE, RW, MAP_SHARED, fd);
	sc(__NR_close, fd);
	if (!is_addr(priv) || !is_addr(none) || !is_addr(ro) || !is_addr(shanon) || !is_addr(shfile))
		return false;
	base[PRIV] = (volatile u32 *)priv;
	base[NONE] = (volatile u32 *)none;
	base[RO] = (volatile u32 *)ro;
	base[SHANON] = (volatile u32 *)shanon;
	base[SHFILE] = (volatile u32 *)shfile;
	return true;
}

// Free memory with the pages the CPUs keep on their own lists, which
// MemFree leaves out and whose number moves with each allocation.
long free_kb()
{
	long free = proc_number(PROC "/meminfo", "MemFree:"), lists = ucpu_lists_free_kb(PROC "/zoneinfo");
	return free < 0 || lists < 0 ? -1 : free + lists;
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc > 1 && !umemcmp(argv[1], "robust-exec", 12))
		uexit(robust_exec_child());
	// The image a PI owner exec'd outlives its waiter's deadline.
	if (argc > 1 && !umemcmp(argv[1], "pi-exec", 8)) {
		sleep_ms(7000);
		uexit(0);
	}
	group("set-up");
	bool up = set_up();
	CHECK(up);
	if (!up)
		return 0;
	// A first round warms the caches the calls use.
	fuzz_calls(2000);
	long slab_before = slab_bytes(), free_before = free_kb();
	fuzz_calls(40000);
	test_many_sleepers();
	test_signals();
	test_pi_threads();
	test_robust();
	fuzz_calls(20000);

	group("nothing left behind");
	long slab_after = slab_bytes(), free_after = free_kb();
	uprintf("futexfuzz: slab bytes %ld then %ld, free kB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	CHECK(slab_before > 0 && free_before > 0);
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK(free_before - free_after <= 512);
	CHECK(ufile_has(PROC "/self/status", "Threads:\t1\n"));
	CHECK_EQ(sc(__NR_wait4, -1, 0, 1 /* WNOHANG */, 0), -ECHILD);
	uprintf("futexfuzz: %lu calls checked, %lu exits walked\n", calls, exits_walked);
	return 0;
}
