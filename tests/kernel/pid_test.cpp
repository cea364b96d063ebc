// The PID layer: number bitmaps with their wrap to the reserved range, the
// refusal of numbers no bitmap can hold, pid objects with one number per
// namespace level, hidden namespaces, beancounter refusal, task links and
// lookups, namespace creation and release.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include "fake_cpu.h"
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/beancounter.h>
#include <kavix/signal.h>
#include <kavix/err.h>
#include <kavix/errno.h>

// ---- memory, beancounters, RCU ----------------------------------------------

namespace {
std::map<const void *, size_t> live;            // allocations not yet freed
// One guard page also catches a bitmap overrun: a page holds 4096 * 8 = 32768 numbers, so the bit
// of number 32768 would fall in the first guard byte and that of 65535 in the last.
constexpr size_t GUARD = 4096;                   // canary after every page-sized block
bool fail_alloc;
bool refuse_charge;
// Net bytes per beancounter, keyed by address. Nothing clears the map between tests, so a test
// either returns its charges or compares with a value it read at the start.
std::map<user_beancounter *, long> charged;
std::vector<rcu_head *> rcu_queue;
int put_bc_calls;
std::map<const void *, struct kmem_cache *> cache_of; // objects taken from a cache

// Serves the kmalloc fakes and the object caches. Memory not asked to be zeroed is filled with
// 0x5a, so code that relies on a field it never set reads garbage instead of a lucky zero.
void *fake_alloc(size_t size, bool zero)
{
	if (fail_alloc)
		return nullptr;
	char *p = (char *)malloc(size + GUARD);
	__builtin_memset(p, zero ? 0 : 0x5a, size);
	__builtin_memset(p + size, 0xAA, GUARD);
	live[p] = size;
	return p;
}

// Valid only for a pointer still in live: at() throws for any other, which is why kfree() checks
// the map first.
bool guard_intact(const void *p)
{
	const unsigned char *g = (const unsigned char *)p + live.at(p);
	for (size_t i = 0; i < GUARD; i++)
		if (g[i] != 0xAA)
			return false;
	return true;
}

// Works on a copy, because a callback may queue another one while the loop runs; that one waits in
// rcu_queue for the next call.
void run_rcu_callbacks()
{
	auto q = rcu_queue;
	rcu_queue.clear();
	for (rcu_head *h : q)
		h->func(h);
}
} // namespace

extern "C" {
void *kmalloc(size_t size, gfp_t) { return fake_alloc(size, false); }
void *kzalloc(size_t size, gfp_t) { return fake_alloc(size, true); }
void kfree(const void *p)
{
	if (!p)
		return;
	ASSERT_EQ(live.count(p), 1u) << "freeing what was not allocated";
	EXPECT_TRUE(guard_intact(p)) << "written past the end";
	live.erase(p);
	free((void *)p);
}
// Object caches: each object remembers its cache, so freeing to another
// level's cache is caught.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t, unsigned long flags,
				     void (*ctor)(struct kmem_cache *, void *))
{
	EXPECT_EQ(ctor, nullptr);
	EXPECT_TRUE(flags & SLAB_HWCACHE_ALIGN);
	if (fail_alloc)
		return nullptr;
	auto *s = new kmem_cache{};
	s->objsize = (int)size;
	s->flags = flags;
	s->name = name; // the creator keeps it
	return s;
}
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t)
{
	void *p = fake_alloc(s->objsize, false);
	if (p)
		cache_of[p] = s;
	return p;
}
void kmem_cache_free(struct kmem_cache *s, void *p)
{
	EXPECT_EQ(cache_of[p], s) << "freed to another cache";
	cache_of.erase(p);
	kfree(p);
}
unsigned long max_low_pfn = 256UL << 8; // 256 MB
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long) { return calloc(1, size); }
int ub_kmemsize_charge(user_beancounter *ub, unsigned long val, enum ub_severity strict)
{
	EXPECT_EQ(strict, UB_BARRIER);
	if (refuse_charge)
		return -ENOMEM;
	charged[ub] += val;
	return 0;
}
void ub_kmemsize_uncharge(user_beancounter *ub, unsigned long val) { charged[ub] -= val; }
void __put_beancounter(user_beancounter *ub)
{
	put_bc_calls++;
	atomic_dec(&ub->refcount);
}
void call_rcu(rcu_head *head, void (*func)(rcu_head *))
{
	head->func = func;
	rcu_queue.push_back(head);
}
void call_rcu_irqs_off(rcu_head *head, void (*func)(rcu_head *))
{
	EXPECT_FALSE(fakecpu::irqs_enabled()) << "queued as if interrupts were off while they are on";
	call_rcu(head, func);
}
void __down(struct semaphore *) { ADD_FAILURE() << "pid cache mutex contended"; }
int __down_interruptible(struct semaphore *) { return 0; }
int __down_trylock(struct semaphore *) { return 1; }
void __up(struct semaphore *) {}
struct task_struct init_task;
}

