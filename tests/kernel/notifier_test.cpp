// Notifier chains of all four kinds: priority order, the stop bit, counted
// and limited walks, self-removal during a walk, -ENOENT, the lock rules of
// booting and empty chains; sleepable RCU's counters, flips and waits.
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include <kavix/notifier.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/errno.h>

namespace {
int synchronize_rcu_calls;
int down_slow_calls;
std::function<void(struct semaphore *)> on_down_slow; // what a blocked down waits for
int rwsem_slow_calls;
std::function<void(struct rw_semaphore *)> on_rwsem_slow; // what a blocked rwsem holder waits for
std::function<void()> on_schedule;                        // what the other tasks do meanwhile
int sleep_calls;
long slept_ticks;
} // namespace

extern "C" {
int system_state = SYSTEM_RUNNING;
void synchronize_rcu(void) { synchronize_rcu_calls++; }
signed long schedule_timeout_interruptible(signed long timeout)
{
	sleep_calls++;
	slept_ticks += timeout;
	// EXPECT records the failure but does not leave the function, so the empty hook still has to
	// be tested before the call.
	EXPECT_TRUE(on_schedule) << "would wait forever";
	if (on_schedule)
		on_schedule();
	return 0;
}
int cond_resched(void) { return 0; }
// The real rwsem fast paths run; only contention lands here.
static struct rw_semaphore *rwsem_blocked(struct rw_semaphore *sem)
{
	// Returning means the lock was granted. The hook must therefore leave sem->count as the new
	// holder would have it, or the later release will not bring it back to unlocked.
	rwsem_slow_calls++;
	EXPECT_TRUE(on_rwsem_slow) << "would block";
	if (on_rwsem_slow)
		on_rwsem_slow(sem);
	return sem;
}
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem) { return rwsem_blocked(sem); }
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem) { return rwsem_blocked(sem); }
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem) { return sem; }
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem) { return sem; }
// The memory must come back zeroed, as the SRCU reader counters are expected to start from 0.
void *kzalloc(size_t size, gfp_t) { return calloc(1, size); }
void kfree(const void *p) { free((void *)p); }
void __down(struct semaphore *sem)
{
	down_slow_calls++;
	// Unlike EXPECT, ASSERT returns at once, so an empty hook is not called. It compiles here
	// because the function returns void.
	ASSERT_TRUE(on_down_slow) << "would block";
	on_down_slow(sem);
}
int __down_interruptible(struct semaphore *) { return 0; }
int __down_trylock(struct semaphore *) { return 1; }
void __up(struct semaphore *) {}
}

