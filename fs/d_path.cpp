// Path strings built backwards from a place in the mount tree up to the
// reader's root, never past it: a place the reader cannot reach yields an
// error, not a path, so neither a chroot nor a container learns the host's
// paths. Also getcwd and the container area marks and checks.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/fs_struct.h>
#include <kavix/fdtable.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// Climbs d_parent and mnt_parent links and fills the caller's buffer from its end, so a finished
// path normally starts somewhere inside the buffer. d_path takes the root from current->fs and
// runs __d_path under dcache_lock, sys_getcwd does the same for the working directory, and
// d_root_check makes the climb with no buffer. mark_tree_virtual sets DCACHE_VIRTUAL on a tree of
// mounts; the two check_area callers later compare that flag with the current environment, and
// bits of ve_area_access_check choose logging, refusal or both. Where both locks are needed,
// dcache_lock is taken before vfsmount_lock.
int ve_area_access_check;

static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, namelen);
	return 0;
}

// dcache_lock held. With a null buffer only reachability is checked.
KAPI char *__d_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct dentry *root, struct vfsmount *rootmnt,
		    char *buffer, int buflen)
{
	char *end = buffer + buflen;
	char *retval = nullptr;
	struct vfsmount *start_mnt = vfsmnt;
	// Worked out before the climb, which overwrites dentry. A root is exempt because it may be
	// unhashed without being deleted: d_alloc_root does not hash its entry.
	bool deleted = !IS_ROOT(dentry) && d_unhashed(dentry);
	if (buffer) {
		if (buflen < 1)
			return (char *)ERR_PTR(-ENAMETOOLONG);
		*--end = '\0';
		buflen--;
		// This '/' is the whole answer if the climb stops at once. end still points behind it, so
		// the first name written overwrites it.
		retval = end - 1;
		*retval = '/';
	}
	for (;;) {
		// Both must match, since one dentry can be visible through several mounts.
		if (dentry == root && vfsmnt == rootmnt)
			break;
		// The top of a mount adds no name; the climb goes on from the entry it is mounted on. For
		// file a on a file system mounted at /mnt, "/a" is written first, then "/mnt" before it.
		// vfsmount_lock keeps mnt_mountpoint and mnt_parent a matching pair.
		if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
			spin_lock(&vfsmount_lock);
			if (vfsmnt->mnt_parent == vfsmnt) {
				spin_unlock(&vfsmount_lock);
				goto global_root;
			}
			dentry = vfsmnt->mnt_mountpoint;
			vfsmnt = vfsmnt->mnt_parent;
			spin_unlock(&vfsmount_lock);
			continue;
		}
		if (buffer) {
			struct dentry *parent = dentry->d_parent;
			if (prepend(&end, &buflen, (const char *)dentry->d_name.name, dentry->d_name.len) ||
			    prepend(&end, &buflen, "/", 1))
				return (char *)ERR_PTR(-ENAMETOOLONG);
			retval = end;
			dentry = parent;
		} else {
			dentry = dentry->d_parent;
		}
	}
done:
	if (buffer && deleted) {
		if (prepend(&retval, &buflen, "(deleted) ", 10))
			return (char *)ERR_PTR(-ENAMETOOLONG);
	}
	return retval;

global_root:
	// Only internal file systems are shown from their own root.
	if (!(start_mnt->mnt_sb->s_flags & MS_NOUSER))
		return (char *)ERR_PTR(-EINVAL);
	if (buffer) {
		// The root's own name replaces the slash: with a root named "pipe:" and an entry "[123]",
		// "/[123]" becomes "pipe:[123]".
		retval += 1; // drop the leading '/'
		buflen += 1;
		if (prepend(&retval, &buflen, (const char *)dentry->d_name.name, dentry->d_name.len))
			return (char *)ERR_PTR(-ENAMETOOLONG);
	}
	goto done;
}

static void get_root(struct dentry **root, struct vfsmount **rootmnt)
{
	struct fs_struct *fs = current->fs;
	// Both references are taken under fs->lock, so a concurrent change of root cannot free the
	// pair in between. The caller must drop them.
	read_lock(&fs->lock);
	*rootmnt = mntget(fs->rootmnt);
	*root = dget(fs->root);
	read_unlock(&fs->lock);
}

KAPI char *d_path(struct dentry *dentry, struct vfsmount *vfsmnt, char *buf, int buflen)
{
	// A d_dname name skips the climb and the root check. Without a buffer this branch is not
	// taken, so d_root_check tests reachability even for such entries.
	if (buf && dentry->d_op && dentry->d_op->d_dname)
		return dentry->d_op->d_dname(dentry, buf, buflen);
	struct dentry *root;
	struct vfsmount *rootmnt;
	get_root(&root, &rootmnt);
	spin_lock(&dcache_lock);
	char *res = __d_path(dentry, vfsmnt, root, rootmnt, buf, buflen);
	spin_unlock(&dcache_lock);
	// Dropped after dcache_lock is released, because dput takes that lock itself.
	dput(root);
	mntput(rootmnt);
	return res;
}

// A reachable place gives a null pointer here, which IS_ERR does not count as an error, so the
// result is 0.
KAPI int d_root_check(struct dentry *dentry, struct vfsmount *vfsmnt)
{
	char *p = d_path(dentry, vfsmnt, nullptr, 0);
	return IS_ERR(p) ? PTR_ERR(p) : 0;
}

