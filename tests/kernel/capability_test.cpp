// capget, capset and capable against a fake process layer: a host with
// several processes and threads, process groups, two containers with their
// init processes, and user memory with unreadable and read-only ranges.
#include <gtest/gtest.h>
#include "fake_printk.h"
#include <climits>
#include <csignal>
#include <vector>

#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/printk.h>
#include <kavix/time.h>
#include <kavix/netlink.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

// ---- interrupt table, bottom halves and the current thread ------------------

namespace {
thread_info &caller_ti = fakecpu::thread;
} // namespace

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
struct ve_struct ve0;
}

// The overcommit check behind cap_vm_enough_memory: records what it was told.
namespace {
struct mm_struct *commit_mm;
long commit_pages;
int commit_admin = -1;
} // namespace
extern "C" int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	commit_mm = mm;
	commit_pages = pages;
	commit_admin = cap_sys_admin;
	return pages > 100 ? -ENOMEM : 0;
}

// The exec's dump policy: records the last mode it was given.
namespace {
int dumpable_given = -1;
} // namespace
extern "C" {
int suid_dumpable = 2;
void set_dumpable(struct mm_struct *, int value) { dumpable_given = value; }
}

// ---- user memory ------------------------------------------------------------
// arena[64..128) is read-only, arena[128..256) unmapped; everything else is
// ordinary memory. Every read is logged so a test can tell what was touched.

namespace {
alignas(8) unsigned char arena[256];
unsigned char *const ro_begin = arena + 64;
unsigned char *const bad_begin = arena + 128;
unsigned char *const bad_end = arena + 256;
std::vector<const void *> user_reads;

bool overlaps(const void *p, unsigned long n, const unsigned char *b, const unsigned char *e)
{
	auto a = static_cast<const unsigned char *>(p);
	return a < e && a + n > b;
}
} // namespace

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	user_reads.push_back(from);
	if (overlaps(from, n, bad_begin, bad_end))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (overlaps(to, n, ro_begin, bad_end))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

// ---- the fake process layer -------------------------------------------------

struct pid {
	ve_struct *ns; // the environment whose namespace numbers this group
	int nr;
};

namespace {

ve_struct ve101 = {101, nullptr, nullptr, nullptr, nullptr, nullptr};
ve_struct ve102 = {102, nullptr, nullptr, nullptr, nullptr, nullptr};

struct FakeTask {
	task_struct ts; // first: the kernel's pointer is the fake's pointer
	int vnr;	// number inside the owner's namespace (global number in the host)
	int pgrp;	// process group, in the owner's namespace
	FakeTask *next_thread;
};

FakeTask *fake(const task_struct *t) { return reinterpret_cast<FakeTask *>(const_cast<task_struct *>(t)); }

// Both capability locks must be held wherever the task list is consulted.
void expect_locked()
{
	EXPECT_TRUE(spin_is_locked(&task_capability_lock));
	EXPECT_EQ(tasklist_lock.lock, RW_LOCK_BIAS - 1);
}

struct World {
	std::vector<FakeTask *> host_list;			  // global process list, initial task first
	std::vector<FakeTask *> ve101_list, ve102_list;	  // containers' own process lists
	std::vector<pid *> groups;

	std::vector<FakeTask *> *list_of(ve_struct *env)
	{
		if (env == &ve0)
			return &host_list;
		return env == &ve101 ? &ve101_list : &ve102_list;
	}
};
World *world;

ve_struct *exec_env() { return get_exec_env(); }

// The caller sees global numbers in the host, its own container's otherwise.
int number_seen(const task_struct *t)
{
	ve_struct *env = exec_env();
	if (env == &ve0)
		return t->pid;
	return t->ve_task_info.owner_env == env ? fake(t)->vnr : 0;
}

std::vector<FakeTask *> all_threads()
{
	std::vector<FakeTask *> out;
	for (auto *lists : {&world->host_list, &world->ve101_list, &world->ve102_list})
		for (FakeTask *g : *lists) {
			FakeTask *t = g;
			do {
				out.push_back(t);
			} while ((t = t->next_thread) != g);
		}
	return out;
}

FakeTask *next_in(const std::vector<FakeTask *> &list, task_struct *p)
{
	for (size_t i = 0; i < list.size(); ++i)
		if (&list[i]->ts == p)
			return i + 1 < list.size() ? list[i + 1] : nullptr;
	ADD_FAILURE() << "task not on the list it is walked from";
	return nullptr;
}

// Members of a group in list order: leaders of the group's environment.
std::vector<FakeTask *> members(const pid *grp)
{
	std::vector<FakeTask *> out;
	for (FakeTask *g : *world->list_of(grp->ns))
		if (g->pgrp == grp->nr && g->ts.ve_task_info.owner_env == grp->ns)
			out.push_back(g);
	return out;
}

pid *group_of(const task_struct *t)
{
	for (pid *g : world->groups)
		if (g->nr == fake(t)->pgrp && g->ns == t->ve_task_info.owner_env)
			return g;
	return nullptr;
}

} // namespace

extern "C" {
rwlock_t tasklist_lock = RW_LOCK_UNLOCKED;

struct pid *find_vpid(int nr)
{
	expect_locked();
	for (pid *g : world->groups)
		if (g->ns == exec_env() && g->nr == nr)
			return g;
	return nullptr;
}

struct task_struct *find_task_by_vpid(pid_t nr)
{
	expect_locked();
	for (FakeTask *t : all_threads())
		if (nr > 0 && number_seen(&t->ts) == nr)
			return &t->ts;
	return nullptr;
}

pid_t task_pid_vnr(struct task_struct *tsk) { return number_seen(tsk); }

int is_container_init(struct task_struct *tsk) { return fake(tsk)->vnr == 1; }

struct task_struct *pid_task(struct pid *grp, enum pid_type type)
{
	expect_locked();
	EXPECT_EQ(type, PIDTYPE_PGID);
	if (!grp)
		return nullptr;
	auto m = members(grp);
	return m.empty() ? nullptr : &m.front()->ts;
}

struct task_struct *next_pid_task(struct task_struct *task, enum pid_type type)
{
	EXPECT_EQ(type, PIDTYPE_PGID);
	pid *grp = group_of(task);
	if (!grp) {
		ADD_FAILURE() << "walked task has no group";
		return nullptr;
	}
	auto m = members(grp);
	for (size_t i = 0; i < m.size(); ++i)
		if (&m[i]->ts == task)
			return i + 1 < m.size() ? &m[i + 1]->ts : nullptr;
	ADD_FAILURE() << "group member not in its group";
	return nullptr;
}

struct task_struct *first_task_ve(void)
{
	expect_locked();
	ve_struct *env = exec_env();
	auto &list = *world->list_of(env);
	size_t first = env == &ve0 ? 1 : 0; // the host walk starts after the initial task
	return list.size() > first ? &list[first]->ts : nullptr;
}

struct task_struct *next_task_ve(struct task_struct *p)
{
	FakeTask *n = next_in(*world->list_of(exec_env()), p);
	return n ? &n->ts : nullptr;
}

struct task_struct *next_thread(const struct task_struct *p) { return &fake(p)->next_thread->ts; }
}

