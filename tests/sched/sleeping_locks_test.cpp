// Reader-writer semaphores, mutexes, counting semaphores and the big kernel
// lock without a real scheduler: the queues are laid out by hand or built by
// the slow paths, and schedule() runs a scripted step in place of the other
// tasks, so every count and every wake-up can be checked.
#include <gtest/gtest.h>
#include <functional>
#include <vector>
#include "hosted.h"
#include "../kernel/lock_fakes.h"
#include <kavix/rwsem.h>
#include <kavix/mutex.h>
#include <kavix/semaphore.h>
#include <kavix/sched.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>

namespace {
std::vector<task_struct *> woken;
std::function<void()> on_schedule; // what "the other tasks" do while we sleep
int schedules;
int wake_ups; // __wake_up calls of the semaphore
} // namespace

extern "C" {
int wake_up_process(struct task_struct *p)
{
	woken.push_back(p);
	return 1;
}
void __put_task_struct(struct task_struct *) {}
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) { return 1; }
int cond_resched(void) { return 0; }
void schedule(void)
{
	schedules++;
	ASSERT_TRUE(on_schedule) << "slept with nobody to wake us";
	on_schedule();
}
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) { wake_ups++; }
void __wake_up_locked(wait_queue_head_t *, unsigned int) { wake_ups++; }
}

class Locks : public ::testing::Test {
protected:
	task_struct me{}, t[4]{};
	void SetUp() override
	{
		woken.clear();
		on_schedule = nullptr;
		schedules = wake_ups = 0;
		me.stack = &fakes::caller;
		me.lock_depth = -1;
		fakes::set_current(&me, 0);
		fakes::caller.flags = 0;
		for (auto &x : t)
			atomic_set(&x.usage, 1);
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }
};

// ---- reader-writer semaphores ------------------------------------------------------

class Rwsem : public Locks {
protected:
	rw_semaphore sem;
	rwsem_waiter w[4];
	void SetUp() override
	{
		Locks::SetUp();
		init_rwsem(&sem);
	}
	// Queues a sleeper as its slow path would have: a waiting bias each.
	void queue(int i, unsigned flags)
	{
		w[i].task = &t[i];
		w[i].flags = flags;
		list_add_tail(&w[i].list, &sem.wait_list);
		atomic_add(RWSEM_WAITING_BIAS, &sem.count);
	}
	bool granted(int i) const { return w[i].task == nullptr; }
};

TEST_F(Rwsem, FastPathsEncodeHoldersInTheCount)
{
	down_read(&sem);
	down_read(&sem);
	EXPECT_EQ(atomic_read(&sem.count), 2);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(atomic_read(&sem.count), 0);
	down_write(&sem);
	EXPECT_EQ(atomic_read(&sem.count), (int)0xffff0001);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	up_write(&sem);
	EXPECT_EQ(atomic_read(&sem.count), 0);
	EXPECT_EQ(schedules, 0);
	EXPECT_TRUE(woken.empty());
}

TEST_F(Rwsem, TrylockReadRefusesWhileSleepersAreQueued)
{
	down_read(&sem);
	queue(0, RWSEM_WAITING_FOR_WRITE); // a writer waits behind our read hold
	EXPECT_EQ(down_read_trylock(&sem), 0);
	EXPECT_EQ(atomic_read(&sem.count), 1 + RWSEM_WAITING_BIAS);
}

TEST_F(Rwsem, ReleaseGrantsInArrivalOrder)
{
	down_write(&sem);
	queue(0, RWSEM_WAITING_FOR_READ);
	queue(1, RWSEM_WAITING_FOR_WRITE);
	queue(2, RWSEM_WAITING_FOR_READ);

	// The reader at the head gets in; the one behind the writer does not.
	up_write(&sem);
	EXPECT_TRUE(granted(0));
	EXPECT_FALSE(granted(1));
	EXPECT_FALSE(granted(2));
	EXPECT_EQ(woken, std::vector<task_struct *>{&t[0]});
	EXPECT_EQ(atomic_read(&sem.count), 1 + 2 * RWSEM_WAITING_BIAS);

	// The last reader out hands over to the writer alone.
	up_read(&sem);
	EXPECT_TRUE(granted(1));
	EXPECT_FALSE(granted(2));
	EXPECT_EQ(atomic_read(&sem.count), RWSEM_ACTIVE_WRITE_BIAS + RWSEM_WAITING_BIAS);

	// Its downgrade lets the reader in while it keeps reading.
	downgrade_write(&sem);
	EXPECT_TRUE(granted(2));
	EXPECT_EQ(atomic_read(&sem.count), 2);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(atomic_read(&sem.count), 0);
	EXPECT_EQ(woken.size(), 3u);
}

