// The default capability checks: what a capability test answers, which
// new capability sets a task may give itself through capset, how exec
// computes the sets from the program's file capabilities and the
// environment's bound, and the guards of time, log, scheduling, the
// "security." attributes and netlink requests that every decision point
// asks directly.
#include <kavix/security.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/signal.h>
#include <kavix/netlink.h>

int securebits;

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
	if (issecure(SECURE_NO_SETUID_FIXUP))
		return flags == LSM_SETID_ID || flags == LSM_SETID_RE || flags == LSM_SETID_RES || flags == LSM_SETID_FS
			       ? 0
			       : -EINVAL;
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

// What exec may grant inside env. The host's bound is its own; an
// environment's loses the capabilities that reach the whole machine
// (modules, raw I/O, accounting, kexec, the clock, fair shares), whatever
// it was given, so only the host ever holds them.
KAPI kernel_cap_t cap_exec_bound(const struct ve_struct *env)
{
	if (ve_is_super(env))
		return env->ve_cap_bset;
	return env->ve_cap_bset & ~CAP_HOST_ONLY_MASK;
}

// A program's capabilities as its "security.capability" value gives them:
// a version word whose top byte is 1 (bit 0: the effective flag), then the
// permitted and the inheritable set, all little-endian.
static int cap_from_disk(const struct vfs_cap_data *caps, struct linux_binprm *bprm)
{
	// This machine is little-endian: the words are read as they are.
	u32 magic = caps->magic_etc;
	if ((magic & VFS_CAP_REVISION_MASK) != VFS_CAP_REVISION)
		return -EINVAL;
	bprm->cap_effective = (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0;
	bprm->cap_permitted = caps->permitted;
	bprm->cap_inheritable = caps->inheritable;
	return 0;
}

static void bprm_clear_caps(struct linux_binprm *bprm)
{
	bprm->cap_inheritable = bprm->cap_permitted = CAP_EMPTY_SET;
	bprm->cap_effective = false;
}

static int get_file_caps(struct linux_binprm *bprm)
{
	bprm_clear_caps(bprm);
	// A mount without set-uid programs grants nothing through files either.
	if (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)
		return 0;
	struct dentry *dentry = bprm->file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->getxattr)
		return 0;
	struct vfs_cap_data caps;
	ssize_t size = inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0);
	if (size == -ENODATA || size == -EOPNOTSUPP || size == 0)
		return 0;
	int rc;
	if (size < 0) {
		rc = (int)size;
	} else if (size != XATTR_CAPS_SZ) {
		rc = -EINVAL;
	} else {
		size = inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, &caps, XATTR_CAPS_SZ);
		if (size < 0) {
			rc = (int)size;
		} else if (size != XATTR_CAPS_SZ) {
			rc = -EINVAL;
		} else {
			rc = cap_from_disk(&caps, bprm);
			if (rc)
				printk(KERN_NOTICE "%s: cap_from_disk returned %d for %s\n", __func__, rc, bprm->filename);
		}
	}
	if (rc)
		bprm_clear_caps(bprm);
	return rc;
}

KAPI int cap_bprm_set_security(struct linux_binprm *bprm)
{
	int ret = get_file_caps(bprm);
	if (ret)
		printk(KERN_NOTICE "%s: get_file_caps returned %d for %s\n", __func__, ret, bprm->filename);
	// Root, or a set-uid-root program, starts from the whole bound.
	if (!issecure(SECURE_NOROOT)) {
		if (bprm->e_uid == 0 || current->uid == 0) {
			struct ve_struct *env = get_exec_env();
			kernel_cap_t bound = ve_is_super(env) ? CAP_FULL_SET : cap_exec_bound(env);
			bprm->cap_inheritable = bprm->cap_permitted = bound;
		}
		if (bprm->e_uid == 0)
			bprm->cap_effective = true;
	}
	return ret;
}