// ---- fixture ------------------------------------------------------------------

namespace {

constexpr u32 ALL = 0xffffffffu;
constexpr u32 SETPCAP = 1u << CAP_SETPCAP;
// The host's bound as boot sets it: every capability but CAP_SETPCAP.
constexpr u32 HOST_BOUND = ALL & ~SETPCAP;

class Capability : public ::testing::Test {
protected:
	std::vector<FakeTask *> owned;
	World w;
	pid grp_300{&ve0, 300};
	pid grp_100{&ve0, 100};
	pid grp_ve101_7{&ve101, 7};

	// Host: initial task 0, init 1, caller 100 (group 100), process 200 with
	// threads 201 and 202 and process 300 (both group 300). Container 101:
	// init 400 (1 inside) with thread 401, process 410 (20 inside, group 7).
	// Container 102: init 500 (1 inside), process 510 (20 inside).
	FakeTask *t0, *t1, *caller, *p200, *p201, *p202, *p300, *c400, *c401, *c410, *c500, *c510;

	FakeTask *task(int pid, ve_struct *env, int vnr, int pgrp, FakeTask *leader = nullptr)
	{
		auto *t = new FakeTask{};
		owned.push_back(t);
		t->ts.pid = pid;
		t->ts.tgid = leader ? leader->ts.pid : pid;
		t->ts.cap_effective = t->ts.cap_permitted = ALL;
		t->ts.cap_inheritable = 0;
		t->ts.ve_task_info.owner_env = t->ts.ve_task_info.exec_env = env;
		t->vnr = vnr;
		t->pgrp = pgrp;
		if (leader) {
			// Append to the leader's ring.
			FakeTask *last = leader;
			while (last->next_thread != leader)
				last = last->next_thread;
			last->next_thread = t;
			t->next_thread = leader;
			t->ts.group_leader = &leader->ts;
		} else {
			t->next_thread = t;
			t->ts.group_leader = &t->ts;
			w.list_of(env)->push_back(t);
		}
		return t;
	}

	void SetUp() override
	{
		ve0.ve_cap_bset = HOST_BOUND;
		securebits = 0;
		world = &w;
		w.groups = {&grp_300, &grp_100, &grp_ve101_7};
		t0 = task(0, &ve0, 0, 0);
		t1 = task(1, &ve0, 1, 1);
		caller = task(100, &ve0, 100, 100);
		p200 = task(200, &ve0, 200, 300);
		p201 = task(201, &ve0, 201, 300, p200);
		p202 = task(202, &ve0, 202, 300, p200);
		p300 = task(300, &ve0, 300, 300);
		c400 = task(400, &ve101, 1, 1);
		c401 = task(401, &ve101, 2, 1, c400);
		c410 = task(410, &ve101, 20, 7);
		c500 = task(500, &ve102, 1, 1);
		c510 = task(510, &ve102, 20, 20);
		// Container processes are on the global list too.
		for (FakeTask *t : {c400, c410, c500, c510})
			w.host_list.push_back(t);
		run_as(caller);
		user_reads.clear();
	}

	void TearDown() override
	{
		EXPECT_FALSE(spin_is_locked(&task_capability_lock)) << "capability lock left held";
		EXPECT_EQ(tasklist_lock.lock, RW_LOCK_BIAS) << "task-list lock left held";
		for (FakeTask *t : owned)
			delete t;
		world = nullptr;
	}

	void run_as(FakeTask *t) { caller_ti.task = &t->ts; }

	// Leaves only the named host processes (besides the initial task) and
	// the given container lists.
	void host_only(std::initializer_list<FakeTask *> keep)
	{
		w.host_list.assign({t0});
		w.host_list.insert(w.host_list.end(), keep.begin(), keep.end());
	}

	static void set_caps(FakeTask *t, u32 e, u32 i, u32 p)
	{
		t->ts.cap_effective = e;
		t->ts.cap_inheritable = i;
		t->ts.cap_permitted = p;
	}
	static std::vector<u32> caps_of(FakeTask *t)
	{
		return {t->ts.cap_effective, t->ts.cap_inheritable, t->ts.cap_permitted};
	}

