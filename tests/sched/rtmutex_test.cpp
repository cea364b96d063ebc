// Priority-inheritance mutexes against a scripted scheduler: every fake task
// runs on a coroutine of its own, schedule() hands control back to the test,
// and the test decides who runs next. So grant order, boosts along chains,
// stealing, deadlock detection, the depth limit and timeouts are all checked
// at each step, with the priorities the scheduler was told.
#include <gtest/gtest.h>
#include <ucontext.h>
#include <functional>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "../kernel/lock_fakes.h"
#include <kavix/rtmutex.h>
#include <kavix/sched.h>
#include <kavix/hrtimer.h>
#include <kavix/errno.h>

namespace {

struct FakeTask {
	task_struct t{};
	thread_info ti{};
	ucontext_t ctx{};
	std::vector<char> stack;
	std::function<void()> body;
	bool started = false, done = false;
	explicit FakeTask(int prio, const char *name = "task")
	{
		t.stack = &ti;
		ti.task = &t;
		t.prio = t.normal_priority = t.static_priority = prio;
		t.lock_depth = -1;
		atomic_set(&t.usage, 1);
		t.pid = prio;
		__builtin_strncpy(t.comm, name, sizeof(t.comm) - 1);
		rt_mutex_init_task(&t);
	}
	bool sleeping() const { return started && !done && t.state != TASK_RUNNING; }
};

ucontext_t driver;
FakeTask *running;
std::vector<task_struct *> woken;
std::vector<std::pair<task_struct *, int>> setprio_calls;
int fired_timers;

void trampoline()
{
	running->body();
	running->done = true;
	swapcontext(&running->ctx, &driver);
}

// Runs f (its body first, or on from where it slept) until it sleeps in
// schedule() or its body ends.
void run(FakeTask &f)
{
	FakeTask *prev = running;
	running = &f;
	fakes::set_current(&f.t, 0);
	if (!f.started) {
		f.started = true;
		f.stack.resize(64 * 1024);
		getcontext(&f.ctx);
		f.ctx.uc_stack.ss_sp = f.stack.data();
		f.ctx.uc_stack.ss_size = f.stack.size();
		f.ctx.uc_link = nullptr;
		makecontext(&f.ctx, trampoline, 0);
	}
	swapcontext(&driver, &f.ctx);
	running = prev;
	if (prev)
		fakes::set_current(&prev->t, 0);
}

// Gives a task that is not in the middle of anything a new body and runs it.
void start(FakeTask &f, std::function<void()> body)
{
	ASSERT_TRUE(!f.started || f.done) << "the task is asleep in its last body";
	f.started = f.done = false;
	f.body = std::move(body);
	run(f);
}

} // namespace

extern "C" {
void schedule(void)
{
	FakeTask *me = running;
	ASSERT_NE(me, nullptr);
	swapcontext(&me->ctx, &driver);
	fakes::set_current(&me->t, 0);
}
int wake_up_process(struct task_struct *p)
{
	woken.push_back(p);
	p->state = TASK_RUNNING;
	return 1;
}
int cond_resched(void) { return 0; }
void rt_mutex_setprio(struct task_struct *p, int prio)
{
	setprio_calls.push_back({p, prio});
	p->prio = prio;
}
pid_t task_pid_nr(struct task_struct *p) { return p->pid; }
void __put_task_struct(struct task_struct *) {}
int _spin_trylock(spinlock_t *l)
{
	if ((signed char)l->slock <= 0)
		return 0;
	_spin_lock(l);
	return 1;
}
// A timer started on an expiry in the past is inactive at once; one in the
// future stays queued until the test fires it.
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode)
{
	timer->state = tim <= 0 ? HRTIMER_STATE_INACTIVE : HRTIMER_STATE_ENQUEUED;
	return 0;
}
int hrtimer_cancel(struct hrtimer *timer)
{
	timer->state = HRTIMER_STATE_INACTIVE;
	return 0;
}
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->task = task;
	sl->timer.state = HRTIMER_STATE_INACTIVE;
}
}