TEST_F(Rwsem, ConsecutiveReadersAtTheHeadWakeTogether)
{
	down_write(&sem);
	queue(0, RWSEM_WAITING_FOR_READ);
	queue(1, RWSEM_WAITING_FOR_READ);
	queue(2, RWSEM_WAITING_FOR_WRITE);
	queue(3, RWSEM_WAITING_FOR_READ);
	up_write(&sem);
	EXPECT_TRUE(granted(0) && granted(1));
	EXPECT_FALSE(granted(2) || granted(3));
	EXPECT_EQ(atomic_read(&sem.count), 2 + 2 * RWSEM_WAITING_BIAS);
}

TEST_F(Rwsem, DowngradeWithOnlyWritersQueuedWakesNobody)
{
	down_write(&sem);
	queue(0, RWSEM_WAITING_FOR_WRITE);
	downgrade_write(&sem);
	EXPECT_FALSE(granted(0));
	EXPECT_TRUE(woken.empty());
	EXPECT_EQ(atomic_read(&sem.count), 1 + RWSEM_WAITING_BIAS);
	// The reader's release then lets the writer in.
	up_read(&sem);
	EXPECT_TRUE(granted(0));
	EXPECT_EQ(atomic_read(&sem.count), RWSEM_ACTIVE_WRITE_BIAS);
}

TEST_F(Rwsem, HolderGoneBeforeTheSleeperQueuedIsNoLostWakeUp)
{
	// The writer's fast path failed against a reader that left before the
	// writer queued: nobody is active, so the slow path grants at once.
	atomic_set(&sem.count, RWSEM_ACTIVE_WRITE_BIAS);
	rwsem_down_write_failed(&sem);
	EXPECT_EQ(schedules, 0);
	EXPECT_EQ(atomic_read(&sem.count), RWSEM_ACTIVE_WRITE_BIAS);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(me.state, TASK_RUNNING);
}

TEST_F(Rwsem, BlockedReaderSleepsUntilGranted)
{
	down_write(&sem);
	// While we sleep, the writer (another task) releases.
	on_schedule = [&] {
		EXPECT_EQ(me.state, TASK_UNINTERRUPTIBLE);
		up_write(&sem);
	};
	down_read(&sem);
	EXPECT_EQ(schedules, 1);
	EXPECT_EQ(atomic_read(&sem.count), 1);
	EXPECT_EQ(woken, std::vector<task_struct *>{&me});
	EXPECT_EQ(me.state, TASK_RUNNING);
}

TEST_F(Rwsem, OnlyTheLastActiveReaderOutWakesTheQueue)
{
	down_read(&sem);
	down_read(&sem);
	queue(0, RWSEM_WAITING_FOR_WRITE);
	up_read(&sem);
	EXPECT_FALSE(granted(0)) << "a reader still holds it";
	EXPECT_TRUE(woken.empty());
	up_read(&sem);
	EXPECT_TRUE(granted(0));
	EXPECT_EQ(atomic_read(&sem.count), RWSEM_ACTIVE_WRITE_BIAS);
}

// The inline fast paths declare no register clobbered around their call of
// a slow-path entry: each entry must hand back the caller's %ecx and %edx,
// and %eax as the lock (or the slow path's result). Every row is set up
// so that its slow path finishes without sleeping.
struct EntryRegs {
	unsigned long eax, ecx, edx;
};

static EntryRegs call_entry(void (*entry)(), void *lock, unsigned long edx)
{
	EntryRegs r;
	__asm__ __volatile__("call *%3"
			     : "=a"(r.eax), "=c"(r.ecx), "=d"(r.edx)
			     : "S"(entry), "0"(lock), "1"(0x5a5a1234ul), "2"(edx)
			     : "memory", "cc");
	return r;
}

