// Wait queues without a scheduler: default_wake_function (and the
// try_to_wake_up the wake-up loop calls in its place) records whom it woke,
// so the order of entries, the exclusive count, automatic removal and the
// bit-wait keys can be checked; the bit-wait hash table is a fake zone's.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "fake_cpu.h"
#include "../kernel/lock_fakes.h"
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>

namespace {
std::vector<void *> woken;
std::vector<int> hints; // the sync argument of each wake-up, in order
bool wake_succeeds = true;
} // namespace

extern "C" {
struct page *mem_map;
struct pglist_data contig_page_data;
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	woken.push_back(wait->private_);
	hints.push_back(sync);
	return wake_succeeds;
}
// The wake-up loop calls it directly for entries of default_wake_function.
int try_to_wake_up(struct task_struct *p, unsigned int state, int sync)
{
	woken.push_back(p);
	hints.push_back(sync);
	return wake_succeeds;
}
// The walks that hold the queue's lock with interrupts off call this
// form, which leaves the flags alone: with interrupts on it would take
// the runqueue lock open to an interrupt that wants it too.
int try_to_wake_up_irqs_off(struct task_struct *p, unsigned int state, int sync)
{
	EXPECT_FALSE(fakecpu::irqs_enabled()) << "woken with interrupts on";
	return try_to_wake_up(p, state, sync);
}
}

class Wait : public ::testing::Test {
protected:
	task_struct me{};
	wait_queue_head_t q;
	task_struct t[4]{};
	wait_queue_t e[4];
	void SetUp() override
	{
		woken.clear();
		hints.clear();
		wake_succeeds = true;
		me.stack = &fakes::caller;
		fakes::set_current(&me, 0);
		init_waitqueue_head(&q);
		for (int i = 0; i < 4; i++) {
			init_waitqueue_entry(&e[i], &t[i]);
			INIT_LIST_HEAD(&e[i].task_list);
		}
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }
};

TEST_F(Wait, OneWakeUpReachesTheSharedSleepersAndTheFirstExclusiveOne)
{
	add_wait_queue_exclusive(&q, &e[2]);
	add_wait_queue_exclusive(&q, &e[3]);
	add_wait_queue(&q, &e[1]);
	add_wait_queue(&q, &e[0]);
	wake_up(&q);
	EXPECT_EQ(woken, (std::vector<void *>{&t[0], &t[1], &t[2]}));
	woken.clear();
	wake_up_all(&q);
	EXPECT_EQ(woken.size(), 4u);
	woken.clear();
	wake_up_nr(&q, 2);
	EXPECT_EQ(woken, (std::vector<void *>{&t[0], &t[1], &t[2], &t[3]}));
}

TEST_F(Wait, ExclusiveEntriesThatWokeNobodyDoNotCount)
{
	add_wait_queue_exclusive(&q, &e[0]);
	add_wait_queue_exclusive(&q, &e[1]);
	wake_succeeds = false;
	wake_up(&q);
	EXPECT_EQ(woken.size(), 2u);
}

TEST_F(Wait, PrepareQueuesOnceAndSetsTheStateOnlyForATask)
{
	DEFINE_WAIT(w);
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(q.task_list.next, &w.task_list);
	EXPECT_EQ(q.task_list.prev, &w.task_list);
	EXPECT_EQ(me.state, TASK_UNINTERRUPTIBLE);
	finish_wait(&q, &w);
	EXPECT_EQ(me.state, TASK_RUNNING);
	EXPECT_TRUE(list_empty(&q.task_list));
	EXPECT_TRUE(list_empty(&w.task_list));

	// A callback-only entry is queued but changes no task's state.
	wait_queue_t cb;
	init_waitqueue_func_entry(&cb, autoremove_wake_function);
	INIT_LIST_HEAD(&cb.task_list);
	prepare_to_wait_exclusive(&q, &cb, TASK_INTERRUPTIBLE);
	EXPECT_EQ(me.state, TASK_RUNNING);
	EXPECT_TRUE(cb.flags & WQ_FLAG_EXCLUSIVE);
	EXPECT_EQ(q.task_list.next, &cb.task_list);
	finish_wait(&q, &cb);
}

TEST_F(Wait, AutoremoveUnlinksOnlyWhatItWoke)
{
	DEFINE_WAIT(a);
	DEFINE_WAIT(b);
	prepare_to_wait(&q, &a, TASK_UNINTERRUPTIBLE);
	prepare_to_wait(&q, &b, TASK_UNINTERRUPTIBLE);
	wake_succeeds = false;
	wake_up_all(&q);
	EXPECT_FALSE(list_empty(&a.task_list));
	wake_succeeds = true;
	wake_up_all(&q);
	EXPECT_TRUE(list_empty(&q.task_list));
	// Already unlinked: finish_wait leaves the queue alone.
	q.lock.slock = 0x55;
	finish_wait(&q, &a);
	finish_wait(&q, &b);
	EXPECT_EQ(q.lock.slock, 0x55u); // never locked
}