namespace {

// What the sleeper's expiry does: no task left to wait, and it is woken.
void fire(struct hrtimer_sleeper *s)
{
	struct task_struct *t = s->task;
	s->task = nullptr;
	s->timer.state = HRTIMER_STATE_INACTIVE;
	fired_timers++;
	if (t)
		wake_up_process(t);
}

class RtMutex : public ::testing::Test {
protected:
	void SetUp() override
	{
		running = nullptr;
		woken.clear();
		setprio_calls.clear();
		printk_log().clear();
		fired_timers = 0;
		max_lock_depth = 1024;
		fakes::set_current(nullptr, 0);
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }

	static void take(FakeTask &f, struct rt_mutex *l)
	{
		start(f, [l] { rt_mutex_lock(l); });
	}
	static void release(FakeTask &f, struct rt_mutex *l)
	{
		start(f, [l] { rt_mutex_unlock(l); });
	}
};

TEST_F(RtMutex, FastPathsNeedNoWaitLockAndLeaveNoFlags)
{
	struct rt_mutex l;
	rt_mutex_init(&l);
	FakeTask a(120);
	start(a, [&] {
		rt_mutex_lock(&l);
		EXPECT_EQ(l.owner, &a.t);
		EXPECT_EQ(rt_mutex_trylock(&l), 0); // we own it: no recursion
		rt_mutex_unlock(&l);
		EXPECT_EQ(l.owner, nullptr);
		EXPECT_EQ(rt_mutex_trylock(&l), 1);
		rt_mutex_unlock(&l);
	});
	EXPECT_TRUE(a.done);
	EXPECT_TRUE(setprio_calls.empty());
	EXPECT_TRUE(woken.empty());
}

TEST_F(RtMutex, WaitersAreGrantedTheLockByPriority)
{
	struct rt_mutex l;
	rt_mutex_init(&l);
	FakeTask owner(120), w120(120), w50(50), w90(90);
	std::vector<int> order;
	take(owner, &l);
	for (FakeTask *w : {&w120, &w50, &w90}) {
		start(*w, [&l, w, &order] {
			rt_mutex_lock(&l);
			order.push_back(w->t.normal_priority);
			rt_mutex_unlock(&l);
		});
		EXPECT_TRUE(w->sleeping());
	}
	// The owner runs at its most urgent waiter's priority.
	EXPECT_EQ(owner.t.prio, 50);
	EXPECT_EQ(rt_mutex_next_owner(&l), &w50.t);

	release(owner, &l);
	EXPECT_EQ(owner.t.prio, 120);
	ASSERT_EQ(woken.size(), 1u);
	EXPECT_EQ(woken[0], &w50.t);
	EXPECT_EQ(rt_mutex_owner(&l), &w50.t); // pending until it runs
	EXPECT_TRUE(((unsigned long)l.owner) & RT_MUTEX_OWNER_PENDING);

	// Whoever is woken next runs: each release wakes exactly one more.
	for (FakeTask *w : {&w50, &w90, &w120})
		run(*w);
	EXPECT_EQ(order, (std::vector<int>{50, 90, 120}));
	EXPECT_EQ(l.owner, nullptr);
	for (FakeTask *w : {&w50, &w90, &w120})
		EXPECT_EQ(w->t.prio, w->t.normal_priority);
}

TEST_F(RtMutex, BoostWalksTheChainAndGoesWithTheWaiter)
{
	// t3 holds l2; t2 holds l1 and waits for l2; t1 (50) waits for l1.
	struct rt_mutex l1, l2;
	rt_mutex_init(&l1);
	rt_mutex_init(&l2);
	FakeTask t1(50), t2(120), t3(130);
	take(t3, &l2);
	int ret1 = 1;
	start(t2, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_lock(&l2);
	});
	EXPECT_TRUE(t2.sleeping());
	EXPECT_EQ(t3.t.prio, 120);
	start(t1, [&] { ret1 = rt_mutex_lock_interruptible(&l1, 0); });
	EXPECT_TRUE(t1.sleeping());
	EXPECT_EQ(t2.t.prio, 50);
	EXPECT_EQ(t3.t.prio, 50);

	// A signal takes t1 out of the wait: both boosts go.
	set_tsk_thread_flag(&t1.t, TIF_SIGPENDING);
	wake_up_process(&t1.t);
	run(t1);
	EXPECT_EQ(ret1, -EINTR);
	EXPECT_EQ(t2.t.prio, 120);
	EXPECT_EQ(t3.t.prio, 120);
	EXPECT_EQ(rt_mutex_next_owner(&l1), nullptr);
	EXPECT_EQ(t1.t.pi_blocked_on, nullptr);

