// The container layer's calls and files from the booted kernel: the
// beancounter calls 510-513 with their refusals, the fair-share calls
// 500-505 (the move naming the task in the caller's pid namespace, a node
// with tasks kept, an environment's node retired under a task still on
// it), /proc/user_beancounters and /proc/bc (directory numbers that no
// longer collide, names that are no whole numbers) and /proc/sys/ubc.
#include <kavix/selftest.h>
#include <kavix/beancounter.h>
#include <kavix/fairsched.h>
#include <kavix/virtinfo.h>
#include <kavix/syscalls.h>
#include <kavix/capability.h>
#include <kavix/nsproxy.h>
#include <kavix/pid_namespace.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/vmalloc.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include "ktask.h"
#include "kfile.h"

namespace {

// Runs fn with the capability dropped from the effective set.
template <typename Fn> long without(int cap, Fn fn)
{
	kernel_cap_t saved = current->cap_effective;
	cap_lower(current->cap_effective, cap);
	long r = fn();
	current->cap_effective = saved;
	return r;
}

// Runs fn as if acting for an environment (one record for every caller:
// it is large, and the image runs on small machines too).
struct ve_struct inside_env;
template <typename Fn> long inside(Fn fn)
{
	struct ve_struct &env = inside_env;
	env = {};
	env.veid = 77;
	struct ve_struct *saved = get_exec_env();
	set_exec_env(&env);
	long r = fn();
	set_exec_env(saved);
	return r;
}

int vi_answer;
int vi_new_bc(struct virtinfo_block *, unsigned long event, void *, int old)
{
	return old | (event == VI_EV_NEW_BEANCOUNTER ? vi_answer : 0);
}

void test_luid(struct selftest_ctx *__kt)
{
	struct task_beancounter *tbc = &current->task_bc;
	KT_EXPECT_EQ(sys_getluid(), 0);
	// The id of "none" is refused before anything else.
	KT_EXPECT_EQ(without(CAP_SETUID, [] { return sys_setluid((uid_t)-1); }), -EINVAL);
	KT_EXPECT_EQ(without(CAP_SETUID, [] { return sys_setluid(500); }), -EPERM);
	KT_EXPECT_EQ(inside([] { return sys_setluid(500); }), -EPERM);
	KT_EXPECT_EQ(sys_getluid(), 0);

	struct user_beancounter *own = tbc->own_bc;
	KT_EXPECT_EQ(sys_setluid(500), 0);
	KT_EXPECT_EQ(sys_getluid(), 500);
	KT_EXPECT(tbc->fork_bc == tbc->exec_bc && tbc->exec_bc->id == 500 && tbc->own_bc == own);

	static struct virtinfo_block vb = {vi_new_bc, nullptr, 0};
	virtinfo_notifier_register(VI_CHAIN_CORE, &vb);
	vi_answer = VIRTNOTIFY_FAIL;
	KT_EXPECT_EQ(sys_setluid(501), -ENOBUFS);
	KT_EXPECT_EQ(sys_getluid(), 500);
	// The change bit keeps the fork beancounter.
	vi_answer = VIRTNOTIFY_CHANGE;
	KT_EXPECT_EQ(sys_setluid(502), 0);
	KT_EXPECT(tbc->exec_bc->id == 502 && tbc->fork_bc->id == 500);
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &vb);
}

