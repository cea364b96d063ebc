// Fair-share nodes against a fake scheduler: the shares a weight gives,
// and the rows of /proc/fairsched and /proc/fairsched2 for the host and
// for a container (which sees only the node it made).
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include <kavix/fairsched.h>
#include <kavix/start_kernel.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/errno.h>

namespace {
// Drives the do_fairsched_ calls and checks them through the shares the fake scheduler records and
// through the proc files, read by their own open, read and release operations. Who is calling or
// reading is decided by self's exec_env, which mknod_as and read switch for the call and then set
// back to the host. The node list and the proc entries outlive a single test, so TearDown removes
// nodes 101 and 102 again.
std::map<struct task_group *, unsigned long> shares;
// Running tasks per environment, as nr_running_ve reports them; an environment that is not in the
// map counts 0.
std::map<const struct ve_struct *, int> running;
std::vector<struct proc_dir_entry *> entries;
struct task_struct self;
} // namespace

extern "C" {
struct ve_struct ve0;
cpumask_t cpu_online_map = {{1}};
void _read_lock(rwlock_t *) {}
void _read_unlock(rwlock_t *) {}
struct task_group init_task_group;
rwlock_t tasklist_lock = __RW_LOCK_UNLOCKED(tasklist_lock);
struct task_group *sched_create_group(void) { return new task_group{}; }
void sched_destroy_group(struct task_group *tg)
{
	// The record goes with the group: a later group may be allocated at the same address and must
	// not show the old shares.
	shares.erase(tg);
	delete tg;
}
int sched_group_set_shares(struct task_group *tg, unsigned long s)
{
	shares[tg] = s;
	return 0;
}
void sched_move_task(struct task_struct *) {}
// Every capability is granted, so the refusals tested below come from the arguments and the state
// of the nodes.
int capable(int) { return 1; }
// Only pid 1 exists; any other number gives the -ESRCH of do_fairsched_mvpr.
struct task_struct *find_task_by_vpid(pid_t nr) { return nr == 1 ? &self : nullptr; }
void __put_task_struct(struct task_struct *) {}
void *ub_vmalloc(unsigned long size) { return calloc(1, size); }
void vfree(void *p) { free(p); }
int nr_running_ve(struct ve_struct *ve) { return running[ve]; }
void do_env_free(struct ve_struct *) {}
struct proc_dir_entry *create_proc_glob_entry(const char *name, umode_t mode, struct proc_dir_entry *)
{
	auto *de = new proc_dir_entry{};
	// The pointer is kept, not a copy, so the name must live as long as the entry.
	de->name = name;
	de->namelen = (unsigned short)strlen(name);
	de->mode = mode;
	entries.push_back(de);
	return de;
}
}