// ---- fixture ----------------------------------------------------------------

namespace {

// The structures point to each other by address, so a Task must stay where it was built and
// outlive the pid links to it. A new one leads a thread group with no other threads.
struct Task {
	task_struct ts{};
	signal_struct sig{};
	sighand_struct sighand{};
	Task()
	{
		ts.group_leader = &ts;
		ts.signal = &sig;
		ts.sighand = &sighand;
		INIT_LIST_HEAD(&ts.thread_group);
	}
	// The task in every role: PID own, PGID group and SID session.
	void link(pid *own, pid *group, pid *session)
	{
		attach_pid(&ts, PIDTYPE_PID, own);
		attach_pid(&ts, PIDTYPE_PGID, group);
		attach_pid(&ts, PIDTYPE_SID, session);
	}
};

// The hash and init_pid_ns are set up once and shared by all tests of the suite. Each test
// therefore frees the pids it takes, and outer-level numbers are read from the pid instead of
// being assumed.
struct Pids : ::testing::Test {
	user_beancounter ub{};
	Task caller;
	std::vector<pid_namespace *> namespaces;

	static void SetUpTestSuite()
	{
		printk_log().clear();
		pidhash_init();
		pidmap_init();
	}

	void SetUp() override
	{
		fail_alloc = refuse_charge = false;
		// One reference is the fixture's own, so a test that has released its pids finds 1 again.
		// The exec_bc of the current task is what alloc_pid() charges.
		atomic_set(&ub.refcount, 1);
		caller.ts.task_bc.exec_bc = &ub;
		fakes::set_current(&caller.ts, 0);
	}

	void TearDown() override
	{
		EXPECT_EQ(fakes::spin_depth, 0);
		// Comes before the fixture is destroyed, because queued objects may still point to its ub.
		run_rcu_callbacks();
		fakes::set_current(&init_task, 0);
	}

	pid_namespace *new_ns(pid_namespace *parent)
	{
		pid_namespace *ns = copy_pid_ns(CLONE_NEWPID, parent);
		EXPECT_FALSE(IS_ERR(ns));
		return ns;
	}

	// Takes numbers until n is the last one handed out.
	static void take_range(pid_namespace *ns, int from, int to)
	{
		// Both ends are included. set_pidmap() returns the number when it was free, so one already
		// in use stops the loop, though the ASSERT leaves only this helper and not the test.
		for (int nr = from; nr <= to; nr++)
			ASSERT_EQ(set_pidmap(ns, nr), nr);
	}
};

TEST_F(Pids, StartUpSizesTheHashAndGivesTheBootTaskNumberZero)
{
	EXPECT_NE(printk_log().find("PID hash table entries: 2048 (order: 11, 8192 bytes)\n"), std::string::npos);
	EXPECT_EQ(pid_task(&init_struct_pid, PIDTYPE_PID), &init_task);
	EXPECT_EQ(pid_task(&init_struct_pid, PIDTYPE_SID), &init_task);
	EXPECT_EQ(find_pid(0), nullptr) << "number 0 is never hashed";
	EXPECT_EQ(task_pid_vnr(&init_task), 0);
	EXPECT_EQ(set_pidmap(&init_pid_ns, 0), -EBUSY) << "number 0 is taken";
	EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), 32767);
}