// A prepare/finish waiter woken exclusively ends the walk like any other
// exclusive entry: the second one stays queued and asleep.
TEST_F(Wait, AnExclusiveAutoremoveWaiterEndsTheWakeUp)
{
	DEFINE_WAIT(a);
	DEFINE_WAIT(b);
	a.private_ = &t[0];
	b.private_ = &t[1];
	prepare_to_wait_exclusive(&q, &a, TASK_UNINTERRUPTIBLE);
	prepare_to_wait_exclusive(&q, &b, TASK_UNINTERRUPTIBLE);
	wake_up(&q);
	EXPECT_EQ(woken, (std::vector<void *>{&t[0]}));
	EXPECT_TRUE(list_empty(&a.task_list));
	EXPECT_EQ(q.task_list.next, &b.task_list);
	finish_wait(&q, &b);
}

// The sync wake-up, a blocked pipe side's: a lone prepare/finish waiter is
// woken with the hint and unlinked only when it woke; a lone entry of
// another kind still goes through its own wake-up; with more entries the
// walk's rules hold, and a wake-up of all drops the hint.
TEST_F(Wait, SyncWakeUpOfALoneWaiterAndOfSeveral)
{
	wait_queue_t a, b;
	prepare_to_wait_new(&q, &a, TASK_INTERRUPTIBLE);
	EXPECT_EQ(a.private_, &me);
	EXPECT_EQ(me.state, TASK_INTERRUPTIBLE);
	wake_succeeds = false;
	wake_up_interruptible_sync(&q);
	EXPECT_EQ(woken, (std::vector<void *>{&me}));
	EXPECT_EQ(q.task_list.next, &a.task_list);
	wake_succeeds = true;
	wake_up_interruptible_sync(&q);
	EXPECT_EQ(hints, (std::vector<int>{1, 1}));
	EXPECT_TRUE(list_empty(&q.task_list));
	EXPECT_TRUE(list_empty(&a.task_list));
	q.lock.slock = 0x55;
	finish_wait_inline(&q, &a); // unlinked by the wake-up: not locked
	EXPECT_EQ(q.lock.slock, 0x55u);
	q.lock.slock = 1;
	EXPECT_EQ(me.state, TASK_RUNNING);

	woken.clear();
	hints.clear();
	add_wait_queue(&q, &e[0]);
	__wake_up_sync(&q, TASK_INTERRUPTIBLE, 1);
	EXPECT_EQ(woken, (std::vector<void *>{&t[0]}));
	EXPECT_EQ(q.task_list.next, &e[0].task_list); // not an autoremove entry
	remove_wait_queue(&q, &e[0]);

	// Two exclusive waiters: one woken; all of them, without the hint.
	woken.clear();
	hints.clear();
	prepare_to_wait_exclusive(&q, &a, TASK_INTERRUPTIBLE);
	b = a;
	INIT_LIST_HEAD(&b.task_list);
	b.private_ = &t[1];
	prepare_to_wait_exclusive(&q, &b, TASK_INTERRUPTIBLE);
	wake_succeeds = false;
	__wake_up_sync(&q, TASK_INTERRUPTIBLE, 0);
	wake_succeeds = true;
	__wake_up_sync(&q, TASK_INTERRUPTIBLE, 1);
	EXPECT_EQ(woken, (std::vector<void *>{&me, &t[1], &me}));
	EXPECT_EQ(hints, (std::vector<int>{0, 0, 1}));
	EXPECT_EQ(q.task_list.next, &b.task_list);
	finish_wait(&q, &b);
	EXPECT_TRUE(list_empty(&q.task_list));
	__wake_up_sync(nullptr, TASK_INTERRUPTIBLE, 1); // no queue: nothing to do
}

// A queue of tasks (a pipe's) is locked with interrupts left on, as the
// sleeper found them, and the entry queued ahead of the others with the
// task's state set; the lock is taken and given back, and the sync
// wake-up still finds the entry, with interrupts off for the runqueue.
TEST_F(Wait, AQueueOfTasksIsLockedWithInterruptsLeftOn)
{
	local_irq_enable();
	add_wait_queue_exclusive(&q, &e[0]);
	wait_queue_t a;
	a.flags = WQ_FLAG_EXCLUSIVE; // a stale word of the stack: cleared
	q.lock.slock = 0x55;
	prepare_to_wait_new<true>(&q, &a, TASK_INTERRUPTIBLE, &t[1]);
	EXPECT_TRUE(fakes::irqs_on_at_release) << "held with interrupts off";
	EXPECT_TRUE(fakecpu::irqs_enabled());
	EXPECT_EQ(q.lock.slock, 1u); // taken and released
	EXPECT_EQ(t[1].state, TASK_INTERRUPTIBLE);
	EXPECT_EQ(me.state, TASK_RUNNING);
	EXPECT_EQ(a.private_, &t[1]);
	EXPECT_EQ(a.flags, 0u);
	EXPECT_EQ(q.task_list.next, &a.task_list);
	EXPECT_EQ(a.task_list.next, &e[0].task_list);
	__wake_up_sync_irq(&q, TASK_INTERRUPTIBLE);
	EXPECT_FALSE(fakes::irqs_on_at_release); // the waker's hold keeps them off
	EXPECT_TRUE(fakecpu::irqs_enabled());
	EXPECT_EQ(woken, (std::vector<void *>{&t[1], &t[0]}));
	EXPECT_TRUE(list_empty(&a.task_list));
	EXPECT_EQ(q.task_list.next, &e[0].task_list);
	remove_wait_queue(&q, &e[0]);
}

