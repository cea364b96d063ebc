// The machinery the three System V kinds share: identifier tables and their
// lookups, creation by key, the permission and owner tests, memory freed
// after a grace period, the user permission records and the /proc listings.
#pragma once

#include <kavix/ipc.h>
#include <kavix/ipc_namespace.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/fs.h>
#include <kavix/nsproxy.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/sched.h>

struct seq_file;

// Identifiers: slot + IPCMNI * sequence. The calls refuse negative ones
// before looking anything up.
static inline int ipc_buildid(int slot, int seq) { return slot + IPCMNI * seq; }
static inline int ipcid_to_idx(int id) { return (int)((unsigned)id % IPCMNI); }
static inline int ipcid_to_seq(int id) { return (int)((unsigned)id / IPCMNI); }
// A stale identifier: its slot now holds another object.
static inline bool ipc_checkid(const struct kern_ipc_perm *ipcp, int id) { return ipcid_to_seq(id) != ipcp->seq; }

// What a get call asks for. requested_id is -1, or the identifier a
// checkpoint module restores.
struct ipc_params {
	key_t key;
	int flg;
	union {
		size_t size; // segments
		int nsems;   // semaphore sets
	} u;
	int requested_id;
};

struct ipc_ops {
	int (*create)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *ipcp, int flg);
	int (*more_checks)(struct kern_ipc_perm *ipcp, struct ipc_params *params); // may be null
};

KAPI void ipc_init_ids(struct ipc_ids *ids);
KAPI int ipc_get_maxid(struct ipc_ids *ids);
KAPI int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int limit, int requested_id);
KAPI int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params);
KAPI int ipcperms(struct kern_ipc_perm *ipcp, short flag);
// The owner test of IPC_RMID and IPC_SET.
KAPI bool ipc_owner_or_admin(const struct kern_ipc_perm *ipcp);
KAPI void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);

// Lookups by identifier (ipc_lock) or, holding rwsem already
// (ipc_lock_down): the object locked, or -EINVAL for an empty slot or an
// object being removed. The _check forms add the sequence test (-EIDRM).
KAPI struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id);
KAPI struct kern_ipc_perm *ipc_lock_down(struct ipc_ids *ids, int id);
KAPI struct kern_ipc_perm *ipc_lock_check(struct ipc_ids *ids, int id);
KAPI struct kern_ipc_perm *ipc_lock_check_down(struct ipc_ids *ids, int id);
// Objects come back from the lookups locked, so the lock pairs go through
// these two, out of the lock-rule analysis' sight.
static inline void ipc_lock_by_ptr(struct kern_ipc_perm *ipcp) __no_lock_analysis { spin_lock(&ipcp->lock); }
static inline void ipc_unlock(struct kern_ipc_perm *ipcp) __no_lock_analysis { spin_unlock(&ipcp->lock); }

// The object a kind's IPC_STAT (with the sequence test) or its own _STAT
// command (by_slot: the identifier is a slot) reports: locked, once the
// caller may read it; -EINVAL, -EIDRM or -EACCES otherwise.
KAPI struct kern_ipc_perm *ipc_lock_for_stat(struct ipc_ids *ids, int id, bool by_slot);

// What IPC_SET stores of every kind, from the permission record at the
// start of the caller's control record of either layout. The whole
// record (size64 or size_old bytes) is read into whole: -EFAULT when it
// cannot be.
struct ipc_setbuf {
	uid_t uid;
	gid_t gid;
	umode_t mode;
};
KAPI long ipc_copy_setbuf(const void *buf, int version, void *whole, size_t size64, size_t size_old,
			  struct ipc_setbuf *out);