TEST_F(Pids, AllocationWrapsToTheReservedRange)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	EXPECT_EQ(alloc_pidmap(ns), 1);
	EXPECT_EQ(alloc_pidmap(ns), 2);
	take_range(ns, 3, 9);
	EXPECT_EQ(alloc_pidmap(ns), 10) << "skips numbers in use";

	// Each row runs in a fresh namespace, so only pid_max and last_pid decide the result: last + 1
	// while that is below pid_max, otherwise 300. 999 + 1 reaches 1000 and wraps; 299 + 1 gives
	// 300 without wrapping.
	struct {
		int pid_max, last, expect;
	} cases[] = {
		{32768, 32767, 300}, // past pid_max: 300, not 1
		{1000, 999, 300},
		{1000, 500, 501},
		{32768, 299, 300},
	};
	for (auto &c : cases) {
		pid_namespace *n = new_ns(&init_pid_ns);
		pid_max = c.pid_max;
		n->last_pid = c.last;
		EXPECT_EQ(alloc_pidmap(n), c.expect) << c.pid_max << "/" << c.last;
		put_pid_ns(n);
	}
	pid_max = PID_MAX_DEFAULT;

	// After the wrap a freed number above 300 is found again.
	pid_max = 1000;
	// Fills everything from 300 to pid_max - 1, so once the search wraps from 999 the freed 700 is
	// the only number it can return; 11 to 299 are free but lie below the wrap point.
	take_range(ns, 300, 999);
	free_pidmap(ns, 700);
	ns->last_pid = 999;
	EXPECT_EQ(alloc_pidmap(ns), 700);
	pid_max = PID_MAX_DEFAULT;
	put_pid_ns(ns);
}

TEST_F(Pids, FullRangeAfterTheWrapFailsAtOnce)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	pid_max = 2000;
	take_range(ns, 300, 1999);
	// Searching from 301 finds nothing up to 1999, and the wrap back to 300 finds nothing either;
	// the call has to give up instead of circling.
	ns->last_pid = 300;
	EXPECT_EQ(alloc_pidmap(ns), -1) << "numbers below 300 are not handed out again";
	// next_pidmap() gives the lowest number in use above its argument, so 300 shows that the
	// failed call took none of 1 to 299.
	EXPECT_EQ(next_pidmap(ns, 0), 300) << "and none was taken";
	ns->last_pid = 1999;
	EXPECT_EQ(alloc_pidmap(ns), -1);
	pid_max = PID_MAX_DEFAULT;
	put_pid_ns(ns);
}

TEST_F(Pids, SetPidmapRefusesNumbersNoBitmapCanHold)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	int free_before = atomic_read(&ns->pidmap[0].nr_free);
	// 32768 is the first number past the page: its bit would be in byte 4096. The bit of 1 << 20
	// would lie beyond even the guard, so there only the return value and nr_free can tell.
	for (int nr : {32768, 40000, 65535, 1 << 20, -1, -32768})
		EXPECT_EQ(set_pidmap(ns, nr), -EINVAL) << nr;
	EXPECT_TRUE(guard_intact(ns->pidmap[0].page)) << "nothing written past the bitmap page";
	EXPECT_EQ(atomic_read(&ns->pidmap[0].nr_free), free_before);
	// The same refusal seen through alloc_pid(), whose second argument asks for a given number; 0
	// there means the next free one.
	EXPECT_EQ(alloc_pid(ns, 40000), nullptr);
	EXPECT_EQ(set_pidmap(ns, 32767), 32767);
	EXPECT_EQ(set_pidmap(ns, 32767), -EBUSY);
	EXPECT_EQ(next_pidmap(ns, 32767), -1);
	put_pid_ns(ns);
}

TEST_F(Pids, NextPidmapAndFindGePid)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	pid *p3 = alloc_pid(ns, 3);
	pid *p9 = alloc_pid(ns, 9);
	ASSERT_TRUE(p3 && p9);
	// next_pidmap() looks strictly above its argument, while find_ge_pid() below accepts the
	// argument itself: from 3 the first gives 9 and the second p3.
	EXPECT_EQ(next_pidmap(ns, 3), 9);
	EXPECT_EQ(next_pidmap(ns, 9), -1);
	EXPECT_EQ(find_ge_pid(5, ns), p9);
	EXPECT_EQ(find_ge_pid(3, ns), p3);
	EXPECT_EQ(find_ge_pid(10, ns), nullptr);
	free_pid(p3);
	free_pid(p9);
	run_rcu_callbacks();
	put_pid_ns(ns);
}