// ---- bit waits -------------------------------------------------------------------------

class BitWait : public Wait {
protected:
	page fake_page{};
	wait_queue_head_t table[8];
	unsigned long words[2] = {};
	void SetUp() override
	{
		Wait::SetUp();
		// mem_map + pfn of our words lands on fake_page: zone 0.
		mem_map = &fake_page - ((unsigned long)words - PAGE_OFFSET) / PAGE_SIZE;
		contig_page_data.node_zones[0].wait_table = table;
		contig_page_data.node_zones[0].wait_table_bits = 3;
		for (auto &h : table)
			init_waitqueue_head(&h);
	}
	void bit_waiter(struct wait_bit_queue *w, void *word, int bit, task_struct *task)
	{
		w->key.flags = word;
		w->key.bit_nr = bit;
		w->wait.private_ = task;
		w->wait.func = wake_bit_function;
		w->wait.flags = 0;
		INIT_LIST_HEAD(&w->wait.task_list);
	}
};

TEST_F(BitWait, TheQueueFollowsTheHash)
{
	for (int bit = 0; bit < 32; bit += 7) {
		unsigned long val = (unsigned long)&words[1] << 5 | bit;
		unsigned idx = (unsigned)(val * 0x9E370001U) >> (32 - 3);
		EXPECT_EQ(bit_waitqueue(&words[1], bit), &table[idx]);
	}
}

TEST_F(BitWait, WakeReachesOnlyTheMatchingKeyWithItsBitClear)
{
	struct wait_bit_queue a, b, c;
	bit_waiter(&a, &words[0], 3, &t[0]);
	bit_waiter(&b, &words[1], 3, &t[1]); // another word on the same queue
	bit_waiter(&c, &words[0], 4, &t[2]); // another bit of the same word
	add_wait_queue(&q, &a.wait);
	add_wait_queue(&q, &b.wait);
	add_wait_queue(&q, &c.wait);

	words[0] = 1UL << 3; // still set: nobody wakes
	__wake_up_bit(&q, &words[0], 3);
	EXPECT_TRUE(woken.empty());
	words[0] = 0;
	__wake_up_bit(&q, &words[0], 3);
	EXPECT_EQ(woken, std::vector<void *>{&t[0]});
	EXPECT_TRUE(list_empty(&a.wait.task_list)); // removed on waking
	EXPECT_FALSE(list_empty(&b.wait.task_list));

	// An empty queue is not even locked.
	wait_queue_head_t empty;
	init_waitqueue_head(&empty);
	empty.lock.slock = 0x55;
	__wake_up_bit(&empty, &words[0], 3);
	EXPECT_EQ(empty.lock.slock, 0x55u);
}

namespace {
unsigned long *owned_word;
int action_calls;
int release_and_sleep(void *word)
{
	action_calls++;
	clear_bit(5, owned_word); // the owner lets go while we "sleep"
	return 0;
}
int give_up(void *word)
{
	action_calls++;
	return -4;
}
} // namespace

TEST_F(BitWait, LockWaitEndsOwningTheBitOrWithTheActionsResult)
{
	DEFINE_WAIT_BIT(w, &words[0], 5);
	owned_word = &words[0];

	// Free at once: taken without calling the action.
	EXPECT_EQ(__wait_on_bit_lock(&q, &w, release_and_sleep, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_TRUE(test_bit(5, &words[0]));
	EXPECT_EQ(action_calls, 0);

	// Held: we wait once, then own it.
	EXPECT_EQ(__wait_on_bit_lock(&q, &w, release_and_sleep, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_TRUE(test_bit(5, &words[0]));
	EXPECT_EQ(action_calls, 1);
	EXPECT_TRUE(list_empty(&q.task_list));
	EXPECT_EQ(me.state, TASK_RUNNING);

	// Held and the action gives up: its result, and the bit stays the owner's.
	EXPECT_EQ(__wait_on_bit_lock(&q, &w, give_up, TASK_INTERRUPTIBLE), -4);
	EXPECT_TRUE(test_bit(5, &words[0]));
	EXPECT_TRUE(list_empty(&q.task_list));

	// Plain bit wait: returns once the bit is clear.
	action_calls = 0;
	EXPECT_EQ(__wait_on_bit(&q, &w, release_and_sleep, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_FALSE(test_bit(5, &words[0]));
	EXPECT_EQ(action_calls, 1);
}
