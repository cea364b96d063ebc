// The default capability checks: what a capability test answers and which
// new capability sets a task may give itself through capset.
#include <kavix/security.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/binfmts.h>

KAPI int cap_capable(struct task_struct *tsk, int cap)
{
	return cap_raised(tsk->cap_effective, cap) ? 0 : -EPERM;
}

KAPI int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	*effective = target->cap_effective;
	*inheritable = target->cap_inheritable;
	*permitted = target->cap_permitted;
	return 0;
}

KAPI int cap_capset_check(struct task_struct *target, const kernel_cap_t *effective,
			  const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	// Only a task's own sets can be changed: a privileged caller cannot push
	// capabilities into, or strip them from, another task.
	if (target != current)
		return -EPERM;

	// Raising an inheritable bit one neither permits nor already inherits is
	// what CAP_SETPCAP is for; ask for it only when it is needed, so the
	// used-privilege mark means the privilege was really used.
	if (!cap_issubset(*inheritable, cap_combine(target->cap_inheritable, current->cap_permitted)) &&
	    !capable(CAP_SETPCAP))
		return -EPERM;

	if (!cap_issubset(*permitted, cap_intersect(target->cap_permitted, current->cap_permitted)))
		return -EPERM;

	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	return 0;
}

KAPI void cap_capset_set(struct task_struct *target, const kernel_cap_t *effective,
			 const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	target->cap_effective = *effective;
	target->cap_inheritable = *inheritable;
	target->cap_permitted = *permitted;
}

KAPI int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	int cap_sys_admin = cap_capable(current, CAP_SYS_ADMIN) == 0;
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// A task that leaves root entirely loses its capabilities (unless it asked
// to keep them); the effective set follows the effective uid to and from 0.
static void cap_emulate_setxuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid)
{
	if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) && current->uid != 0 && current->euid != 0 &&
	    current->suid != 0 && !current->keep_capabilities) {
		cap_clear(current->cap_permitted);
		cap_clear(current->cap_effective);
	}
	if (old_euid == 0 && current->euid != 0)
		cap_clear(current->cap_effective);
	if (old_euid != 0 && current->euid == 0)
		current->cap_effective = current->cap_permitted;
}

KAPI int cap_task_post_setuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid, int flags)
{
	switch (flags) {
	case LSM_SETID_ID:
	case LSM_SETID_RE:
	case LSM_SETID_RES:
		cap_emulate_setxuid(old_ruid, old_euid, old_suid);
		return 0;
	case LSM_SETID_FS:
		// old_ruid is the old fsuid here: the file-system capabilities
		// follow the fsuid to and from 0.
		if (old_ruid == 0 && current->fsuid != 0)
			current->cap_effective &= ~CAP_FS_MASK;
		if (old_ruid != 0 && current->fsuid == 0)
			current->cap_effective |= current->cap_permitted & CAP_FS_MASK;
		return 0;
	default:
		return -EINVAL;
	}
}

// A tracer or a task sharing the caller's state could take over the raised
// program: only a caller that could raise its ids (and capabilities) by
// itself gets the rise then. A tracer that held CAP_SYS_PTRACE when it
// attached may watch a privileged program anyway.
KAPI void cap_bprm_apply_creds(struct linux_binprm *bprm, int unsafe)
{
	struct task_struct *tsk = current;
	kernel_cap_t new_permitted = bprm->cap_permitted;
	if (bprm->e_uid != (int)tsk->uid || bprm->e_gid != (int)tsk->gid ||
	    !cap_issubset(new_permitted, tsk->cap_permitted)) {
		set_dumpable(tsk->mm, suid_dumpable);
		tsk->pdeath_signal = 0;
		if (unsafe & ~LSM_UNSAFE_PTRACE_CAP) {
			if (!capable(CAP_SETUID)) {
				bprm->e_uid = (int)tsk->uid;
				bprm->e_gid = (int)tsk->gid;
			}
			if (!capable(CAP_SETPCAP))
				new_permitted = cap_intersect(new_permitted, tsk->cap_permitted);
		}
	}
	tsk->suid = tsk->euid = tsk->fsuid = (uid_t)bprm->e_uid;
	tsk->sgid = tsk->egid = tsk->fsgid = (gid_t)bprm->e_gid;
	tsk->cap_permitted = new_permitted;
	tsk->cap_effective = cap_intersect(bprm->cap_effective, new_permitted);
	tsk->keep_capabilities = 0;
}

KAPI int cap_ptrace(struct task_struct *parent, struct task_struct *child)
{
	if (!cap_issubset(child->cap_permitted, parent->cap_permitted) && !__capable(parent, CAP_SYS_PTRACE))
		return -EPERM;
	return 0;
}

KAPI int cap_task_setnice(struct task_struct *p, int nice)
{
	if (!cap_issubset(p->cap_permitted, current->cap_permitted) && !capable(CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

static int cap_security_xattr(const char *name)
{
	static const char prefix[] = "security.";
	if (strncmp(name, prefix, sizeof(prefix) - 1))
		return 0;
	if (!strcmp(name, "security.capability"))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	return capable(CAP_SYS_ADMIN) || capable(CAP_VE_ADMIN) ? 0 : -EPERM;
}

KAPI int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int)
{
	return cap_security_xattr(name);
}

KAPI int cap_inode_removexattr(struct dentry *, const char *name) { return cap_security_xattr(name); }
