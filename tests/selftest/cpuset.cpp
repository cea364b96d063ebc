// Cpusets from the booted kernel (four processors): the scheduler domains
// the balancing cpusets make, the memory-pressure meter over seconds, the
// rotor that spreads memory over the allowed nodes, and the node checks
// the allocator, reclaim and the out-of-memory killer make.
#include <kavix/selftest.h>
#include <kavix/cpuset.h>
#include <kavix/nodemask.h>
#include <kavix/mmzone.h>
#include <kavix/gfp.h>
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

// The spread rotor moves to the next allowed node and wraps to the first
// one, whatever it held before; with one node every turn lands on node 0.
void test_mem_spread(struct selftest_ctx *__kt)
{
	struct task_struct *tsk = current;
	const int saved_rotor = tsk->cpuset_mem_spread_rotor;
	const nodemask_t saved_mems = tsk->mems_allowed;
	tsk->mems_allowed = NODE_MASK_ALL;
	static const struct {
		int rotor, node;
	} turns[] = {{-1, 0}, {0, 0}, {MAX_NUMNODES - 1, 0}, {7, 0}};
	for (const auto &t : turns) {
		tsk->cpuset_mem_spread_rotor = t.rotor;
		KT_EXPECT_EQ(cpuset_mem_spread_node(), t.node);
		KT_EXPECT_EQ(tsk->cpuset_mem_spread_rotor, t.node);
	}
	tsk->mems_allowed = saved_mems;
	tsk->cpuset_mem_spread_rotor = saved_rotor;
}

// The soft and the hard wall over a task whose own nodes leave the zone
// out: only the soft wall, for a request without __GFP_HARDWALL, goes up to
// the nearest mem-exclusive cpuset (the top one here, with every node);
// a node-bound request and the out-of-memory victim pass both. The other
// node questions read the task's copy, except cpuset_mems_allowed, which
// asks the cpuset.
void test_zone_walls(struct selftest_ctx *__kt)
{
	struct task_struct *tsk = current;
	const nodemask_t saved_mems = tsk->mems_allowed;
	struct zonelist *zl = &NODE_DATA(0)->node_zonelists[gfp_zone(GFP_KERNEL)];
	struct zone *z = zl->zones[0];
	static const struct {
		bool own_node, memdie;
		gfp_t gfp;
		int soft, hard;
	} rows[] = {
		{true, false, GFP_USER, 1, 1},
		{false, false, GFP_USER, 0, 0},
		{false, false, GFP_KERNEL, 1, 0},
		{false, false, GFP_USER | __GFP_THISNODE, 1, 1},
		{false, true, GFP_USER, 1, 1},
	};
	for (const auto &r : rows) {
		tsk->mems_allowed = r.own_node ? NODE_MASK_ALL : NODE_MASK_NONE;
		if (r.memdie)
			set_thread_flag(TIF_MEMDIE);
		int soft = __cpuset_zone_allowed_softwall(z, r.gfp), hard = __cpuset_zone_allowed_hardwall(z, r.gfp);
		clear_thread_flag(TIF_MEMDIE);
		tsk->mems_allowed = saved_mems;
		KT_EXPECT_EQ(soft, r.soft);
		KT_EXPECT_EQ(hard, r.hard);
	}

	struct zonelist empty = {};
	tsk->mems_allowed = NODE_MASK_NONE;
	int valid_without = cpuset_zonelist_valid_mems_allowed(zl);
	int meets_without = cpuset_mems_allowed_intersects(tsk, &init_task);
	unsigned long cpuset_nodes = cpuset_mems_allowed(tsk).bits[0];
	tsk->mems_allowed = NODE_MASK_ALL;
	int valid_with = cpuset_zonelist_valid_mems_allowed(zl), valid_empty = cpuset_zonelist_valid_mems_allowed(&empty);
	int meets_with = cpuset_mems_allowed_intersects(tsk, &init_task);
	tsk->mems_allowed = saved_mems;
	KT_EXPECT(!valid_without && valid_with && !valid_empty);
	KT_EXPECT(!meets_without && meets_with);
	KT_EXPECT_EQ(cpuset_nodes, NODE_MASK_ALL.bits[0]);
	KT_EXPECT(!current_cpuset_is_being_rebound());
}

} // namespace

KSELFTEST_THREADS(cpuset)
{
	test_mem_spread(__kt);
	test_zone_walls(__kt);
	if (num_online_cpus() < 4) {
		KT_SKIP("fewer than four processors");
		return;
	}
	run_in_process(__kt, test_domains_and_meter);
}
