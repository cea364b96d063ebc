// Credentials, run in a kernel-created process that changes its own ids:
// the set*id transitions as a table (privileged and not, saved ids, fsuid,
// capabilities kept or dropped), refusals that leave every id as it was,
// the per-user process counts and limit, a new user's keyrings,
// supplementary groups, and user namespaces.
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/cred.h>
#include <kavix/user_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/key.h>
#include <kavix/workqueue.h>
#include "../../security/keys/internal.h"
#include "ktask.h"

#define NC ((unsigned)-1)
#define ALL_CAPS CAP_FULL_SET
#define NO_CAPS CAP_EMPTY_SET

struct ids {
	uid_t r, e, s, fs;
};

static void set_ids(struct ids u, struct ids g, kernel_cap_t caps, bool keep)
{
	current->uid = u.r;
	current->euid = u.e;
	current->suid = u.s;
	current->fsuid = u.fs;
	current->gid = g.r;
	current->egid = g.e;
	current->sgid = g.s;
	current->fsgid = g.fs;
	current->cap_effective = current->cap_permitted = caps;
	current->keep_capabilities = keep;
}

static bool ids_are(struct ids u, struct ids g)
{
	return current->uid == u.r && current->euid == u.e && current->suid == u.s && current->fsuid == u.fs &&
	       current->gid == g.r && current->egid == g.e && current->sgid == g.s && current->fsgid == g.fs;
}

// Back to the root user of the initial namespace.
static void back_to_root(void)
{
	if (current->user != &root_user)
		switch_uid(get_uid(&root_user));
	set_ids({0, 0, 0, 0}, {0, 0, 0, 0}, ALL_CAPS, false);
}

enum call { SETUID, SETREUID, SETRESUID, SETFSUID, SETGID, SETREGID, SETRESGID, SETFSGID };

static long do_call(enum call c, uid_t a, uid_t b, uid_t d)
{
	switch (c) {
	case SETUID:
		return sys_setuid(a);
	case SETREUID:
		return sys_setreuid(a, b);
	case SETRESUID:
		return sys_setresuid(a, b, d);
	case SETFSUID:
		return sys_setfsuid(a);
	case SETGID:
		return sys_setgid(a);
	case SETREGID:
		return sys_setregid(a, b);
	case SETRESGID:
		return sys_setresgid(a, b, d);
	case SETFSGID:
		return sys_setfsgid(a);
	}
	return -1;
}

