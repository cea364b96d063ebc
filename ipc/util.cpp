// What the System V kinds share: the identifier tables of a namespace, the
// creation of objects by key, the permission and owner tests, the objects'
// memory (freed a grace period after the last use, so that a lookup that
// found a slot may still lock the object and see it deleted), the user
// permission records and the /proc/sysvipc listings of the opener's
// namespace.
#include "util.h"
#include <kavix/capability.h>
#include <kavix/cred.h>
#include <kavix/highuid.h>
#include <kavix/init.h>
#include <kavix/nsproxy.h>
#include <kavix/proc_fs.h>
#include <kavix/rcupdate.h>
#include <kavix/sched.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/stat.h>
#include <kavix/string.h>
#include <kavix/vmalloc.h>
#include <kavix/workqueue.h>
#include <asm/uaccess.h>

KAPI void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	ids->seq_max = 65535;
	init_rwsem(&ids->rwsem);
	idr_init(&ids->map);
}

static struct kern_ipc_perm *slot(struct ipc_ids *ids, int idx)
{
	return (struct kern_ipc_perm *)idr_find(&ids->map, idx);
}

// Calls fn on the objects from slot 0 upward until it returns true or every
// object was seen; the object it stopped at, or null.
template <typename Fn> static struct kern_ipc_perm *walk_slots(struct ipc_ids *ids, Fn fn)
{
	int seen = 0;
	for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
		struct kern_ipc_perm *p = slot(ids, idx);
		if (!p)
			continue;
		seen++;
		if (fn(idx, p))
			return p;
	}
	return nullptr;
}

// The first object with the key, locked; rwsem is held.
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
	struct kern_ipc_perm *p = walk_slots(ids, [key](int, struct kern_ipc_perm *q) { return q->key == key; });
	if (p)
		ipc_lock_by_ptr(p);
	return p;
}

KAPI int ipc_get_maxid(struct ipc_ids *ids)
{
	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	int max = -1;
	walk_slots(ids, [&max](int idx, struct kern_ipc_perm *) {
		max = idx;
		return false;
	});
	return max;
}

KAPI int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int limit, int requested_id)
{
	int id, err;
	if (requested_id >= 0) {
		int want = ipcid_to_idx(requested_id);
		err = idr_get_new_above(&ids->map, new_perm, want, &id);
		if (!err && id != want)
			idr_remove(&ids->map, id);
		if (err || id != want)
			return -EEXIST;
	} else {
		if (limit > IPCMNI)
			limit = IPCMNI;
		if (ids->in_use >= limit)
			return -ENOSPC;
		err = idr_get_new(&ids->map, new_perm, &id);
		if (err)
			return err;
	}
	ids->in_use++;
	new_perm->cuid = new_perm->uid = current->euid;
	new_perm->gid = new_perm->cgid = current->egid;
	if (requested_id >= 0) {
		new_perm->seq = ipcid_to_seq(requested_id);
	} else {
		new_perm->seq = ids->seq++;
		if (ids->seq > ids->seq_max)
			ids->seq = 0;
	}
	spin_lock_init(&new_perm->lock);
	new_perm->deleted = 0;
	ipc_lock_by_ptr(new_perm);
	return id;
}

// Creation retries while the kind's create finds the map's spare layers
// used up by another creator (-EAGAIN).
static int ipcget_new(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
		      struct ipc_params *params)
{
	int err;
	do {
		if (!idr_pre_get(&ids->map, GFP_KERNEL))
			return -ENOMEM;
		WriteSemGuard g(&ids->rwsem);
		err = ops->create(ns, params);
	} while (err == -EAGAIN);
	return err;
}

// The object found by key, locked: -EEXIST for an exclusive creation, the
// kind's checks, the permission test, then its identifier.
static int ipc_check_perms(struct kern_ipc_perm *ipcp, const struct ipc_ops *ops, struct ipc_params *params)
{
	if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL))
		return -EEXIST;
	if (ops->more_checks) {
		int err = ops->more_checks(ipcp, params);
		if (err)
			return err;
	}
	if (ipcperms(ipcp, (short)params->flg))
		return -EACCES;
	int err = ops->associate(ipcp, params->flg);
	return err ? err : ipcp->id;
}

