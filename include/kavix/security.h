// The security decisions of the kernel. There is no pluggable module: every
// decision point calls the default capability checks declared here directly.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/capability.h>

struct task_struct;

// 0 when the capability's bit is in the task's effective set, else -EPERM.
KAPI [[nodiscard]] int cap_capable(struct task_struct *tsk, int cap);

// capget/capset policy. The caller holds task_capability_lock and
// tasklist_lock, so the target's sets cannot change between check and set.
KAPI int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
KAPI [[nodiscard]] int cap_capset_check(struct task_struct *target, const kernel_cap_t *effective,
					const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
KAPI void cap_capset_set(struct task_struct *target, const kernel_cap_t *effective,
			 const kernel_cap_t *inheritable, const kernel_cap_t *permitted);

struct mm_struct;
// Commits pages of virtual memory to an address space (0 or -ENOMEM); the
// super-user digs a little deeper into what is left.
KAPI [[nodiscard]] int cap_vm_enough_memory(struct mm_struct *mm, long pages);
// Kinds of id change for cap_task_post_setuid.
#define LSM_SETID_ID 1  // setuid
#define LSM_SETID_RE 2  // setreuid
#define LSM_SETID_RES 4 // setresuid
#define LSM_SETID_FS 8  // setfsuid: the first argument is the old fsuid
// Capabilities after a uid change; -EINVAL for another kind.
KAPI int cap_task_post_setuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid, int flags);
// The tracee's permitted set must lie within the tracer's, or the tracer
// needs CAP_SYS_PTRACE: 0 or -EPERM.
KAPI [[nodiscard]] int cap_ptrace(struct task_struct *parent, struct task_struct *child);
struct linux_binprm;
// Why an exec may not raise privileges: the caller shares its file-system
// context, file table or signal handlers, or is traced (by a tracer that
// held CAP_SYS_PTRACE when it attached, or not).
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4
// Installs the exec's ids and capabilities on the current task (task lock
// held); a rise an unsafe exec may not have is dropped.
KAPI void cap_bprm_apply_creds(struct linux_binprm *bprm, int unsafe);
// The same rule with CAP_SYS_NICE, for changing another task's priority.
KAPI [[nodiscard]] int cap_task_setnice(struct task_struct *p, int nice);

struct dentry;
// Setting or removing an attribute of the "security." name space:
// "security.capability" needs CAP_SETFCAP, any other such name CAP_SYS_ADMIN
// or the environment administrator's capability; 0 or -EPERM.
KAPI [[nodiscard]] int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
					  int flags);
KAPI [[nodiscard]] int cap_inode_removexattr(struct dentry *dentry, const char *name);
