// The tasks a priority call names: one process, a process group or a
// user's threads, as the caller's environment sees them.
#pragma once

#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/resource.h>
#include <kavix/user_namespace.h>
#include <kavix/errno.h>

// Calls fn(task) for every task the selector names (PRIO_PROCESS,
// PRIO_PGRP, PRIO_USER; who 0 is the caller's own) until fn returns false.
// -ESRCH when the user has no structure, else 0. Under tasklist_lock.
template <typename Fn> static inline int for_each_prio_task(int which, int who, Fn fn)
{
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		return 0;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		for (struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID); p; p = next_pid_task(p, PIDTYPE_PGID))
			if (!fn(p))
				break;
		return 0;
	}
	default: { // PRIO_USER
		uid_t uid = who ? who : current->uid;
		struct user_struct *user = nullptr;
		if (uid != current->uid) {
			user = find_user(uid);
			if (!user)
				return -ESRCH;
		}
		// Every thread the caller's environment sees.
		for (struct task_struct *g = first_task_ve(); g; g = next_task_ve(g)) {
			struct task_struct *p = g;
			do {
				if (p->uid == uid && !fn(p)) {
					free_uid(user);
					return 0;
				}
				p = next_thread(p);
			} while (p != g);
		}
		free_uid(user);
		return 0;
	}
	}
}