TEST_F(Pids, NestedPidHasANumberPerLevel)
{
	pid_namespace *l1 = new_ns(&init_pid_ns);
	pid_namespace *l2 = new_ns(l1);
	pid_namespace *other = new_ns(&init_pid_ns);
	EXPECT_EQ(l2->level, 2);
	EXPECT_EQ(atomic_read(&l1->kref), 2) << "held by the child namespace";

	pid *p = alloc_pid(l2, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->level, 2);
	EXPECT_EQ(p->numbers[2].nr, 1);
	EXPECT_EQ(p->numbers[1].nr, 1);
	int global = p->numbers[0].nr;
	EXPECT_GT(global, 0);
	EXPECT_EQ(pid_nr_ns(p, l1), 1);
	// other has level 1 just like l1, so comparing levels alone would return l1's number; the
	// namespace itself has to match.
	EXPECT_EQ(pid_nr_ns(p, other), 0) << "an unrelated namespace of the same level";
	EXPECT_EQ(pid_nr_ns(p, &init_pid_ns), global);
	EXPECT_EQ(find_pid_ns(1, l2), p);
	EXPECT_EQ(find_pid_ns(1, l1), p);
	EXPECT_EQ(find_pid(global), p);
	EXPECT_EQ(pid_to_vpid(global), 1);
	EXPECT_EQ(pid_to_vpid(31000), -1);
	EXPECT_EQ(charged[&ub], 128) << "80 bytes, a cache line";
	ASSERT_EQ(cache_of.count(p), 1u) << "from the level's own cache";
	// The name counts numbers and not levels: a pid of level 2 has three. Each level adds 16
	// bytes: 48 at level 0, 64 at level 1, 80 at level 2.
	EXPECT_STREQ(cache_of[p]->name, "pid_3");
	EXPECT_EQ(cache_of[p]->objsize, 80);
	pid *outer = alloc_pid(l1, 0);
	ASSERT_NE(outer, nullptr);
	EXPECT_STREQ(cache_of[outer]->name, "pid_2");
	EXPECT_EQ(cache_of[outer]->objsize, 64);
	free_pid(outer);
	run_rcu_callbacks();
	EXPECT_EQ(atomic_read(&ub.refcount), 2);
	EXPECT_EQ(atomic_read(&l2->kref), 2) << "held by the pid";

	// A requested number in the innermost namespace.
	pid *q = alloc_pid(l2, 7);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q->numbers[2].nr, 7);
	EXPECT_EQ(alloc_pid(l2, 7), nullptr) << "busy";

	free_pid(p);
	EXPECT_EQ(find_pid(global), nullptr) << "unhashed at once";
	EXPECT_EQ(find_pid_ns(1, l2), nullptr);
	// Taking number 1 succeeds only because free_pid() has already cleared its bit. It is given
	// back at once, so the bitmap is as before.
	EXPECT_EQ(set_pidmap(l2, 1), 1) << "numbers released at once";
	free_pidmap(l2, 1);
	size_t before = live.size();
	run_rcu_callbacks();
	EXPECT_EQ(live.size(), before - 1) << "the object goes after the grace period";
	EXPECT_EQ(atomic_read(&l2->kref), 2) << "q still holds it";
	free_pid(q);
	run_rcu_callbacks();
	EXPECT_EQ(charged[&ub], 0);
	EXPECT_EQ(atomic_read(&ub.refcount), 1);

	size_t with_namespaces = live.size();
	put_pid_ns(l2); // frees l2 and drops l1's last reference but one
	put_pid_ns(other);
	// Two for l2 and two for other. l1 stays, since putting l2 dropped only the child's reference
	// and the test still holds its own.
	EXPECT_EQ(live.size(), with_namespaces - 4) << "two records and their bitmap pages";
	EXPECT_EQ(atomic_read(&l1->kref), 1);
	put_pid_ns(l1);
}

TEST_F(Pids, HiddenNamespaceIsNotFoundFromOutside)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	// Set before alloc_pid(), because the choice whether to hash the outer number is made there.
	// The pid still carries an entry for init_pid_ns, just not a hashed one.
	ns->flags |= PID_NS_HIDDEN;
	pid *p = alloc_pid(ns, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(find_pid_ns(1, ns), p);
	EXPECT_EQ(find_pid(p->numbers[0].nr), nullptr);
	EXPECT_TRUE(hlist_unhashed(&p->numbers[0].pid_chain));
	free_pid(p); // must not unhash what was never hashed
	run_rcu_callbacks();
	put_pid_ns(ns);
}

