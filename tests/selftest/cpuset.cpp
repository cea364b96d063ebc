// Cpusets from the booted kernel (four processors): the scheduler domains
// the balancing cpusets make, and the memory-pressure meter over seconds.
#include <kavix/selftest.h>
#include <kavix/cpuset.h>
#include <kavix/sched_rq.h>
#include <kavix/syscalls.h>
#include <kavix/time.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include "ktask.h"
#include "kfile.h"

namespace {

char text[64];
const char *const dirs[] = {"/cst/a", "/cst/b", "/cst/c"};

const char *file(const char *path)
{
	return kt_read_file(path, text, sizeof(text)) < 0 ? "" : text;
}

// The span of the topmost domain the CPU is attached to (empty when none).
cpumask_t top_span(int cpu)
{
	cpumask_t span = CPU_MASK_NONE;
	rcu_read_lock();
	struct sched_domain *sd = cpu_rq(cpu)->domain;
	while (sd && sd->parent)
		sd = sd->parent;
	if (sd)
		span = sd->span;
	rcu_read_unlock();
	return span;
}

cpumask_t mask_of(unsigned long bits)
{
	cpumask_t m = CPU_MASK_NONE;
	m.bits[0] = bits;
	return m;
}

void wait_next_second(void)
{
	unsigned long now = get_seconds();
	while (get_seconds() == now)
		schedule_timeout_uninterruptible(10);
}

void test_domains_and_meter(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/cst", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/cst", (char *)"cpuset", 0, nullptr), 0);
	for (const char *d : dirs)
		KT_EXPECT_EQ(sys_mkdir(d, 0755), 0);
	KT_EXPECT(kt_write_file("/cst/a/cpus", "0-1") > 0 && kt_write_file("/cst/b/cpus", "2-3") > 0);
	KT_EXPECT(kt_write_file("/cst/c/sched_load_balance", "0") > 0);

	// The balancing top spans everything, whatever its children say.
	KT_EXPECT(cpus_equal(top_span(0), mask_of(0xf)) && cpus_equal(top_span(3), mask_of(0xf)));
	// Not balancing: one domain for each of the disjoint balancing children.
	KT_EXPECT(kt_write_file("/cst/sched_load_balance", "0") > 0);
	KT_EXPECT(cpus_equal(top_span(0), mask_of(0x3)) && cpus_equal(top_span(1), mask_of(0x3)));
	KT_EXPECT(cpus_equal(top_span(2), mask_of(0xc)) && cpus_equal(top_span(3), mask_of(0xc)));
	// A third overlapping both merges them.
	KT_EXPECT(kt_write_file("/cst/c/cpus", "1-2") > 0 && kt_write_file("/cst/c/sched_load_balance", "1") > 0);
	KT_EXPECT(cpus_equal(top_span(0), mask_of(0xf)) && cpus_equal(top_span(3), mask_of(0xf)));
	KT_EXPECT(kt_write_file("/cst/sched_load_balance", "1") > 0);

	// The meter: an event counts from the next second on, 1000 * 0.067,
	// then decays by 0.933 a second.
	KT_EXPECT(kt_write_file("/cst/a/mems", "0") > 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", task_pid_vnr(current));
	KT_EXPECT(kt_write_file("/cst/a/tasks", pid) > 0);
	KT_EXPECT_EQ(strcmp(file("/cst/a/memory_pressure"), "0\n"), 0);
	wait_next_second();
	__cpuset_memory_pressure_bump();
	KT_EXPECT_EQ(strcmp(file("/cst/a/memory_pressure"), "0\n"), 0);
	wait_next_second();
	KT_EXPECT_EQ(strcmp(file("/cst/a/memory_pressure"), "67\n"), 0);
	wait_next_second();
	KT_EXPECT_EQ(strcmp(file("/cst/a/memory_pressure"), "62\n"), 0);

	KT_EXPECT(kt_write_file("/cst/tasks", pid) > 0);
	for (const char *d : dirs)
		KT_EXPECT_EQ(sys_rmdir(d), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/cst", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/cst"), 0);
}

} // namespace

KSELFTEST_THREADS(cpuset)
{
	if (num_online_cpus() < 4) {
		KT_SKIP("fewer than four processors");
		return;
	}
	run_in_process(__kt, test_domains_and_meter);
}