static int ipcget_public(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
			 struct ipc_params *params)
{
	int err;
	do {
		bool spare = idr_pre_get(&ids->map, GFP_KERNEL);
		WriteSemGuard g(&ids->rwsem);
		struct kern_ipc_perm *ipcp = ipc_findkey(ids, params->key);
		if (!ipcp) {
			if (!(params->flg & IPC_CREAT))
				err = -ENOENT;
			else if (!spare)
				err = -ENOMEM;
			else
				err = ops->create(ns, params);
		} else {
			err = ipc_check_perms(ipcp, ops, params);
			ipc_unlock(ipcp);
		}
	} while (err == -EAGAIN);
	return err;
}

KAPI int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params)
{
	if (params->key == IPC_PRIVATE)
		return ipcget_new(ns, ids, ops, params);
	return ipcget_public(ns, ids, ops, params);
}

KAPI int ipcperms(struct kern_ipc_perm *ipcp, short flag)
{
	int requested = (flag >> 6) | (flag >> 3) | flag;
	int granted = ipcp->mode;
	if (ipc_is_owner(ipcp, current->euid))
		granted >>= 6;
	else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
		granted >>= 3;
	if ((requested & ~granted & 0007) && !capable(CAP_IPC_OWNER))
		return -1;
	return 0;
}

KAPI bool ipc_owner_or_admin(const struct kern_ipc_perm *ipcp)
{
	return ipc_is_owner(ipcp, current->euid) || capable(CAP_VE_ADMIN);
}

KAPI void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	idr_remove(&ids->map, ipcid_to_idx(ipcp->id));
	ids->in_use--;
	ipcp->deleted = 1;
}

KAPI struct kern_ipc_perm *ipc_lock_down(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out = slot(ids, ipcid_to_idx(id));
	if (!out)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	ipc_lock_by_ptr(out);
	return out;
}

// The slot is read under rwsem, the object locked after it is released:
// the kernel does not preempt, so no grace period ends in between and the
// object's memory stays.
KAPI struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out;
	{
		ReadSemGuard g(&ids->rwsem);
		out = slot(ids, ipcid_to_idx(id));
	}
	if (!out)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	ipc_lock_by_ptr(out);
	if (out->deleted) {
		ipc_unlock(out);
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	}
	return out;
}

static struct kern_ipc_perm *checked(struct kern_ipc_perm *out, int id)
{
	if (IS_ERR(out))
		return out;
	if (ipc_checkid(out, id)) {
		ipc_unlock(out);
		return (struct kern_ipc_perm *)ERR_PTR(-EIDRM);
	}
	return out;
}

KAPI struct kern_ipc_perm *ipc_lock_check(struct ipc_ids *ids, int id) { return checked(ipc_lock(ids, id), id); }
KAPI struct kern_ipc_perm *ipc_lock_check_down(struct ipc_ids *ids, int id)
{
	return checked(ipc_lock_down(ids, id), id);
}