// A tracer or a task sharing the caller's state could take over the raised
// program: only a caller that could raise its ids (and capabilities) by
// itself gets the rise then. A tracer that held CAP_SYS_PTRACE when it
// attached may watch a privileged program anyway.
KAPI void cap_bprm_apply_creds(struct linux_binprm *bprm, int unsafe)
{
	struct task_struct *tsk = current;
	kernel_cap_t new_permitted = cap_combine(cap_intersect(tsk->cap_inheritable, bprm->cap_inheritable),
						 cap_intersect(bprm->cap_permitted, cap_exec_bound(get_exec_env())));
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
	// The first process keeps the sets it was started with.
	if (tsk->pid != 1) {
		tsk->cap_permitted = new_permitted;
		tsk->cap_effective = bprm->cap_effective ? new_permitted : CAP_EMPTY_SET;
	}
	tsk->keep_capabilities = 0;
}

KAPI int cap_bprm_secureexec(struct linux_binprm *bprm)
{
	struct task_struct *tsk = current;
	if (tsk->uid != 0 && (bprm->cap_effective || !cap_isclear(bprm->cap_permitted) ||
			      !cap_isclear(bprm->cap_inheritable)))
		return 1;
	return tsk->euid != tsk->uid || tsk->egid != tsk->gid;
}

KAPI int cap_ptrace(struct task_struct *parent, struct task_struct *child)
{
	if (!cap_issubset(child->cap_permitted, parent->cap_permitted) && !__capable(parent, CAP_SYS_PTRACE))
		return -EPERM;
	return 0;
}

// Changing another task's priority, policy or I/O class: its permitted
// set must lie within the caller's, or the caller needs CAP_SYS_NICE.
static int cap_safe_nice(struct task_struct *p)
{
	if (!cap_issubset(p->cap_permitted, current->cap_permitted) && !capable(CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

KAPI int cap_task_setnice(struct task_struct *p, int) { return cap_safe_nice(p); }
KAPI int cap_task_setscheduler(struct task_struct *p, int, struct sched_param *) { return cap_safe_nice(p); }
KAPI int cap_task_setioprio(struct task_struct *p, int) { return cap_safe_nice(p); }

// The clock is the machine's: a container's root keeps CAP_SYS_TIME for
// its own timers but never sets the host's time.
KAPI int cap_settime(const struct timespec *, const struct timezone *)
{
	return capable(CAP_SYS_TIME) && ve_is_super(get_exec_env()) ? 0 : -EPERM;
}

// Reading the whole log and asking its size are open to all; everything
// else (reading and clearing it, the console level) is the administrator's.
KAPI int cap_syslog(int type)
{
	if (type == SYSLOG_ACTION_READ_ALL || type == SYSLOG_ACTION_SIZE_BUFFER)
		return 0;
	return capable(CAP_VE_ADMIN) ? 0 : -EPERM;
}

KAPI void cap_task_reparent_to_init(struct task_struct *p)
{
	p->cap_effective = CAP_INIT_EFF_SET;
	p->cap_inheritable = CAP_INIT_INH_SET;
	p->cap_permitted = CAP_FULL_SET;
	p->keep_capabilities = 0;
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

KAPI int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->getxattr)
		return 0;
	return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

KAPI int cap_inode_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->removexattr)
		return 0;
	int err = inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
	return err == -ENODATA ? 0 : err;
}

KAPI int cap_netlink_send(struct socket *, struct sk_buff *skb)
{
	NETLINK_CB(skb).eff_cap = current->cap_effective;
	return 0;
}

KAPI int cap_netlink_recv(struct sk_buff *skb, int cap)
{
	kernel_cap_t sender = NETLINK_CB(skb).eff_cap;
	if (cap == CAP_VE_ADMIN && cap_raised(sender, CAP_NET_ADMIN))
		return 0;
	return cap_raised(sender, cap) ? 0 : -EPERM;
}
