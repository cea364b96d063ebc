// The capability system calls capget and capset, and the privilege test
// `capable`. What is allowed is the security layer's decision; this file finds
// the targets, copies to and from user space and holds the locks.
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

DEFINE_SPINLOCK(task_capability_lock);

namespace {

// task_capability_lock, then tasklist_lock for reading: the target cannot
// exit, and no other capset can slip in, between the check and the set.
class CapabilityLocks {
public:
	CapabilityLocks()
	{
		spin_lock(&task_capability_lock);
		read_lock(&tasklist_lock);
	}
	~CapabilityLocks()
	{
		read_unlock(&tasklist_lock);
		spin_unlock(&task_capability_lock);
	}
	CapabilityLocks(const CapabilityLocks &) = delete;
	CapabilityLocks &operator=(const CapabilityLocks &) = delete;
};

// Reads version and pid. On a version other than ours, ours is written back
// so user space can learn it, and nothing more is read.
[[nodiscard]] int read_cap_header(cap_user_header_t header, pid_t *pid)
{
	u32 version;
	if (get_user(version, &header->version))
		return -EFAULT;
	if (version != _KAVIX_CAPABILITY_VERSION) {
		if (put_user((u32)_KAVIX_CAPABILITY_VERSION, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
	if (get_user(*pid, &header->pid))
		return -EFAULT;
	return 0;
}

// The next thread of t's process. Threads of one process share an owner
// environment; anything else means the thread ring is corrupt.
struct task_struct *thread_after(struct task_struct *t)
{
	struct task_struct *n = next_thread(t);
	BUG_ON(n->ve_task_info.owner_env != t->ve_task_info.owner_env);
	return n;
}

struct NewCaps {
	kernel_cap_t effective, inheritable, permitted;

	// 0 when the security layer allowed and the sets were stored.
	[[nodiscard]] int apply(struct task_struct *target) const
	{
		int ret = cap_capset_check(target, &effective, &inheritable, &permitted);
		if (!ret)
			cap_capset_set(target, &effective, &inheritable, &permitted);
		return ret;
	}
};

// pid -1: every thread the caller's environment can see, except the caller
// and the threads of containers' init processes. 0 when at least one target
// took the sets or when there was no target at all.
[[nodiscard]] int cap_set_all(const NewCaps &caps)
{
	struct ve_struct *env = get_exec_env();
	int ret = -EPERM;
	bool found = false;

	for (struct task_struct *g = first_task_ve(); g; g = next_task_ve(g)) {
		// A container's list holds only processes it owns.
		BUG_ON(!ve_is_super(env) && g->ve_task_info.owner_env != env);
		struct task_struct *t = g;
		do {
			if (t == current || is_container_init(t->group_leader))
				continue;
			found = true;
			if (!caps.apply(t))
				ret = 0;
		} while ((t = thread_after(t)) != g);
	}
	return found ? ret : 0;
}

// pid < -1: every thread of every process in the group, members' first
// threads included. Same result rule as cap_set_all.
[[nodiscard]] int cap_set_pg(int pgrp_nr, const NewCaps &caps)
{
	int ret = -EPERM;
	bool found = false;
	struct pid *pgrp = find_vpid(pgrp_nr);

	for (struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID); g; g = next_pid_task(g, PIDTYPE_PGID)) {
		struct task_struct *t = g;
		do {
			found = true;
			if (!caps.apply(t))
				ret = 0;
		} while ((t = thread_after(t)) != g);
	}
	return found ? ret : 0;
}

} // namespace

KAPI long sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
	pid_t pid;
	int ret = read_cap_header(header, &pid);
	if (ret)
		return ret;
	if (pid < 0)
		return -EINVAL;

	__user_cap_data_struct data;
	{
		CapabilityLocks locks;
		struct task_struct *target = current;
		if (pid && pid != task_pid_vnr(current)) {
			target = find_task_by_vpid(pid);
			if (!target)
				return -ESRCH;
		}
		ret = cap_capget(target, &data.effective, &data.inheritable, &data.permitted);
	}
	if (ret)
		return ret;
	if (copy_to_user(dataptr, &data, sizeof(data)))
		return -EFAULT;
	return 0;
}

KAPI long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
	pid_t pid;
	int ret = read_cap_header(header, &pid);
	if (ret)
		return ret;

	bool self = pid == 0 || pid == task_pid_vnr(current);
	// Refused before the data is read, so an unprivileged caller cannot use
	// the call to probe its own address space.
	if (!self && !capable(CAP_SETPCAP))
		return -EPERM;

	NewCaps caps;
	if (get_user(caps.effective, &data->effective) || get_user(caps.inheritable, &data->inheritable) ||
	    get_user(caps.permitted, &data->permitted))
		return -EFAULT;

	CapabilityLocks locks;
	if (pid >= 0) {
		struct task_struct *target = current;
		if (!self) {
			target = find_task_by_vpid(pid);
			if (!target)
				return -ESRCH;
		}
		return caps.apply(target);
	}
	if (pid == -1)
		return cap_set_all(caps);
	// -pid would overflow for the most negative pid; no group has that number.
	if (pid == INT32_MIN)
		return 0;
	return cap_set_pg(-pid, caps);
}

KAPI int __capable(struct task_struct *t, int cap)
{
	if (cap_capable(t, cap))
		return 0;
	t->flags |= PF_SUPERPRIV;
	return 1;
}

KAPI int capable(int cap) { return __capable(current, cap); }