KAPI struct kern_ipc_perm *ipc_lock_for_stat(struct ipc_ids *ids, int id, bool by_slot)
{
	struct kern_ipc_perm *ipcp;
	if (by_slot)
		ipcp = id < IPCMNI ? ipc_lock(ids, id) : (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	else
		ipcp = ipc_lock_check(ids, id);
	if (!IS_ERR(ipcp) && ipcperms(ipcp, 0444)) {
		ipc_unlock(ipcp);
		return (struct kern_ipc_perm *)ERR_PTR(-EACCES);
	}
	return ipcp;
}

// ---- memory ----------------------------------------------------------------------------

KAPI void *ipc_alloc(int size)
{
	if (size > (int)PAGE_SIZE)
		return ub_vmalloc((unsigned long)size);
	return kmalloc((size_t)size, GFP_KERNEL_UBC);
}

KAPI void ipc_free(void *ptr, int size)
{
	if (size > (int)PAGE_SIZE)
		vfree(ptr);
	else
		kfree(ptr);
}

// The hidden header in front of every object. The grace period's head and
// the work item that frees virtual memory are never needed at once.
struct ipc_rcu_hdr {
	atomic_t refcount;
	bool vmalloced;
	union {
		struct rcu_head rcu;
		struct work_struct work;
	};
} __aligned(8);

static struct ipc_rcu_hdr *hdr_of(void *ptr) { return (struct ipc_rcu_hdr *)ptr - 1; }

KAPI void *ipc_rcu_alloc(int size)
{
	size_t total = sizeof(struct ipc_rcu_hdr) + (size_t)size;
	bool big = total > PAGE_SIZE;
	struct ipc_rcu_hdr *h = (struct ipc_rcu_hdr *)(big ? ub_vmalloc(total) : kmalloc(total, GFP_KERNEL_UBC));
	if (!h)
		return nullptr;
	atomic_set(&h->refcount, 1);
	h->vmalloced = big;
	return h + 1;
}

KAPI void ipc_rcu_getref(void *ptr) { atomic_inc(&hdr_of(ptr)->refcount); }

// vfree may sleep: not from the grace period's callback.
static void ipc_vfree_work(struct work_struct *work)
{
	vfree(container_of(work, struct ipc_rcu_hdr, work));
}

static void ipc_rcu_free(struct rcu_head *head)
{
	struct ipc_rcu_hdr *h = container_of(head, struct ipc_rcu_hdr, rcu);
	if (h->vmalloced) {
		INIT_WORK(&h->work, ipc_vfree_work);
		schedule_work(&h->work);
	} else {
		kfree(h);
	}
}

KAPI void ipc_rcu_putref(void *ptr)
{
	struct ipc_rcu_hdr *h = hdr_of(ptr);
	if (atomic_dec_and_test(&h->refcount))
		call_rcu(&h->rcu, ipc_rcu_free);
}

// ---- user records ----------------------------------------------------------------------

KAPI void kernel_to_ipc64_perm(const struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	memset(out, 0, sizeof(*out));
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = (u16)in->seq;
}

KAPI void ipc64_perm_to_ipc_perm(const struct ipc64_perm *in, struct ipc_perm *out)
{
	out->key = in->key;
	out->uid = high2lowuid(in->uid);
	out->gid = high2lowgid(in->gid);
	out->cuid = high2lowuid(in->cuid);
	out->cgid = high2lowgid(in->cgid);
	out->mode = in->mode;
	out->seq = in->seq;
}

KAPI long ipc_copy_setbuf(const void *buf, int version, void *whole, size_t size64, size_t size_old,
			  struct ipc_setbuf *out)
{
	if (copy_from_user(whole, buf, version == IPC_64 ? size64 : size_old))
		return -EFAULT;
	if (version == IPC_64) {
		const struct ipc64_perm *p = (const struct ipc64_perm *)whole;
		*out = {p->uid, p->gid, p->mode};
	} else {
		const struct ipc_perm *p = (const struct ipc_perm *)whole;
		*out = {p->uid, p->gid, p->mode};
	}
	return 0;
}

KAPI int ipc_parse_version(int *cmd)
{
	if (*cmd & IPC_64) {
		*cmd ^= IPC_64;
		return IPC_64;
	}
	return IPC_OLD;
}

KAPI int ipc_init_ns_ids(struct ipc_ids **ids)
{
	if (!*ids) {
		*ids = (struct ipc_ids *)kmalloc(sizeof(struct ipc_ids), GFP_KERNEL_UBC);
		if (!*ids)
			return -ENOMEM;
	}
	ipc_init_ids(*ids);
	return 0;
}

KAPI void ipc_exit_ns_ids(struct ipc_namespace *ns, struct ipc_ids **ids,
			  void (*destroy)(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp))
{
	{
		WriteSemGuard g(&(*ids)->rwsem);
		for (int idx = 0; idx < IPCMNI && (*ids)->in_use > 0; idx++) {
			struct kern_ipc_perm *p = slot(*ids, idx);
			if (!p)
				continue;
			ipc_lock_by_ptr(p);
			destroy(ns, p); // unlocks
		}
	}
	kfree(*ids);
	*ids = nullptr;
}

// ---- /proc/sysvipc ---------------------------------------------------------------------

namespace {

struct ipc_proc_iface {
	const char *path;
	const char *header;
	int ids;
	int (*show)(struct seq_file *s, void *it);
};

struct ipc_proc_iter {
	struct ipc_namespace *ns;
	struct ipc_proc_iface *iface;
};

struct ipc_ids *iter_ids(struct seq_file *s)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *tables[] = {iter->ns->sem_ids, iter->ns->msg_ids, iter->ns->shm_ids};
	return tables[iter->iface->ids];
}

// The first object at slot pos or above, locked, with *new_pos past it.
struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
	int below = 0;
	for (int idx = 0; idx < pos && idx < IPCMNI && below < ids->in_use; idx++)
		if (slot(ids, idx))
			below++;
	if (below >= ids->in_use)
		return nullptr;
	for (int idx = (int)pos; idx < IPCMNI; idx++) {
		struct kern_ipc_perm *p = slot(ids, idx);
		if (p) {
			*new_pos = idx + 1;
			ipc_lock_by_ptr(p);
			return p;
		}
	}
	return nullptr;
}