	// A waiter whose own priority changes moves the boost with it.
	FakeTask w(125);
	start(w, [&] { rt_mutex_lock(&l1); });
	EXPECT_EQ(t2.t.prio, 120);
	w.t.prio = w.t.normal_priority = 40;
	rt_mutex_adjust_pi(&w.t);
	EXPECT_EQ(t2.t.prio, 40);
	EXPECT_EQ(t3.t.prio, 40);
}

TEST_F(RtMutex, AMoreUrgentTaskStealsFromAPendingOwner)
{
	struct rt_mutex l;
	rt_mutex_init(&l);
	FakeTask owner(120), pend(90), thief(50);
	take(owner, &l);
	bool pend_got = false;
	start(pend, [&] {
		rt_mutex_lock(&l);
		pend_got = true;
		rt_mutex_unlock(&l);
	});
	release(owner, &l);
	EXPECT_EQ(rt_mutex_owner(&l), &pend.t);

	// Before the pending owner runs, a more urgent task takes the lock
	// without sleeping; the pending owner queues again when it runs.
	start(thief, [&] { rt_mutex_lock(&l); });
	EXPECT_TRUE(thief.done);
	EXPECT_EQ(l.owner, &thief.t);
	run(pend);
	EXPECT_FALSE(pend_got);
	EXPECT_TRUE(pend.sleeping());
	EXPECT_EQ(rt_mutex_next_owner(&l), &pend.t);
	EXPECT_EQ(thief.t.prio, 50); // a less urgent waiter lends nothing

	release(thief, &l);
	run(pend);
	EXPECT_TRUE(pend_got);
	EXPECT_EQ(l.owner, nullptr);

	// A task less urgent than the pending owner must wait its turn.
	take(owner, &l);
	start(pend, [&] { rt_mutex_lock(&l); });
	release(owner, &l);
	FakeTask late(100);
	start(late, [&] { rt_mutex_lock(&l); });
	EXPECT_TRUE(late.sleeping());
	run(pend);
	EXPECT_EQ(l.owner, (struct task_struct *)((unsigned long)&pend.t | RT_MUTEX_HAS_WAITERS));
}

TEST_F(RtMutex, DeadlocksAreReportedWithDetection)
{
	// Our own lock again.
	struct rt_mutex l;
	rt_mutex_init(&l);
	FakeTask a(120);
	int self = 0;
	start(a, [&] {
		rt_mutex_lock(&l);
		self = rt_mutex_lock_interruptible(&l, 1);
		rt_mutex_unlock(&l);
	});
	EXPECT_TRUE(a.done);
	EXPECT_EQ(self, -EDEADLK);
	EXPECT_TRUE(plist_head_empty(&a.t.pi_waiters));
	EXPECT_EQ(l.owner, nullptr);

	// c holds m1 and waits for m2; d holds m2 and asks for m1.
	FakeTask c(100), d(110);
	struct rt_mutex m1, m2;
	rt_mutex_init(&m1);
	rt_mutex_init(&m2);
	take(c, &m1);
	take(d, &m2);
	int cd = 1, dc = 1;
	start(c, [&] { cd = rt_mutex_lock_interruptible(&m2, 1); });
	EXPECT_TRUE(c.sleeping());
	EXPECT_EQ(d.t.prio, 100);
	start(d, [&] { dc = rt_mutex_lock_interruptible(&m1, 1); });
	EXPECT_TRUE(d.done);
	EXPECT_EQ(dc, -EDEADLK);
	EXPECT_EQ(rt_mutex_next_owner(&m1), nullptr);
	EXPECT_EQ(c.t.prio, 100);
	EXPECT_EQ(cd, 1); // c still waits
}

