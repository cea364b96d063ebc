// Virtinfo chains (order, results, the wait for calls in flight) and the
// host environment's start-up, task membership and clean-up queue.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "bc_fakes.h"
#include <kavix/virtinfo.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/cpumask.h>

namespace {
std::atomic<int> sleeps;
std::atomic<bool> release_call;
std::vector<struct task_struct *> woken;
} // namespace

extern "C" {
cpumask_t cpu_possible_map = {{0x3}}; // two CPUs
cpumask_t cpu_online_map = {{0x3}};
long schedule_timeout_uninterruptible(long timeout)
{
	sleeps++;
	release_call = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return 0;
}
int cond_resched(void) { return 0; }
void __udelay(unsigned long) {}
int wake_up_process(struct task_struct *t)
{
	woken.push_back(t);
	return 1;
}
// The semaphore is never contended here.
void __down(struct semaphore *) { std::abort(); }
int __down_interruptible(struct semaphore *) { std::abort(); }
int __down_trylock(struct semaphore *) { std::abort(); }
void __up(struct semaphore *) { std::abort(); }
}

namespace {

std::string trail;

struct Block {
	struct virtinfo_block vb;
	char name;
	int answer;
};

int record(struct virtinfo_block *self, unsigned long event, void *data, int old)
{
	auto *b = reinterpret_cast<Block *>(self);
	trail += b->name;
	trail += std::to_string(old);
	return old | b->answer;
}

class Virtinfo : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (auto &c : virtinfo_chain)
			c = nullptr;
		trail.clear();
		bcfake::reset_task();
	}
	static Block make(char name, int prio, int answer) { return Block{{record, nullptr, prio}, name, answer}; }
};

TEST_F(Virtinfo, EmptyChainAnswersZero)
{
	for (int type = 0; type < VI_CHAIN_MAX; type++)
		EXPECT_EQ(virtinfo_notifier_call(type, VI_EV_OOM, nullptr), 0);
}

TEST_F(Virtinfo, PriorityOrderNewestFirstAmongEqualsAndCombinedResult)
{
	Block a = make('a', 0, 0), b = make('b', 10, 1), c = make('c', 0, 2), d = make('d', -5, 0);
	for (Block *x : {&a, &b, &c, &d})
		virtinfo_notifier_register(VI_CHAIN_CORE, &x->vb);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, nullptr), 3);
	EXPECT_EQ(trail, "b0c1a3d3"); // each block sees the result so far
	trail.clear();
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_FSAUDIT, VI_EV_GETATTR, nullptr), 0);
	EXPECT_EQ(trail, "");

	virtinfo_notifier_unregister(VI_CHAIN_CORE, &c.vb);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_FORK_START, nullptr), 1);
	EXPECT_EQ(trail, "b0a1d1");
}

TEST_F(Virtinfo, StopBitEndsTheWalkAndIsRemoved)
{
	Block a = make('a', 5, 0x8001), b = make('b', 0, 2);
	virtinfo_notifier_register(VI_CHAIN_CORE, &b.vb);
	virtinfo_notifier_register(VI_CHAIN_CORE, &a.vb);
	EXPECT_EQ(virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_PAGE_FAULT, (void *)1), 1);
	EXPECT_EQ(trail, "a0");
}

// Unregistration returns only after a call that may still see the block
// has left it.
TEST_F(Virtinfo, UnregisterWaitsForTheCallInFlight)
{
	static std::atomic<bool> inside, returned;
	inside = returned = false;
	release_call = false;
	sleeps = 0;
	struct virtinfo_block slow = {
		[](struct virtinfo_block *, unsigned long, void *, int old) {
			inside = true;
			while (!release_call)
				std::this_thread::yield();
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			returned = true;
			return old;
		},
		nullptr, 0};
	virtinfo_notifier_register(VI_CHAIN_CORE, &slow);
	std::thread caller([] { virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_EXIT, nullptr); });
	while (!inside)
		std::this_thread::yield();
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &slow);
	EXPECT_TRUE(returned);
	EXPECT_GE(sleeps, 1);
	caller.join();
	EXPECT_EQ(virtinfo_chain[VI_CHAIN_CORE], nullptr);
}

// ---- the host environment ----------------------------------------------------

TEST(Ve, StartUpOfTheHostEnvironment)
{
	struct task_struct idle{}, init{};
	idle.ve_task_info.env_words[3] = 5;
	init.pid = 1;

	prepare_ve0_process(&idle);
	init_ve0();
	EXPECT_EQ(idle.ve_task_info.owner_env, &ve0);
	EXPECT_EQ(idle.ve_task_info.exec_env, &ve0);
	EXPECT_EQ(idle.ve_task_info.env_words[3], 0u);
	EXPECT_TRUE(list_empty(&ve0.vetask_lh)); // the idle task is not listed
	EXPECT_EQ(atomic_read(&ve0.pcounter), 1);
	EXPECT_EQ(atomic_read(&ve0.counter), 1);
	EXPECT_EQ(ve_list_head.next, &ve0.ve_list);
	EXPECT_NE(ve0.cpu_stats, nullptr);

	prepare_ve0_process(&init);
	EXPECT_EQ(ve0.vetask_lh.next, &init.ve_task_info.vetask_list);
	EXPECT_EQ(atomic_read(&ve0.pcounter), 2);

	prepare_ve0_sysctl();
	EXPECT_TRUE(list_empty(&ve0.sysctl_lh));
	init_ve_system();
	EXPECT_EQ(ve0.ve_cap_bset, 0xfffffeffu);
	EXPECT_EQ(ve0.veid, 0u);
	EXPECT_EQ(ve0.features, 0u);
}

TEST(Ve, CleanupQueueAndRelease)
{
	static struct ve_struct dying, second;
	static struct ve_struct *freed;
	struct task_struct thread{};
	ve_cleanup_thread = &thread;
	ve_cleanup_schedule(&dying);
	ve_cleanup_schedule(&second);
	EXPECT_EQ(ve_cleanup_list.next, &dying.cleanup_list);
	EXPECT_EQ(ve_cleanup_list.prev, &second.cleanup_list);
	EXPECT_EQ(woken.size(), 2u);
	EXPECT_EQ(woken[0], &thread);

	// Without the control module the last reference frees nothing; with it
	// its destructor gets the environment.
	atomic_set(&dying.counter, 1);
	put_ve(&dying);
	qz_real_do_env_free = [](struct ve_struct *ve) { freed = ve; };
	atomic_set(&dying.counter, 2);
	put_ve(&dying);
	EXPECT_EQ(freed, nullptr);
	put_ve(&dying);
	EXPECT_EQ(freed, &dying);
	qz_real_do_env_free = nullptr;
	ve_cleanup_thread = nullptr;
}

} // namespace
