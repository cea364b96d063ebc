// The registry of file-system types: a list appended at the tail, each type
// visible to the environment that owns it (per-environment copies made by
// the container tools carry their own), looked up by name with module and
// environment references taken.
#include <kavix/fs.h>
#include <kavix/mount.h>
#include <kavix/namei.h>
#include <kavix/syscalls.h>
#include <kavix/module.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include <asm/bug.h>

// Keeps a singly linked list of file-system types and answers name, index and listing queries
// about it. Registration and removal hold file_systems_lock for writing; queries walk under the
// read lock and skip types the calling environment may not see. A type needed after the lock is
// dropped is first pinned with try_get_filesystem, and put_filesystem returns the pin.
// register_ve_fs_type builds an environment's own copy of a type on top of these calls.
static struct file_system_type *file_systems;
static rwlock_t file_systems_lock = __RW_LOCK_UNLOCKED(file_systems_lock);

namespace {

bool visible(const struct file_system_type *t, const struct ve_struct *env)
{
	return (t->fs_flags & FS_ALL_ENVS) || t->env == env;
}

// file_systems_lock held.
struct file_system_type **find_filesystem(const char *name, unsigned len, struct ve_struct *env)
{
	// The result is the link, not the type: on a miss it is the null link at the tail, which
	// register_filesystem fills in. Comparing lengths keeps "ext" from matching "ext3".
	struct file_system_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (visible(*p, env) && strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
			break;
	return p;
}

bool try_get_filesystem(struct file_system_type *fs)
{
	if (!try_module_get(fs->owner))
		return false;
	get_ve(fs->env);
	return true;
}

} // namespace

KAPI void get_filesystem(struct file_system_type *fs)
{
	get_ve(fs->env);
	if (fs->owner)
		BUG_ON(!try_module_get(fs->owner));
}

KAPI void put_filesystem(struct file_system_type *fs)
{
	module_put(fs->owner);
	put_ve(fs->env);
}

KAPI int register_filesystem(struct file_system_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	// A listed type with a successor has next set; the last one does not, and is caught by the
	// name search below.
	if (fs->next)
		return -EBUSY;
	INIT_LIST_HEAD(&fs->fs_supers);
	if (!fs->env)
		fs->env = get_ve0();
	if (!fs->origin)
		fs->origin = fs;
	WriteGuard g(&file_systems_lock);
	// Two environments may each register the same name, but an FS_ALL_ENVS type already listed
	// under it blocks both.
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name), fs->env);
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

KAPI int unregister_filesystem(struct file_system_type *fs)
{
	WriteGuard g(&file_systems_lock);
	for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			fs->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

static struct file_system_type *lookup_and_get(const char *name, unsigned len)
{
	ReadGuard g(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len, get_exec_env());
	// Pinned before the lock is dropped, since unregister_filesystem could delist the type right
	// after.
	if (fs && !try_get_filesystem(fs))
		fs = nullptr;
	return fs;
}

KAPI struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	// For "fuse.sshfs" len is 4, so the lookups and the module request use "fuse"; the type found
	// is kept only if it has FS_HAS_SUBTYPE.
	unsigned len = dot ? (unsigned)(dot - name) : strlen(name);
	struct file_system_type *fs = lookup_and_get(name, len);
	// An unknown type may be a module's: ask for it by that name.
	if (!fs && request_module("%.*s", (int)len, name) == 0)
		fs = lookup_and_get(name, len);
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

KAPI int register_ve_fs_type(struct ve_struct *ve, struct file_system_type *template_,
			     struct file_system_type **p_fs_type, struct vfsmount **p_mnt)
{
	int ret;
	struct file_system_type *local = (struct file_system_type *)kzalloc(sizeof(*local), GFP_KERNEL);
	if (!local) {
		ret = -ENOMEM;
		goto fail;
	}
	local->name = template_->name;
	local->fs_flags = template_->fs_flags;
	local->get_sb = template_->get_sb;
	local->kill_sb = template_->kill_sb;
	local->owner = template_->owner;
	local->origin = template_;
	local->env = ve;
	// This pin belongs to the registration: it stays on success until unregister_ve_fs_type drops
	// it, and a failure drops it at put.
	get_filesystem(local);
	ret = register_filesystem(local);
	if (ret)
		goto put;
	if (p_mnt) {
		struct vfsmount *mnt = vfs_kern_mount(local, 0, local->name, nullptr);
		if (IS_ERR(mnt)) {
			ret = PTR_ERR(mnt);
			unregister_filesystem(local);
			goto put;
		}
		*p_mnt = mnt;
	}
	*p_fs_type = local;
	return 0;
put:
	put_filesystem(local);
	kfree(local);
fail:
	printk(KERN_DEBUG "register_ve_fs_type(\"%s\") err=%d\n", template_->name, ret);
	return ret;
}

KAPI void unregister_ve_fs_type(struct file_system_type *local_fs_type, struct vfsmount *local_fs_mount)
{
	if (!local_fs_mount && !local_fs_type)
		return;
	// Delisted first, so that no new lookup finds the type while its mounts are taken down.
	unregister_filesystem(local_fs_type);
	umount_ve_fs_type(local_fs_type);
	if (local_fs_mount)
		mntput(local_fs_mount);
	put_filesystem(local_fs_type);
}

KAPI int get_filesystem_list(char *buf)
{
	int len = 0;
	ReadGuard g(&file_systems_lock);
	struct ve_struct *env = get_exec_env();
	// With 4096-byte pages no entry is started once len reaches 4016; the list then ends early
	// without an error.
	for (struct file_system_type *tmp = file_systems; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next) {
		if (!visible(tmp, env))
			continue;
		len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	}
	return len;
}

// ---- sysfs(2) ---------------------------------------------------------------------

static int fs_index(const char *uname)
{
	char *name = getname(uname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int err = -EINVAL, index = 0;
	{
		ReadGuard g(&file_systems_lock);
		// Hidden types are not counted, so one type can have different indexes in two
		// environments.
		for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next) {
			if (!visible(tmp, get_exec_env()))
				continue;
			if (strcmp(tmp->name, name) == 0) {
				err = index;
				break;
			}
			index++;
		}
	}
	putname(name);
	return err;
}

static int fs_name(unsigned int index, char *buf)
{
	struct file_system_type *tmp = nullptr;
	{
		ReadGuard g(&file_systems_lock);
		for (tmp = file_systems; tmp; tmp = tmp->next) {
			if (!visible(tmp, get_exec_env()))
				continue;
			// Index 2 falls to 1 and then 0 over two visible types, and the third is taken. If its
			// module is going away, the next visible type that can be pinned is used instead.
			if (index == 0 && try_get_filesystem(tmp))
				break;
			if (index)
				index--;
		}
	}
	if (!tmp)
		return -EINVAL;
	// Copying to user memory may sleep, so it waits until the lock is dropped; the pin covers tmp
	// meanwhile.
	int res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
	put_filesystem(tmp);
	return res;
}

static int fs_maxindex(void)
{
	int index = 0;
	ReadGuard g(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
		if (visible(tmp, get_exec_env()))
			index++;
	return index;
}

KAPI long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index((const char *)arg1);
	case 2:
		return fs_name(arg1, (char *)arg2);
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}