namespace {

std::vector<int> calls;

struct Block {
	// Must stay the first member, because record turns a pointer to it into a Block pointer.
	notifier_block nb;
	int id;
	int result = NOTIFY_OK;
	// Runs in the middle of the walk, after the id is recorded, so it may change the chain or walk
	// it again.
	std::function<void()> action;
};

int record(notifier_block *nb, unsigned long, void *)
{
	Block *b = reinterpret_cast<Block *>(nb); // nb is the first member
	calls.push_back(b->id);
	if (b->action)
		b->action();
	return b->result;
}

// The same operations on each kind of chain.
struct Chain {
	const char *kind;
	std::function<int(notifier_block *)> reg, unreg;
	// A limit of -1 means the whole chain, and the counter pointer may be null.
	std::function<int(int, int *)> call; // nr_to_call, nr_calls
};

ATOMIC_NOTIFIER_HEAD(atomic_chain);
BLOCKING_NOTIFIER_HEAD(blocking_chain);
RAW_NOTIFIER_HEAD(raw_chain);
// Has no static initialiser like the three above: SetUp has to initialise it and TearDown to clean
// it up for each test.
srcu_notifier_head srcu_chain;

// The lambdas capture nothing and work on the global heads, so each call describes the same four
// chains. The event value 7 is arbitrary, since record ignores it.
std::vector<Chain> chains()
{
	return {
		{"atomic", [](notifier_block *n) { return atomic_notifier_chain_register(&atomic_chain, n); },
		 [](notifier_block *n) { return atomic_notifier_chain_unregister(&atomic_chain, n); },
		 [](int nr, int *c) { return __atomic_notifier_call_chain(&atomic_chain, 7, nullptr, nr, c); }},
		{"blocking", [](notifier_block *n) { return blocking_notifier_chain_register(&blocking_chain, n); },
		 [](notifier_block *n) { return blocking_notifier_chain_unregister(&blocking_chain, n); },
		 [](int nr, int *c) { return __blocking_notifier_call_chain(&blocking_chain, 7, nullptr, nr, c); }},
		{"raw", [](notifier_block *n) { return raw_notifier_chain_register(&raw_chain, n); },
		 [](notifier_block *n) { return raw_notifier_chain_unregister(&raw_chain, n); },
		 [](int nr, int *c) { return __raw_notifier_call_chain(&raw_chain, 7, nullptr, nr, c); }},
		{"srcu", [](notifier_block *n) { return srcu_notifier_chain_register(&srcu_chain, n); },
		 [](notifier_block *n) { return srcu_notifier_chain_unregister(&srcu_chain, n); },
		 [](int nr, int *c) { return __srcu_notifier_call_chain(&srcu_chain, 7, nullptr, nr, c); }},
	};
}

struct Notifiers : ::testing::Test {
	// Never resized after this, because the chains hold pointers to the blocks inside it.
	std::vector<Block> blocks = std::vector<Block>(5);

	void SetUp() override
	{
		calls.clear();
		// The heads outlive the fixture. A test that stopped early could leave them pointing at
		// blocks already destroyed, so they are emptied before each test.
		atomic_chain.head = blocking_chain.head = raw_chain.head = nullptr;
		srcu_init_notifier_head(&srcu_chain);
		system_state = SYSTEM_RUNNING;
		on_down_slow = nullptr;
		on_rwsem_slow = nullptr;
		on_schedule = nullptr;
		rwsem_slow_calls = sleep_calls = 0;
		slept_ticks = 0;
		for (int i = 0; i < 5; i++) {
			blocks[i].nb = {record, nullptr, 0};
			blocks[i].id = i;
		}
	}