namespace {

struct ve_struct env_a, env_b;

class Fairsched : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakes::set_current(&self, 0);
		self.ve_task_info.exec_env = &ve0;
		self.fsched_node = &fairsched_init_node;
		// Both set-up calls run once per process: the root node cannot be removed, so the list is
		// not empty again after the first test, and the entries are never dropped.
		if (list_empty(&fairsched_node_head))
			fairsched_init_early();
		if (entries.empty())
			fairsched_init_late();
		env_a = {};
		env_a.veid = 101;
		// The pcounter values 3, 5 and 40 and the running counts 1, 4 and 2 all differ, so a row
		// that took its numbers from the wrong environment would not match.
		atomic_set(&env_a.pcounter, 3);
		env_b = {};
		env_b.veid = 102;
		atomic_set(&env_b.pcounter, 5);
		atomic_set(&ve0.pcounter, 40);
		running = {{&ve0, 2}, {&env_a, 1}, {&env_b, 4}};
	}
	void TearDown() override
	{
		// The nodes are removed as the host. The result is ignored because many tests leave one or
		// both ids absent.
		self.ve_task_info.exec_env = &ve0;
		for (unsigned id : {101u, 102u})
			(void)do_fairsched_rmnod(id);
	}
	int mknod_as(struct ve_struct *env, unsigned weight, unsigned id)
	{
		// The caller's environment at this moment becomes the node's owner, which later decides
		// who sees it and whose counts its rows show.
		self.ve_task_info.exec_env = env;
		int r = do_fairsched_mknod(0, weight, id);
		self.ve_task_info.exec_env = &ve0;
		return r;
	}
	// A file read whole through its operations, as env reads it.
	std::string read(const char *name, struct ve_struct *env)
	{
		struct proc_dir_entry *de = nullptr;
		for (auto *e : entries)
			if (!strcmp(e->name, name))
				de = e;
		EXPECT_NE(de, nullptr);
		static struct proc_inode pi;
		pi.pde = de;
		struct file f = {};
		// The reader's environment stays set from open to release, so it holds for every step that
		// may look at it.
		self.ve_task_info.exec_env = env;
		EXPECT_EQ(de->proc_fops->open(&pi.vfs_inode, &f), 0);
		std::string out;
		char buf[300];
		loff_t pos = 0;
		// The longer listings do not fit in 300 bytes, so they also test that a read resumes at
		// pos. An error ends the loop as the end of the file does, and shows up as missing text.
		for (ssize_t n; (n = de->proc_fops->read(&f, buf, sizeof(buf), &pos)) > 0;)
			out.append(buf, (size_t)n);
		de->proc_fops->release(&pi.vfs_inode, &f);
		self.ve_task_info.exec_env = &ve0;
		return out;
	}
};

TEST_F(Fairsched, ANodeSharesTheCpuBy512000OverItsWeight)
{
	struct row {
		unsigned weight;
		unsigned long shares;
	} rows[] = {{1, 512000}, {2, 256000}, {500, 1024}, {1000, 512}, {65535, 7}};
	// The division drops the remainder: 512000 / 65535 is 7.8 and gives 7. Changing the weight to
	// 1 must then bring the same group to 512000.
	for (const row &r : rows) {
		ASSERT_EQ(do_fairsched_mknod(0, r.weight, 101), 101);
		EXPECT_EQ(shares[fairsched_find(101)->group], r.shares) << r.weight;
		ASSERT_EQ(do_fairsched_chwt(101, 1), 0);
		EXPECT_EQ(shares[fairsched_find(101)->group], 512000UL);
		ASSERT_EQ(do_fairsched_rmnod(101), 0);
	}
	// The root node uses the scheduler's own group, not one from sched_create_group, and is the
	// only node left after the loop.
	EXPECT_EQ(fairsched_init_node.group, &init_task_group);
	EXPECT_EQ(fairsched_nr_nodes, 1);
}

const char v27[] = "Version: 2.7 debug\n"
		   "        id weight  rate   run cpus flg ready            start_tag                value                delay\n";
const char v26[] = "Version: 2.6 debug\n"
		   "      veid         id     parent weight  rate tasks   run cpus flg ready            start_tag"
		   "                value                delay\n";
// The start_tag, value and delay columns, zero in every row here, with the newline that ends the
// row.
#define ZEROS "                    0                    0                    0\n"