void test_setublimit(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = get_beancounter_byuid(510, 1);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	unsigned long ok[2] = {100, 200};
	struct row {
		uid_t id;
		unsigned long resource, barrier, limit;
		long result;
	} rows[] = {
		{510, UB_RESOURCES, 1, 1, -EINVAL},
		{510, 0xffffffff, 1, 1, -EINVAL},
		{510, UB_NUMFLOCK, 0x80000000UL, 1, -EINVAL},
		{510, UB_NUMFLOCK, 1, 0xffffffffUL, -EINVAL},
		{777, UB_NUMFLOCK, 1, 1, -ENOENT},
	};
	for (const row &r : rows) {
		unsigned long pair[2] = {r.barrier, r.limit};
		KT_EXPECT_EQ(sys_setublimit(r.id, r.resource, pair), r.result);
	}
	KT_EXPECT(get_beancounter_byuid(777, 0) == nullptr);
	KT_EXPECT_EQ(sys_setublimit(510, UB_NUMFLOCK, (const unsigned long *)0xfffffff8), -EFAULT);
	KT_EXPECT_EQ(without(CAP_SYS_RESOURCE, [&] { return sys_setublimit(510, UB_NUMFLOCK, ok); }), -EPERM);
	KT_EXPECT_EQ(inside([&] { return sys_setublimit(510, UB_NUMFLOCK, ok); }), -EPERM);
	KT_EXPECT(ub->parms[UB_NUMFLOCK].barrier == default_beancounter.parms[UB_NUMFLOCK].barrier);

	// Below what is held: it stays held, and the next charge fails.
	KT_EXPECT_EQ(charge_beancounter(ub, UB_NUMFLOCK, 5, UB_BARRIER), 0);
	unsigned long low[2] = {3, 3};
	KT_EXPECT_EQ(sys_setublimit(510, UB_NUMFLOCK, low), 0);
	KT_EXPECT(ub->parms[UB_NUMFLOCK].held == 5 && ub->parms[UB_NUMFLOCK].limit == 3);
	unsigned long failcnt = ub->parms[UB_NUMFLOCK].failcnt;
	KT_EXPECT_EQ(charge_beancounter(ub, UB_NUMFLOCK, 1, UB_HARD), -ENOMEM);
	KT_EXPECT_EQ(ub->parms[UB_NUMFLOCK].failcnt, failcnt + 1);
	uncharge_beancounter(ub, UB_NUMFLOCK, 5);
	put_beancounter(ub);
}

void test_ubstat(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = get_beancounter_byuid(520, 1);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	struct ubnotifrq req = {10, 0};
	KT_EXPECT_EQ(without(CAP_DAC_OVERRIDE, [] { return sys_ubstat(UBSTAT_UBPARMNUM, 0, 0, nullptr, 0); }),
		     UB_RESOURCES);
	KT_EXPECT_EQ(inside([] { return sys_ubstat(UBSTAT_UBPARMNUM, 0, 0, nullptr, 0); }), -EPERM);

	// The ids, cut to the buffer.
	static u32 ids[256];
	long n = sys_ubstat(UBSTAT_UBLIST, 0, 0, ids, sizeof(ids));
	bool has0 = false, has520 = false;
	for (long i = 0; i < n / 4; i++) {
		has0 |= ids[i] == 0;
		has520 |= ids[i] == 520;
	}
	KT_EXPECT(n > 0 && n % 4 == 0 && has0 && has520);
	KT_EXPECT_EQ(sys_ubstat(UBSTAT_UBLIST, 0, 0, ids, 4), 4);
	KT_EXPECT_EQ(sys_ubstat(UBSTAT_UBLIST, 0, 0, (void *)0xfffffff8, 8), -EFAULT);

	auto stat = [&](int func, unsigned long id, void *buf, unsigned long size, const struct ubnotifrq *r) {
		return sys_ubstat(func, id, (unsigned long)r, buf, size);
	};
	static u32 out[200];
	long nocaps = without(CAP_DAC_OVERRIDE, [&] {
		return without(CAP_DAC_READ_SEARCH, [&] { return stat(UBSTAT_GETTIME, 0, out, 12, &req); });
	});
	KT_EXPECT_EQ(nocaps, -EPERM);
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 777, out, sizeof(out), &req), -ESRCH);
	KT_EXPECT_EQ(stat(UBSTAT_READ_ONE | UB_RESOURCES, 520, out, sizeof(out), &req), -EINVAL);
	KT_EXPECT_EQ(stat(0x70000, 520, out, sizeof(out), &req), -EINVAL);
	KT_EXPECT_EQ(stat(UBSTAT_READ_ONE | UB_NUMPROC, 520, out, sizeof(out), &req), 16);
	KT_EXPECT_EQ(stat(UBSTAT_READ_ALL, 520, out, sizeof(out), &req), 200);
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 520, out, sizeof(out), &req), 776);
	KT_EXPECT_EQ(stat(UBSTAT_GETTIME, 0, out, sizeof(out), &req), 12);
	// Eight bytes of the full report are its start and end only.
	memset(out, 0xa5, sizeof(out));
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 520, out, 8, &req), 8);
	KT_EXPECT_EQ(out[2], 0xa5a5a5a5U);
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 520, out, 0, &req), 0);
	// Every read carries a valid request.
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 520, out, 8, (const struct ubnotifrq *)0xfffffff8), -EFAULT);
	struct ubnotifrq bad = {0, 0};
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 520, out, 8, &bad), -EINVAL);
	KT_EXPECT_EQ(stat(UBSTAT_READ_FULL, 520, (void *)0xfffffff8, 8, &req), -EFAULT);
	put_beancounter(ub);
}