// A pid of the task's own beancounter is paid from the reserve the task
// holds in advance and paid back into it; the beancounter itself sees
// neither. Interrupts come back as they were.
TEST_F(Pids, OwnBeancounterChargeGoesThroughTheReserve)
{
	// own_bc equal to exec_bc is what selects the reserve; in the other tests own_bc is null and
	// the charge shows up in charged.
	caller.ts.task_bc.own_bc = &ub;
	caller.ts.task_bc.kmem_precharged = 1000;
	pid *p = alloc_pid(&init_pid_ns, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(caller.ts.task_bc.kmem_precharged, 1000u - 128) << "48 bytes, a cache line";
	EXPECT_EQ(charged[&ub], 0);
	EXPECT_EQ(p->ub, &ub);
	EXPECT_EQ(atomic_read(&ub.refcount), 2);
	EXPECT_TRUE(fakecpu::irqs_enabled());

	pid *q = alloc_pid(&init_pid_ns, 0);
	ASSERT_NE(q, nullptr);
	// Leaves room for 10 bytes only, so the 128 that q gives back do not fit. They go to the
	// beancounter, which never saw the charge, hence -128.
	caller.ts.task_bc.kmem_precharged = UB_KMEM_MAXRESERVE - 10;
	free_pid(q);
	EXPECT_EQ(caller.ts.task_bc.kmem_precharged, UB_KMEM_MAXRESERVE - 10u)
		<< "a return over the reserve's ceiling is the beancounter's";
	EXPECT_EQ(charged[&ub], -128);
	charged[&ub] = 0;

	// 872 is the reserve with only p's charge outstanding, so returning 128 makes it 1000 again.
	// free_pid() does so at once, before the RCU callback runs.
	caller.ts.task_bc.kmem_precharged = 1000 - 128;
	free_pid(p);
	EXPECT_EQ(caller.ts.task_bc.kmem_precharged, 1000u);
	EXPECT_EQ(charged[&ub], 0);
	EXPECT_TRUE(fakecpu::irqs_enabled());
	run_rcu_callbacks();
	EXPECT_EQ(atomic_read(&ub.refcount), 1);
	caller.ts.task_bc.own_bc = nullptr;
}

TEST_F(Pids, RefusedChargeUndoesEverything)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	size_t before = live.size();
	refuse_charge = true;
	EXPECT_EQ(alloc_pid(ns, 0), nullptr);
	refuse_charge = false;
	EXPECT_EQ(live.size(), before);
	EXPECT_EQ(atomic_read(&ns->kref), 1);
	EXPECT_EQ(next_pidmap(ns, 0), -1) << "the number went back";
	EXPECT_EQ(fakes::caller.task->pid, 0);

	fail_alloc = true;
	EXPECT_EQ(alloc_pid(ns, 0), nullptr);
	fail_alloc = false;
	put_pid_ns(ns);
}

