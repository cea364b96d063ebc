// Small memory services against a fake general allocator and scheduler:
// per-CPU objects (cache-line copies, rollback on failure, freeing), copying
// user strings with their limits and faults, and backing-device congestion
// with its waits and wake-ups.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/string.h>
#include <kavix/percpu.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/backing-dev.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

// ---- Fake allocator: counts live blocks, fails the n-th request on demand.
namespace fake {
std::map<void *, size_t> live;
int fail_at = -1; // 0 = next request fails
int requests;
gfp_t last_gfp;
void *alloc(size_t size, gfp_t gfp)
{
	requests++;
	last_gfp = gfp;
	if (fail_at >= 0 && fail_at-- == 0)
		return nullptr;
	void *p = malloc(size ? size : 1);
	memset(p, (gfp & __GFP_ZERO) ? 0 : 0xa5, size);
	live[p] = size;
	return p;
}
void reset()
{
	fail_at = -1;
	requests = 0;
}
} // namespace fake

// ---- Fake user memory: a user pointer is valid inside `user_area` only.
namespace user {
char area[64];
bool fault_copy;
bool grow; // the string lengthens between counting and copying
} // namespace user

namespace sched {
std::function<void()> while_asleep;
long slept_for;
int waiters, wakes;
} // namespace sched

static long fake_task[64]; // only its address is used
static struct thread_info &fake_ti = fakecpu::thread;

extern "C" {
// A device's share of writeback completions: its counters take these
// locks, and nothing here runs concurrently.
void _spin_lock(spinlock_t *) {}
void _spin_unlock(spinlock_t *) {}
unsigned long _spin_lock_irqsave(spinlock_t *) { return 0; }
void _spin_unlock_irqrestore(spinlock_t *, unsigned long) {}
void __mutex_init(struct mutex *, const char *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
void synchronize_rcu(void) {}
struct cpuinfo_x86 boot_cpu_data;
cpumask_t cpu_possible_map, cpu_online_map;
int nr_cpu_ids = 4;
void *kmalloc(size_t size, gfp_t gfp) { return fake::alloc(size, gfp); }
void *__kmalloc_track_caller(size_t size, gfp_t gfp, void *) { return fake::alloc(size, gfp); }
void *kzalloc(size_t size, gfp_t gfp) { return fake::alloc(size, gfp | __GFP_ZERO); }
void kfree(const void *p)
{
	if (!p)
		return;
	ASSERT_EQ(fake::live.erase((void *)p), 1u) << "free of a block not allocated";
	free((void *)p);
}
size_t ksize(const void *p) { return p ? fake::live[(void *)p] : 0; }
long strnlen_user(const char *s, long n)
{
	if (s < user::area || s >= user::area + sizeof(user::area))
		return 0;
	long len = (long)strnlen(s, (size_t)(user::area + sizeof(user::area) - s));
	return len + 1 > n ? n + 1 : len + 1;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (user::fault_copy) {
		memset(to, 0, n);
		return n;
	}
	if (user::grow)
		strcpy(user::area, "abcdefgh");
	memcpy(to, from, n);
	return 0;
}
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 1; }
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	EXPECT_EQ(state, TASK_UNINTERRUPTIBLE);
	list_add(&wait->task_list, &q->task_list);
	sched::waiters++;
}
void finish_wait(wait_queue_head_t *, wait_queue_t *wait)
{
	list_del_init(&wait->task_list);
	sched::waiters--;
}
long io_schedule_timeout(long timeout)
{
	sched::slept_for = timeout;
	if (sched::while_asleep)
		return sched::while_asleep(), timeout - 1;
	return 0;
}
void __wake_up(wait_queue_head_t *, unsigned int mode, int nr, void *)
{
	EXPECT_EQ(mode, 3u);
	EXPECT_EQ(nr, 1);
	sched::wakes++;
}
}

class Services : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake_ti.task = (struct task_struct *)fake_task;
		boot_cpu_data.x86_cache_alignment = 64;
		cpu_possible_map = CPU_MASK_NONE;
		for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
			cpu_set(cpu, cpu_possible_map);
		cpu_online_map = cpu_possible_map;
		sched::while_asleep = nullptr;
		sched::waiters = sched::wakes = 0;
		user::fault_copy = false;
	}
	void TearDown() override { EXPECT_TRUE(fake::live.empty()) << fake::live.size() << " blocks leaked"; }
};

TEST_F(Services, PerCpuCopiesAreZeroedWholeLinesAndDisguised)
{
	struct obj {
		int a[5];
	};
	obj *h = alloc_percpu(obj);
	ASSERT_NE(h, nullptr);
	// The handle is not the array itself: its complement is.
	EXPECT_EQ(fake::live.count((void *)h), 0u);
	EXPECT_EQ(fake::live.count((void *)~(unsigned long)h), 1u);
	EXPECT_EQ(fake::live[(void *)~(unsigned long)h], 64u); // 4 pointers, one line
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		obj *o = percpu_ptr(h, cpu);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(fake::live[o], 64u);
		EXPECT_EQ(o->a[4], 0);
		for (int other = 0; other < cpu; other++)
			EXPECT_NE(percpu_ptr(h, other), o);
	}
	free_percpu(h);
	free_percpu((obj *)nullptr);
}