static void test_transitions(struct selftest_ctx *__kt)
{
	const struct ids g0 = {0, 0, 0, 0}, u0 = {0, 0, 0, 0};
	const kernel_cap_t fs = CAP_FS_MASK;
	static const struct {
		struct ids u, g;     // before
		kernel_cap_t caps;
		bool keep;
		enum call c;
		uid_t a, b, d;
		long result;
		struct ids u2, g2;   // after
		kernel_cap_t eff, perm;
	} cases[] = {
		// setuid: privileged sets all but fsuid's copy; unprivileged only
		// to its real or saved uid, leaving the saved uid.
		{u0, g0, ALL_CAPS, false, SETUID, 500, 0, 0, 0, {500, 500, 500, 500}, g0, NO_CAPS, NO_CAPS},
		{u0, g0, ALL_CAPS, true, SETUID, 500, 0, 0, 0, {500, 500, 500, 500}, g0, NO_CAPS, ALL_CAPS},
		{{500, 500, 0, 500}, g0, NO_CAPS, false, SETUID, 0, 0, 0, 0, {500, 0, 0, 0}, g0, NO_CAPS, NO_CAPS},
		{{500, 500, 500, 500}, g0, NO_CAPS, false, SETUID, 600, 0, 0, -EPERM, {500, 500, 500, 500}, g0, NO_CAPS, NO_CAPS},
		// setreuid: the saved uid follows a changed effective uid.
		{u0, g0, ALL_CAPS, false, SETREUID, NC, 700, 0, 0, {0, 700, 700, 700}, g0, NO_CAPS, ALL_CAPS},
		{{500, 600, 600, 600}, g0, NO_CAPS, false, SETREUID, NC, 500, 0, 0, {500, 500, 600, 500}, g0, NO_CAPS, NO_CAPS},
		{{500, 600, 600, 600}, g0, NO_CAPS, false, SETREUID, 700, NC, 0, -EPERM, {500, 600, 600, 600}, g0, NO_CAPS, NO_CAPS},
		{{500, 600, 700, 600}, g0, NO_CAPS, false, SETREUID, 600, NC, 0, 0, {600, 600, 600, 600}, g0, NO_CAPS, NO_CAPS},
		{{500, 600, 700, 600}, g0, NO_CAPS, false, SETREUID, NC, 700, 0, 0, {500, 700, 700, 700}, g0, NO_CAPS, NO_CAPS},
		// setresuid: unprivileged may permute its three ids only.
		{{1, 2, 3, 2}, g0, NO_CAPS, false, SETRESUID, 3, 1, 2, 0, {3, 1, 2, 1}, g0, NO_CAPS, NO_CAPS},
		{{1, 2, 3, 2}, g0, NO_CAPS, false, SETRESUID, NC, NC, 4, -EPERM, {1, 2, 3, 2}, g0, NO_CAPS, NO_CAPS},
		{{1, 2, 3, 2}, g0, NO_CAPS, false, SETRESUID, NC, 3, NC, 0, {1, 3, 3, 3}, g0, NO_CAPS, NO_CAPS},
		{u0, g0, ALL_CAPS, false, SETRESUID, 9, 8, 7, 0, {9, 8, 7, 8}, g0, NO_CAPS, NO_CAPS},
		{u0, g0, ALL_CAPS, false, SETRESUID, NC, 8, NC, 0, {0, 8, 0, 8}, g0, NO_CAPS, ALL_CAPS},
		// setfsuid returns the old one; the file-system capabilities follow it.
		{{5, 6, 7, 6}, g0, NO_CAPS, false, SETFSUID, 9, 0, 0, 6, {5, 6, 7, 6}, g0, NO_CAPS, NO_CAPS},
		{{5, 6, 7, 6}, g0, NO_CAPS, false, SETFSUID, 7, 0, 0, 6, {5, 6, 7, 7}, g0, NO_CAPS, NO_CAPS},
		{u0, g0, ALL_CAPS, false, SETFSUID, 9, 0, 0, 0, {0, 0, 0, 9}, g0, ALL_CAPS & ~fs, ALL_CAPS},
		// Group ids, with CAP_SETGID or among the caller's own.
		{u0, g0, ALL_CAPS, false, SETGID, 40, 0, 0, 0, u0, {40, 40, 40, 40}, ALL_CAPS, ALL_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETGID, 42, 0, 0, 0, u0, {40, 42, 42, 42}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETGID, 41, 0, 0, -EPERM, u0, {40, 41, 42, 41}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETREGID, NC, 42, 0, 0, u0, {40, 42, 42, 42}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETREGID, 42, NC, 0, -EPERM, u0, {40, 41, 42, 41}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETRESGID, 42, 40, 41, 0, u0, {42, 40, 41, 40}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETRESGID, 43, NC, NC, -EPERM, u0, {40, 41, 42, 41}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, NO_CAPS, false, SETFSGID, 99, 0, 0, 41, u0, {40, 41, 42, 41}, NO_CAPS, NO_CAPS},
		{u0, {40, 41, 42, 41}, ALL_CAPS, false, SETFSGID, 99, 0, 0, 41, u0, {40, 41, 42, 99}, ALL_CAPS, ALL_CAPS},
	};
	int i = 0;
	for (auto &c : cases) {
		set_ids(c.u, c.g, c.caps, c.keep);
		long r = do_call(c.c, c.a, c.b, c.d);
		bool ok = r == c.result && ids_are(c.u2, c.g2) && current->cap_effective == c.eff &&
			  current->cap_permitted == c.perm;
		// The line reported is the case's index in the table.
		selftest_check(__kt, ok, "credential transition case", __FILE__, i);
		// A real uid that changed moved the task to that user's structure.
		if (c.u2.r != c.u.r)
			KT_EXPECT_EQ(current->user->uid, current->uid);
		back_to_root();
		i++;
	}

	uid_t r, e, s;
	set_ids({1, 2, 3, 2}, {4, 5, 6, 5}, NO_CAPS, false);
	KT_EXPECT(sys_getresuid(&r, &e, &s) == 0 && r == 1 && e == 2 && s == 3);
	KT_EXPECT(sys_getresgid(&r, &e, &s) == 0 && r == 4 && e == 5 && s == 6);
	KT_EXPECT_EQ(sys_getresuid(&r, &e, (uid_t *)0xfffffffe), -EFAULT);
	back_to_root();
}

// ---- the per-user structure ------------------------------------------------------------