// Periods: a request shortens the one running to its interval, and the
// period's end signals the tasks registered then; signal 0 cancels.
void test_periods(struct selftest_ctx *__kt)
{
	static struct ubstattime t0, t;
	auto times = [&](struct ubstattime *out, const struct ubnotifrq *r) {
		return sys_ubstat(UBSTAT_GETTIME, 0, (unsigned long)r, out, sizeof(*out));
	};
	// Every read carries a request (and a request of signal 0 cancels a
	// registration): the polls repeat the one in force.
	auto next_period = [&](const struct ubnotifrq *r) {
		KT_EXPECT_EQ(times(&t0, r), 12);
		bool ended = wait_until([&] { return times(&t, r) == 12 && t.end_time != t0.end_time; });
		KT_EXPECT(ended && t.start_time == t0.end_time && t.cur_time >= t.start_time);
	};
	flush_signals(current);
	struct ubnotifrq none = {1, 0}, reg2 = {1, SIGUSR2}, reg1 = {1, SIGUSR1}, huge = {0x7fffffff, 0};
	KT_EXPECT_EQ(times(&t0, &huge), 12); // taken as the longest period
	KT_EXPECT_EQ(times(&t0, &reg2), 12);
	next_period(&none); // signal 0: the registration goes
	KT_EXPECT(!sigismember(&current->pending.signal, SIGUSR2));
	next_period(&reg1);
	KT_EXPECT(sigismember(&current->pending.signal, SIGUSR1));
	flush_signals(current);
}

// ---- fair-share nodes ----------------------------------------------------------------------

struct mover {
	struct completion moved;
	struct completion go;
	unsigned int node;
	long result;
	pid_t own;
	struct fairsched_node *seen;
};

// Runs in a pid namespace of its own, as number 1 there.
int moves_itself(void *arg)
{
	mover *m = (mover *)arg;
	m->own = task_pid_vnr(current);
	m->result = sys_fairsched_mvpr(1, m->node);
	m->seen = current->fsched_node;
	complete(&m->moved);
	wait_for_completion(&m->go);
	return 0;
}

int parks(void *arg)
{
	wait_for_completion((struct completion *)arg);
	return 0;
}