// IPC_RMID and IPC_SET of a kind: the table's rwsem for writing, the
// lookup with the sequence test and the owner test (-EPERM). rmid removes
// the object (and unlocks it); set does the kind's part of IPC_SET with the
// object locked and may refuse, else the owner fields are stored.
template <typename Rmid, typename Set>
static inline long ipcctl_down(struct ipc_ids *ids, int id, int cmd, const struct ipc_setbuf *setbuf, Rmid rmid,
			       Set set)
{
	WriteSemGuard g(&ids->rwsem);
	struct kern_ipc_perm *ipcp = ipc_lock_check_down(ids, id);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	if (!ipc_owner_or_admin(ipcp)) {
		ipc_unlock(ipcp);
		return -EPERM;
	}
	if (cmd == IPC_RMID) {
		rmid(ipcp);
		return 0;
	}
	long err = set(ipcp);
	if (!err) {
		ipcp->uid = setbuf->uid;
		ipcp->gid = setbuf->gid;
		ipcp->mode = (u16)((ipcp->mode & ~S_IRWXUGO) | (setbuf->mode & S_IRWXUGO));
	}
	ipc_unlock(ipcp);
	return err;
}

// Scratch buffers and objects: up to a page from the charged general
// allocator, above it from the charged virtual allocator. Objects keep a
// use count and are freed a grace period after the last put.
KAPI void *ipc_alloc(int size);
KAPI void ipc_free(void *ptr, int size);
KAPI void *ipc_rcu_alloc(int size);
KAPI void ipc_rcu_getref(void *ptr);
KAPI void ipc_rcu_putref(void *ptr);

KAPI void kernel_to_ipc64_perm(const struct kern_ipc_perm *in, struct ipc64_perm *out);
KAPI void ipc64_perm_to_ipc_perm(const struct ipc64_perm *in, struct ipc_perm *out);
KAPI int ipc_parse_version(int *cmd);

// The kinds' part of namespace creation and destruction.
KAPI int sem_init_ns(struct ipc_namespace *ns);
KAPI void sem_exit_ns(struct ipc_namespace *ns);
KAPI int msg_init_ns(struct ipc_namespace *ns);
KAPI void msg_exit_ns(struct ipc_namespace *ns);
KAPI int shm_init_ns(struct ipc_namespace *ns);
KAPI void shm_exit_ns(struct ipc_namespace *ns);
// A namespace's table of one kind, made empty (the host's are static,
// others allocated here); 0 or -ENOMEM.
KAPI int ipc_init_ns_ids(struct ipc_ids **ids);
// Destroys every object of the table, each locked, with rwsem held for
// writing (destroy unlocks), then frees an allocated table.
KAPI void ipc_exit_ns_ids(struct ipc_namespace *ns, struct ipc_ids **ids,
			  void (*destroy)(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp));

// Calls fn (identifier, object) for every object of the table in slot
// order, each locked, with rwsem held for writing; the first non-zero
// result ends the walk and is returned. The checkpoint modules' walkers.
template <typename Fn> static inline int ipc_walk_ids(struct ipc_ids *ids, Fn fn)
{
	WriteSemGuard g(&ids->rwsem);
	int seen = 0;
	for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
		struct kern_ipc_perm *ipcp = ipc_lock_down(ids, idx);
		if (IS_ERR(ipcp))
			continue;
		seen++;
		int err = fn(ipc_buildid(idx, ipcp->seq), ipcp);
		ipc_unlock(ipcp);
		if (err)
			return err;
	}
	return 0;
}

// The /proc/sysvipc listing of one kind (0 semaphores, 1 messages, 2
// segments): show prints one object's line.
KAPI void ipc_init_proc_interface(const char *path, const char *header, int ids,
				  int (*show)(struct seq_file *s, void *it));
KAPI void sem_init(void);
KAPI void msg_init(void);
KAPI void shm_init(void);

static inline struct ipc_namespace *current_ipc_ns(void) { return current->nsproxy->ipc_ns; }

// The process a task belongs to, as its own pid namespace numbers it.
static inline pid_t ipc_task_pid(struct task_struct *tsk) { return pid_vnr(task_pid(tsk->group_leader)); }

// An object's owner or creator is the caller.
static inline bool ipc_is_owner(const struct kern_ipc_perm *ipcp, uid_t euid)
{
	return euid == ipcp->cuid || euid == ipcp->uid;
}
