// What the control-group core and its file system share: the css-set link
// records, the group housekeeping, release checks and the file system's
// registration. Everything here runs under cgroup_mutex unless it says
// otherwise.
#pragma once

#include <kavix/cgroup.h>
#include <kavix/backing-dev.h>
#include <kavix/fs.h>
#include <kavix/bug.h>

// Every subsystem the image has, by id (empty slots skipped).
#define for_each_subsys_id(i)                                  \
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)          \
		if (!subsys[i]) {                              \
		} else

KAPI struct backing_dev_info cgroup_backing_dev_info;
KAPI struct file_system_type cgroup_fs_type;

// count link records on head; -ENOMEM frees any made.
KAPI [[nodiscard]] int allocate_links(int count, struct list_head *head);
KAPI void free_cg_links(struct list_head *head);
// Ties cg to cgrp through one record of tmp_links; css_set_lock held for writing.
KAPI void link_css_set(struct list_head *tmp_links, struct css_set *cg, struct cgroup *cgrp);
KAPI void put_css_set(struct css_set *cg);
// Queues the group for the release agent when nothing holds it any more.
KAPI void check_for_release(struct cgroup *cgrp);
// Whether other code pins a subsystem state of the group.
KAPI bool cgroup_has_css_refs(const struct cgroup *cgrp);
// The task's group in the hierarchy of root; the caller holds the RCU read
// side, the task's lock or cgroup_mutex.
KAPI struct cgroup *task_cgroup_in(struct task_struct *task, const struct cgroupfs_root *root);
KAPI void init_cgroup_housekeeping(struct cgroup *cgrp);
KAPI void init_cgroup_root(struct cgroupfs_root *root);
// Installs a subsystem's new state in the group (back pointer, count 0).
KAPI void init_cgroup_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp);