KAPI char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	va_start(args, fmt);
	// vsnprintf returns the untruncated length, and 1 is added for the terminator: 63 characters
	// give 64 and fit temp, 64 give 65 and fail.
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, sz);
}

KAPI long sys_getcwd(char *buf, unsigned long size)
{
	char *page = (char *)__get_free_page(GFP_USER);
	if (!page)
		return -ENOMEM;
	struct fs_struct *fs = current->fs;
	read_lock(&fs->lock);
	struct vfsmount *pwdmnt = mntget(fs->pwdmnt);
	struct dentry *pwd = dget(fs->pwd);
	struct vfsmount *rootmnt = mntget(fs->rootmnt);
	struct dentry *root = dget(fs->root);
	read_unlock(&fs->lock);

	long error = -ENOENT;
	spin_lock(&dcache_lock);
	// A removed working directory is unhashed and yields -ENOENT, so the "(deleted) " prefix does
	// not reach the user from here.
	if (IS_ROOT(pwd) || !d_unhashed(pwd)) {
		char *cwd = __d_path(pwd, pwdmnt, root, rootmnt, page, PAGE_SIZE);
		spin_unlock(&dcache_lock);
		error = PTR_ERR(cwd);
		if (!IS_ERR(cwd)) {
			// The length includes the terminator: "/home" gives 6, so a size of 5 returns -ERANGE.
			unsigned long len = page + PAGE_SIZE - cwd;
			error = -ERANGE;
			if (len <= size) {
				error = len;
				if (copy_to_user(buf, cwd, len))
					error = -EFAULT;
			}
		}
	} else {
		spin_unlock(&dcache_lock);
	}
	dput(pwd);
	mntput(pwdmnt);
	dput(root);
	mntput(rootmnt);
	free_page((unsigned long)page);
	return error;
}

// ---- container areas ------------------------------------------------------------------

KAPI void mark_tree_virtual(struct vfsmount *m, struct dentry *root)
{
	spin_lock(&dcache_lock);
	spin_lock(&vfsmount_lock);
	for (struct vfsmount *orig_m = m; m; m = next_mnt(m, orig_m)) {
		// The first mount is marked from the given root down, the mounts below it from their own
		// roots.
		struct dentry *top = m == orig_m ? root : m->mnt_root;
		auto mark = [](struct dentry *d) {
			spin_lock(&d->d_lock);
			d->d_flags |= DCACHE_VIRTUAL;
			spin_unlock(&d->d_lock);
			return false;
		};
		mark(top);
		for_each_descendant(top, mark);
	}
	spin_unlock(&vfsmount_lock);
	spin_unlock(&dcache_lock);
}

static struct qz_rate_info area_ri = {20, 10 * 1000};

static void check_alert(struct vfsmount *vfsmnt, struct dentry *dentry, const char *str)
{
	// Over the rate limit the whole report is skipped, but check_area still applies its refusal.
	if (!qz_ratelimit(&area_ri))
		return;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	const char *name = "(undefined)";
	if (page) {
		char *p = d_path(dentry, vfsmnt, page, PAGE_SIZE);
		if (!IS_ERR(p))
			name = p;
	}
	struct task_struct *tsk = current;
	struct file_system_type *type = dentry->d_sb->s_type;
	printk(KERN_ALERT "%s check alert! file:[%s] from %d/%s, dev%x\n", str, name, type->env ? type->env->veid : 0,
	       type->name, dentry->d_sb->s_dev);
	printk(KERN_ALERT "Task %d/%d[%s] from VE%d, execenv %d\n", tsk->pid, task_pid_vnr(tsk), tsk->comm,
	       tsk->ve_task_info.owner_env->veid, get_exec_env()->veid);
	// Network connections of the task and its parent are listed here
	// once sockets exist.
	struct task_struct *parent = tsk->real_parent;
	if (parent)
		printk(KERN_ALERT "Parent %d/%d[%s] from VE%d\n", parent->pid, task_pid_vnr(parent), parent->comm,
		       parent->ve_task_info.owner_env->veid);
	dump_stack();
	if (page)
		free_page((unsigned long)page);
}

static int check_area(struct dentry *dentry, struct vfsmount *mnt, int host_alert, int host_deny, int ve_alert,
		      int ve_deny, const char *what)
{
	// Read once, so the alert and deny tests use the same value. With 0x203, a container touching
	// an unmarked entry is logged (0x01) and refused (0x02), while the host touching a marked one
	// is refused (0x200) without a log line.
	int check = ve_area_access_check;
	bool applies;
	int alert, deny;
	if (ve_is_super(get_exec_env())) {
		applies = dentry->d_flags & DCACHE_VIRTUAL;
		alert = host_alert;
		deny = host_deny;
	} else {
		applies = !(dentry->d_flags & DCACHE_VIRTUAL);
		alert = ve_alert;
		deny = ve_deny;
	}
	if (!applies)
		return 0;
	if (check & alert)
		check_alert(mnt, dentry, what);
	return (check & deny) ? -EACCES : 0;
}

KAPI int check_area_access_ve(struct dentry *dentry, struct vfsmount *mnt)
{
	return check_area(dentry, mnt, 0x100, 0x200, 0x01, 0x02, "Access");
}

KAPI int check_area_execute_ve(struct dentry *dentry, struct vfsmount *mnt)
{
	return check_area(dentry, mnt, 0x1000, 0x2000, 0x10, 0x20, "Exec");
}