TEST_F(Services, PerCpuMaskPopulatesOnlyItsCpusAndRollsBack)
{
	cpumask_t mask = CPU_MASK_NONE;
	cpu_set(1, mask);
	cpu_set(3, mask);
	void *h = percpu_alloc_mask(100, GFP_KERNEL, mask);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(percpu_ptr((char *)h, 0), nullptr);
	EXPECT_EQ(fake::live[percpu_ptr((char *)h, 1)], 128u);
	EXPECT_NE(percpu_ptr((char *)h, 3), nullptr);
	// Adding CPUs 0 and 2 where the second copy cannot be had: CPU 0 is
	// given back, the earlier ones stay.
	cpumask_t more = CPU_MASK_NONE;
	cpu_set(0, more);
	cpu_set(2, more);
	fake::fail_at = 1;
	EXPECT_EQ(percpu_populate_mask(h, 100, GFP_KERNEL, more), -ENOMEM);
	EXPECT_EQ(percpu_ptr((char *)h, 0), nullptr);
	EXPECT_EQ(percpu_ptr((char *)h, 2), nullptr);
	EXPECT_NE(percpu_ptr((char *)h, 1), nullptr);
	percpu_depopulate(h, 1);
	EXPECT_EQ(percpu_ptr((char *)h, 1), nullptr);
	percpu_free(h);

	// Failure during the first allocation frees the array and the copies.
	for (int fail = 0; fail < 3; fail++) {
		fake::reset();
		fake::fail_at = fail;
		EXPECT_EQ(percpu_alloc_mask(8, GFP_KERNEL, cpu_possible_map), nullptr) << fail;
		EXPECT_TRUE(fake::live.empty()) << fail;
	}
}

TEST_F(Services, StrndupUserLimitsAndFaults)
{
	strcpy(user::area, "abcdef"); // 7 bytes with its zero
	struct {
		long n;
		long err;
	} cases[] = { { 7, 0 }, { 100, 0 }, { 6, -EINVAL }, { 1, -EINVAL } };
	for (auto &c : cases) {
		char *p = strndup_user(user::area, c.n);
		if (c.err) {
			EXPECT_TRUE(IS_ERR(p)) << c.n;
			EXPECT_EQ(PTR_ERR(p), c.err) << c.n;
		} else {
			ASSERT_FALSE(IS_ERR(p)) << c.n;
			EXPECT_STREQ(p, "abcdef");
			EXPECT_EQ(ksize(p), 7u);
			EXPECT_EQ(fake::last_gfp, GFP_KERNEL);
			kfree(p);
		}
	}
	static char kernel_side[] = "x";
	EXPECT_EQ(PTR_ERR(strndup_user(kernel_side, 10)), -EFAULT);
	fake::fail_at = 0;
	EXPECT_EQ(PTR_ERR(strndup_user(user::area, 10)), -ENOMEM);
	user::fault_copy = true;
	EXPECT_EQ(PTR_ERR(strndup_user(user::area, 10)), -EFAULT);
}

TEST_F(Services, StrndupUserTerminatesAStringChangedUnderneath)
{
	// The copy sees more characters than were counted: still terminated.
	strcpy(user::area, "abc");
	user::grow = true;
	char *p = strndup_user(user::area, 50);
	user::grow = false;
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ(p, "abc");
	kfree(p);
}

TEST_F(Services, CongestionBitsAndWaits)
{
	struct backing_dev_info bdi = {};
	ASSERT_EQ(bdi_init(&bdi), 0);
	set_bdi_congested(&bdi, WRITE);
	EXPECT_TRUE(bdi_write_congested(&bdi));
	EXPECT_FALSE(bdi_read_congested(&bdi));
	set_bdi_congested(&bdi, READ);
	EXPECT_EQ(bdi.state, (1UL << BDI_write_congested) | (1UL << BDI_read_congested));

	// Nobody waits: clearing wakes nobody.
	clear_bdi_congested(&bdi, READ);
	EXPECT_EQ(sched::wakes, 0);
	EXPECT_FALSE(bdi_read_congested(&bdi));

	// A waiter on writes is woken by the write clear, not by a read clear.
	sched::while_asleep = [&] {
		EXPECT_EQ(sched::waiters, 1);
		clear_bdi_congested(&bdi, READ);
		EXPECT_EQ(sched::wakes, 0);
		clear_bdi_congested(&bdi, WRITE);
	};
	EXPECT_EQ(congestion_wait(WRITE, 20), 19);
	EXPECT_EQ(sched::slept_for, 20);
	EXPECT_EQ(sched::wakes, 1);
	EXPECT_EQ(sched::waiters, 0);
	EXPECT_EQ(bdi.state, 0UL);

	// Nothing clears: the whole timeout passes.
	sched::while_asleep = nullptr;
	EXPECT_EQ(congestion_wait(READ, 5), 0);
	EXPECT_EQ(sched::waiters, 0);

	// Counters sum over CPUs; the sum never reads negative.
	inc_bdi_stat(&bdi, BDI_WRITEBACK);
	inc_bdi_stat(&bdi, BDI_WRITEBACK);
	fake_ti.cpu = 2;
	dec_bdi_stat(&bdi, BDI_WRITEBACK);
	EXPECT_EQ(bdi_stat(&bdi, BDI_WRITEBACK), 1);
	dec_bdi_stat(&bdi, BDI_RECLAIMABLE);
	EXPECT_EQ(bdi_stat(&bdi, BDI_RECLAIMABLE), 0);
	fake_ti.cpu = 0;
	bdi_destroy(&bdi);

	fake::fail_at = 0;
	EXPECT_EQ(bdi_init(&bdi), -ENOMEM);
}
