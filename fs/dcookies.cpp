// Dentry cookies. The facility (a cache of records and one page of hash
// lists) exists only while a user is registered; every record pins its
// dentry and mount, and the last user's going frees them all.
#include <kavix/dcookies.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/fs.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/capability.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

struct dcookie_struct {
	struct dentry *dentry;
	struct vfsmount *vfsmnt;
	struct list_head hash_list;
};

struct dcookie_user {
	struct list_head next;
};

static LIST_HEAD(dcookie_users);
static DEFINE_MUTEX(dcookie_mutex);
static struct kmem_cache *dcookie_cache;
static struct list_head *dcookie_hashtable;
static size_t hash_size;

// With dcookie_mutex held.
static inline bool is_live(void) { return !list_empty(&dcookie_users); }

static inline unsigned long dcookie_value(struct dcookie_struct *dcs) { return (unsigned long)dcs->dentry; }

static size_t dcookie_hash(unsigned long dcookie) { return (dcookie >> 7) & (hash_size - 1); }

// With dcookie_mutex held.
static struct dcookie_struct *find_dcookie(unsigned long dcookie)
{
	struct list_head *head = dcookie_hashtable + dcookie_hash(dcookie);
	for (struct dcookie_struct *dcs : list_range<struct dcookie_struct, &dcookie_struct::hash_list>(head))
		if (dcookie_value(dcs) == dcookie)
			return dcs;
	return nullptr;
}

// With dcookie_mutex held.
static struct dcookie_struct *alloc_dcookie(struct dentry *dentry, struct vfsmount *vfsmnt)
{
	auto *dcs = (struct dcookie_struct *)kmem_cache_alloc(dcookie_cache, GFP_KERNEL);
	if (!dcs)
		return nullptr;
	dentry->d_cookie = dcs;
	dcs->dentry = dget(dentry);
	dcs->vfsmnt = mntget(vfsmnt);
	list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
	return dcs;
}

KAPI int get_dcookie(struct dentry *dentry, struct vfsmount *vfsmnt, unsigned long *cookie)
{
	MutexGuard g(&dcookie_mutex);
	if (!is_live())
		return -EINVAL;
	auto *dcs = (struct dcookie_struct *)dentry->d_cookie;
	if (!dcs)
		dcs = alloc_dcookie(dentry, vfsmnt);
	if (!dcs)
		return -ENOMEM;
	*cookie = dcookie_value(dcs);
	return 0;
}

KAPI asmlinkage long sys_lookup_dcookie(u64 cookie64, char *buf, size_t len)
{
	const unsigned long cookie = (unsigned long)cookie64;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	MutexGuard g(&dcookie_mutex);
	if (!is_live())
		return -EINVAL;
	struct dcookie_struct *dcs = find_dcookie(cookie);
	if (!dcs)
		return -EINVAL;
	char *kbuf = (char *)__get_free_page(GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	long err;
	char *path = d_path(dcs->dentry, dcs->vfsmnt, kbuf, PAGE_SIZE);
	if (IS_ERR(path)) {
		err = PTR_ERR(path);
	} else {
		size_t pathlen = (size_t)(kbuf + PAGE_SIZE - path); // with its zero
		if (pathlen > len)
			err = -ERANGE;
		else if (copy_to_user(buf, path, pathlen))
			err = -EFAULT;
		else
			err = (long)pathlen;
	}
	free_page((unsigned long)kbuf);
	return err;
}

// With dcookie_mutex held.
static int dcookie_init(void)
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0, nullptr);
	if (!dcookie_cache)
		return -ENOMEM;
	dcookie_hashtable = (struct list_head *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!dcookie_hashtable) {
		kmem_cache_destroy(dcookie_cache);
		dcookie_cache = nullptr;
		return -ENOMEM;
	}
	// The largest power of two of list heads that fits in the page.
	hash_size = 1;
	while (hash_size * 2 * sizeof(struct list_head) <= PAGE_SIZE)
		hash_size *= 2;
	for (size_t i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(dcookie_hashtable + i);
	return 0;
}

static void free_dcookie(struct dcookie_struct *dcs)
{
	dcs->dentry->d_cookie = nullptr;
	dput(dcs->dentry);
	mntput(dcs->vfsmnt);
	kmem_cache_free(dcookie_cache, dcs);
}

// With dcookie_mutex held.
static void dcookie_exit(void)
{
	for (size_t i = 0; i < hash_size; i++) {
		struct list_head *pos, *next;
		list_for_each_safe(pos, next, dcookie_hashtable + i) {
			list_del(pos);
			free_dcookie(list_entry(pos, struct dcookie_struct, hash_list));
		}
	}
	kfree(dcookie_hashtable);
	dcookie_hashtable = nullptr;
	kmem_cache_destroy(dcookie_cache);
	dcookie_cache = nullptr;
}

KAPI struct dcookie_user *dcookie_register(void)
{
	MutexGuard g(&dcookie_mutex);
	auto *user = (struct dcookie_user *)kmalloc(sizeof(struct dcookie_user), GFP_KERNEL);
	if (!user)
		return nullptr;
	if (!is_live() && dcookie_init()) {
		kfree(user);
		return nullptr;
	}
	list_add(&user->next, &dcookie_users);
	return user;
}

KAPI void dcookie_unregister(struct dcookie_user *user)
{
	MutexGuard g(&dcookie_mutex);
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
}