static void test_user_accounting(struct selftest_ctx *__kt)
{
	int root_procs = atomic_read(&root_user.processes);
	KT_EXPECT_EQ(sys_setuid(800), 0);
	KT_EXPECT(current->user != &root_user && current->user->uid == 800);
	KT_EXPECT_EQ(atomic_read(&current->user->processes), 1);
	KT_EXPECT_EQ(atomic_read(&root_user.processes), root_procs - 1);
	// Another lookup finds the same structure.
	struct user_struct *u = alloc_uid(&init_user_ns, 800);
	KT_EXPECT(u == current->user);
	struct user_struct *f = find_user(800);
	KT_EXPECT(f == u);
	free_uid(f);
	free_uid(u);
	KT_EXPECT(find_user(4242) == nullptr);
	free_uid(nullptr);
	// The new user came with its user keyrings, and they go with it.
	struct key *ring = find_keyring_by_name("_uid.800", 0);
	KT_EXPECT(!IS_ERR(ring) && ring->uid == 800);
	if (!IS_ERR(ring))
		key_put(ring);
	back_to_root();
	KT_EXPECT_EQ(atomic_read(&root_user.processes), root_procs);
	flush_scheduled_work();
	flush_scheduled_work(); // the reap, then the release of what it dropped
	KT_EXPECT_EQ(PTR_ERR(find_keyring_by_name("_uid.800", 0)), -ENOKEY);

	// A user at its process limit cannot be switched to, even by root, and
	// the call leaves every id as it was.
	struct rlimit saved = current->signal->rlim[RLIMIT_NPROC];
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
	set_ids({0, 0, 0, 0}, {0, 0, 0, 0}, ALL_CAPS, false);
	KT_EXPECT_EQ(sys_setuid(900), -EAGAIN);
	KT_EXPECT_EQ(sys_setreuid(900, 901), -EAGAIN);
	KT_EXPECT_EQ(sys_setresuid(900, 901, 902), -EAGAIN);
	KT_EXPECT(ids_are({0, 0, 0, 0}, {0, 0, 0, 0}) && current->user == &root_user);
	KT_EXPECT_EQ(current->cap_effective, (kernel_cap_t)ALL_CAPS);
	// The namespace's root is not bound by it.
	current->uid = 5;
	KT_EXPECT_EQ(sys_setuid(0), 0);
	current->signal->rlim[RLIMIT_NPROC] = saved;
	back_to_root();

	// A user namespace has its own users; freed while a user of it is
	// still held, that user stays valid for its holder.
	struct user_namespace *ns = clone_user_ns(&init_user_ns);
	KT_EXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	KT_EXPECT(current->user != &root_user && current->user->uid == 0 && current->user == ns->root_user);
	struct user_struct *held = alloc_uid(ns, 77);
	struct user_struct *other = alloc_uid(&init_user_ns, 77);
	KT_EXPECT(held && other && held != other);
	free_uid(other);
	switch_uid(get_uid(&root_user));
	put_user_ns(ns);
	KT_EXPECT_EQ(held->uid, 77u);
	KT_EXPECT_EQ(atomic_read(&held->__count), 1);
	free_uid(held);
	KT_EXPECT(find_user(77) == nullptr);
}

// ---- supplementary groups ----------------------------------------------------------------

static void test_groups(struct selftest_ctx *__kt)
{
	gid_t *list = (gid_t *)kmalloc(2048 * sizeof(gid_t), GFP_KERNEL);
	gid_t three[] = {30, 10, 20};
	KT_EXPECT_EQ(sys_setgroups(3, three), 0);
	KT_EXPECT_EQ(sys_getgroups(0, nullptr), 3);
	KT_EXPECT_EQ(sys_getgroups(2, list), -EINVAL);
	KT_EXPECT_EQ(sys_getgroups(-1, list), -EINVAL);
	KT_EXPECT_EQ(sys_getgroups(3, list), 3);
	KT_EXPECT(list[0] == 10 && list[1] == 20 && list[2] == 30); // installed sorted
	current->fsgid = 5;
	static const gid_t members[] = {5, 10, 20, 30}, others[] = {0, 15, 31};
	for (gid_t g : members)
		KT_EXPECT(in_group_p(g));
	for (gid_t g : others)
		KT_EXPECT(!in_group_p(g));
	current->egid = 6;
	KT_EXPECT(in_egroup_p(6) && in_egroup_p(20) && !in_egroup_p(5));

	// Longer lists live in page blocks: 33 ids take one, 2048 two; the
	// search works across blocks.
	for (int i = 0; i < 2048; i++)
		list[i] = 4000 - 2 * i;
	KT_EXPECT_EQ(sys_setgroups(33, list), 0);
	KT_EXPECT(current->group_info->nblocks == 1 && current->group_info->blocks[0] != current->group_info->small_block);
	KT_EXPECT_EQ(sys_setgroups(2048, list), 0);
	KT_EXPECT_EQ(current->group_info->nblocks, 2);
	KT_EXPECT(in_group_p(4000) && in_group_p(4000 - 2 * 1500) && in_group_p(4000 - 2 * 2047) && !in_group_p(3999));
	KT_EXPECT_EQ(sys_getgroups(2048, list), 2048);
	bool sorted = true;
	for (int i = 1; i < 2048; i++)
		sorted &= list[i - 1] < list[i];
	KT_EXPECT(sorted);

	// Refusals change nothing.
	KT_EXPECT_EQ(sys_setgroups(65537, list), -EINVAL);
	KT_EXPECT_EQ(sys_setgroups(-1, list), -EINVAL);
	KT_EXPECT_EQ(sys_setgroups(4, (gid_t *)0xfffffff8), -EFAULT);
	kernel_cap_t eff = current->cap_effective;
	current->cap_effective = cap_drop(eff, CAP_TO_MASK(CAP_SETGID));
	KT_EXPECT_EQ(sys_setgroups(1, three), -EPERM);
	current->cap_effective = eff;
	KT_EXPECT_EQ(sys_getgroups(0, nullptr), 2048);
	KT_EXPECT_EQ(sys_setgroups(0, nullptr), 0);
	KT_EXPECT_EQ(sys_getgroups(0, nullptr), 0);
	kfree(list);
	back_to_root();
}

KSELFTEST_THREADS(cred)
{
	run_in_process(__kt, test_transitions);
	run_in_process(__kt, test_user_accounting);
	run_in_process(__kt, test_groups);
}