	long capset(int pid, u32 e, u32 i, u32 p)
	{
		__user_cap_header_struct h{_KAVIX_CAPABILITY_VERSION, pid};
		__user_cap_data_struct d{e, p, i};
		return sys_capset(&h, &d);
	}
	long capget(int pid, __user_cap_data_struct *d)
	{
		__user_cap_header_struct h{_KAVIX_CAPABILITY_VERSION, pid};
		return sys_capget(&h, d);
	}
};

// ---- header -----------------------------------------------------------------

TEST_F(Capability, HeaderVersionAndFaultsForBothCalls)
{
	using Call = long (*)(cap_user_header_t, cap_user_data_t);
	const Call calls[] = {sys_capget, sys_capset};
	enum Where { GOOD, READ_ONLY, STRADDLE_PID, UNMAPPED };
	struct Case {
		Where where;
		u32 version;
		long want;
		u32 version_after; // what the header's version word holds afterwards
	} cases[] = {
		{GOOD, 0, -EINVAL, _KAVIX_CAPABILITY_VERSION},
		{GOOD, 0x19980329, -EINVAL, _KAVIX_CAPABILITY_VERSION},
		{READ_ONLY, 0, -EFAULT, 0},				// the version cannot be written back
		{STRADDLE_PID, _KAVIX_CAPABILITY_VERSION, -EFAULT, _KAVIX_CAPABILITY_VERSION}, // pid unreadable
		{UNMAPPED, _KAVIX_CAPABILITY_VERSION, -EFAULT, 0},
	};
	for (Call call : calls)
		for (const Case &c : cases) {
			__user_cap_header_struct good{};
			cap_user_header_t h = &good;
			if (c.where == READ_ONLY)
				h = reinterpret_cast<cap_user_header_t>(ro_begin);
			else if (c.where == STRADDLE_PID)
				h = reinterpret_cast<cap_user_header_t>(bad_begin - 4);
			else if (c.where == UNMAPPED)
				h = reinterpret_cast<cap_user_header_t>(bad_begin);
			if (c.where != UNMAPPED)
				h->version = c.version;
			__user_cap_data_struct data{0xa5a5a5a5, 0xa5a5a5a5, 0xa5a5a5a5};
			user_reads.clear();
			EXPECT_EQ(call(h, &data), c.want) << "where " << c.where << " version " << c.version;
			if (c.where != UNMAPPED)
				EXPECT_EQ(h->version, c.version_after);
			// On a header error the data buffer is neither read nor written.
			for (const void *r : user_reads)
				EXPECT_NE(r, static_cast<const void *>(&data));
			EXPECT_EQ(data.effective, 0xa5a5a5a5u);
			EXPECT_EQ(caps_of(caller), (std::vector<u32>{ALL, 0, ALL}));
		}
}

// ---- capget -------------------------------------------------------------------

TEST_F(Capability, CapgetPidRules)
{
	set_caps(caller, 0x11, 0x22, 0x33);
	set_caps(p201, 0x44, 0x55, 0x66);
	struct Case {
		int pid;
		long want;
		u32 e, p, i; // in the user record's order
	} cases[] = {
		{0, 0, 0x11, 0x33, 0x22},
		{100, 0, 0x11, 0x33, 0x22},
		{201, 0, 0x44, 0x66, 0x55}, // any thread may be read, no privilege needed
		{-1, -EINVAL, 0, 0, 0},
		{-5, -EINVAL, 0, 0, 0},
		{INT_MIN, -EINVAL, 0, 0, 0},
		{999, -ESRCH, 0, 0, 0},
	};
	for (const Case &c : cases) {
		__user_cap_data_struct d{0, 0, 0};
		EXPECT_EQ(capget(c.pid, &d), c.want) << "pid " << c.pid;
		EXPECT_EQ(d.effective, c.e) << "pid " << c.pid;
		EXPECT_EQ(d.permitted, c.p) << "pid " << c.pid;
		EXPECT_EQ(d.inheritable, c.i) << "pid " << c.pid;
	}
	EXPECT_EQ(capget(0, reinterpret_cast<cap_user_data_t>(ro_begin)), -EFAULT);
	EXPECT_EQ(caller->ts.flags & PF_SUPERPRIV, 0u) << "reading sets uses no privilege";
}

TEST_F(Capability, CapgetInsideContainerUsesItsNumbers)
{
	run_as(c410);
	set_caps(c400, 1, 2, 3);
	__user_cap_data_struct d{};
	EXPECT_EQ(capget(1, &d), 0);
	EXPECT_EQ(d.effective, 1u);
	EXPECT_EQ(capget(20, &d), 0) << "own number inside the container";
	EXPECT_EQ(capget(100, &d), -ESRCH) << "host process invisible from a container";
}

// ---- capset on one target ---------------------------------------------------------

TEST_F(Capability, CapsetOtherPidWithoutSetpcapRefusedBeforeReadingData)
{
	set_caps(caller, ALL & ~SETPCAP, 0, ALL);
	for (int pid : {200, 999, -1, -300}) {
		user_reads.clear();
		__user_cap_header_struct h{_KAVIX_CAPABILITY_VERSION, pid};
		EXPECT_EQ(sys_capset(&h, reinterpret_cast<cap_user_data_t>(bad_begin)), -EPERM) << "pid " << pid;
		for (const void *r : user_reads)
			EXPECT_TRUE(r == &h.version || r == &h.pid) << "data read for pid " << pid;
	}
	EXPECT_EQ(caller->ts.flags & PF_SUPERPRIV, 0u);
}

TEST_F(Capability, CapsetOwnPidNeedsNoSetpcapAndReadsTheWordsInUserOrder)
{
	for (int pid : {0, 100}) {
		set_caps(caller, 0x0f, 0x01, 0x0f);
		// effective 0x3, permitted 0x7, inheritable 0x5: distinct words catch a mix-up.
		EXPECT_EQ(capset(pid, 0x3, 0x5, 0x7), 0) << "pid " << pid;
		EXPECT_EQ(caps_of(caller), (std::vector<u32>{0x3, 0x5, 0x7})) << "pid " << pid;
	}
	EXPECT_EQ(caller->ts.flags & PF_SUPERPRIV, 0u);

	__user_cap_header_struct h{_KAVIX_CAPABILITY_VERSION, 0};
	EXPECT_EQ(sys_capset(&h, reinterpret_cast<cap_user_data_t>(bad_begin - 8)), -EFAULT)
		<< "inheritable word unreadable";
	EXPECT_EQ(caps_of(caller), (std::vector<u32>{0x3, 0x5, 0x7}));
}

TEST_F(Capability, CapsetOtherPidWithSetpcapStillRefusedByStandardLayer)
{
	EXPECT_EQ(capset(200, 0, 0, 0), -EPERM);
	EXPECT_EQ(capset(201, 0, 0, 0), -EPERM);
	EXPECT_EQ(caps_of(p200), (std::vector<u32>{ALL, 0, ALL}));
	EXPECT_EQ(caps_of(p201), (std::vector<u32>{ALL, 0, ALL}));
	EXPECT_NE(caller->ts.flags & PF_SUPERPRIV, 0u) << "CAP_SETPCAP was used to get this far";

	EXPECT_EQ(capset(999, 0, 0, 0), -ESRCH);
}

TEST_F(Capability, CapsetPolicyOnOwnSets)
{
	constexpr u32 A = 1u << CAP_SYS_ADMIN, N = 1u << CAP_NET_ADMIN, K = 1u << CAP_KILL;
	struct Case {
		const char *what;
		u32 old_e, old_i, old_p; // the caller's sets before
		u32 e, i, p;		 // requested
		long want;
		bool superpriv; // CAP_SETPCAP was needed and used
	} cases[] = {
		{"drop everything", A | N, K, A | N, 0, 0, 0, 0, false},
		{"inheritable from permitted", A, 0, A | N, A, N, A | N, 0, false},
		{"keep old inheritable", A, K, A, A, K, A, 0, false},
		{"inheritable beyond both", A, 0, A, A, K, A, -EPERM, false},
		{"inheritable beyond both, SETPCAP effective", A | SETPCAP, 0, A | SETPCAP, A, K, A | SETPCAP, 0, true},
		{"SETPCAP only permitted", A, 0, A | SETPCAP, A, K, A, -EPERM, false},
		{"permitted grows", A | SETPCAP, 0, A | SETPCAP, A, 0, A | SETPCAP | N, -EPERM, false},
		{"effective beyond new permitted", A | N, 0, A | N, A | N, 0, A, -EPERM, false},
		{"effective raised within permitted", 0, 0, A | N, A | N, 0, A | N, 0, false},
	};
	for (const Case &c : cases) {
		set_caps(caller, c.old_e, c.old_i, c.old_p);
		caller->ts.flags = 0;
		EXPECT_EQ(capset(0, c.e, c.i, c.p), c.want) << c.what;
		if (c.want == 0)
			EXPECT_EQ(caps_of(caller), (std::vector<u32>{c.e, c.i, c.p})) << c.what;
		else
			EXPECT_EQ(caps_of(caller), (std::vector<u32>{c.old_e, c.old_i, c.old_p})) << c.what;
		EXPECT_EQ((caller->ts.flags & PF_SUPERPRIV) != 0, c.superpriv) << c.what;
	}
}

// ---- capset(-1) -------------------------------------------------------------------

TEST_F(Capability, CapsetAllSkipsCallerAndContainerInits)
{
	// Left: the initial task, host init, the caller and two container inits
	// (one with a second thread). None is a candidate.
	host_only({t1, caller, c400, c500});
	EXPECT_EQ(capset(-1, 0, 0, 0), 0);
	EXPECT_EQ(caps_of(caller), (std::vector<u32>{ALL, 0, ALL})) << "the caller is not its own candidate";
	for (FakeTask *t : {t0, t1, c400, c401, c500})
		EXPECT_EQ(caps_of(t), (std::vector<u32>{ALL, 0, ALL}));
}

TEST_F(Capability, CapsetAllRefusedWheneverACandidateExists)
{
	FakeTask *caller_thread = task(101, &ve0, 101, 100, caller);
	struct Case {
		const char *what;
		std::vector<FakeTask *> host; // after the initial task
		bool caller_threaded;
		long want;
	} cases[] = {
		{"initial task is never walked", {caller}, false, 0},
		{"single-threaded process", {t1, caller, p300}, false, -EPERM},
		{"leader with further threads", {caller, p200}, false, -EPERM},
		{"container process seen from the host", {caller, c410}, false, -EPERM},
		{"another thread of the caller's own process", {caller}, true, -EPERM},
	};
	for (const Case &c : cases) {
		w.host_list.assign({t0});
		w.host_list.insert(w.host_list.end(), c.host.begin(), c.host.end());
		caller->next_thread = c.caller_threaded ? caller_thread : caller;
		EXPECT_EQ(capset(-1, 0, 0, 0), c.want) << c.what;
		for (FakeTask *t : c.host)
			EXPECT_EQ(caps_of(t), (std::vector<u32>{ALL, 0, ALL})) << c.what;
		EXPECT_EQ(caps_of(caller_thread), (std::vector<u32>{ALL, 0, ALL})) << c.what;
	}
}

TEST_F(Capability, CapsetAllInsideContainerStaysInside)
{
	// Container 101 holds its init and the caller only: the host and
	// container 102, full of candidates, must not be reached.
	FakeTask *inside = task(420, &ve101, 30, 30);
	w.ve101_list = {c400, inside};
	run_as(inside);
	EXPECT_EQ(capset(-1, 0, 0, 0), 0);
	for (FakeTask *t : {t1, caller, p200, p300, c400, c401, c500, c510})
		EXPECT_EQ(caps_of(t), (std::vector<u32>{ALL, 0, ALL}));

	w.ve101_list = {c400, c410, inside};
	EXPECT_EQ(capset(-1, 0, 0, 0), -EPERM) << "a process of the container is a candidate";
}

TEST_F(Capability, ContainerListHoldingAForeignProcessIsFatal)
{
	FakeTask *inside = task(420, &ve101, 30, 30);
	w.ve101_list = {c400, inside, c510};
	run_as(inside);
	// The consistency check is a ud2: an invalid-opcode trap.
	EXPECT_EXIT(capset(-1, 0, 0, 0), ::testing::KilledBySignal(SIGILL), "");
}

TEST_F(Capability, ThreadsOfOneProcessInDifferentEnvironmentsIsFatal)
{
	p201->ts.ve_task_info.owner_env = &ve102;
	EXPECT_EXIT(capset(-1, 0, 0, 0), ::testing::KilledBySignal(SIGILL), "");
}

// ---- capset on a process group ------------------------------------------------------

TEST_F(Capability, CapsetProcessGroup)
{
	// Group 300: 200 (three threads) and 300; group 100: the caller alone.
	EXPECT_EQ(capset(-300, 0, 0, 0), -EPERM);
	for (FakeTask *t : {p200, p201, p202, p300})
		EXPECT_EQ(caps_of(t), (std::vector<u32>{ALL, 0, ALL}));

	// A single-threaded member counts: the caller's own group changes the caller.
	EXPECT_EQ(capset(-100, 0x1, 0, 0x3), 0);
	EXPECT_EQ(caps_of(caller), (std::vector<u32>{0x1, 0, 0x3}));

	// The caller inside a group of others: one success is enough.
	caller->pgrp = 300;
	set_caps(caller, ALL, 0, ALL);
	EXPECT_EQ(capset(-300, 0x7, 0, 0x7), 0);
	EXPECT_EQ(caps_of(caller), (std::vector<u32>{0x7, 0, 0x7}));
	EXPECT_EQ(caps_of(p300), (std::vector<u32>{ALL, 0, ALL}));

	set_caps(caller, ALL, 0, ALL);
	for (int pid : {-2, -999, INT_MIN})
		EXPECT_EQ(capset(pid, 0, 0, 0), 0) << "no such group " << pid;
}

// ---- capable ------------------------------------------------------------------------

TEST_F(Capability, CapableMarksPrivilegeUseOnSuccessOnly)
{
	set_caps(caller, 1u << CAP_SYS_ADMIN, 0, 1u << CAP_SYS_ADMIN | 1u << CAP_KILL);
	caller->ts.flags = 0;
	EXPECT_EQ(capable(CAP_KILL), 0) << "permitted but not effective";
	EXPECT_EQ(caller->ts.flags, 0u);
	EXPECT_EQ(capable(CAP_SYS_ADMIN), 1);
	EXPECT_EQ(caller->ts.flags, (unsigned)PF_SUPERPRIV);
	EXPECT_EQ(capable(CAP_NET_ADMIN), 0);
	EXPECT_EQ(caller->ts.flags, (unsigned)PF_SUPERPRIV) << "a failure keeps an earlier mark";

	// __capable asks about, and marks, the task it is given.
	p300->ts.flags = 0;
	set_caps(p300, 1u << CAP_SYS_TIME, 0, 1u << CAP_SYS_TIME);
	caller->ts.flags = 0;
	EXPECT_EQ(__capable(&p300->ts, CAP_SYS_TIME), 1);
	EXPECT_EQ(__capable(&p300->ts, CAP_SYS_ADMIN), 0);
	EXPECT_EQ(p300->ts.flags, (unsigned)PF_SUPERPRIV);
	EXPECT_EQ(caller->ts.flags, 0u);
}

// The commit check is told whether the caller may dig into the reserve,
// from its effective set alone, and answers for itself.
TEST_F(Capability, VmEnoughMemoryPassesTheAdminCapability)
{
	struct mm_struct *mm = reinterpret_cast<struct mm_struct *>(0x1000);
	set_caps(caller, 1u << CAP_SYS_ADMIN, 0, 1u << CAP_SYS_ADMIN);
	EXPECT_EQ(cap_vm_enough_memory(mm, 7), 0);
	EXPECT_EQ(commit_admin, 1);
	EXPECT_EQ(commit_mm, mm);
	EXPECT_EQ(commit_pages, 7);
	set_caps(caller, 0, 0, 1u << CAP_SYS_ADMIN);
	EXPECT_EQ(cap_vm_enough_memory(mm, 101), -ENOMEM);
	EXPECT_EQ(commit_admin, 0) << "permitted but not effective";
}

// ---- exec credentials ---------------------------------------------------------------

// A rise of ids or capabilities is dropped when the exec is unsafe (shared
// state, or a tracer without CAP_SYS_PTRACE at attach), unless the caller
// may raise them itself; any change of ids resets the dump policy and the
// parent-death signal.
TEST_F(Capability, ExecCredentialsDropARiseAnUnsafeExecMayNotHave)
{
	constexpr u32 ALL = ~0u, SETUID = 1u << CAP_SETUID;
	struct row {
		const char *what;
		u32 uid, gid, caps;  // the caller's real and effective ids, its sets
		int e_uid, e_gid;    // the program's ids
		u32 prog_caps;       // its permitted and effective sets
		int unsafe;
		u32 want_uid, want_gid, want_permitted, want_effective;
		bool reset;          // dump policy and parent-death signal reset
	};
	const row rows[] = {
		{"set-uid root, safe", 1000, 1000, 0, 0, 1000, ALL, 0, 0, 1000, HOST_BOUND, HOST_BOUND, true},
		{"traced by a user", 1000, 1000, 0, 0, 1000, ALL, LSM_UNSAFE_PTRACE, 1000, 1000, 0, 0, true},
		{"sharing its state", 1000, 1000, 0, 0, 1000, ALL, LSM_UNSAFE_SHARE, 1000, 1000, 0, 0, true},
		{"set-gid, traced", 1000, 1000, 0, 1000, 50, 0, LSM_UNSAFE_PTRACE, 1000, 1000, 0, 0, true},
		{"traced by a capable tracer", 1000, 1000, 0, 0, 1000, ALL, LSM_UNSAFE_PTRACE_CAP, 0, 1000, HOST_BOUND,
		 HOST_BOUND, true},
		{"CAP_SETUID keeps the ids, not the capabilities", 1000, 1000, SETUID, 0, 1000, ALL,
		 LSM_UNSAFE_PTRACE | LSM_UNSAFE_SHARE, 0, 1000, SETUID, SETUID, true},
		{"root running root's program: no rise", 0, 0, ALL, 0, 0, ALL, LSM_UNSAFE_PTRACE, 0, 0, HOST_BOUND,
		 HOST_BOUND, false},
	};
	for (const row &r : rows) {
		task_struct &t = caller->ts;
		t.uid = t.euid = t.suid = t.fsuid = r.uid;
		t.gid = t.egid = t.sgid = t.fsgid = r.gid;
		set_caps(caller, r.caps, 0, r.caps);
		t.keep_capabilities = 1;
		t.pdeath_signal = SIGHUP;
		dumpable_given = -1;
		linux_binprm b = {};
		b.e_uid = r.e_uid;
		b.e_gid = r.e_gid;
		b.cap_permitted = r.prog_caps;
		b.cap_effective = r.prog_caps != 0;
		cap_bprm_apply_creds(&b, r.unsafe);
		EXPECT_EQ(t.euid, r.want_uid) << r.what;
		EXPECT_TRUE(t.suid == r.want_uid && t.fsuid == r.want_uid && t.uid == r.uid) << r.what;
		EXPECT_EQ(t.egid, r.want_gid) << r.what;
		EXPECT_TRUE(t.sgid == r.want_gid && t.fsgid == r.want_gid && t.gid == r.gid) << r.what;
		EXPECT_EQ(t.cap_permitted, r.want_permitted) << r.what;
		EXPECT_EQ(t.cap_effective, r.want_effective) << r.what;
		EXPECT_EQ(dumpable_given, r.reset ? suid_dumpable : -1) << r.what;
		EXPECT_EQ(t.pdeath_signal, r.reset ? 0 : SIGHUP) << r.what;
		EXPECT_EQ(t.keep_capabilities, 0u) << r.what;
	}
}

// ---- exec preparation: file capabilities and the bound -------------------------------

// A program file whose inode answers "security.capability" from a buffer
// (size 0: no such attribute) on a mount with or without set-uid programs.
struct FakeProgram {
	vfsmount mnt{};
	dentry d{};
	inode ino{};
	inode_operations ops{};
	file f{};
	std::vector<unsigned char> value;
	bool has_value = false;
	int removed = 0;
	static FakeProgram *of(struct dentry *dn) { return reinterpret_cast<FakeProgram *>(
			reinterpret_cast<char *>(dn) - offsetof(FakeProgram, d)); }
	FakeProgram()
	{
		ops.getxattr = [](struct dentry *dn, const char *name, void *buf, size_t size) -> ssize_t {
			FakeProgram *p = of(dn);
			if (__builtin_strcmp(name, XATTR_NAME_CAPS) || !p->has_value)
				return -ENODATA;
			if (!buf)
				return (ssize_t)p->value.size();
			if (size < p->value.size())
				return -ERANGE;
			__builtin_memcpy(buf, p->value.data(), p->value.size());
			return (ssize_t)p->value.size();
		};
		ops.removexattr = [](struct dentry *dn, const char *name) -> int {
			FakeProgram *p = of(dn);
			if (__builtin_strcmp(name, XATTR_NAME_CAPS) || !p->has_value)
				return -ENODATA;
			p->has_value = false;
			p->removed++;
			return 0;
		};
		ino.i_op = &ops;
		d.d_inode = &ino;
		f.f_path.mnt = &mnt;
		f.f_path.dentry = &d;
	}
	void set(const std::vector<u32> &words)
	{
		value.clear();
		for (u32 w : words)
			for (int i = 0; i < 4; i++)
				value.push_back((unsigned char)(w >> (8 * i)));
		has_value = true;
	}
};

// Reads of "security.capability": a 12-byte value of version 1 gives the
// program its sets, anything else malformed fails the exec with -EINVAL
// and its messages, and a mount without set-uid programs grants nothing.
TEST_F(Capability, FileCapabilitiesAreReadAndCheckedAtExecPreparation)
{
	constexpr u32 P = 1u << CAP_NET_RAW, I = 1u << CAP_KILL;
	struct Case {
		const char *what;
		std::vector<u32> words; // empty: no attribute
		bool extra_byte;        // a 13-byte value
		bool nosuid;
		int want;
		bool eff;
		u32 permitted, inheritable;
		const char *log; // messages, in order
	} cases[] = {
		{"no attribute", {}, false, false, 0, false, 0, 0, ""},
		{"version 1, effective", {0x01000001, P, I}, false, false, 0, true, P, I, ""},
		{"version 1 with other low bits", {0x01fffffe, P, I}, false, false, 0, false, P, I, ""},
		{"16 bytes", {0x01000001, P, I, 0}, false, false, -EINVAL, false, 0, 0,
		 "<5>cap_bprm_set_security: get_file_caps returned -22 for /bin/prog\n"},
		{"13 bytes", {0x01000001, P, I}, true, false, -EINVAL, false, 0, 0,
		 "<5>cap_bprm_set_security: get_file_caps returned -22 for /bin/prog\n"},
		{"version 2", {0x02000001, P, I}, false, false, -EINVAL, false, 0, 0,
		 "<5>get_file_caps: cap_from_disk returned -22 for /bin/prog\n"
		 "<5>cap_bprm_set_security: get_file_caps returned -22 for /bin/prog\n"},
		{"version 0", {0x00000001, P, I}, false, false, -EINVAL, false, 0, 0,
		 "<5>get_file_caps: cap_from_disk returned -22 for /bin/prog\n"
		 "<5>cap_bprm_set_security: get_file_caps returned -22 for /bin/prog\n"},
		{"mount without set-uid", {0x01000001, P, I}, false, true, 0, false, 0, 0, ""},
		{"malformed on a mount without set-uid", {0x02000001, P, I, 0}, false, true, 0, false, 0, 0, ""},
	};
	caller->ts.uid = caller->ts.euid = 1000;
	for (const Case &c : cases) {
		FakeProgram prog;
		if (!c.words.empty())
			prog.set(c.words);
		if (c.extra_byte)
			prog.value.push_back(0);
		prog.mnt.mnt_flags = c.nosuid ? MNT_NOSUID : 0;
		linux_binprm b = {};
		b.file = &prog.f;
		b.filename = "/bin/prog";
		b.e_uid = b.e_gid = 1000;
		b.cap_permitted = b.cap_inheritable = ALL; // whatever was there before
		b.cap_effective = true;
		printk_log().clear();
		EXPECT_EQ(cap_bprm_set_security(&b), c.want) << c.what;
		EXPECT_EQ(b.cap_effective, c.eff) << c.what;
		EXPECT_EQ(b.cap_permitted, c.permitted) << c.what;
		EXPECT_EQ(b.cap_inheritable, c.inheritable) << c.what;
		EXPECT_EQ(printk_log(), c.log) << c.what;
	}

	// An inode without attribute operations has no file capabilities.
	FakeProgram plain;
	plain.ino.i_op = nullptr;
	linux_binprm b = {};
	b.file = &plain.f;
	b.filename = "/bin/plain";
	b.e_uid = b.e_gid = 1000;
	EXPECT_EQ(cap_bprm_set_security(&b), 0);
	EXPECT_EQ(b.cap_permitted, 0u);
}

// The whole exec computation: preparation then application, for callers
// in the host and in an environment whose bound holds everything. Only the
// host ever gets the machine-wide capabilities.
TEST_F(Capability, ExecCredentialsFollowTheBoundAndFileCapabilities)
{
	constexpr u32 RAW = 1u << CAP_NET_RAW, KILL = 1u << CAP_KILL, HOSTONLY = CAP_HOST_ONLY_MASK;
	constexpr u32 ENV_ALL = ALL & ~HOSTONLY;
	static_assert(HOSTONLY == (1u << 16 | 1u << 17 | 1u << 20 | 1u << 22 | 1u << 25 | 1u << 29));
	struct Case {
		const char *what;
		ve_struct *env;
		u32 env_bound;
		uid_t uid;            // the caller's ids (all four)
		u32 caps, inheritable; // the caller's permitted/effective and inheritable sets
		int file_uid;          // -1: not set-uid
		std::vector<u32> fcaps;
		int secure;
		u32 want_permitted, want_effective;
		uid_t want_euid;
	} cases[] = {
		{"host root", &ve0, 0, 0, HOST_BOUND, 0, -1, {}, 0, HOST_BOUND, HOST_BOUND, 0},
		{"host user, set-uid root", &ve0, 0, 1000, 0, 0, 0, {}, 0, HOST_BOUND, HOST_BOUND, 0},
		{"host user, plain program", &ve0, 0, 1000, 0, 0, -1, {}, 0, 0, 0, 1000},
		{"environment root, bound all ones", &ve101, ALL, 0, ENV_ALL, 0, -1, {}, 0, ENV_ALL, ENV_ALL, 0},
		{"environment user, set-uid root, bound all ones", &ve101, ALL, 1000, 0, 0, 0, {}, 0, ENV_ALL, ENV_ALL,
		 0},
		{"environment user, set-uid root, narrow bound", &ve101, RAW | KILL | (1u << CAP_SYS_TIME), 1000, 0, 0,
		 0, {}, 0, RAW | KILL, RAW | KILL, 0},
		{"file capabilities, effective", &ve0, 0, 1000, 0, 0, -1, {0x01000001, RAW, 0}, 0, RAW, RAW, 1000},
		{"file capabilities, not effective", &ve0, 0, 1000, 0, 0, -1, {0x01000000, RAW, 0}, 0, RAW, 0, 1000},
		{"file inheritable needs the caller's", &ve0, 0, 1000, 0, KILL, -1, {0x01000001, 0, KILL | RAW}, 0,
		 KILL, KILL, 1000},
		{"file capabilities beyond the environment's bound", &ve101, RAW, 1000, 0, 0, -1,
		 {0x01000001, RAW | (1u << CAP_SYS_MODULE), 0}, 0, RAW, RAW, 1000},
		{"no-root bit: root gets only its file's", &ve0, 0, 0, HOST_BOUND, 0, -1, {}, 1 << SECURE_NOROOT, 0, 0, 0},
	};
	for (const Case &c : cases) {
		ve_struct *env = c.env;
		if (env != &ve0)
			env->ve_cap_bset = c.env_bound;
		caller->ts.ve_task_info.exec_env = caller->ts.ve_task_info.owner_env = env;
		task_struct &t = caller->ts;
		t.uid = t.euid = t.suid = t.fsuid = c.uid;
		t.gid = t.egid = t.sgid = t.fsgid = c.uid;
		set_caps(caller, c.caps, c.inheritable, c.caps);
		securebits = c.secure;
		FakeProgram prog;
		if (!c.fcaps.empty())
			prog.set(c.fcaps);
		linux_binprm b = {};
		b.file = &prog.f;
		b.filename = "/bin/prog";
		b.e_uid = c.file_uid >= 0 ? c.file_uid : (int)c.uid;
		b.e_gid = (int)c.uid;
		ASSERT_EQ(cap_bprm_set_security(&b), 0) << c.what;
		cap_bprm_apply_creds(&b, 0);
		EXPECT_EQ(t.cap_permitted, c.want_permitted) << c.what;
		EXPECT_EQ(t.cap_effective, c.want_effective) << c.what;
		EXPECT_EQ(t.euid, c.want_euid) << c.what;
		EXPECT_EQ(t.cap_permitted & HOSTONLY & (env == &ve0 ? 0 : ALL), 0u) << c.what;
	}
	securebits = 0;
	caller->ts.ve_task_info.exec_env = caller->ts.ve_task_info.owner_env = &ve0;
}

TEST_F(Capability, ExecLeavesTheFirstProcessSetsAlone)
{
	run_as(t1);
	set_caps(t1, 0x3, 0, 0x7);
	t1->ts.uid = t1->ts.euid = 0;
	linux_binprm b = {};
	b.cap_permitted = ALL;
	b.cap_effective = true;
	cap_bprm_apply_creds(&b, 0);
	EXPECT_EQ(caps_of(t1), (std::vector<u32>{0x3, 0, 0x7}));
}

TEST_F(Capability, SecureExecWhenAUserGainsCapabilitiesOrIdsDiffer)
{
	struct Case {
		const char *what;
		uid_t uid, euid;
		gid_t gid, egid;
		bool eff;
		u32 permitted, inheritable;
		int want;
	} cases[] = {
		{"plain user program", 1000, 1000, 100, 100, false, 0, 0, 0},
		{"user with file capabilities", 1000, 1000, 100, 100, false, 1, 0, 1},
		{"user with file inheritable only", 1000, 1000, 100, 100, false, 0, 1, 1},
		{"user with effective flag", 1000, 1000, 100, 100, true, 0, 0, 1},
		{"root with capabilities", 0, 0, 0, 0, true, ALL, ALL, 0},
		{"set-uid", 1000, 0, 100, 100, false, 0, 0, 1},
		{"set-gid", 1000, 1000, 100, 0, false, 0, 0, 1},
		{"root's set-uid to a user", 0, 1000, 0, 0, true, ALL, ALL, 1},
	};
	for (const Case &c : cases) {
		task_struct &t = caller->ts;
		t.uid = c.uid;
		t.euid = c.euid;
		t.gid = c.gid;
		t.egid = c.egid;
		linux_binprm b = {};
		b.cap_effective = c.eff;
		b.cap_permitted = c.permitted;
		b.cap_inheritable = c.inheritable;
		EXPECT_EQ(cap_bprm_secureexec(&b), c.want) << c.what;
	}
}

// ---- uid changes ---------------------------------------------------------------------

TEST_F(Capability, UidChangesFixUpTheSets)
{
	constexpr u32 FS = CAP_FS_MASK, P = 0xff;
	struct Case {
		const char *what;
		int kind;
		uid_t old_r, old_e, old_s;     // old ids (old fsuid in old_r for kind 8)
		uid_t new_r, new_e, new_s, new_fs;
		bool keep;
		int secure;
		u32 e, p;            // before
		u32 want_e, want_p;
		int want;
	} cases[] = {
		{"setuid 0 -> 500 clears both", LSM_SETID_ID, 0, 0, 0, 500, 500, 500, 500, false, 0, P, P, 0, 0, 0},
		{"keep flag keeps permitted, not effective", LSM_SETID_ID, 0, 0, 0, 500, 500, 500, 500, true, 0, P, P, 0,
		 P, 0},
		{"saved uid 0 stays: permitted kept", LSM_SETID_RE, 0, 0, 0, 500, 500, 0, 500, false, 0, P, P, 0, P, 0},
		{"effective back to 0", LSM_SETID_RES, 500, 500, 0, 500, 0, 0, 0, false, 0, 0, P, P, P, 0},
		{"no-fix-up bit", LSM_SETID_ID, 0, 0, 0, 500, 500, 500, 500, false, 1 << SECURE_NO_SETUID_FIXUP, P, P, P,
		 P, 0},
		{"fsuid 0 -> 500", LSM_SETID_FS, 0, 0, 0, 0, 0, 0, 500, false, 0, P, P, P & ~FS, P, 0},
		{"fsuid 500 -> 0", LSM_SETID_FS, 500, 0, 0, 0, 0, 0, 0, false, 0, 0xe0, 0x0f, 0xef, 0x0f, 0},
		{"unknown kind", 3, 0, 0, 0, 0, 0, 0, 0, false, 0, P, P, P, P, -EINVAL},
		{"unknown kind, no-fix-up bit", 16, 0, 0, 0, 0, 0, 0, 0, false, 1 << SECURE_NO_SETUID_FIXUP, P, P, P, P,
		 -EINVAL},
	};
	for (const Case &c : cases) {
		task_struct &t = caller->ts;
		t.uid = c.new_r;
		t.euid = c.new_e;
		t.suid = c.new_s;
		t.fsuid = c.new_fs;
		t.keep_capabilities = c.keep;
		securebits = c.secure;
		set_caps(caller, c.e, 0, c.p);
		EXPECT_EQ(cap_task_post_setuid(c.old_r, c.old_e, c.old_s, c.kind), c.want) << c.what;
		EXPECT_EQ(t.cap_effective, c.want_e) << c.what;
		EXPECT_EQ(t.cap_permitted, c.want_p) << c.what;
	}
	securebits = 0;
}

// ---- the other guards ------------------------------------------------------------------

TEST_F(Capability, TimeLogAndSchedulingGuards)
{
	constexpr u32 NICE = 1u << CAP_SYS_NICE, TIME = 1u << CAP_SYS_TIME, ADMIN = 1u << CAP_VE_ADMIN;
	set_caps(caller, TIME, 0, TIME);
	EXPECT_EQ(cap_settime(nullptr, nullptr), 0);
	set_caps(caller, 0, 0, TIME);
	EXPECT_EQ(cap_settime(nullptr, nullptr), -EPERM) << "permitted but not effective";
	set_caps(c410, TIME, 0, TIME);
	run_as(c410);
	EXPECT_EQ(cap_settime(nullptr, nullptr), -EPERM) << "a container's root and the host's clock";
	run_as(caller);

	for (int type = 0; type <= 10; type++) {
		set_caps(caller, 0, 0, 0);
		bool open = type == SYSLOG_ACTION_READ_ALL || type == SYSLOG_ACTION_SIZE_BUFFER;
		EXPECT_EQ(cap_syslog(type), open ? 0 : -EPERM) << "action " << type;
		set_caps(caller, ADMIN, 0, ADMIN);
		EXPECT_EQ(cap_syslog(type), 0) << "action " << type;
	}

	// Another task's priority, policy or I/O class: its permitted set
	// within the caller's, or CAP_SYS_NICE.
	using Hook = int (*)(task_struct *);
	const Hook hooks[] = {
		[](task_struct *p) { return cap_task_setnice(p, 0); },
		[](task_struct *p) { return cap_task_setscheduler(p, 0, nullptr); },
		[](task_struct *p) { return cap_task_setioprio(p, 0); },
	};
	for (Hook h : hooks) {
		set_caps(p300, 0, 0, 0x3);
		set_caps(caller, 0, 0, 0x7);
		EXPECT_EQ(h(&p300->ts), 0);
		set_caps(caller, 0, 0, 0x1);
		EXPECT_EQ(h(&p300->ts), -EPERM);
		set_caps(caller, NICE, 0, 0x1 | NICE);
		EXPECT_EQ(h(&p300->ts), 0);
	}

	set_caps(p300, 0, 0x5, 0);
	p300->ts.keep_capabilities = 1;
	cap_task_reparent_to_init(&p300->ts);
	EXPECT_EQ(caps_of(p300), (std::vector<u32>{ALL & ~SETPCAP, 0, ALL}));
	EXPECT_EQ(p300->ts.keep_capabilities, 0u);
}

// A netlink request is judged by what its sender held when it sent it,
// not by the receiver's sets; CAP_NET_ADMIN answers for the environment
// administrator's capability, and for nothing else.
TEST_F(Capability, NetlinkRequestsCarryTheSendersCapabilities)
{
	constexpr u32 NET_ADMIN = 1u << CAP_NET_ADMIN, VE_ADMIN = 1u << CAP_VE_ADMIN, SYS_ADMIN = 1u << CAP_SYS_ADMIN;
	struct Case {
		u32 sender;
		int cap, want;
	} cases[] = {
		{VE_ADMIN, CAP_VE_ADMIN, 0},
		{NET_ADMIN, CAP_VE_ADMIN, 0},
		{SYS_ADMIN, CAP_VE_ADMIN, -EPERM},
		{NET_ADMIN, CAP_NET_ADMIN, 0},
		{VE_ADMIN, CAP_NET_ADMIN, -EPERM},
		{NET_ADMIN, CAP_SYS_ADMIN, -EPERM},
		{0, CAP_NET_RAW, -EPERM},
	};
	for (const Case &c : cases) {
		struct sk_buff skb = {};
		NETLINK_CB(&skb).eff_cap = 0xdeadbeef;
		set_caps(caller, c.sender, 0, c.sender);
		ASSERT_EQ(cap_netlink_send(nullptr, &skb), 0);
		// The receiver's own sets do not count.
		set_caps(caller, ALL, 0, ALL);
		EXPECT_EQ(cap_netlink_recv(&skb, c.cap), c.want) << std::hex << c.sender << " asked for " << c.cap;
	}
}

// A write or attribute change drops a file's capabilities; an inode
// without the attribute, or without attribute operations, is left alone.
TEST_F(Capability, KillPrivRemovesFileCapabilities)
{
	FakeProgram prog;
	EXPECT_EQ(cap_inode_need_killpriv(&prog.d), 0);
	EXPECT_EQ(cap_inode_killpriv(&prog.d), 0);
	prog.set({0x01000000, 1, 0});
	EXPECT_EQ(cap_inode_need_killpriv(&prog.d), 1);
	EXPECT_EQ(cap_inode_killpriv(&prog.d), 0);
	EXPECT_EQ(prog.removed, 1);
	EXPECT_EQ(cap_inode_need_killpriv(&prog.d), 0);
	prog.ino.i_op = nullptr;
	EXPECT_EQ(cap_inode_need_killpriv(&prog.d), 0);
	EXPECT_EQ(cap_inode_killpriv(&prog.d), 0);
}

} // namespace
