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
// The program's capabilities at exec preparation: its file capabilities,
// or the bound for root. 0, or the error that fails the exec (-EINVAL for
// a malformed "security.capability").
KAPI [[nodiscard]] int cap_bprm_set_security(struct linux_binprm *bprm);
// Installs the exec's ids and capabilities on the current task (task lock
// held); a rise an unsafe exec may not have is dropped.
KAPI void cap_bprm_apply_creds(struct linux_binprm *bprm, int unsafe);
// 1 when the new program must run in secure mode (the loader tells it so).
KAPI int cap_bprm_secureexec(struct linux_binprm *bprm);
struct ve_struct;
// What exec may grant in an environment.
KAPI kernel_cap_t cap_exec_bound(const struct ve_struct *env);
// Changing another task's nice value, policy or I/O priority: the target's
// permitted set must lie within the caller's, or the caller needs
// CAP_SYS_NICE; 0 or -EPERM.
KAPI [[nodiscard]] int cap_task_setnice(struct task_struct *p, int nice);
struct sched_param;
KAPI [[nodiscard]] int cap_task_setscheduler(struct task_struct *p, int policy, struct sched_param *param);
KAPI [[nodiscard]] int cap_task_setioprio(struct task_struct *p, int ioprio);
struct timespec;
struct timezone;
// Setting the clock needs CAP_SYS_TIME: 0 or -EPERM.
KAPI [[nodiscard]] int cap_settime(const struct timespec *ts, const struct timezone *tz);
// The kernel log: reading it all and its size for everybody, the rest for
// the environment's administrator; 0 or -EPERM.
KAPI [[nodiscard]] int cap_syslog(int type);
// A kernel thread handed to the kernel-thread daemon starts over with the
// initial sets.
KAPI void cap_task_reparent_to_init(struct task_struct *p);

struct dentry;
// Setting or removing an attribute of the "security." name space:
// "security.capability" needs CAP_SETFCAP, any other such name CAP_SYS_ADMIN
// or the environment administrator's capability; 0 or -EPERM.
KAPI [[nodiscard]] int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
					  int flags);
KAPI [[nodiscard]] int cap_inode_removexattr(struct dentry *dentry, const char *name);
// A write or an attribute change of a file with file capabilities drops
// them: need_killpriv is 1 when the inode carries a value, killpriv
// removes it (0 when there was none).
KAPI int cap_inode_need_killpriv(struct dentry *dentry);
KAPI [[nodiscard]] int cap_inode_killpriv(struct dentry *dentry);

struct socket;
struct sk_buff;
// A netlink message records its sender's effective set when it is sent
// (0); a receiver asks that record whether the sender held a capability
// (0 or -EPERM). CAP_NET_ADMIN stands for the environment administrator's
// capability, which the network configuration calls ask for.
KAPI [[nodiscard]] int cap_netlink_send(struct socket *sock, struct sk_buff *skb);
KAPI [[nodiscard]] int cap_netlink_recv(struct sk_buff *skb, int cap);