TEST_F(Pids, TaskLinksAndLookups)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	pid *leader_pid = alloc_pid(ns, 0);
	pid *thread_pid = alloc_pid(ns, 0);
	Task leader, thread;
	// Needed by the lookups below: the thread's tgid and session are read through its leader, and
	// the thread gets no PIDTYPE_SID link of its own.
	thread.ts.group_leader = &leader.ts;
	attach_pid(&leader.ts, PIDTYPE_PID, leader_pid);
	attach_pid(&leader.ts, PIDTYPE_PGID, leader_pid);
	attach_pid(&leader.ts, PIDTYPE_SID, leader_pid);
	attach_pid(&thread.ts, PIDTYPE_PID, thread_pid);
	attach_pid(&thread.ts, PIDTYPE_PGID, leader_pid);

	EXPECT_EQ(find_task_by_pid_ns(1, ns), &leader.ts);
	EXPECT_EQ(find_task_by_pid(leader_pid->numbers[0].nr), &leader.ts);
	EXPECT_EQ(find_task_by_pid_type_ns(PIDTYPE_PGID, 1, ns), &thread.ts) << "newest member first";
	EXPECT_EQ(next_pid_task(&thread.ts, PIDTYPE_PGID), &leader.ts);
	EXPECT_EQ(next_pid_task(&leader.ts, PIDTYPE_PGID), nullptr);
	EXPECT_EQ(task_tgid_nr_ns(&thread.ts, ns), 1);
	EXPECT_EQ(task_pid_nr_ns(&thread.ts, ns), 2);
	EXPECT_EQ(task_session_nr_ns(&thread.ts, ns), 1) << "the leader's session";
	EXPECT_EQ(task_pgrp_nr_ns(&thread.ts, &init_pid_ns), leader_pid->numbers[0].nr);
	EXPECT_TRUE(is_container_init(&leader.ts));
	EXPECT_FALSE(is_container_init(&thread.ts));
	EXPECT_FALSE(is_container_init(&caller.ts));

	// Seen from inside the namespace.
	fakes::set_current(&thread.ts, 0);
	EXPECT_EQ(find_task_by_vpid(1), &leader.ts);
	EXPECT_EQ(task_pid_vnr(&thread.ts), 2);
	pid *got = find_get_pid(2);
	EXPECT_EQ(got, thread_pid);
	EXPECT_EQ(atomic_read(&thread_pid->count), 2);
	put_pid(got);
	EXPECT_EQ(get_task_pid(&thread.ts, PIDTYPE_SID), leader_pid) << "asks the leader";
	put_pid(leader_pid);
	fakes::set_current(&caller.ts, 0);

	// A new leader takes the old one's place in the session.
	Task heir;
	// The link moves instead of being copied: leader has no session link afterwards, so it is heir
	// that is detached from PIDTYPE_SID below.
	transfer_pid(&leader.ts, &heir.ts, PIDTYPE_SID);
	EXPECT_EQ(pid_task(leader_pid, PIDTYPE_SID), &heir.ts);
	EXPECT_EQ(leader.ts.pids[PIDTYPE_SID].pid, nullptr);

	// The pid goes only when its last user in any role goes.
	detach_pid(&thread.ts, PIDTYPE_PID);
	// Number 2 had a single user and goes at once. leader_pid still has the leader's two links,
	// the thread's group link and the heir's session link.
	EXPECT_EQ(find_pid_ns(2, ns), nullptr);
	detach_pid(&leader.ts, PIDTYPE_PID);
	detach_pid(&leader.ts, PIDTYPE_PGID);
	detach_pid(&thread.ts, PIDTYPE_PGID);
	EXPECT_EQ(find_pid_ns(1, ns), leader_pid) << "the heir still uses it as session";
	detach_pid(&heir.ts, PIDTYPE_SID);
	EXPECT_EQ(find_pid_ns(1, ns), nullptr);
	run_rcu_callbacks();
	EXPECT_EQ(atomic_read(&ns->kref), 1);
	put_pid_ns(ns);
}

TEST_F(Pids, CopyPidNs)
{
	pid_namespace *same = copy_pid_ns(0, &init_pid_ns);
	EXPECT_EQ(same, &init_pid_ns);
	EXPECT_EQ(copy_pid_ns(CLONE_NEWPID | CLONE_THREAD, &init_pid_ns), ERR_PTR(-EINVAL));

	pid_namespace *ns = copy_pid_ns(CLONE_NEWPID, &init_pid_ns);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_EQ(ns->level, 1);
	EXPECT_EQ(ns->parent, &init_pid_ns);
	EXPECT_EQ(atomic_read(&ns->kref), 1);
	EXPECT_EQ(ns->child_reaper, nullptr);
	EXPECT_EQ(atomic_read(&ns->pidmap[0].nr_free), 32767);
	EXPECT_EQ(copy_pid_ns(0, ns), ns);
	EXPECT_EQ(atomic_read(&ns->kref), 2);
	put_pid_ns(ns);

	size_t before = live.size();
	fail_alloc = true;
	EXPECT_EQ(copy_pid_ns(CLONE_NEWPID, ns), ERR_PTR(-ENOMEM));
	fail_alloc = false;
	EXPECT_EQ(live.size(), before);
	EXPECT_EQ(atomic_read(&ns->kref), 1) << "the reference taken on the old namespace is dropped";
	put_pid_ns(ns);
}