void test_fairsched(struct selftest_ctx *__kt)
{
	struct row {
		unsigned int weight, id;
		long result;
	} mknods[] = {
		{0, 900, -EINVAL}, {65536, 900, -EINVAL}, {1, 0x80000000U, -EINVAL}, {65535, 900, 900},
		{10, 900, -EBUSY}, {500, 901, 901},
	};
	for (const row &r : mknods)
		KT_EXPECT_EQ(sys_fairsched_mknod(0, r.weight, r.id), r.result);
	{
		MutexGuard guard(&fairsched_mutex);
		struct fairsched_node *node = fairsched_find(900);
		KT_EXPECT(node && sched_group_shares(node->group) == 512000 / 65535);
	}
	KT_EXPECT_EQ(without(CAP_SETVEID, [] { return sys_fairsched_mknod(0, 1, 902); }), -EPERM);
	KT_EXPECT_EQ(sys_fairsched_chwt(0, 5), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_chwt(900, 0), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_chwt(999, 5), -ENOENT);
	KT_EXPECT_EQ(sys_fairsched_chwt(900, 2), 0);
	KT_EXPECT_EQ(sys_fairsched_rate(900, 2, 0), -ENODATA);
	KT_EXPECT_EQ(sys_fairsched_rate(900, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_rate(900, 0, 7), 7);
	KT_EXPECT_EQ(sys_fairsched_rate(900, 2, 0), 7);
	KT_EXPECT_EQ(sys_fairsched_rate(900, 1, 0), 0);
	KT_EXPECT_EQ(sys_fairsched_rate(900, 3, 0), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_vcpus(0, 1), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_vcpus(999, 1), -ENOENT);
	KT_EXPECT_EQ(sys_fairsched_vcpus(900, 4), 0);
	KT_EXPECT_EQ(sys_fairsched_rmnod(FAIRSCHED_INIT_NODE_ID), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_rmnod(999), -EINVAL);
	KT_EXPECT_EQ(sys_fairsched_mvpr(0x7fff0000, 900), -ESRCH);
	KT_EXPECT_EQ(sys_fairsched_mvpr(1, 999), -ENOENT);

	// The move names its task in the caller's namespace: number 1 of a new
	// namespace is the mover itself, not the host's init.
	static mover m;
	init_completion(&m.moved);
	init_completion(&m.go);
	m.node = 900;
	struct nsproxy *ns = nullptr, *host = current->nsproxy;
	KT_EXPECT_EQ(unshare_nsproxy_namespaces(CLONE_NEWPID, &ns, nullptr), 0);
	if (!ns)
		return;
	get_nsproxy(host);
	switch_task_namespaces(current, ns);
	long pid = ut_spawn(moves_itself, &m, SIGCHLD);
	switch_task_namespaces(current, host);
	KT_EXPECT(pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&m.moved);
	KT_EXPECT(m.own == 1 && m.result == 0);
	{
		MutexGuard guard(&fairsched_mutex);
		KT_EXPECT(m.seen == fairsched_find(900));
	}
	KT_EXPECT(init_task.fsched_node == &fairsched_init_node);
	struct task_struct *host_init;
	{
		ReadIrqSaveGuard guard(&tasklist_lock);
		host_init = find_task_by_pid(1);
		KT_EXPECT(host_init && host_init->fsched_node == &fairsched_init_node);
	}
	// A node with a task stays; its children count in it too.
	KT_EXPECT_EQ(sys_fairsched_rmnod(900), -EBUSY);
	complete(&m.go);
	KT_EXPECT_EQ(sys_wait4((pid_t)pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(sys_fairsched_rmnod(900), 0);

	static struct completion release;
	init_completion(&release);
	KT_EXPECT_EQ(sys_fairsched_mvpr(task_pid_vnr(current), 901), 0);
	long child = ut_spawn(parks, &release, SIGCHLD);
	KT_EXPECT_EQ(sys_fairsched_mvpr(task_pid_vnr(current), FAIRSCHED_INIT_NODE_ID), 0);
	KT_EXPECT_EQ(sys_fairsched_rmnod(901), -EBUSY);
	complete(&release);
	KT_EXPECT_EQ(sys_wait4((pid_t)child, nullptr, 0, nullptr), child);
	KT_EXPECT_EQ(sys_fairsched_rmnod(901), 0);
}

// A task that stays on its node, queued there (yielding) but for a tick
// in every 16 rounds, until told to end. The naps keep it from holding a
// processor without a break: under -icount the emulator runs the
// processors in turn, and one that never idles can starve the other's
// timer interrupts for good.
struct spinner {
	volatile int stop;
};

int spins(void *arg)
{
	auto *sp = (spinner *)arg;
	for (unsigned int round = 1; !sp->stop; round++) {
		if (round % 16)
			yield();
		else
			(void)schedule_timeout_uninterruptible(1);
	}
	return 0;
}

// Node 903 of an environment, made as its tasks' container tools would
// from inside it: the node holds a reference on the owner.
struct fairsched_node *owned_node(struct ve_struct *owner)
{
	struct ve_struct *saved = set_exec_env(owner);
	long made = sys_fairsched_mknod(0, 7, 903);
	set_exec_env(saved);
	if (made != 903)
		return nullptr;
	MutexGuard guard(&fairsched_mutex);
	return fairsched_find(903);
}

// An environment's stop retires its node while a task that left the
// environment is still queued on it: the id is free at once, the node
// (and its reference on the owner) lives while the task is there and goes
// when it moves away or exits.
void test_fairsched_retire(struct selftest_ctx *__kt)
{
	struct ve_struct *owner = &inside_env;
	*owner = {};
	owner->veid = 78;
	atomic_set(&owner->counter, 1);
	int nodes = fairsched_nr_nodes;

	// Without a task it goes at once; another owner's node stays.
	KT_EXPECT(owned_node(owner) != nullptr);
	KT_EXPECT_EQ(atomic_read(&owner->counter), 2);
	fairsched_retire(903, &ve0);
	KT_EXPECT_EQ(fairsched_nr_nodes, nodes + 1);
	fairsched_retire(903, owner);
	KT_EXPECT_EQ(atomic_read(&owner->counter), 1);
	KT_EXPECT_EQ(fairsched_nr_nodes, nodes);

	enum class leave { by_move, by_exit };
	static const leave ways[] = {leave::by_move, leave::by_exit};
	for (leave how : ways) {
		struct fairsched_node *node = owned_node(owner);
		KT_EXPECT(node != nullptr);
		if (!node)
			return;
		static spinner sp;
		sp.stop = 0;
		long child = ut_spawn(spins, &sp, SIGCHLD);
		KT_EXPECT(child > 0);
		if (child <= 0)
			return;
		KT_EXPECT_EQ(sys_fairsched_mvpr((pid_t)child, 903), 0);
		yield();
		fairsched_retire(903, owner);
		{
			MutexGuard guard(&fairsched_mutex);
			KT_EXPECT(fairsched_find(903) == nullptr);
		}
		KT_EXPECT_EQ(fairsched_nr_nodes, nodes);
		KT_EXPECT_EQ(node->nr_tasks, 1);
		KT_EXPECT_EQ(atomic_read(&owner->counter), 2);
		// The id makes a new node while the old one lives.
		KT_EXPECT_EQ(sys_fairsched_mknod(0, 1, 903), 903);
		KT_EXPECT_EQ(sys_fairsched_rmnod(903), 0);
		// The task still runs there.
		yield();
		if (how == leave::by_move)
			KT_EXPECT_EQ(sys_fairsched_mvpr((pid_t)child, FAIRSCHED_INIT_NODE_ID), 0);
		sp.stop = 1;
		KT_EXPECT_EQ(sys_wait4((pid_t)child, nullptr, 0, nullptr), child);
		// A release frees the node a grace period later, from the
		// shared work queue.
		rcu_barrier();
		flush_scheduled_work();
		KT_EXPECT_EQ(atomic_read(&owner->counter), 1);
	}
	KT_EXPECT_EQ(fairsched_nr_nodes, nodes);
}

// ---- /proc ---------------------------------------------------------------------------------

constexpr unsigned long BUF_SIZE = 65536;

// The names of a directory, each with its count.
int count_name(const char *dir, const char *want)
{
	static char dents[4096];
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return -1;
	int count = 0;
	for (;;) {
		long n = sys_getdents64((unsigned)fd, (struct linux_dirent64 *)dents, sizeof(dents));
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(dents + off + 16);
			count += !strcmp(dents + off + 19, want);
			off += reclen;
		}
	}
	sys_close((unsigned)fd);
	return count;
}

u64 ino_of(const char *path)
{
	struct kernel_stat64 st;
	return sys_stat64(path, &st) ? 0 : st.st_ino;
}

void test_proc(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/bcproc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/bcproc", (char *)"proc", 0, nullptr), 0);
	struct user_beancounter *b16 = get_beancounter_byuid(16, 1), *b1 = get_beancounter_byuid(1, 1);
	struct user_beancounter *b10 = b1 ? get_subbeancounter_byid(b1, 0, 1) : nullptr;
	KT_EXPECT(b16 && b1 && b10);
	if (!b16 || !b1 || !b10)
		return;

	// Id 16 and sub-beancounter 1.0 were both 0xbc000011 once.
	u64 i16 = ino_of("/bcproc/bc/16"), i10 = ino_of("/bcproc/bc/1/1.0"), i1 = ino_of("/bcproc/bc/1");
	KT_EXPECT(i16 && i10 && i1 && i16 != i10 && i16 != i1 && i10 != i1);
	KT_EXPECT(ino_of("/bcproc/bc/resources") != ino_of("/bcproc/bc/1/resources"));
	KT_EXPECT_EQ(count_name("/bcproc/bc", "16"), 1);
	KT_EXPECT_EQ(count_name("/bcproc/bc", "1"), 1);
	KT_EXPECT_EQ(count_name("/bcproc/bc", "1.0"), 0);
	KT_EXPECT_EQ(count_name("/bcproc/bc", "resources"), 1);
	KT_EXPECT_EQ(count_name("/bcproc/bc/1", "1.0"), 1);
	KT_EXPECT_EQ(count_name("/bcproc/bc/1", "resources"), 1);
	static const char *const files[] = {"resources", "vmaux", "ioacct"};
	for (const char *name : files)
		KT_EXPECT_EQ(count_name("/bcproc/bc/16", name), 1);
	KT_EXPECT_EQ(count_name("/bcproc/bc", "vmaux"), 0);

	static const char *const missing[] = {"/bcproc/bc/abc", "/bcproc/bc/16x", "/bcproc/bc/-1", "/bcproc/bc/+1",
					      "/bcproc/bc/4294967296", "/bcproc/bc/1.0", "/bcproc/bc/1/0",
					      "/bcproc/bc/1/2.0", "/bcproc/bc/1/1.5", "/bcproc/bc/1/1.", "/bcproc/bc/9999"};
	for (const char *path : missing)
		KT_EXPECT(!kt_exists(path));

	// 20 lines of real resources per beancounter; 24 in the flat file.
	char *buf = (char *)vmalloc(BUF_SIZE);
	KT_EXPECT(buf);
	if (!buf)
		return;
	long n = kt_read_file("/bcproc/bc/16/resources", buf, BUF_SIZE);
	int lines = 0;
	for (long i = 0; i < n; i++)
		lines += buf[i] == '\n';
	KT_EXPECT_EQ(lines, 20);
	KT_EXPECT(strstr(buf, "dummy") == nullptr && strstr(buf, "numproc") != nullptr);
	n = kt_read_file("/bcproc/user_beancounters", buf, BUF_SIZE);
	KT_EXPECT(n > 0 && !strncmp(buf, "Version: 2.5\n", 13) && strstr(buf, "       16:  kmemsize ") != nullptr);
	// The auxiliary page counters, each on its own line.
	{
		SpinIrqSaveGuard guard(&b16->lock);
		b16->unused_privvmpages = 7;
		b16->swap_pages = 3;
	}
	n = kt_read_file("/bcproc/bc/16/vmaux", buf, BUF_SIZE);
	{
		SpinIrqSaveGuard guard(&b16->lock);
		b16->unused_privvmpages = b16->swap_pages = 0;
	}
	static const char vmaux[] = "\tunused_privvmpages            7\n"
				    "\ttmpfs_respages                0\n"
				    "\tswap_pages                    3\n"
				    "\tswapin                        0\n"
				    "\tunmap                         0\n";
	KT_EXPECT(n == (long)sizeof(vmaux) - 1 && !strncmp(buf, vmaux, sizeof(vmaux) - 1));
	// The dentry tunables under /proc/sys/ubc, at their start-up values.
	n = kt_read_file("/bcproc/sys/ubc/dentry_check", buf, BUF_SIZE);
	KT_EXPECT(n == 3 && !strncmp(buf, "10\n", 3));
	n = kt_read_file("/bcproc/sys/ubc/dentry_watermark", buf, BUF_SIZE);
	KT_EXPECT(n == 6 && !strncmp(buf, "0\t100\n", 6));
	vfree(buf);

	KT_EXPECT_EQ(without(CAP_DAC_OVERRIDE, [] { return sys_open("/bcproc/user_beancounters", O_RDONLY, 0); }),
		     -EACCES);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(without(CAP_DAC_READ_SEARCH, [&] { return sys_stat64("/bcproc/bc/16", &st); }), -EPERM);

	put_beancounter(b10);
	put_beancounter(b1);
	put_beancounter(b16);
	KT_EXPECT_EQ(sys_umount((char *)"/bcproc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/bcproc"), 0);
}

} // namespace

KSELFTEST_THREADS(bcsys)
{
	run_in_process(__kt, test_luid);
	run_in_process(__kt, test_setublimit);
	run_in_process(__kt, test_ubstat);
	run_in_process(__kt, test_periods);
	run_in_process(__kt, test_fairsched);
	run_in_process(__kt, test_fairsched_retire);
	run_in_process(__kt, test_proc);
}