	void TearDown() override
	{
		EXPECT_EQ(fakes::spin_depth, 0);
		cleanup_srcu_struct(&srcu_chain.srcu);
	}
};

TEST_F(Notifiers, PriorityOrderThenRegistrationOrder)
{
	for (const Chain &c : chains()) {
		calls.clear();
		// Blocks 1 and 3 have the higher priority and go first. Equal priorities keep the order of
		// registration, which gives 1, 3, 0, 2.
		int prio[] = {0, 10, 0, 10};
		for (int i = 0; i < 4; i++) {
			blocks[i].nb.priority = prio[i];
			EXPECT_EQ(c.reg(&blocks[i].nb), 0);
		}
		EXPECT_EQ(c.call(-1, nullptr), NOTIFY_OK) << c.kind;
		EXPECT_EQ(calls, (std::vector<int>{1, 3, 0, 2})) << c.kind;
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(c.unreg(&blocks[i].nb), 0);
		// The block is already gone, so a second removal has to report that rather than succeed
		// silently.
		EXPECT_EQ(c.unreg(&blocks[0].nb), -ENOENT) << c.kind;
		EXPECT_EQ(c.call(-1, nullptr), NOTIFY_DONE) << c.kind << ": empty";
	}
}

TEST_F(Notifiers, StopBitEndsTheWalkAndLimitsCount)
{
	for (const Chain &c : chains()) {
		for (int i = 0; i < 5; i++)
			c.reg(&blocks[i].nb);
		calls.clear();
		int n = 0;
		EXPECT_EQ(c.call(2, &n), NOTIFY_OK);
		EXPECT_EQ(calls.size(), 2u) << c.kind;
		EXPECT_EQ(n, 2) << c.kind;

		calls.clear();
		blocks[2].result = NOTIFY_STOP;
		n = 0;
		EXPECT_EQ(c.call(-1, &n), NOTIFY_STOP) << c.kind;
		// The block that stops the walk is itself called and counted, hence three calls; blocks 3
		// and 4 are not reached.
		EXPECT_EQ(calls, (std::vector<int>{0, 1, 2})) << c.kind;
		EXPECT_EQ(n, 3);
		blocks[2].result = NOTIFY_BAD;
		// NOTIFY_BAD carries the stop bit too. The NOTIFY_OK of the later blocks must not replace
		// it as the result.
		EXPECT_EQ(c.call(-1, nullptr), NOTIFY_BAD) << c.kind;
		blocks[2].result = NOTIFY_OK;
		for (int i = 0; i < 5; i++)
			c.unreg(&blocks[i].nb);
	}
}

TEST_F(Notifiers, CallbackMayRemoveItsOwnBlock)
{
	for (const Chain &c : chains()) {
		if (std::string(c.kind) == "blocking" || std::string(c.kind) == "srcu")
			continue; // their unregister takes the lock the walk holds
		for (int i = 0; i < 3; i++)
			c.reg(&blocks[i].nb);
		// Block 1 unlinks itself while the walk stands on it; the walk must still reach block 2.
		blocks[1].action = [&] { EXPECT_EQ(c.unreg(&blocks[1].nb), 0); };
		calls.clear();
		c.call(-1, nullptr);
		EXPECT_EQ(calls, (std::vector<int>{0, 1, 2})) << c.kind;
		calls.clear();
		// Cleared before the second walk and before the next chain kind, where the old action
		// would refer to a loop variable that is gone.
		blocks[1].action = nullptr;
		c.call(-1, nullptr);
		EXPECT_EQ(calls, (std::vector<int>{0, 2})) << c.kind;
		c.unreg(&blocks[0].nb);
		c.unreg(&blocks[2].nb);
	}
}

TEST_F(Notifiers, AtomicUnregisterWaitsForAGracePeriod)
{
	atomic_notifier_chain_register(&atomic_chain, &blocks[0].nb);
	// Notifiers::SetUp does not reset this counter, so the test compares against its value
	// beforehand.
	int before = synchronize_rcu_calls;
	atomic_notifier_chain_unregister(&atomic_chain, &blocks[0].nb);
	EXPECT_EQ(synchronize_rcu_calls, before + 1);
}

TEST_F(Notifiers, BlockingLockRules)
{
	// Held by someone else: an empty chain is called without the lock,
	// and while booting registration takes no lock either.
	atomic_set(&blocking_chain.rwsem.count, RWSEM_ACTIVE_WRITE_BIAS);
	// on_rwsem_slow is empty at this point, so any attempt to take the held lock would fail the
	// test in rwsem_blocked.
	EXPECT_EQ(blocking_notifier_call_chain(&blocking_chain, 1, nullptr), NOTIFY_DONE);
	system_state = SYSTEM_BOOTING;
	EXPECT_EQ(blocking_notifier_chain_register(&blocking_chain, &blocks[0].nb), 0);
	EXPECT_EQ(srcu_notifier_chain_register(&srcu_chain, &blocks[1].nb), 0);
	EXPECT_EQ(rwsem_slow_calls + down_slow_calls, 0);
	system_state = SYSTEM_RUNNING;

	// Now a walk waits for the writer.
	bool released = false;
	// Plays the writer leaving. The count is set to that of a single reader, so the walk's own
	// release brings it back to RWSEM_UNLOCKED_VALUE, as checked below.
	on_rwsem_slow = [&](struct rw_semaphore *sem) {
		released = true;
		atomic_set(&sem->count, RWSEM_ACTIVE_READ_BIAS); // the writer's up_write grants the read
	};
	EXPECT_EQ(blocking_notifier_call_chain(&blocking_chain, 1, nullptr), NOTIFY_OK);
	EXPECT_TRUE(released);
	EXPECT_EQ(atomic_read(&blocking_chain.rwsem.count), RWSEM_UNLOCKED_VALUE);
	on_rwsem_slow = nullptr;

	// Walkers share the lock: a walk while another is inside does not wait,
	// and a callback may walk its own chain.
	int depth = 0;
	blocks[0].action = [&] {
		// The outer walk finds depth 0 and walks again; the inner one finds 1 and stops there,
		// which leaves depth at 2.
		if (depth++ == 0)
			EXPECT_EQ(blocking_notifier_call_chain(&blocking_chain, 2, nullptr), NOTIFY_OK);
	};
	EXPECT_EQ(blocking_notifier_call_chain(&blocking_chain, 1, nullptr), NOTIFY_OK);
	EXPECT_EQ(depth, 2);
	// Still the one wait for the writer above: the nested walk went through the fast path.
	EXPECT_EQ(rwsem_slow_calls, 1);
	blocks[0].action = nullptr;

	// Registration excludes walkers.
	atomic_set(&blocking_chain.rwsem.count, RWSEM_ACTIVE_READ_BIAS);
	// The reverse handover: the reader leaves and the count becomes that of a single writer, which
	// the end of the registration releases.
	on_rwsem_slow = [&](struct rw_semaphore *sem) { atomic_set(&sem->count, RWSEM_ACTIVE_WRITE_BIAS); };
	EXPECT_EQ(blocking_notifier_chain_register(&blocking_chain, &blocks[2].nb), 0);
	EXPECT_EQ(rwsem_slow_calls, 2);
	EXPECT_EQ(atomic_read(&blocking_chain.rwsem.count), RWSEM_UNLOCKED_VALUE);
	on_rwsem_slow = nullptr;
	blocking_notifier_chain_unregister(&blocking_chain, &blocks[2].nb);
	blocking_notifier_chain_unregister(&blocking_chain, &blocks[0].nb);
	srcu_notifier_chain_unregister(&srcu_chain, &blocks[1].nb);
}

TEST_F(Notifiers, RebootChain)
{
	blocking_chain.head = nullptr;
	EXPECT_EQ(register_reboot_notifier(&blocks[0].nb), 0);
	EXPECT_EQ(blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr), NOTIFY_OK);
	EXPECT_EQ(calls, (std::vector<int>{0}));
	// SetUp does not empty reboot_notifier_list, so the test has to take its block off before the
	// fixture destroys it.
	EXPECT_EQ(unregister_reboot_notifier(&blocks[0].nb), 0);
	EXPECT_EQ(unregister_reboot_notifier(&blocks[0].nb), -ENOENT);
}