// A process moving one level down keeps its outer numbers in a new object
// that the lookups find, leads a session and a group of its own there, and
// leaves the old objects to go: the group it left only once nobody else
// uses it.
TEST_F(Pids, AttachMovesAProcessIntoADeeperNamespace)
{
	pid_namespace *ns = new_ns(&init_pid_ns);
	long charge_before = charged[&ub];
	pid *shared = alloc_pid(&init_pid_ns, 0); // the parent's group and session
	pid *own_group = alloc_pid(&init_pid_ns, 0);
	pid *a_pid = alloc_pid(&init_pid_ns, 0), *b_pid = alloc_pid(&init_pid_ns, 0);
	ASSERT_TRUE(shared && own_group && a_pid && b_pid);
	Task a, b, parent;
	parent.link(shared, shared, shared);
	a.link(a_pid, shared, shared);
	b.link(b_pid, own_group, shared);
	int a_nr = pid_nr(a_pid), b_nr = pid_nr(b_pid), group_nr = pid_nr(own_group);
	// These fields hold plain global numbers that do not follow the pid links, so the move has to
	// rewrite them as well.
	a.sig.session = a.sig.pgrp = pid_nr(shared);
	a.sig.tty_old_pgrp = get_pid(shared);

	ASSERT_EQ(pid_ns_attach_init(ns, &a.ts), 0);
	pid *now = task_pid(&a.ts);
	ASSERT_NE(now, a_pid);
	EXPECT_EQ(now->level, 1);
	EXPECT_EQ(pid_nr(now), a_nr) << "the global number is kept";
	EXPECT_EQ(pid_nr_ns(now, ns), 1);
	EXPECT_EQ(find_pid(a_nr), now) << "in the old one's place in the hash";
	EXPECT_EQ(find_pid_ns(1, ns), now);
	EXPECT_EQ(find_task_by_pid_ns(1, ns), &a.ts);
	EXPECT_EQ(task_active_pid_ns(&a.ts), ns);
	EXPECT_EQ(ns->child_reaper, &a.ts);
	EXPECT_EQ(task_pgrp(&a.ts), now);
	EXPECT_EQ(task_session(&a.ts), now);
	EXPECT_EQ(a.sig.session, a_nr);
	EXPECT_EQ(a.sig.pgrp, a_nr);
	EXPECT_EQ(a.sig.tty_old_pgrp, nullptr);
	EXPECT_EQ(atomic_read(&shared->count), 1) << "the old terminal group's reference is dropped";
	EXPECT_EQ(pid_task(shared, PIDTYPE_PGID), &parent.ts) << "the others stay";
	// Links are added at the head: parent, a and b joined the session in this order, so b is found
	// first. In the group only parent is left.
	EXPECT_EQ(pid_task(shared, PIDTYPE_SID), &b.ts);
	EXPECT_EQ(find_pid(pid_nr(shared)), shared);
	// Four pids were allocated at 128 bytes each. The 48-byte object gave way to a 64-byte one and
	// both round up to 128, so the balance stays.
	EXPECT_EQ(charged[&ub], charge_before + 4 * 128) << "the same cache line for one more level: nothing more";
	EXPECT_EQ(fakes::spin_depth, 0);
	EXPECT_TRUE(fakecpu::irqs_enabled());
	EXPECT_EQ(cache_of.count(a_pid), 1u) << "the old object outlives lookups in flight";
	run_rcu_callbacks();
	EXPECT_EQ(cache_of.count(a_pid), 0u);
	// Freeing the old object must not clear the bit, or the number could be handed out while the
	// process still uses it.
	EXPECT_EQ(set_pidmap(&init_pid_ns, a_nr), -EBUSY) << "the new object owns the number";

	// Another task: any number, no reaper; its own group was only its.
	EXPECT_EQ(pid_ns_attach_init(ns, &b.ts), -ENOMEM) << "number 1 is taken";
	EXPECT_EQ(task_pid(&b.ts), b_pid);
	// pid_ns_attach_init() insists on number 1, which a has; pid_ns_attach_task() takes the next
	// free one, here 2, and leaves child_reaper alone.
	ASSERT_EQ(pid_ns_attach_task(ns, &b.ts), 0);
	EXPECT_EQ(task_pid_nr_ns(&b.ts, ns), 2);
	EXPECT_EQ(ns->child_reaper, &a.ts);
	EXPECT_EQ(find_pid(group_nr), nullptr) << "the group left empty goes at once";
	EXPECT_EQ(set_pidmap(&init_pid_ns, group_nr), group_nr);
	free_pidmap(&init_pid_ns, group_nr);
	EXPECT_EQ(find_pid(b_nr), task_pid(&b.ts));

	// Leaving the namespace frees every number of both levels.
	for (Task *t : {&a, &b}) {
		detach_pid(&t->ts, PIDTYPE_SID);
		detach_pid(&t->ts, PIDTYPE_PGID);
		detach_pid(&t->ts, PIDTYPE_PID);
	}
	EXPECT_EQ(find_pid(a_nr), nullptr);
	EXPECT_EQ(next_pidmap(ns, 0), -1);
	run_rcu_callbacks();
	EXPECT_EQ(atomic_read(&ns->kref), 1);
	for (int type : {PIDTYPE_SID, PIDTYPE_PGID, PIDTYPE_PID})
		detach_pid(&parent.ts, (enum pid_type)type);
	run_rcu_callbacks();
	EXPECT_EQ(charged[&ub], charge_before);
	EXPECT_EQ(atomic_read(&ub.refcount), 1);
	put_pid_ns(ns);
}

