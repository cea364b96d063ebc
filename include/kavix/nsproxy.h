// The namespaces a task sees, shared between tasks until one of them asks
// for a private copy. Only the mount namespace lives here so far.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/atomic.h>

struct mnt_namespace;
struct task_struct;
struct fs_struct;

struct nsproxy {
	atomic_t count;
	struct mnt_namespace *mnt_ns;
};

KAPI struct nsproxy init_nsproxy;

KAPI int copy_namespaces(unsigned long flags, struct task_struct *tsk);
KAPI void exit_task_namespaces(struct task_struct *tsk);
KAPI void free_nsproxy(struct nsproxy *ns);
KAPI int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct fs_struct *new_fs);
KAPI void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *n);
static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