TEST_F(Fairsched, TheHostListsEveryNodeOldestFirst)
{
	ASSERT_EQ(mknod_as(&env_a, 500, 101), 101);
	ASSERT_EQ(mknod_as(&env_b, 2, 102), 102);
	// Setting a rate returns it; in the rows of 102 it fills the rate column and turns the flags
	// from ".." to "L.".
	ASSERT_EQ(do_fairsched_rate(102, 0, 9), 9);
	EXPECT_EQ(read("fairsched2", &ve0), std::string(v27) +
						   "2147483647      1     0     2    1  ..     2" ZEROS
						   "       101    500     0     1    1  ..     1" ZEROS
						   "       102      2     9     4    1  L.     4" ZEROS);
	// Three rows a node, but for the first (the root node), which has the
	// last two; their identifying columns come from the table.
	EXPECT_EQ(read("fairsched", &ve0), std::string(v26) +
						  "         0          0          0      1     0    40     2    1  ..     2" ZEROS
						  "         0 2147483647          0      1     0    40     2    1  ..     2" ZEROS
						  "         0        101          0    500     0     3     1    1  ..     1" ZEROS
						  "       101          0        101    500     0     3     1    1  ..     1" ZEROS
						  "       101          1          0    500     0     3     1    1  ..     1" ZEROS
						  "         0        102          0      2     9     5     4    1  L.     4" ZEROS
						  "       102          0        102      2     9     5     4    1  L.     4" ZEROS
						  "       102          1          0      2     9     5     4    1  L.     4" ZEROS);
}

TEST_F(Fairsched, AContainerSeesOnlyTheNodeItMade)
{
	ASSERT_EQ(mknod_as(&env_a, 500, 101), 101);
	ASSERT_EQ(mknod_as(&env_b, 2, 102), 102);
	EXPECT_EQ(read("fairsched2", &env_a), std::string(v27) + "       101    500     0     1    1  ..     1" ZEROS);
	// Inside a container its own node takes the place of the root: two rows with veid 0, the form
	// the host's table gives node 2147483647.
	EXPECT_EQ(read("fairsched", &env_b), std::string(v26) +
						    "         0          0          0      2     0     5     4    1  ..     4" ZEROS
						    "         0        102          0      2     0     5     4    1  ..     4" ZEROS);
	// An environment that made no node still gets the heading, with no rows under it.
	struct ve_struct other = {};
	EXPECT_EQ(read("fairsched2", &other), std::string(v27));
}

// The calls' refusals leave the list as it was.
TEST_F(Fairsched, RefusedCallsChangeNothing)
{
	ASSERT_EQ(do_fairsched_mknod(0, 500, 101), 101);
	struct row {
		int result, expected;
	} rows[] = {
		{do_fairsched_mknod(0, 0, 103), -EINVAL},      {do_fairsched_mknod(0, 65536, 103), -EINVAL},
		{do_fairsched_mknod(0, 1, 0x80000000U), -EINVAL}, {do_fairsched_mknod(0, 1, 101), -EBUSY},
		{do_fairsched_chwt(101, 65536), -EINVAL},      {do_fairsched_chwt(103, 5), -ENOENT},
		{do_fairsched_rmnod(FAIRSCHED_INIT_NODE_ID), -EINVAL}, {do_fairsched_mvpr(2, 101), -ESRCH},
		{do_fairsched_mvpr(1, 103), -ENOENT},          {do_fairsched_rate(101, 2, 0), -ENODATA},
		{do_fairsched_rate(101, 0, -1), -EINVAL},      {do_fairsched_rate(0, 1, 0), -EINVAL},
	};
	// Every call has already run, in the order written, while the array was built; this loop only
	// compares. The rows show weights 0 and 65536 refused, either side of the valid 1 to 65535.
	for (const row &r : rows)
		EXPECT_EQ(r.result, r.expected);
	// The root and 101: no refused call added or removed a node.
	EXPECT_EQ(fairsched_nr_nodes, 2);
	// 512000 / 500, the weight it was made with, so the refused change to 65536 did not reach the
	// scheduler.
	EXPECT_EQ(shares[fairsched_find(101)->group], 1024UL);

	// A moved task keeps its node busy; moving it back frees it.
	ASSERT_EQ(do_fairsched_mvpr(1, 101), 0);
	EXPECT_EQ(self.fsched_node, fairsched_find(101));
	EXPECT_EQ(do_fairsched_rmnod(101), -EBUSY);
	ASSERT_EQ(do_fairsched_mvpr(1, FAIRSCHED_INIT_NODE_ID), 0);
	EXPECT_EQ(do_fairsched_rmnod(101), 0);
}

} // namespace
