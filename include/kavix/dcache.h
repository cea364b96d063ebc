// Directory-cache entries: each binds one name under one parent to an
// inode (or caches its absence). Referenced entries stay; unused hashed
// ones wait on an LRU list for reuse or pruning. Entries in use are
// charged to a beancounter.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/seqlock.h>
#include <kavix/rcupdate.h>
#include <asm/atomic.h>

struct inode;
struct super_block;
struct nameidata;
struct vfsmount;
struct user_beancounter;
struct kmem_cache;

// A name with its length and hash.
struct qstr {
	unsigned int hash;
	unsigned int len;
	const unsigned char *name;
};

static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash)
{
	return (prevhash + (c << 4) + (c >> 4)) * 11;
}
static inline unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
	unsigned long hash = 0;
	while (len--)
		hash = partial_name_hash(*name++, hash);
	return (unsigned int)hash;
}

#define DNAME_INLINE_LEN_MIN 36

#define DCACHE_AUTOFS_PENDING 0x0001
#define DCACHE_NFSFS_RENAMED 0x0002
#define DCACHE_DISCONNECTED 0x0004
#define DCACHE_REFERENCED 0x0008
#define DCACHE_UNHASHED 0x0010
#define DCACHE_INOTIFY_PARENT_WATCHED 0x0020
#define DCACHE_VIRTUAL 0x0100 // a container's area

struct dentry_operations;

struct dentry {
	atomic_t d_count;
	unsigned int d_flags;
	spinlock_t d_lock;
	struct inode *d_inode;
	struct hlist_node d_hash;
	struct dentry *d_parent;
	struct qstr d_name;
	struct list_head d_lru;
	union {
		struct list_head d_child;
		struct rcu_head d_rcu;
	} d_u;
	struct list_head d_subdirs;
	struct list_head d_alias;
	unsigned long d_time;
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	void *d_fsdata;
	void *d_cookie;
	int d_mounted;
	atomic_t dentry_bc_count; // beancounter use: -1 not charged, else in use
	unsigned long dentry_bc_size;
	struct user_beancounter *dentry_bc_ub;
	unsigned char d_iname[DNAME_INLINE_LEN_MIN];
};

struct dentry_operations {
	int (*d_revalidate)(struct dentry *, struct nameidata *);
	int (*d_hash)(struct dentry *, struct qstr *);
	int (*d_compare)(struct dentry *, struct qstr *, struct qstr *);
	int (*d_delete)(struct dentry *);
	void (*d_release)(struct dentry *);
	void (*d_iput)(struct dentry *, struct inode *);
	char *(*d_dname)(struct dentry *, char *, int);
};

struct dentry_stat_t {
	int nr_dentry;
	int nr_unused;
	int age_limit;
	int want_pages;
	int dummy[2];
};
KAPI struct dentry_stat_t dentry_stat;
KAPI spinlock_t dcache_lock;
KAPI seqlock_t rename_lock;
KAPI int ve_area_access_check;
KAPI struct kmem_cache *dentry_cache;

static inline int d_unhashed(struct dentry *d) { return d->d_flags & DCACHE_UNHASHED; }
static inline int d_mountpoint(struct dentry *d) { return d->d_mounted; }
#define IS_ROOT(x) ((x) == (x)->d_parent)

// Visits every entry below parent, each before its children, without
// recursion, until visit returns true. dcache_lock held.
template <typename Visit>
static inline void for_each_descendant(struct dentry *parent, Visit visit) __requires(dcache_lock)
{
	struct dentry *this_parent = parent;
	struct list_head *next = parent->d_subdirs.next;
	for (;;) {
		while (next != &this_parent->d_subdirs) {
			struct dentry *dentry = list_entry(next, struct dentry, d_u.d_child);
			next = next->next;
			if (visit(dentry))
				return;
			if (!list_empty(&dentry->d_subdirs)) {
				this_parent = dentry;
				next = dentry->d_subdirs.next;
			}
		}
		if (this_parent == parent)
			return;
		next = this_parent->d_u.d_child.next;
		this_parent = this_parent->d_parent;
	}
}

// A reference on an entry somebody already holds.
KAPI struct dentry *dget(struct dentry *dentry);
KAPI struct dentry *dget_locked(struct dentry *dentry);
KAPI void dput(struct dentry *dentry);
KAPI struct dentry *dget_parent(struct dentry *dentry);

KAPI struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
KAPI struct dentry *d_alloc_name(struct dentry *parent, const char *name);
KAPI struct dentry *d_alloc_root(struct inode *root_inode);
KAPI struct dentry *d_alloc_anon(struct inode *inode);
KAPI void d_instantiate(struct dentry *entry, struct inode *inode);
KAPI struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode);
KAPI struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
KAPI struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode);
KAPI void d_rehash(struct dentry *entry);
KAPI void d_drop(struct dentry *dentry);
// Before a directory is removed or replaced: a reference for the caller to
// drop, its unused children pruned, and unhashed unless someone else holds it.
KAPI void dentry_unhash(struct dentry *dentry);
static inline void d_add(struct dentry *entry, struct inode *inode)
{
	d_instantiate(entry, inode);
	d_rehash(entry);
}
KAPI struct dentry *__d_lookup(struct dentry *parent, struct qstr *name);
KAPI struct dentry *d_lookup(struct dentry *parent, struct qstr *name);
KAPI struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
KAPI int d_validate(struct dentry *dentry, struct dentry *dparent);
KAPI unsigned long find_inode_number(struct dentry *dir, struct qstr *name);
KAPI struct dentry *d_find_alias(struct inode *inode);
KAPI int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
KAPI void d_delete(struct dentry *dentry);
KAPI int d_invalidate(struct dentry *dentry);
KAPI void d_move(struct dentry *dentry, struct dentry *target);
KAPI void d_prune_aliases(struct inode *inode);
KAPI void d_genocide(struct dentry *root);
KAPI void shrink_dcache_sb(struct super_block *sb);
KAPI void shrink_dcache_parent(struct dentry *parent);
KAPI void shrink_dcache_for_umount(struct super_block *sb);
KAPI int have_submounts(struct dentry *parent);
KAPI int shrink_dcache_memory(int nr, gfp_t gfp_mask);

// Path strings, relative to the caller's root, and the container area checks.
KAPI char *__d_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct dentry *root, struct vfsmount *rootmnt,
		    char *buffer, int buflen);
KAPI char *d_path(struct dentry *dentry, struct vfsmount *vfsmnt, char *buf, int buflen);
KAPI int d_root_check(struct dentry *dentry, struct vfsmount *vfsmnt);
KAPI char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
	__printf(4, 5);
KAPI void mark_tree_virtual(struct vfsmount *m, struct dentry *root);
KAPI int check_area_access_ve(struct dentry *dentry, struct vfsmount *mnt);
KAPI int check_area_execute_ve(struct dentry *dentry, struct vfsmount *mnt);

// The beancounter side of an entry in use.
KAPI int __ub_dentry_alloc(struct dentry *dentry);
KAPI int __ub_dentry_charge(struct dentry *dentry);
KAPI void __ub_dentry_charge_nofail(struct dentry *dentry);
KAPI void __ub_dentry_uncharge(struct dentry *dentry);
