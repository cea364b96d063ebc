// The namespaces a task sees, gathered in one shared, counted nsproxy:
// tasks that share every namespace share the proxy, and a request for a new
// namespace builds a new proxy from the old one.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/atomic.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct user_namespace;
struct net;
struct task_struct;
struct fs_struct;

struct nsproxy {
	atomic_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns;
	struct user_namespace *user_ns;
	struct net *net_ns;
};

// Clone flags that ask for a new namespace of some kind.
#define CLONE_NAMESPACE_FLAGS 0x7c020000

KAPI struct nsproxy init_nsproxy;

KAPI int copy_namespaces(unsigned long flags, struct task_struct *tsk);
KAPI struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct fs_struct *new_fs);
KAPI void exit_task_namespaces(struct task_struct *tsk);
KAPI void free_nsproxy(struct nsproxy *ns);
KAPI int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct fs_struct *new_fs);
KAPI void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *n);
// The task's mount namespace, with a reference for the caller.
KAPI struct mnt_namespace *get_task_mnt_ns(struct task_struct *tsk);
KAPI int nsproxy_cache_init(void);
static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