// What the move refuses leaves everything as it was: a charge the
// beancounter refuses (the deeper object costs a cache line more from
// level 6 on), a task with threads, a process pid others use as a group.
TEST_F(Pids, RefusedAttachLeavesTheTaskAsItWas)
{
	std::vector<pid_namespace *> chain{&init_pid_ns};
	for (int level = 1; level <= 6; level++)
		chain.push_back(new_ns(chain.back()));
	pid_namespace *deep = chain[6];
	// Six numbers take 48 + 5 * 16 = 128 bytes, exactly one cache line. At level 6 it is 144,
	// charged as 256, so the move needs 128 more, which can be refused.
	pid *p = alloc_pid(chain[5], 0);
	ASSERT_NE(p, nullptr);
	Task t;
	t.link(p, p, p);
	long before_charge = charged[&ub];
	size_t before = live.size();

	refuse_charge = true;
	EXPECT_EQ(pid_ns_attach_init(deep, &t.ts), -ENOMEM);
	refuse_charge = false;
	Task thread;
	list_add(&thread.ts.thread_group, &t.ts.thread_group);
	EXPECT_EQ(pid_ns_attach_init(deep, &t.ts), -EBUSY);
	list_del_init(&thread.ts.thread_group);
	Task member;
	// member uses p as its group, so replacing p would leave member on an object that is going
	// away. It is detached again before the move that has to succeed.
	attach_pid(&member.ts, PIDTYPE_PGID, p);
	EXPECT_EQ(pid_ns_attach_task(deep, &t.ts), -EBUSY);
	detach_pid(&member.ts, PIDTYPE_PGID);

	EXPECT_EQ(task_pid(&t.ts), p);
	EXPECT_EQ(find_pid_ns(1, chain[5]), p);
	EXPECT_EQ(live.size(), before);
	EXPECT_EQ(charged[&ub], before_charge);
	EXPECT_EQ(next_pidmap(deep, 0), -1) << "no number left taken";
	EXPECT_EQ(deep->child_reaper, nullptr);
	EXPECT_EQ(atomic_read(&deep->kref), 1);
	EXPECT_EQ(fakes::spin_depth, 0);

	ASSERT_EQ(pid_ns_attach_init(deep, &t.ts), 0);
	EXPECT_EQ(charged[&ub], before_charge + 128);
	EXPECT_EQ(task_pid(&t.ts)->level, 6);
	EXPECT_EQ(find_pid_ns(1, chain[5]), task_pid(&t.ts));
	for (int type : {PIDTYPE_SID, PIDTYPE_PGID, PIDTYPE_PID})
		detach_pid(&t.ts, (enum pid_type)type);
	run_rcu_callbacks();
	// before_charge already contained the 128 of p, so with the new object's 256 returned as well
	// the balance ends 128 below it.
	EXPECT_EQ(charged[&ub], before_charge - 128) << "the level-5 object's own charge is gone too";
	for (int level = 6; level >= 1; level--)
		put_pid_ns(chain[level]);
}

} // namespace