// ---- sleepable RCU ----------------------------------------------------------

struct Srcu : Notifiers {
	// Separate from the one inside srcu_chain, so the counts checked below come from the test's
	// own readers.
	srcu_struct sp;
	void SetUp() override
	{
		Notifiers::SetUp();
		ASSERT_EQ(init_srcu_struct(&sp), 0);
		synchronize_rcu_calls = 0;
	}
	void TearDown() override
	{
		// Some tests leave these counters unbalanced. With a reader apparently still inside,
		// cleanup_srcu_struct would warn and keep the memory, so both counters of both CPUs are
		// zeroed first.
		sp.per_cpu_ref[0].c[0] = sp.per_cpu_ref[0].c[1] = sp.per_cpu_ref[1].c[0] = sp.per_cpu_ref[1].c[1] = 0;
		cleanup_srcu_struct(&sp);
		Notifiers::TearDown();
	}
};

TEST_F(Srcu, UnlockOnAnotherCpuKeepsTheSum)
{
	fakes::set_current(nullptr, 0);
	int idx = srcu_read_lock(&sp);
	EXPECT_EQ(idx, 0);
	fakes::set_current(nullptr, 1);
	EXPECT_EQ(srcu_readers_active(&sp), 1);
	srcu_read_unlock(&sp, idx);
	// The lock added 1 on CPU 0 and the unlock took 1 off on CPU 1. Neither counter alone tells
	// whether a reader is inside; their sum, 1 + -1 = 0, does.
	EXPECT_EQ(sp.per_cpu_ref[0].c[0], 1);
	EXPECT_EQ(sp.per_cpu_ref[1].c[0], -1);
	EXPECT_EQ(srcu_readers_active_idx(&sp, 0), 0);
	// The current thread is shared with the other tests, so it goes back to CPU 0.
	fakes::set_current(nullptr, 0);
}