TEST_F(Locks, SlowPathEntriesKeepTheCallersRegisters)
{
	struct semaphore sem;
	struct rw_semaphore rw;
	// A release's old count whose active part is 1: the wake happens.
	const unsigned long last_holder = 0x77770001;
	struct Row {
		const char *name;
		void (*entry)();
		void *lock;
		std::function<void()> setup;
		long eax; // expected; the lock's address when 0
		int wakes; // of the semaphore's queue
		size_t granted; // tasks given the reader-writer lock
	} rows[] = {
		{"__down_failed", (void (*)())__down_failed, &sem, [&] { sema_init(&sem, 0); }, 0, 1, 0},
		{"__down_failed_interruptible", (void (*)())__down_failed_interruptible, &sem,
		 [&] {
			 sema_init(&sem, -1);
			 set_tsk_thread_flag(&me, TIF_SIGPENDING);
		 },
		 -EINTR, 1, 0},
		{"__down_failed_trylock", (void (*)())__down_failed_trylock, &sem, [&] { sema_init(&sem, -1); }, 1, 1, 0},
		{"__up_wakeup", (void (*)())__up_wakeup, &sem, [&] { sema_init(&sem, 0); }, 0, 1, 0},
		{"call_rwsem_down_read_failed", (void (*)())call_rwsem_down_read_failed, &rw,
		 [&] {
			 init_rwsem(&rw);
			 atomic_set(&rw.count, RWSEM_ACTIVE_READ_BIAS);
		 },
		 0, 0, 1},
		{"call_rwsem_down_write_failed", (void (*)())call_rwsem_down_write_failed, &rw,
		 [&] {
			 init_rwsem(&rw);
			 atomic_set(&rw.count, RWSEM_ACTIVE_WRITE_BIAS);
		 },
		 0, 0, 1},
		{"call_rwsem_wake", (void (*)())call_rwsem_wake, &rw, [&] { init_rwsem(&rw); }, 0, 0, 0},
		{"call_rwsem_downgrade_wake", (void (*)())call_rwsem_downgrade_wake, &rw, [&] { init_rwsem(&rw); },
		 0, 0, 0},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		row.setup();
		int wakes = wake_ups;
		size_t granted = woken.size();
		EntryRegs r = call_entry(row.entry, row.lock, last_holder);
		EXPECT_EQ(r.eax, row.eax ? (unsigned long)row.eax : (unsigned long)row.lock);
		EXPECT_EQ(r.ecx, 0x5a5a1234ul);
		EXPECT_EQ(r.edx, last_holder);
		EXPECT_EQ(schedules, 0);
		EXPECT_EQ(wake_ups - wakes, row.wakes);
		EXPECT_EQ(woken.size() - granted, row.granted);
		clear_tsk_thread_flag(&me, TIF_SIGPENDING);
	}
}

// ---- mutexes -----------------------------------------------------------------------

class Mutex : public Locks {
protected:
	struct mutex m;
	void SetUp() override
	{
		Locks::SetUp();
		mutex_init(&m);
	}
};

TEST_F(Mutex, TrylockTakesOnlyAFreeMutex)
{
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_EQ(atomic_read(&m.count), 0);
	EXPECT_EQ(mutex_trylock(&m), 0);
	atomic_set(&m.count, -1); // held with waiters
	EXPECT_EQ(mutex_trylock(&m), 0);
	EXPECT_EQ(atomic_read(&m.count), -1);
}

TEST_F(Mutex, UnlockWakesTheOldestWaiterOnly)
{
	mutex_lock(&m);
	mutex_waiter a{{}, &t[0]}, b{{}, &t[1]};
	list_add_tail(&a.list, &m.wait_list);
	list_add_tail(&b.list, &m.wait_list);
	atomic_set(&m.count, -1);
	mutex_unlock(&m);
	EXPECT_EQ(atomic_read(&m.count), 1); // no hand-off: the waiter must win it
	EXPECT_EQ(woken, std::vector<task_struct *>{&t[0]});
}