TEST_F(RtMutex, TheChainWalkStopsAtTheDepthLimitOncePerSetting)
{
	// t[i] holds l[i] and waits for l[i + 1]; the last holds the last lock.
	const int n = 6;
	struct rt_mutex l[n];
	std::vector<FakeTask *> t;
	for (int i = 0; i < n; i++) {
		rt_mutex_init(&l[i]);
		t.push_back(new FakeTask(120 - i));
	}
	take(*t[n - 1], &l[n - 1]);
	for (int i = n - 2; i >= 0; i--)
		start(*t[i], [&l, i] {
			rt_mutex_lock(&l[i]);
			rt_mutex_lock(&l[i + 1]);
		});
	max_lock_depth = 2;
	FakeTask top(10, "top");
	int ret = 0;
	start(top, [&] { ret = rt_mutex_lock_interruptible(&l[0], 1); });
	EXPECT_EQ(ret, -EDEADLK);
	EXPECT_EQ(printk_log(), "<4>Maximum lock depth 2 reached task: top (10)\n");
	// The walk got as far as the limit and no further; giving up took
	// the boosts back.
	auto boosted_to = [](FakeTask *f, int prio) {
		for (auto &c : setprio_calls)
			if (c.first == &f->t && c.second == prio)
				return true;
		return false;
	};
	EXPECT_TRUE(boosted_to(t[2], 10));
	EXPECT_FALSE(boosted_to(t[3], 10));
	for (int i = 0; i < n; i++)
		EXPECT_EQ(t[i]->t.prio, 120 - i) << i;

	// Without detection the lock is waited for; the same setting again
	// prints nothing, a new one prints once more.
	printk_log().clear();
	FakeTask top2(5, "top2");
	start(top2, [&] { rt_mutex_lock(&l[0]); });
	EXPECT_TRUE(top2.sleeping());
	EXPECT_EQ(printk_log(), "");
	EXPECT_EQ(t[2]->t.prio, 5);
	EXPECT_EQ(t[3]->t.prio, 117);
	max_lock_depth = 3;
	FakeTask top3(4, "top3");
	start(top3, [&] { rt_mutex_lock(&l[0]); });
	EXPECT_EQ(printk_log(), "<4>Maximum lock depth 3 reached task: top3 (4)\n");
	EXPECT_EQ(t[3]->t.prio, 4);
	EXPECT_EQ(t[4]->t.prio, 116);
	for (auto *p : t)
		delete p;
}

TEST_F(RtMutex, ATimeoutEndsTheWaitAndTakesTheBoostAlong)
{
	struct rt_mutex l;
	rt_mutex_init(&l);
	FakeTask owner(120), w(50);
	take(owner, &l);

	// Already expired: no wait, no boost.
	struct hrtimer_sleeper past;
	hrtimer_init_sleeper(&past, &w.t);
	past.timer.expires = 0;
	int ret = 1;
	start(w, [&] { ret = rt_mutex_timed_lock(&l, &past, 0); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_TRUE(setprio_calls.empty());

	// Expiring while queued: the boost it gave goes with it.
	FakeTask w2(50);
	struct hrtimer_sleeper later;
	hrtimer_init_sleeper(&later, &w2.t);
	later.timer.expires = 1000000;
	start(w2, [&] { ret = rt_mutex_timed_lock(&l, &later, 0); });
	EXPECT_TRUE(w2.sleeping());
	EXPECT_EQ(owner.t.prio, 50);
	fire(&later);
	run(w2);
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_EQ(owner.t.prio, 120);
	EXPECT_EQ(l.owner, &owner.t); // no waiters bit left behind
}

TEST_F(RtMutex, ProxyLocksBelongToTheirOwnerAndWarnWhenDestroyedHeld)
{
	struct rt_mutex l;
	FakeTask owner(120), w(60);
	rt_mutex_init_proxy_locked(&l, &owner.t);
	EXPECT_EQ(rt_mutex_owner(&l), &owner.t);
	EXPECT_EQ(rt_mutex_next_owner(&l), nullptr);
	start(w, [&] { rt_mutex_lock(&l); });
	EXPECT_EQ(rt_mutex_next_owner(&l), &w.t);
	EXPECT_EQ(owner.t.prio, 60);
	rt_mutex_destroy(&l);
	EXPECT_NE(printk_log_masked().find("WARNING: at kernel/rtmutex.cpp:N rt_mutex_destroy()"), std::string::npos);

	release(owner, &l);
	run(w);
	EXPECT_EQ(l.owner, &w.t);
	// Releasing for an owner that is not running: the lock is just free.
	rt_mutex_proxy_unlock(&l, &w.t);
	EXPECT_EQ(l.owner, nullptr);
}

} // namespace