TEST_F(Srcu, SynchronizeFlipsAndWaitsForOldReaders)
{
	// Enters before the flip, so the grace period has to wait for it. It leaves during the third
	// sleep, and the readers that come and go meanwhile use the other counter and do not prolong
	// the wait.
	int old_reader = srcu_read_lock(&sp);
	int waits = 0;
	on_schedule = [&] {
		// New readers use the other counter while we wait.
		int idx = srcu_read_lock(&sp);
		EXPECT_NE(idx, old_reader);
		srcu_read_unlock(&sp, idx);
		if (++waits == 3)
			srcu_read_unlock(&sp, old_reader);
	};
	synchronize_srcu(&sp);
	EXPECT_EQ(waits, 3);
	// Each look after the first is a tick's sleep, not a yield.
	EXPECT_EQ(sleep_calls, 3);
	// Three sleeps adding up to three ticks.
	EXPECT_EQ(slept_ticks, 3);
	EXPECT_EQ(srcu_batches_completed(&sp), 1);
	EXPECT_EQ(synchronize_rcu_calls, 3);

	// No reader: no wait at all.
	on_schedule = nullptr;
	// With no hook set, a single sleep would fail the test in schedule_timeout_interruptible. The
	// flip still happens, so the batch count goes on to 2.
	synchronize_srcu(&sp);
	EXPECT_EQ(srcu_batches_completed(&sp), 2);
}

TEST_F(Srcu, CallerThatWaitedThroughTwoFlipsReturnsEarly)
{
	// A count of 0 means held, which sends the caller into __down and so to the hook.
	atomic_set(&sp.mutex.count, 0); // another caller is synchronizing
	on_down_slow = [&](struct semaphore *sem) {
		// One flip might have begun before this caller arrived and missed some of its readers. The
		// second must have started afterwards, so the caller can rely on it.
		sp.completed += 2; // it, and one more, flipped meanwhile
		// Leaves the mutex held by this caller, whose release then brings the count to 1.
		atomic_set(&sem->count, 0);
	};
	synchronize_srcu(&sp);
	EXPECT_EQ(synchronize_rcu_calls, 0);
	EXPECT_EQ(sp.completed, 2) << "no flip of its own";
	EXPECT_EQ(atomic_read(&sp.mutex.count), 1);
}

TEST_F(Srcu, CleanupWithReadersInsideWarnsAndLeaks)
{
	printk_log().clear();
	srcu_read_lock(&sp);
	// Remembered before the cleanup, to show afterwards that the pointer was neither cleared nor
	// replaced.
	srcu_struct_array *counters = sp.per_cpu_ref;
	cleanup_srcu_struct(&sp);
	// The masked log puts N in place of the line number, so edits to notifier.cpp do not break the
	// comparison.
	EXPECT_EQ(printk_log_masked(), "WARNING: at kernel/notifier.cpp:N cleanup_srcu_struct()\n");
	// The reader inside will still decrement its counter when it leaves, so that memory has to
	// stay allocated. TearDown relies on it too when it zeroes the counters.
	EXPECT_EQ(sp.per_cpu_ref, counters) << "kept";
}

} // namespace