// The table's rwsem is held from start to stop.
void *sysvipc_proc_start(struct seq_file *s, loff_t *pos) __no_lock_analysis
{
	struct ipc_ids *ids = iter_ids(s);
	down_read(&ids->rwsem);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(ids, *pos - 1, pos);
}

void *sysvipc_proc_next(struct seq_file *s, void *it, loff_t *pos)
{
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((struct kern_ipc_perm *)it);
	return sysvipc_find_ipc(iter_ids(s), *pos, pos);
}

void sysvipc_proc_stop(struct seq_file *s, void *it) __no_lock_analysis
{
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((struct kern_ipc_perm *)it);
	up_read(&iter_ids(s)->rwsem);
}

int sysvipc_proc_show(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	if (it == SEQ_START_TOKEN)
		return seq_puts(s, iter->iface->header);
	return iter->iface->show(s, it);
}

const struct seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

// The listing always shows the namespace of the task that opened it.
int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	struct ipc_proc_iter *iter =
		(struct ipc_proc_iter *)__seq_open_private(file, &sysvipc_proc_seqops, sizeof(*iter));
	if (!iter)
		return -ENOMEM;
	iter->iface = (struct ipc_proc_iface *)PDE(inode)->data;
	iter->ns = get_ipc_ns(current->nsproxy->ipc_ns);
	return 0;
}

int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *s = (struct seq_file *)file->private_data;
	put_ipc_ns(((struct ipc_proc_iter *)s->private_)->ns);
	return seq_release_private(inode, file);
}

const struct file_operations sysvipc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sysvipc_proc_open,
	.release = sysvipc_proc_release,
};

} // namespace

// Every environment sees the same three files, each listing the opener's
// own namespace.
KAPI void __init ipc_init_proc_interface(const char *path, const char *header, int ids,
					 int (*show)(struct seq_file *s, void *it))
{
	struct ipc_proc_iface *iface = (struct ipc_proc_iface *)kmalloc(sizeof(*iface), GFP_KERNEL);
	if (!iface)
		return;
	*iface = {path, header, ids, show};
	struct proc_dir_entry *pde = create_proc_glob_entry(path, 0444, nullptr);
	if (!pde) {
		kfree(iface);
		return;
	}
	pde->data = iface;
	pde->proc_fops = &sysvipc_proc_fops;
}

static int __init ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	return 0;
}
device_initcall(ipc_init);
