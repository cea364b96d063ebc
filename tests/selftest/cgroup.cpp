// Control groups seen from inside: css sets shared by tasks with the same
// groups and given back when they leave, a move into the current group
// changing nothing, group paths, the task walk, release notification
// queued when a notify-on-release group empties, and cgroup_clone for a
// subsystem no hierarchy carries.
#include <kavix/selftest.h>
#include <kavix/cgroup.h>
#include <kavix/kthread.h>
#include <kavix/namei.h>
#include <kavix/dcache.h>
#include <kavix/syscalls.h>
#include <kavix/workqueue.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include "ktask.h"

namespace {

int sleeper(void *)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

struct cgroup *group_at(const char *path)
{
	struct nameidata nd;
	if (path_lookup(path, 0, &nd))
		return nullptr;
	auto *cgrp = (struct cgroup *)nd.dentry->d_fsdata;
	path_release(&nd);
	return cgrp;
}

int attach_locked(struct cgroup *cgrp, struct task_struct *tsk)
{
	MutexGuard g(&cgroup_mutex);
	return attach_task(cgrp, tsk);
}

void check_paths(struct selftest_ctx *__kt, struct cgroup *b)
{
	char buf[16];
	KT_EXPECT_EQ(cgroup_path(b, buf, sizeof(buf)), 0);
	KT_EXPECT(!strcmp(buf, "/ka/kb"));
	KT_EXPECT_EQ(cgroup_path(b->parent, buf, sizeof(buf)), 0);
	KT_EXPECT(!strcmp(buf, "/ka"));
	KT_EXPECT_EQ(cgroup_path(b->top_cgroup, buf, sizeof(buf)), 0);
	KT_EXPECT(!strcmp(buf, "/"));
	KT_EXPECT_EQ(cgroup_path(&rootnode.top_cgroup, buf, sizeof(buf)), 0);
	KT_EXPECT(!strcmp(buf, "/"));
	KT_EXPECT_EQ(cgroup_path(b, buf, 6), -ENAMETOOLONG);
	KT_EXPECT_EQ(cgroup_path(b, buf, 7), 0);
}

} // namespace

KSELFTEST_THREADS(cgroup)
{
	// No hierarchy carries cpuacct: cloning changes nothing.
	int sets0 = css_set_count;
	KT_EXPECT_EQ(cgroup_clone(current, &cpuacct_subsys), 0);
	KT_EXPECT_EQ(css_set_count, sets0);

	KT_EXPECT_EQ(sys_mkdir("/ktcg", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"cgroup", (char *)"/ktcg", (char *)"cgroup", 0, (void *)"cpuacct"), 0);
	KT_EXPECT_EQ(sys_mkdir("/ktcg/ka", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/ktcg/ka/kb", 0755), 0);
	struct cgroup *a = group_at("/ktcg/ka");
	struct cgroup *b = group_at("/ktcg/ka/kb");
	KT_EXPECT(a && b && b->parent == a);
	if (!a || !b)
		return;
	check_paths(__kt, b);

	struct task_struct *t1 = kthread_run(sleeper, nullptr, "ktcg1");
	struct task_struct *t2 = kthread_run(sleeper, nullptr, "ktcg2");
	KT_EXPECT(!IS_ERR(t1) && !IS_ERR(t2));
	if (IS_ERR(t1) || IS_ERR(t2))
		return;
	// The second task into the same group takes the set the first made.
	sets0 = css_set_count;
	KT_EXPECT_EQ(attach_locked(a, t1), 0);
	KT_EXPECT_EQ(css_set_count, sets0 + 1);
	KT_EXPECT_EQ(attach_locked(a, t2), 0);
	KT_EXPECT_EQ(css_set_count, sets0 + 1);
	KT_EXPECT(t1->cgroups == t2->cgroups);
	KT_EXPECT_EQ(atomic_read(&t1->cgroups->ref.refcount), 2);
	KT_EXPECT_EQ(atomic_read(&a->count), 1); // one (set, subsystem) pair
	// A move into the group it is in already: nothing changes.
	struct css_set *set = t1->cgroups;
	KT_EXPECT_EQ(attach_locked(a, t1), 0);
	KT_EXPECT(t1->cgroups == set);
	KT_EXPECT_EQ(css_set_count, sets0 + 1);

	// The walk finds exactly the two.
	KT_EXPECT_EQ(cgroup_task_count(a), 2);
	int seen = 0, others = 0;
	struct cgroup_iter it;
	cgroup_iter_start(a, &it);
	while (struct task_struct *t = cgroup_iter_next(a, &it)) {
		if (t == t1 || t == t2)
			seen++;
		else
			others++;
	}
	cgroup_iter_end(a, &it);
	KT_EXPECT_EQ(seen, 2);
	KT_EXPECT_EQ(others, 0);
	KT_EXPECT_EQ(sys_rmdir("/ktcg/ka"), -EBUSY);

	// The emptied notify-on-release group is queued for the agent, which
	// needs cgroup_mutex and so cannot take it off while it is held here.
	KT_EXPECT_EQ(attach_locked(b, t2), 0);
	set_bit(CGRP_NOTIFY_ON_RELEASE, &b->flags);
	{
		MutexGuard g(&cgroup_mutex);
		KT_EXPECT_EQ(attach_task(b->top_cgroup, t2), 0);
		KT_EXPECT_EQ(atomic_read(&b->count), 0);
		KT_EXPECT(test_bit(CGRP_RELEASABLE, &b->flags));
		KT_EXPECT(!list_empty(&b->release_list));
		// a keeps t1 and its child group: not queued.
		KT_EXPECT(list_empty(&a->release_list));
	}
	flush_scheduled_work();
	KT_EXPECT(list_empty(&b->release_list));

	// The task that exits inside a gives its set back and empties a.
	sets0 = css_set_count;
	kthread_stop(t1);
	KT_EXPECT(wait_until([&] { return atomic_read(&a->count) == 0; }));
	KT_EXPECT_EQ(css_set_count, sets0 - 1);
	KT_EXPECT_EQ(sys_rmdir("/ktcg/ka"), -EBUSY); // kb is still there
	KT_EXPECT_EQ(sys_rmdir("/ktcg/ka/kb"), 0);
	KT_EXPECT_EQ(sys_rmdir("/ktcg/ka"), 0);
	kthread_stop(t2);
	KT_EXPECT_EQ(sys_umount((char *)"/ktcg", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/ktcg"), 0);
}