TEST_F(Mutex, LastWaiterInLeavesTheFastPathFree)
{
	mutex_lock(&m); // "another task" holds it
	on_schedule = [&] { mutex_unlock(&m); };
	mutex_lock(&m);
	EXPECT_EQ(schedules, 1);
	EXPECT_EQ(atomic_read(&m.count), 0); // held, nobody waiting
	woken.clear();
	mutex_unlock(&m);
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_TRUE(woken.empty()); // the fast path woke nobody
}

TEST_F(Mutex, InterruptibleLockLooksAtSignalsOnlyAfterAFailedAttempt)
{
	set_tsk_thread_flag(&me, TIF_SIGPENDING);
	EXPECT_EQ(mutex_lock_interruptible(&m), 0); // free: taken despite the signal
	EXPECT_EQ(mutex_lock_interruptible(&m), -EINTR);
	EXPECT_EQ(atomic_read(&m.count), -1);
	EXPECT_TRUE(list_empty(&m.wait_list));
	EXPECT_EQ(schedules, 0);
}

// ---- counting semaphores -------------------------------------------------------------

class Semaphore : public Locks {
protected:
	struct semaphore sem;
	void SetUp() override
	{
		Locks::SetUp();
		sema_init(&sem, 1);
	}
};

TEST_F(Semaphore, FailedTrylockLeavesTheCountAsItWas)
{
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_EQ(atomic_read(&sem.count), 0);
	EXPECT_EQ(sem.sleepers, 0);
}

TEST_F(Semaphore, SleeperGetsTheUnitReleasedWhileItSlept)
{
	down(&sem);
	on_schedule = [&] { up(&sem); };
	down(&sem);
	EXPECT_EQ(schedules, 1);
	EXPECT_EQ(atomic_read(&sem.count), 0); // ours now
	EXPECT_EQ(sem.sleepers, 0);
	EXPECT_TRUE(list_empty(&sem.wait.task_list));
	EXPECT_EQ(me.state, TASK_RUNNING);
	up(&sem);
	EXPECT_EQ(atomic_read(&sem.count), 1);
}

TEST_F(Semaphore, InterruptedDownIsUndone)
{
	down(&sem);
	set_tsk_thread_flag(&me, TIF_SIGPENDING);
	EXPECT_EQ(down_interruptible(&sem), -EINTR);
	EXPECT_EQ(atomic_read(&sem.count), 0); // as if the call never happened
	EXPECT_EQ(sem.sleepers, 0);
	EXPECT_EQ(schedules, 0);
	up(&sem);
	EXPECT_EQ(atomic_read(&sem.count), 1);
}

// ---- the big kernel lock -------------------------------------------------------------

extern "C" void __release_kernel_lock(void);
extern "C" int __reacquire_kernel_lock(void);

TEST_F(Locks, BigKernelLockNestsAndSurvivesASleep)
{
	task_struct &other = t[0];
	other.stack = &fakes::caller;
	other.lock_depth = -1;

	lock_kernel();
	lock_kernel();
	EXPECT_EQ(me.lock_depth, 1);
	unlock_kernel();
	EXPECT_EQ(me.lock_depth, 0);

	// What schedule() does when the holder sleeps: the lock goes and the
	// depth stays, so another task can take it meanwhile.
	__release_kernel_lock();
	EXPECT_EQ(me.lock_depth, 0);
	fakes::set_current(&other, 0);
	lock_kernel();
	EXPECT_EQ(other.lock_depth, 0);
	fakes::set_current(&me, 0);

	// Back on the processor while the other task still holds it: we wait
	// for it with the depth at -1 (so schedule() does not release it
	// again) and get it back at our old depth.
	on_schedule = [&] {
		EXPECT_EQ(me.lock_depth, -1);
		fakes::set_current(&other, 0);
		unlock_kernel();
		fakes::set_current(&me, 0);
	};
	__reacquire_kernel_lock();
	EXPECT_EQ(schedules, 1);
	EXPECT_EQ(me.lock_depth, 0);
	EXPECT_EQ(other.lock_depth, -1);
	unlock_kernel();
	EXPECT_EQ(me.lock_depth, -1);
}
