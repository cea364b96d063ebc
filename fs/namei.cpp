// Path lookup: names copied from user space, walked a component at a time
// through the dentry cache and the file systems' lookup operations, across
// mount points both ways, through symbolic links within 8 nested and 40
// total, with search permission checked on every directory. ".." never
// climbs above the task's root nor its environment's root, and every
// successful walk ends in the container area check.
#include <kavix/fs.h>
#include <kavix/quotaops.h>
#include <kavix/locks.h>
#include <kavix/fsnotify.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/cred.h>
#include <kavix/mount.h>
#include <kavix/fs_struct.h>
#include <kavix/fdtable.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/ve.h>
#include <kavix/highmem.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// ---- names from user space -------------------------------------------------------

static int do_getname(const char *filename, char *page)
{
	// The copy is limited to what is left below USER_DS, so it cannot run from user memory into
	// kernel addresses: with 100 bytes left, len is 100. A caller under KERNEL_DS passes a kernel
	// pointer and keeps the full PATH_MAX.
	unsigned long len = PATH_MAX;
	if (!segment_eq(get_fs(), KERNEL_DS)) {
		if ((unsigned long)filename >= USER_DS.seg)
			return -EFAULT;
		if (USER_DS.seg - (unsigned long)filename < PATH_MAX)
			len = USER_DS.seg - (unsigned long)filename;
	}
	// strncpy_from_user returns the length without the terminator, or len itself when no
	// terminator turned up in len bytes. A result equal to len is therefore a name that was cut:
	// PATH_MAX - 1 characters fit, PATH_MAX do not. Zero is the empty name and becomes -ENOENT.
	long retval = strncpy_from_user(page, filename, len);
	if (retval > 0) {
		if ((unsigned long)retval < len)
			return 0;
		return -ENAMETOOLONG;
	}
	if (!retval)
		retval = -ENOENT;
	return (int)retval;
}

// The caller owns the returned buffer and gives it back with putname. On failure the buffer is
// already freed and the result is an ERR_PTR, so an error needs no cleanup.
KAPI char *getname(const char *filename)
{
	char *tmp = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!tmp)
		return (char *)ERR_PTR(-ENOMEM);
	int retval = do_getname(filename, tmp);
	if (retval < 0) {
		kmem_cache_free(names_cachep, tmp);
		return (char *)ERR_PTR(retval);
	}
	return tmp;
}

// Also frees the copy of a last component that __vfs_follow_link makes, which comes from the same
// cache.
KAPI void putname(const char *name) { kmem_cache_free(names_cachep, (void *)name); }

// ---- permission -------------------------------------------------------------------


KAPI int generic_permission(struct inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask))
{
	// One class of bits decides, and the classes do not add up: an owner whose own bits refuse
	// gets nothing from the group's or others' bits. With mode 0640 a group member gets 0640 >> 3,
	// whose low three bits are 4: reading passes here, and writing is left to the capabilities.
	umode_t mode = inode->i_mode;
	if (current->fsuid == inode->i_uid) {
		mode >>= 6;
	} else {
		// Asked even when the group bits (the ACL's mask) are clear: a
		// named user or group then gets nothing, where the mode bits
		// alone would give it the others' rights.
		if ((inode->i_sb->s_flags & MS_POSIXACL) && check_acl) {
			// -EACCES can still be overridden by a capability and -EAGAIN leaves the decision to
			// the mode bits. Other results, 0 included, are final.
			int error = check_acl(inode, mask);
			if (error == -EACCES)
				goto check_capabilities;
			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	// Request bits above the low three are masked off on both sides, so they cannot make the
	// comparison fail.
	if (((mode & mask & (MAY_READ | MAY_WRITE | MAY_EXEC)) == (unsigned)(mask & 7)))
		return 0;
check_capabilities:
	// Overriding never lets a file without any execute bit be executed.
	if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO) || S_ISDIR(inode->i_mode))
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	// The weaker capability covers a plain read of an object, or reading and searching a
	// directory, but no writing.
	if (mask == MAY_READ || (S_ISDIR(inode->i_mode) && !(mask & MAY_WRITE)))
		if (capable(CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}

// The tests ahead of the file system's own operation bind privileged callers too, since no
// capability is asked: a read-only file system, an immutable inode, a noexec mount. Device nodes,
// fifos and sockets stay writable on a read-only file system, because such writes do not change
// it. nd may be null, and then the noexec test is left out for want of a mount.
KAPI int permission(struct inode *inode, int mask, struct nameidata *nd)
{
	umode_t mode = inode->i_mode;
	if (mask & MAY_WRITE) {
		if ((inode->i_sb->s_flags & MS_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (inode->i_flags & S_IMMUTABLE)
			return -EACCES;
	}
	if ((mask & MAY_EXEC) && S_ISREG(mode) && nd && nd->mnt && (nd->mnt->mnt_flags & MNT_NOEXEC))
		return -EACCES;
	if (inode->i_op && inode->i_op->permission) {
		int retval = inode->i_op->permission(inode, mask & ~MAY_APPEND, nd);
		// A file system's operation may grant execution that the mode does not: a regular file
		// without one execute bit is still refused. 0xf049 is the type field plus octal 0111, so
		// equality with 0x8000 means a regular file with all three execute bits clear.
		if (!retval && (mask & MAY_EXEC) && S_ISREG(mode) && (mode & 0xf049) == 0x8000)
			return -EACCES;
		return retval;
	}
	return generic_permission(inode, mask, nullptr);
}

KAPI int vfs_permission(struct nameidata *nd, int mask) { return permission(nd->dentry->d_inode, mask, nd); }

KAPI int file_permission(struct file *file, int mask)
{
	return permission(file->f_path.dentry->d_inode, mask, nullptr);
}

// The quick search check of every component: -EAGAIN sends the caller to
// the file system's own permission operation.
static int exec_permission_lite(struct inode *inode)
{
	// Without an operation of its own, an inode would end up in generic_permission with no ACL
	// callback, and the write and noexec tests of permission() do not concern a directory search.
	// The mode bits and capabilities below therefore give the same answer by a shorter way.
	if (inode->i_op && inode->i_op->permission)
		return -EAGAIN;
	umode_t mode = inode->i_mode;
	if (current->fsuid == inode->i_uid)
		mode >>= 6;
	else if (in_group_p(inode->i_gid))
		mode >>= 3;
	if (mode & MAY_EXEC)
		return 0;
	if (((inode->i_mode & S_IXUGO) || S_ISDIR(inode->i_mode)) && capable(CAP_DAC_OVERRIDE))
		return 0;
	if (S_ISDIR(inode->i_mode) && capable(CAP_DAC_READ_SEARCH))
		return 0;
	return -EACCES;
}

KAPI int get_write_access(struct inode *inode)
{
	// i_writecount is positive while there are writers and negative while writing is denied, so
	// the two sides shut each other out. The lock makes the test and the change one step. Two
	// deny_write_access calls take 0 to -2, and writers get -ETXTBSY until two allow_write_access
	// calls bring it back to 0.
	SpinGuard g(&inode->i_lock);
	if (atomic_read(&inode->i_writecount) < 0)
		return -ETXTBSY;
	atomic_inc(&inode->i_writecount);
	return 0;
}

KAPI int deny_write_access(struct file *file)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	SpinGuard g(&inode->i_lock);
	if (atomic_read(&inode->i_writecount) > 0)
		return -ETXTBSY;
	atomic_dec(&inode->i_writecount);
	return 0;
}

// Undoes one successful deny_write_access; calling it without one would count a writer that does
// not exist. A null file is accepted.
KAPI void allow_write_access(struct file *file)
{
	if (file)
		atomic_inc(&file->f_path.dentry->d_inode->i_writecount);
}

// ---- releasing a walk --------------------------------------------------------------

KAPI void path_release(struct nameidata *nd)
{
	// Drops the two references a successful walk leaves in nd. A failed walk has dropped them
	// already, so this must not follow one.
	dput(nd->dentry);
	mntput(nd->mnt);
}

KAPI void path_release_on_umount(struct nameidata *nd)
{
	dput(nd->dentry);
	mntput_no_expire(nd->mnt);
}

KAPI void release_open_intent(struct nameidata *nd)
{
	// A file without a dentry was never opened, so the bare structure is handed back; an opened
	// one has to go through the full fput.
	struct file *f = nd->intent.open.file;
	if (!f->f_path.dentry)
		put_filp(f);
	else
		fput(f);
}

KAPI void set_fs_altroot(void)
{
	// No alternate root prefix is configured: there is nothing to set.
	struct fs_struct *fs = current->fs;
	// The pointers are taken out under the lock but put after it, because dropping a last
	// reference may block.
	write_lock(&fs->lock);
	struct vfsmount *oldmnt = fs->altrootmnt;
	struct dentry *olddentry = fs->altroot;
	fs->altrootmnt = nullptr;
	fs->altroot = nullptr;
	write_unlock(&fs->lock);
	if (olddentry) {
		dput(olddentry);
		mntput(oldmnt);
	}
}

// ---- single steps -----------------------------------------------------------------

static struct dentry *do_revalidate(struct dentry *dentry, struct nameidata *nd)
{
	// Consumes the caller's reference unless it returns the same dentry. Null means the entry was
	// stale and is gone, so the caller looks the name up afresh; a negative status comes back as
	// an ERR_PTR. When d_invalidate refuses because the entry is still in use, the stale dentry is
	// kept and returned.
	int status = dentry->d_op->d_revalidate(dentry, nd);
	if (status > 0)
		return dentry;
	if (!status) {
		if (!d_invalidate(dentry)) {
			dput(dentry);
			return nullptr;
		}
		return dentry;
	}
	dput(dentry);
	return (struct dentry *)ERR_PTR(status);
}

static struct dentry *cached_lookup(struct dentry *parent, struct qstr *name, struct nameidata *nd)
{
	// The quick lookup can miss an entry that a concurrent rename is moving, so a miss is asked
	// again through d_lookup, which guards against renames.
	struct dentry *dentry = __d_lookup(parent, name);
	if (!dentry)
		dentry = d_lookup(parent, name);
	if (dentry && dentry->d_op && dentry->d_op->d_revalidate)
		dentry = do_revalidate(dentry, nd);
	return dentry;
}

// Asks the file system, under the directory's mutex.
static struct dentry *real_lookup(struct dentry *parent, struct qstr *name, struct nameidata *nd)
{
	struct dentry *result;
	struct inode *dir = parent->d_inode;
	mutex_lock(&dir->i_mutex);
	// The cache is asked again under the mutex: another task may have added the name while this
	// one waited, and a second dentry for it must not arise.
	result = d_lookup(parent, name);
	if (!result) {
		struct dentry *dentry = d_alloc(parent, name);
		result = (struct dentry *)ERR_PTR(-ENOMEM);
		if (dentry) {
			// Null from lookup means the dentry passed in was filled and is the result. Otherwise
			// the result is another dentry or an error, and the one allocated here is dropped.
			result = dir->i_op->lookup(dir, dentry, nd);
			if (result)
				dput(dentry);
			else
				result = dentry;
		}
		mutex_unlock(&dir->i_mutex);
		return result;
	}
	mutex_unlock(&dir->i_mutex);
	// An entry another task added is revalidated after the mutex is released. If it proves stale,
	// the answer is -ENOENT and not another round.
	if (result->d_op && result->d_op->d_revalidate) {
		result = do_revalidate(result, nd);
		if (!result)
			result = (struct dentry *)ERR_PTR(-ENOENT);
	}
	return result;
}

// Moves down through every mount stacked on the place; true if it moved.
static bool __follow_mount(struct path *path)
{
	// path->mnt comes in borrowed from the nameidata, so the first step down must not put it.
	// Later steps put the mount that the previous lookup_mnt referenced: with two mounts stacked,
	// the first step keeps nd's reference and the second drops that of the lower mount.
	bool res = false;
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = lookup_mnt(path->mnt, path->dentry);
		if (!mounted)
			break;
		dput(path->dentry);
		if (res)
			mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		res = true;
	}
	return res;
}

// Unlike __follow_mount this owns its reference to *mnt, so each step puts it. d_mountpoint tells
// that something is mounted on the dentry, but perhaps under another vfsmount; lookup_mnt then
// finds nothing and the loop ends.
static void follow_mount(struct vfsmount **mnt, struct dentry **dentry)
{
	while (d_mountpoint(*dentry)) {
		struct vfsmount *mounted = lookup_mnt(*mnt, *dentry);
		if (!mounted)
			break;
		dput(*dentry);
		mntput(*mnt);
		*mnt = mounted;
		*dentry = dget(mounted->mnt_root);
	}
}

// Goes down one mount and returns 1, or returns 0 with both references untouched.
KAPI int follow_down(struct vfsmount **mnt, struct dentry **dentry)
{
	struct vfsmount *mounted = lookup_mnt(*mnt, *dentry);
	if (!mounted)
		return 0;
	dput(*dentry);
	mntput(*mnt);
	*mnt = mounted;
	*dentry = dget(mounted->mnt_root);
	return 1;
}

// A mount that is its own parent is the top of its tree: 0 is returned and nothing changes.
// Otherwise the parent and the mountpoint are referenced under vfsmount_lock before the old pair
// is put, because the mountpoint is reached through the old mount.
KAPI int follow_up(struct vfsmount **mnt, struct dentry **dentry)
{
	spin_lock(&vfsmount_lock);
	struct vfsmount *parent = (*mnt)->mnt_parent;
	if (parent == *mnt) {
		spin_unlock(&vfsmount_lock);
		return 0;
	}
	mntget(parent);
	struct dentry *mountpoint = dget((*mnt)->mnt_mountpoint);
	spin_unlock(&vfsmount_lock);
	dput(*dentry);
	*dentry = mountpoint;
	mntput(*mnt);
	*mnt = parent;
	return 1;
}

// Moves nd to its parent directory. From the root of a mount it first steps to the mountpoint in
// the parent mount and goes round again, as that place may be another mount's root or the task's
// root: from the root of what is mounted on /mnt, the first round reaches the covered /mnt and the
// second reaches /. Roots are compared by dentry and mount together, since one dentry can be
// visible through several mounts.
static void follow_dotdot(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;
	struct ve_struct *ve = get_exec_env();
	for (;;) {
		read_lock(&fs->lock);
		if (nd->dentry == fs->root && nd->mnt == fs->rootmnt) {
			read_unlock(&fs->lock);
			break;
		}
		read_unlock(&fs->lock);
		// A container never climbs above its own root.
		if (ve->fs_root && nd->dentry == ve->fs_root && nd->mnt == ve->fs_rootmnt)
			break;
		// d_parent is read and referenced under dcache_lock, so a rename cannot change it between
		// the two.
		spin_lock(&dcache_lock);
		if (nd->dentry != nd->mnt->mnt_root) {
			struct dentry *parent = dget(nd->dentry->d_parent);
			spin_unlock(&dcache_lock);
			dput(nd->dentry);
			nd->dentry = parent;
			break;
		}
		spin_unlock(&dcache_lock);
		spin_lock(&vfsmount_lock);
		struct vfsmount *parent = nd->mnt->mnt_parent;
		if (parent == nd->mnt) {
			spin_unlock(&vfsmount_lock);
			break;
		}
		mntget(parent);
		struct dentry *old = nd->dentry;
		nd->dentry = dget(nd->mnt->mnt_mountpoint);
		spin_unlock(&vfsmount_lock);
		dput(old);
		mntput(nd->mnt);
		nd->mnt = parent;
	}
	// The directory reached may itself be covered by a mount, and what is mounted there is what
	// the path names.
	follow_mount(&nd->mnt, &nd->dentry);
}

static int do_lookup(struct nameidata *nd, struct qstr *name, struct path *path)
{
	// On success path holds a referenced dentry, which may be negative, so callers test d_inode.
	// path->mnt carries a reference of its own only when a mount was crossed; while it equals
	// nd->mnt it is borrowed. dput_path and path_to_nameidata compare the two mounts for this
	// reason.
	struct vfsmount *mnt = nd->mnt;
	struct dentry *dentry = __d_lookup(nd->dentry, name);
	if (!dentry) {
		dentry = real_lookup(nd->dentry, name, nd);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	} else if (dentry->d_op && dentry->d_op->d_revalidate) {
		dentry = do_revalidate(dentry, nd);
		if (!dentry) {
			dentry = real_lookup(nd->dentry, name, nd);
			if (IS_ERR(dentry))
				return PTR_ERR(dentry);
		} else if (IS_ERR(dentry)) {
			return PTR_ERR(dentry);
		}
	}
	path->mnt = mnt;
	path->dentry = dentry;
	// A strict walk does not cross into a mount: a mountpoint is reported as missing.
	if ((nd->flags & LOOKUP_STRICT) && d_mountpoint(dentry)) {
		dput(dentry);
		return -ENOENT;
	}
	__follow_mount(path);
	return 0;
}

// Hands the references in path over to nd, so path must not be put afterwards. When both name the
// same mount they share one reference, and it stays.
static void path_to_nameidata(struct path *path, struct nameidata *nd)
{
	dput(nd->dentry);
	if (nd->mnt != path->mnt)
		mntput(nd->mnt);
	nd->mnt = path->mnt;
	nd->dentry = path->dentry;
}

static void dput_path(struct path *path, struct nameidata *nd)
{
	dput(path->dentry);
	if (path->mnt != nd->mnt)
		mntput(path->mnt);
}

// ---- symbolic links -------------------------------------------------------------------

static int __vfs_follow_link(struct nameidata *nd, const char *link);

static int __do_follow_link(struct path *path, struct nameidata *nd)
{
	// Own references to the link and its mount are needed until put_link has run, while the walk
	// moves nd elsewhere. On nd's mount, path already owns the dentry and nd stays at the
	// directory holding the link. On another mount, path's references go to nd first and the
	// dentry is taken anew. In both cases mntget gives the reference that the last mntput drops.
	struct dentry *dentry = path->dentry;
	touch_atime(path->mnt, dentry);
	// The slot is cleared first because follow_link has two ways to answer: it stores a body to be
	// walked here, or it moves nd itself and leaves the slot null.
	nd_set_link(nd, nullptr);
	if (path->mnt != nd->mnt) {
		path_to_nameidata(path, nd);
		dget(dentry);
	}
	mntget(path->mnt);
	int error;
	void *cookie = dentry->d_inode->i_op->follow_link(dentry, nd);
	error = PTR_ERR(cookie);
	if (!IS_ERR(cookie)) {
		char *s = nd_get_link(nd);
		error = 0;
		if (s)
			error = __vfs_follow_link(nd, s);
		// The body belongs to the file system until put_link, so this must come after the walk.
		if (dentry->d_inode->i_op->put_link)
			dentry->d_inode->i_op->put_link(dentry, nd, cookie);
	} else {
		// A failing follow_link leaves nd released, as a failed walk does, so callers treat both
		// errors alike.
		path_release(nd);
	}
	dput(dentry);
	mntput(path->mnt);
	return error;
}

// link_count is the task's present nesting and is restored on the way out; total_link_count keeps
// growing until path_walk resets it. Beyond either limit both the link and nd's place are
// released, so -ELOOP looks to the caller like another failed walk.
static int do_follow_link(struct path *path, struct nameidata *nd)
{
	int err = -ELOOP;
	if (current->link_count >= MAX_NESTED_LINKS)
		goto loop;
	if (current->total_link_count >= MAX_TOTAL_LINKS)
		goto loop;
	BUG_ON(nd->depth >= MAX_NESTED_LINKS);
	cond_resched();
	current->link_count++;
	current->total_link_count++;
	nd->depth++;
	err = __do_follow_link(path, nd);
	current->link_count--;
	nd->depth--;
	return err;
loop:
	dput_path(path, nd);
	path_release(nd);
	return err;
}

static int __link_path_walk(const char *name, struct nameidata *nd);

// Walks a link body: an absolute body restarts at the task's root.
static int __vfs_follow_link(struct nameidata *nd, const char *link)
{
	// The body can be an error pointer: page_follow_link_light stores what page_getlink returned,
	// and a failed read surfaces here.
	if (IS_ERR(link))
		goto fail;
	if (*link == '/') {
		// The old place is given up before the root is taken. A relative body leaves nd alone and
		// continues from the directory that holds the link.
		path_release(nd);
		struct fs_struct *fs = current->fs;
		read_lock(&fs->lock);
		nd->mnt = mntget(fs->rootmnt);
		nd->dentry = dget(fs->root);
		read_unlock(&fs->lock);
	}
	{
		int res = link_path_walk(link, nd);
		// Nested links are finished here. At depth 0, as when open_namei follows a link itself, a
		// parent walk leaves nd->last pointing into the body, and the code below makes the name
		// outlive it.
		if (nd->depth || res || nd->last_type != LAST_NORM)
			return res;
		// The body is released when we return: keep our own copy of
		// the last component's name.
		char *name = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
		if (!name) {
			path_release(nd);
			return -ENOMEM;
		}
		// One byte beyond the name is copied, since open_namei tests it for a trailing slash. The
		// body "a/b/" leaves "b/" in the copy with len 1, so the copy ends in a terminator only
		// when the body did.
		memcpy(name, nd->last.name, nd->last.len + 1);
		nd->last.name = (const unsigned char *)name;
		return 0;
	}
fail:
	path_release(nd);
	return PTR_ERR(link);
}

// ---- the walk ---------------------------------------------------------------------

static int __link_path_walk(const char *name, struct nameidata *nd)
{
	// The walk owns nd's place: success returns it referenced, failure returns it released.
	// Leaving the loop with break reaches the path_release at the end, while return_err is for
	// failures of do_follow_link, which has released the place itself. Mixing the two up would
	// leak the references or put them twice.
	struct path next;
	struct inode *inode;
	int err;
	unsigned int lookup_flags = nd->flags;
	int looked_up = 0;

	while (*name == '/')
		name++;
	if (!*name)
		goto return_reval;

	inode = nd->dentry->d_inode;
	// Flags like LOOKUP_PARENT or LOOKUP_DIRECTORY concern the outer path, so a nested link's body
	// is resolved to its end without them. LOOKUP_CONTINUE is carried over, as it says that the
	// outer path has more components.
	if (nd->depth)
		lookup_flags = LOOKUP_FOLLOW | (nd->flags & LOOKUP_CONTINUE);

	for (;;) {
		unsigned long hash;
		struct qstr this_;
		unsigned int c;

		nd->flags |= LOOKUP_CONTINUE;
		// Each component needs search permission on the directory it is looked up in, so the check
		// is repeated after each move of nd.
		err = exec_permission_lite(inode);
		if (err == -EAGAIN)
			err = vfs_permission(nd, MAY_EXEC);
		if (err)
			break;

		this_.name = (const unsigned char *)name;
		c = *(const unsigned char *)name;
		hash = 0;
		// Finds the end of the component and its hash in one pass. this_ points into the path and
		// has no terminator of its own: for "usr/bin" it starts at the u with len 3, and name
		// stops at the slash.
		do {
			name++;
			hash = partial_name_hash(c, hash);
			c = *(const unsigned char *)name;
		} while (c && c != '/');
		this_.len = name - (const char *)this_.name;
		this_.hash = (unsigned int)hash;

		if (!c)
			goto last_component;
		while (*++name == '/')
			;
		if (!*name)
			goto last_with_slashes;

		if (this_.name[0] == '.') {
			if (this_.len == 1)
				continue;
			if (this_.len == 2 && this_.name[1] == '.') {
				follow_dotdot(nd);
				inode = nd->dentry->d_inode;
				continue;
			}
		}
		// A file system with its own rules for comparing names may replace the hash, which has to
		// happen before the dentry cache is searched with it.
		if (nd->dentry->d_op && nd->dentry->d_op->d_hash) {
			err = nd->dentry->d_op->d_hash(nd->dentry, &this_);
			if (err < 0)
				break;
		}
		looked_up++;
		err = do_lookup(nd, &this_, &next);
		if (err)
			break;

		// A negative dentry in the middle of a path is a missing directory. Until
		// path_to_nameidata or do_follow_link takes next over, errors must drop it through
		// out_dput.
		err = -ENOENT;
		inode = next.dentry->d_inode;
		if (!inode)
			goto out_dput;
		err = -ENOTDIR;
		if (!inode->i_op)
			goto out_dput;

		if (inode->i_op->follow_link) {
			err = -ENOENT;
			if (nd->flags & LOOKUP_STRICT)
				goto out_dput;
			// Consumes next in either case, and nd's place as well when it fails.
			err = do_follow_link(&next, nd);
			if (err)
				goto return_err;
			err = -ENOENT;
			inode = nd->dentry->d_inode;
			if (!inode)
				break;
			err = -ENOTDIR;
			if (!inode->i_op)
				break;
		} else {
			path_to_nameidata(&next, nd);
		}
		// More components follow, so whatever was reached has to be able to look names up.
		err = -ENOTDIR;
		if (!inode->i_op->lookup)
			break;
		continue;

	last_with_slashes:
		// In "dir/" the last component must turn out to be a directory, and a link there is
		// followed even if the caller did not ask for it.
		lookup_flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
	last_component:
		// The last component clears LOOKUP_CONTINUE, unless this walk is a link body in the middle
		// of an outer path, whose lookup_flags still carry it.
		nd->flags &= lookup_flags | ~LOOKUP_CONTINUE;
		if (lookup_flags & LOOKUP_PARENT)
			goto lookup_parent;
		if (this_.name[0] == '.') {
			if (this_.len == 1)
				goto return_reval;
			if (this_.len == 2 && this_.name[1] == '.') {
				follow_dotdot(nd);
				inode = nd->dentry->d_inode;
				goto return_reval;
			}
		}
		if (nd->dentry->d_op && nd->dentry->d_op->d_hash) {
			err = nd->dentry->d_op->d_hash(nd->dentry, &this_);
			if (err < 0)
				break;
		}
		err = do_lookup(nd, &this_, &next);
		if (err)
			break;
		inode = next.dentry->d_inode;
		if ((lookup_flags & LOOKUP_FOLLOW) && !(nd->flags & LOOKUP_STRICT) && inode && inode->i_op &&
		    inode->i_op->follow_link) {
			// The last link is followed only when the flags ask for it; otherwise nd ends on the
			// link itself.
			err = do_follow_link(&next, nd);
			if (err)
				goto return_err;
			inode = nd->dentry->d_inode;
		} else {
			path_to_nameidata(&next, nd);
		}
		// Without LOOKUP_PARENT a missing last name is an error. Callers that want to create it
		// use a parent walk and look the name up themselves.
		err = -ENOENT;
		if (!inode)
			break;
		if (lookup_flags & LOOKUP_DIRECTORY) {
			err = -ENOTDIR;
			if (!inode->i_op || !inode->i_op->lookup)
				break;
		}
		goto return_base;
	lookup_parent:
		// A parent walk does not look up the last component: nd stays at its directory. nd->last
		// points into the path string, so the caller must keep that string until it has finished
		// with nd->last.
		nd->last = this_;
		nd->last_type = LAST_NORM;
		if (this_.name[0] != '.')
			goto return_base;
		if (this_.len == 1)
			nd->last_type = LAST_DOT;
		else if (this_.len == 2 && this_.name[1] == '.')
			nd->last_type = LAST_DOTDOT;
		goto return_base;
	return_reval:
		// "." or ".." ended the walk: a file system that asks for it
		// revalidates the place itself.
		if (!looked_up && nd->dentry && nd->dentry->d_sb &&
		    (nd->dentry->d_sb->s_type->fs_flags & FS_REVAL_DOT) && nd->dentry->d_op &&
		    nd->dentry->d_op->d_revalidate) {
			// The -ESTALE makes link_path_walk start over. looked_up is still 0 when the path had
			// no ordinary component before this point, as with "." or "../..".
			err = -ESTALE;
			if (!nd->dentry->d_op->d_revalidate(nd->dentry, nd))
				break;
		}
	return_base:
		if (!(nd->flags & LOOKUP_NOAREACHECK)) {
			err = check_area_access_ve(nd->dentry, nd->mnt);
			if (err)
				break;
		}
		return 0;
	out_dput:
		dput_path(&next, nd);
		break;
	}
	path_release(nd);
return_err:
	return err;
}

KAPI int link_path_walk(const char *name, struct nameidata *nd)
{
	// Keep the start place for a second try with full revalidation. Only
	// what that needs is saved: this frame recurs with every nested link
	// on a 4 KB stack.
	struct dentry *save_dentry = dget(nd->dentry);
	struct vfsmount *save_mnt = mntget(nd->mnt);
	unsigned int save_flags = nd->flags;
	int result = __link_path_walk(name, nd);
	// The failed walk has released nd's references, so the saved place is put back and referenced
	// again; the saved pair is dropped below in either case. LOOKUP_REVAL asks for cached entries
	// to be checked again, and a second -ESTALE goes to the caller.
	if (result == -ESTALE) {
		nd->dentry = save_dentry;
		nd->mnt = save_mnt;
		nd->flags = save_flags | LOOKUP_REVAL;
		dget(nd->dentry);
		mntget(nd->mnt);
		result = __link_path_walk(name, nd);
	}
	dput(save_dentry);
	mntput(save_mnt);
	return result;
}

KAPI int path_walk(const char *name, struct nameidata *nd)
{
	// Reset once for the whole path. Link bodies are walked through link_path_walk, which leaves
	// the count alone, so the total limit covers all links met on the way.
	current->total_link_count = 0;
	return link_path_walk(name, nd);
}

KAPI int do_path_lookup(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	int retval = 0;
	struct fs_struct *fs = current->fs;
	// LAST_ROOT stays when the path has no component, as with "/". Callers of a parent walk test
	// last_type and refuse such a path, because nd->last was then not set.
	nd->last_type = LAST_ROOT;
	nd->flags = flags;
	nd->depth = 0;
	// An absolute name ignores dfd, even an invalid one.
	if (*name == '/') {
		read_lock(&fs->lock);
		nd->mnt = mntget(fs->rootmnt);
		nd->dentry = dget(fs->root);
		read_unlock(&fs->lock);
	} else if (dfd == AT_FDCWD) {
		read_lock(&fs->lock);
		nd->mnt = mntget(fs->pwdmnt);
		nd->dentry = dget(fs->pwd);
		read_unlock(&fs->lock);
	} else {
		int fput_needed;
		struct file *file = fget_light(dfd, &fput_needed);
		if (!file)
			return -EBADF;
		struct dentry *dentry = file->f_path.dentry;
		retval = -ENOTDIR;
		if (!S_ISDIR(dentry->d_inode->i_mode)) {
			fput_light(file, fput_needed);
			return retval;
		}
		retval = file_permission(file, MAY_EXEC);
		if (retval) {
			fput_light(file, fput_needed);
			return retval;
		}
		// nd takes its own references before the file is let go, since the descriptor may be
		// closed by another thread afterwards.
		nd->mnt = mntget(file->f_path.mnt);
		nd->dentry = dget(dentry);
		fput_light(file, fput_needed);
	}
	return path_walk(name, nd);
}

KAPI int path_lookup(const char *name, unsigned int flags, struct nameidata *nd)
{
	return do_path_lookup(AT_FDCWD, name, flags, nd);
}

// Walks from a place the caller gives and not from the task's root or working directory. Leading
// slashes are skipped, so "/a" is looked up below dentry too, but a link with an absolute body
// still restarts at the task's root.
KAPI int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
			 struct nameidata *nd)
{
	nd->last_type = LAST_ROOT;
	nd->flags = flags;
	nd->depth = 0;
	nd->mnt = mntget(mnt);
	nd->dentry = dget(dentry);
	return path_walk(name, nd);
}

static int __path_lookup_intent_open(int dfd, const char *name, unsigned int lookup_flags, struct nameidata *nd,
				     int open_flags, int create_mode)
{
	// The file is allocated before the walk so that a file system can open it during its lookup.
	// On success the caller owns both the place in nd and this file.
	struct file *filp = get_empty_filp();
	if (!filp)
		return -ENFILE;
	nd->intent.open.file = filp;
	nd->intent.open.flags = open_flags;
	nd->intent.open.create_mode = create_mode;
	int err = do_path_lookup(dfd, name, lookup_flags | LOOKUP_OPEN, nd);
	// An error pointer here means that the open failed within the lookup. If the walk itself
	// succeeded, its place has to be released before that error is returned. If the walk failed,
	// the file is given back instead.
	if (IS_ERR(nd->intent.open.file)) {
		if (!err) {
			err = PTR_ERR(nd->intent.open.file);
			path_release(nd);
		}
	} else if (err) {
		release_open_intent(nd);
	}
	return err;
}

KAPI int path_lookup_open(int dfd, const char *name, unsigned int lookup_flags, struct nameidata *nd,
			  int open_flags)
{
	return __path_lookup_intent_open(dfd, name, lookup_flags, nd, open_flags, 0);
}

KAPI int path_lookup_create(int dfd, const char *name, unsigned int lookup_flags, struct nameidata *nd,
			    int open_flags, int create_mode)
{
	return __path_lookup_intent_open(dfd, name, lookup_flags | LOOKUP_PARENT | LOOKUP_CREATE, nd, open_flags,
					 create_mode);
}

KAPI int __user_path_lookup_open(const char *name, unsigned lookup_flags, struct nameidata *nd, int open_flags)
{
	char *tmp = getname(name);
	int err = PTR_ERR(tmp);
	if (!IS_ERR(tmp)) {
		err = __path_lookup_intent_open(AT_FDCWD, tmp, lookup_flags, nd, open_flags, 0);
		putname(tmp);
	}
	return err;
}

KAPI int __user_walk_fd(int dfd, const char *name, unsigned flags, struct nameidata *nd)
{
	char *tmp = getname(name);
	int err = PTR_ERR(tmp);
	if (!IS_ERR(tmp)) {
		err = do_path_lookup(dfd, tmp, flags, nd);
		// The copy is gone on return, so this suits full walks: after a LOOKUP_PARENT walk,
		// nd->last would point into freed memory.
		putname(tmp);
	}
	return err;
}

KAPI int __user_walk(const char *name, unsigned flags, struct nameidata *nd)
{
	return __user_walk_fd(AT_FDCWD, name, flags, nd);
}

// ---- single components ----------------------------------------------------------------

KAPI struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, struct nameidata *nd)
{
	// Takes no mutex, unlike real_lookup: the caller must hold the directory's i_mutex, or two
	// tasks could add the same name. A name that does not exist gives a negative dentry and no
	// error.
	struct inode *inode = base->d_inode;
	if (base->d_op && base->d_op->d_hash) {
		int err = base->d_op->d_hash(base, name);
		if (err < 0)
			return (struct dentry *)ERR_PTR(err);
	}
	struct dentry *dentry = cached_lookup(base, name, nd);
	if (!dentry) {
		struct dentry *fresh = d_alloc(base, name);
		if (!fresh)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		dentry = inode->i_op->lookup(inode, fresh, nd);
		if (!dentry)
			dentry = fresh;
		else
			dput(fresh);
	}
	return dentry;
}

KAPI struct dentry *lookup_hash(struct nameidata *nd)
{
	// nd must come from a parent walk that ended with LAST_NORM, because nd->last is used as it
	// stands.
	int err = permission(nd->dentry->d_inode, MAY_EXEC, nd);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return __lookup_hash(&nd->last, nd->dentry, nd);
}

static int __lookup_one_len(const char *name, struct qstr *this_, int len)
{
	this_->name = (const unsigned char *)name;
	this_->len = len;
	if (!len)
		return -EACCES;
	unsigned long hash = 0;
	while (len--) {
		unsigned int c = *(const unsigned char *)name++;
		// A single component is wanted, so a slash or a terminator within len is refused, like the
		// empty name. "a/b" fails with len 3 and gives "a" with len 1.
		if (c == '/' || c == '\0')
			return -EACCES;
		hash = partial_name_hash(c, hash);
	}
	this_->hash = (unsigned int)hash;
	return 0;
}

KAPI struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_;
	int err = __lookup_one_len(name, &this_, len);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	// There is no walk behind this lookup, so search permission on base is checked here, without a
	// nameidata.
	err = permission(base->d_inode, MAY_EXEC, nullptr);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return __lookup_hash(&this_, base, nullptr);
}

KAPI struct dentry *lookup_one_noperm(const char *name, struct dentry *base)
{
	// No permission is checked: the caller answers for the access. The length comes from the
	// terminator.
	struct qstr this_;
	int err = __lookup_one_len(name, &this_, strlen(name));
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return __lookup_hash(&this_, base, nullptr);
}

// The last component of a parent walk, under the parent's mutex (left held).
KAPI struct dentry *lookup_create(struct nameidata *nd, int is_dir)
{
	// The preset answer is for "/", "." and "..", which exist already. The mutex stays held on the
	// error returns too, so callers unlock the directory even when they get an ERR_PTR.
	struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
	mutex_lock(&nd->dentry->d_inode->i_mutex);
	if (nd->last_type != LAST_NORM)
		goto fail;
	nd->flags &= ~LOOKUP_PARENT;
	nd->flags |= LOOKUP_CREATE;
	nd->intent.open.flags = O_EXCL;
	dentry = lookup_hash(nd);
	if (IS_ERR(dentry))
		goto fail;
	if (!is_dir && nd->last.name[nd->last.len] && !dentry->d_inode) {
		// A trailing slash asks for a directory, which a new non-directory
		// cannot be; a name that exists is left to the creator's own
		// check, which says it exists.
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-ENOENT);
	}
	return dentry;
fail:
	return dentry;
}

// ---- opening -----------------------------------------------------------------------------

KAPI int may_open(struct nameidata *nd, int acc_mode, int flag)
{
	struct dentry *dentry = nd->dentry;
	struct inode *inode = dentry->d_inode;
	if (!inode)
		return -ENOENT;
	// Reached when the walk was told not to follow the last link: a link itself cannot be opened.
	if (S_ISLNK(inode->i_mode))
		return -ELOOP;
	if (S_ISDIR(inode->i_mode) && (acc_mode & MAY_WRITE))
		return -EISDIR;
	if (S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode)) {
		// Fifos, sockets and devices have no contents to cut, so O_TRUNC is dropped and the
		// truncation below is skipped.
		flag &= ~O_TRUNC;
	} else if (S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
		if (nd->mnt->mnt_flags & MNT_NODEV)
			return -EACCES;
		flag &= ~O_TRUNC;
	} else if ((inode->i_sb->s_flags & MS_RDONLY) && (acc_mode & MAY_WRITE)) {
		return -EROFS;
	}
	int error = vfs_permission(nd, acc_mode);
	if (error)
		return error;
	if (inode->i_flags & S_APPEND) {
		// The low two flag bits are separate read and write bits here, as acc_table in open_namei
		// shows (1 reads, 2 writes, 3 does both), so masking with FMODE_WRITE finds a request to
		// write. An append-only file accepts writing with O_APPEND alone.
		if ((flag & 3 & FMODE_WRITE) && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	// Holders of conflicting leases are told and given their time first.
	error = break_lease(inode, (unsigned)flag);
	if (error)
		return error;
	if (flag & O_TRUNC) {
		// Truncating counts as writing, so it fails with -ETXTBSY while deny_write_access holds
		// the file. The count is given back on each way out below.
		error = get_write_access(inode);
		if (error)
			return error;
		// Another owner's mandatory lock forbids the truncation.
		error = locks_verify_locked(inode);
		if (error) {
			put_write_access(inode);
			return error;
		}
		DQUOT_INIT(inode);
		error = do_truncate(dentry, 0, 0x8060 /* mtime, ctime, open */, nullptr);
		put_write_access(inode);
		if (error)
			return error;
	}
	return 0;
}

static int open_namei_create(struct nameidata *nd, struct path *path, int flag, int mode)
{
	// Entered with the directory's mutex held and returns with it released. The created dentry
	// replaces the directory in nd even when vfs_create fails, so the caller's path_release drops
	// the right reference.
	struct dentry *dir = nd->dentry;
	// On a file system with POSIX ACLs the umask is left to the file system, since a default ACL
	// on the directory takes its place.
	if (!(dir->d_inode->i_sb->s_flags & MS_POSIXACL))
		mode &= ~current->fs->umask;
	int error = vfs_create(dir->d_inode, path->dentry, mode, nd);
	mutex_unlock(&dir->d_inode->i_mutex);
	dput(nd->dentry);
	nd->dentry = path->dentry;
	if (error)
		return error;
	// Access mode 0 lets the creator open the file it has just made even if the new mode forbids
	// it: a file created 0444 can still be opened for writing by this call. A new file needs no
	// truncation either.
	return may_open(nd, 0, flag & ~O_TRUNC);
}

// On success nd holds the opened place and the intent file. On failure both have been released,
// and the caller must not touch them.
KAPI int open_namei(int dfd, const char *pathname, int flag, int mode, struct nameidata *nd)
{
	static constexpr int acc_table[4] = {0, MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
	int acc_mode = acc_table[flag & 3];
	int error;
	struct path path;
	struct dentry *dir;
	int count = 0;

	// O_TRUNC changes the file, so it needs write permission even when the open is for reading.
	if (flag & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flag & O_APPEND)
		acc_mode |= MAY_APPEND;

	if (!(flag & O_CREAT)) {
		error = path_lookup_open(dfd, pathname,
					 ((flag & O_NOFOLLOW) ? 0 : LOOKUP_FOLLOW) |
						 ((flag & O_DIRECTORY) ? LOOKUP_DIRECTORY : 0),
					 nd, flag);
		if (error)
			return error;
		goto ok;
	}

	error = path_lookup_create(dfd, pathname, LOOKUP_PARENT, nd, flag, mode);
	if (error)
		return error;
	error = -EISDIR;
	// O_CREAT makes regular files, so ".", "..", "/" and a name with a trailing slash are refused
	// here, before the directory is locked.
	if (nd->last_type != LAST_NORM || nd->last.name[nd->last.len])
		goto exit;
	dir = nd->dentry;
	nd->flags &= ~LOOKUP_PARENT;
	// Held from the lookup through the creation, so another task cannot create the name between
	// the two.
	mutex_lock(&dir->d_inode->i_mutex);
	path.dentry = lookup_hash(nd);
	path.mnt = nd->mnt;

// Reached for the name itself and again for the target of each link followed, each time with dir's
// mutex held, path.dentry just looked up and path.mnt borrowed from nd.
do_last:
	error = PTR_ERR(path.dentry);
	if (IS_ERR(path.dentry)) {
		mutex_unlock(&dir->d_inode->i_mutex);
		goto exit;
	}
	// The lookup may have tried the open already and left its error in the intent. There is then
	// no file to give back, which is why exit tests for it.
	if (IS_ERR(nd->intent.open.file)) {
		mutex_unlock(&dir->d_inode->i_mutex);
		error = PTR_ERR(nd->intent.open.file);
		goto exit_dput;
	}
	if (!path.dentry->d_inode) {
		error = open_namei_create(nd, &path, flag, mode);
		if (error)
			goto exit;
		return 0;
	}

	// It exists.
	mutex_unlock(&dir->d_inode->i_mutex);
	error = -EEXIST;
	if (flag & O_EXCL)
		goto exit_dput;
	if (__follow_mount(&path)) {
		error = -ELOOP;
		if (flag & O_NOFOLLOW)
			goto exit_dput;
	}
	error = -ENOENT;
	if (!path.dentry->d_inode)
		goto exit_dput;
	if (path.dentry->d_inode->i_op && path.dentry->d_inode->i_op->follow_link)
		goto do_link;
	path_to_nameidata(&path, nd);
	error = -EISDIR;
	if (path.dentry->d_inode && S_ISDIR(path.dentry->d_inode->i_mode))
		goto exit;
ok:
	error = may_open(nd, acc_mode, flag);
	if (error)
		goto exit;
	return 0;

exit_dput:
	// For failures while path still owns the dentry. Once path_to_nameidata has moved it into nd,
	// errors must go to exit.
	dput_path(&path, nd);
exit:
	if (!IS_ERR(nd->intent.open.file))
		release_open_intent(nd);
	path_release(nd);
	return error;

do_link:
	error = -ELOOP;
	if (flag & O_NOFOLLOW)
		goto exit_dput;
	// Follow it to the parent of its target and create there; the body
	// is walked at this level, so its last component stays unresolved.
	nd->flags |= LOOKUP_PARENT;
	error = __do_follow_link(&path, nd);
	if (error) {
		release_open_intent(nd);
		return error; // the walk released the place
	}
	nd->flags &= ~LOOKUP_PARENT;
	// The link moved nd straight to its target and left no body to walk, so there is no last name
	// to look up and the place is opened as it is.
	if (nd->last_type == LAST_BIND)
		goto ok;
	error = -EISDIR;
	if (nd->last_type != LAST_NORM)
		goto exit;
	if (nd->last.name[nd->last.len]) {
		// The name is the copy made by __vfs_follow_link, and each way on from here frees it once,
		// after lookup_hash has used it. A last_type other than LAST_NORM means no copy was made,
		// hence no putname in the test above.
		putname((const char *)nd->last.name);
		goto exit;
	}
	error = -ELOOP;
	// do_follow_link's counters do not cover this loop, so it has a limit of its own. The first
	// link tests 0 and the thirty-third tests 32, so 32 links are followed and the next gives
	// -ELOOP.
	if (count++ == 32) {
		putname((const char *)nd->last.name);
		goto exit;
	}
	dir = nd->dentry;
	mutex_lock(&dir->d_inode->i_mutex);
	path.dentry = lookup_hash(nd);
	path.mnt = nd->mnt;
	putname((const char *)nd->last.name);
	goto do_last;
}

// ---- directory-entry operations ----------------------------------------------------

static int may_create(struct inode *dir, struct dentry *child, struct nameidata *nd)
{
	if (child->d_inode)
		return -EEXIST;
	// The directory may have been removed while the caller waited for its mutex; its inode still
	// exists, but takes no new entries.
	if (dir->i_flags & S_DEAD)
		return -ENOENT;
	return permission(dir, MAY_WRITE | MAY_EXEC, nd);
}

static int may_delete(struct inode *dir, struct dentry *victim, int isdir)
{
	if (!victim->d_inode)
		return -ENOENT;
	// The caller holds dir's mutex, so the entry cannot have moved since it was looked up; another
	// parent here is a caller's error.
	BUG_ON(victim->d_parent->d_inode != dir);
	int error = permission(dir, MAY_WRITE | MAY_EXEC, nullptr);
	if (error)
		return error;
	// The sticky bit: only the owner of the file or the directory.
	if ((dir->i_mode & S_ISVTX) && current->fsuid != victim->d_inode->i_uid && current->fsuid != dir->i_uid &&
	    !capable(CAP_FOWNER))
		return -EPERM;
	if (victim->d_inode->i_flags & (S_APPEND | S_IMMUTABLE))
		return -EPERM;
	if (isdir) {
		if (!S_ISDIR(victim->d_inode->i_mode))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (S_ISDIR(victim->d_inode->i_mode)) {
		return -EISDIR;
	}
	if (dir->i_flags & S_DEAD)
		return -ENOENT;
	return 0;
}

KAPI int vfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	int error = may_create(dir, dentry, nd);
	if (error)
		return error;
	if (!dir->i_op || !dir->i_op->create)
		return -EACCES;
	// Bits beyond the permission and set-id bits are dropped and the type is forced, so a caller's
	// mode cannot ask for another kind of file.
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	DQUOT_INIT(dir);
	error = dir->i_op->create(dir, dentry, mode, nd);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

KAPI int vfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev)
{
	int error = may_create(dir, dentry, nullptr);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op || !dir->i_op->mknod)
		return -EPERM;
	DQUOT_INIT(dir);
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

KAPI int vfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int error = may_create(dir, dentry, nullptr);
	if (error)
		return error;
	if (!dir->i_op || !dir->i_op->mkdir)
		return -EPERM;
	// The sticky bit is kept, while set-user-id and set-group-id requests are dropped.
	mode &= (S_IRWXUGO | S_ISVTX);
	DQUOT_INIT(dir);
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}

KAPI int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname, int)
{
	int error = may_create(dir, dentry, nullptr);
	if (error)
		return error;
	if (!dir->i_op || !dir->i_op->symlink)
		return -EPERM;
	DQUOT_INIT(dir);
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

KAPI int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	if (!inode)
		return -ENOENT;
	int error = may_create(dir, new_dentry, nullptr);
	if (error)
		return error;
	// A hard link is an entry naming an inode of its own file system, so it cannot reach into
	// another one.
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (inode->i_flags & (S_APPEND | S_IMMUTABLE))
		return -EPERM;
	if (!dir->i_op || !dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	DQUOT_INIT(dir);
	mutex_lock(&inode->i_mutex);
	error = dir->i_op->link(old_dentry, dir, new_dentry);
	mutex_unlock(&inode->i_mutex);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

KAPI int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, 1);
	if (error)
		return error;
	if (!dir->i_op || !dir->i_op->rmdir)
		return -EPERM;
	DQUOT_INIT(dir);
	mutex_lock(&dentry->d_inode->i_mutex);
	// Keeps cached lookups from finding the directory while it is being removed. The call also
	// takes a reference, which the dput at the end drops, on failure too.
	dentry_unhash(dentry);
	if (d_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = dir->i_op->rmdir(dir, dentry);
		// Tasks may still have the directory open or as their working directory. The mark makes
		// may_create and may_delete answer -ENOENT there.
		if (!error)
			dentry->d_inode->i_flags |= S_DEAD;
	}
	mutex_unlock(&dentry->d_inode->i_mutex);
	if (!error)
		d_delete(dentry);
	dput(dentry);
	return error;
}

KAPI int vfs_unlink(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, 0);
	if (error)
		return error;
	if (!dir->i_op || !dir->i_op->unlink)
		return -EPERM;
	DQUOT_INIT(dir);
	mutex_lock(&dentry->d_inode->i_mutex);
	if (d_mountpoint(dentry))
		error = -EBUSY;
	else
		error = dir->i_op->unlink(dir, dentry);
	mutex_unlock(&dentry->d_inode->i_mutex);
	if (!error)
		d_delete(dentry);
	return error;
}

// Locks both parents of a rename, the ancestor first when one lies above the other. The result is
// the child of the ancestor that leads to the other directory, or null if they are equal or
// unrelated: for /a and /a/b/c it is b. do_rename compares it with both names to refuse making a
// loop.
KAPI struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	if (p1 == p2) {
		mutex_lock(&p1->d_inode->i_mutex);
		return nullptr;
	}
	// The tree's shape must hold still while the ancestors are climbed, and this mutex admits one
	// rename between directories of the file system at a time.
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	for (struct dentry *p = p2; p->d_parent != p; p = p->d_parent) {
		if (p->d_parent == p1) {
			mutex_lock(&p1->d_inode->i_mutex);
			mutex_lock(&p2->d_inode->i_mutex);
			return p;
		}
	}
	for (struct dentry *p = p1; p->d_parent != p; p = p->d_parent) {
		if (p->d_parent == p2) {
			mutex_lock(&p2->d_inode->i_mutex);
			mutex_lock(&p1->d_inode->i_mutex);
			return p;
		}
	}
	// Neither lies above the other, so there is no order to respect; the rename mutex keeps a
	// second pair from being locked the other way round.
	mutex_lock(&p1->d_inode->i_mutex);
	mutex_lock(&p2->d_inode->i_mutex);
	return nullptr;
}

KAPI void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

static int rename_entries(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		return -EBUSY;
	return old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
}

static void move_entry(struct inode *old_dir, struct dentry *old_dentry, struct dentry *new_dentry)
{
	// Some file systems move the dentry within their own rename operation, and a second move must
	// not follow.
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
		d_move(old_dentry, new_dentry);
}

// A directory moved to another parent has its ".." rewritten, so it must
// be writable itself; a directory it replaces is dead once the rename
// holds, and is kept out of lookups meanwhile.
static int vfs_rename_dir(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	if (new_dir != old_dir) {
		int error = permission(old_dentry->d_inode, MAY_WRITE, nullptr);
		if (error)
			return error;
	}
	struct inode *target = new_dentry->d_inode;
	if (target) {
		mutex_lock(&target->i_mutex);
		dentry_unhash(new_dentry);
	}
	int error = rename_entries(old_dir, old_dentry, new_dir, new_dentry);
	if (target) {
		if (!error)
			target->i_flags |= S_DEAD;
		mutex_unlock(&target->i_mutex);
		// Undoes dentry_unhash whether or not the rename held: the entry is made findable again
		// and the reference that call took is dropped.
		if (d_unhashed(new_dentry))
			d_rehash(new_dentry);
		dput(new_dentry);
	}
	if (!error)
		move_entry(old_dir, old_dentry, new_dentry);
	return error;
}

static int vfs_rename_other(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			    struct dentry *new_dentry)
{
	struct inode *target = new_dentry->d_inode;
	// Keeps the target dentry alive across the file system's operation and the move.
	dget(new_dentry);
	if (target)
		mutex_lock(&target->i_mutex);
	int error = rename_entries(old_dir, old_dentry, new_dir, new_dentry);
	if (!error)
		move_entry(old_dir, old_dentry, new_dentry);
	if (target)
		mutex_unlock(&target->i_mutex);
	dput(new_dentry);
	return error;
}

KAPI int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		    struct dentry *new_dentry)
{
	struct inode *moved = old_dentry->d_inode;
	const struct dquot_operations *dq_op = moved->i_sb->dq_op;
	// A move that quota refuses is reported as one to another file system, so tools such as mv
	// fall back to copying.
	if (dq_op && dq_op->rename && dq_op->rename(moved, old_dir, new_dir) == NO_QUOTA)
		return -EXDEV;
	// Both names are already links to one inode. The call succeeds and leaves both in place, as
	// POSIX requires.
	if (old_dentry->d_inode == new_dentry->d_inode)
		return 0;
	bool is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
	int error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	error = new_dentry->d_inode ? may_delete(new_dir, new_dentry, is_dir) : may_create(new_dir, new_dentry, nullptr);
	if (error)
		return error;
	if (!old_dir->i_op || !old_dir->i_op->rename)
		return -EPERM;
	DQUOT_INIT(old_dir);
	DQUOT_INIT(new_dir);
	// The old name, for the watchers: the move renames the entry.
	char *old_name = kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
	struct inode *target = new_dentry->d_inode;
	error = is_dir ? vfs_rename_dir(old_dir, old_dentry, new_dir, new_dentry)
		       : vfs_rename_other(old_dir, old_dentry, new_dir, new_dentry);
	// Without memory for the old name the watchers miss the event, but the rename itself stands.
	if (!error && old_name)
		fsnotify_move(old_dir, new_dir, old_name, (const char *)old_dentry->d_name.name, is_dir, target,
			      old_dentry->d_inode);
	kfree(old_name);
	return error;
}

// ---- the directory-entry system calls --------------------------------------------

static long do_mknodat(int dfd, const char *filename, int mode, unsigned dev)
{
	if (S_ISDIR(mode))
		return -EPERM;
	char *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	struct nameidata nd;
	long error = do_path_lookup(dfd, tmp, LOOKUP_PARENT, &nd);
	if (error)
		goto out;
	{
		struct dentry *dentry = lookup_create(&nd, 0);
		error = PTR_ERR(dentry);
		if (!(nd.dentry->d_inode->i_sb->s_flags & MS_POSIXACL))
			mode &= ~current->fs->umask;
		if (!IS_ERR(dentry)) {
			switch (mode & S_IFMT) {
			// A mode without type bits asks for a regular file, the same as S_IFREG.
			case 0:
			case S_IFREG:
				error = vfs_create(nd.dentry->d_inode, dentry, mode, &nd);
				break;
			case S_IFCHR:
			case S_IFBLK:
				error = vfs_mknod(nd.dentry->d_inode, dentry, mode, new_decode_dev(dev));
				break;
			case S_IFIFO:
			case S_IFSOCK:
				// Fifos and sockets have no device number, so the caller's dev is ignored.
				error = vfs_mknod(nd.dentry->d_inode, dentry, mode, 0);
				break;
			default:
				error = -EINVAL;
			}
			dput(dentry);
		}
		mutex_unlock(&nd.dentry->d_inode->i_mutex);
		path_release(&nd);
	}
out:
	// Freed last, because nd.last has pointed into this buffer since the parent walk.
	putname(tmp);
	return error;
}

KAPI long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev)
{
	return do_mknodat(dfd, filename, mode, dev);
}
KAPI long sys_mknod(const char *filename, int mode, unsigned dev) { return do_mknodat(AT_FDCWD, filename, mode, dev); }

KAPI long sys_mkdirat(int dfd, const char *pathname, int mode)
{
	char *tmp = getname(pathname);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	struct nameidata nd;
	long error = do_path_lookup(dfd, tmp, LOOKUP_PARENT, &nd);
	if (!error) {
		struct dentry *dentry = lookup_create(&nd, 1);
		error = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			if (!(nd.dentry->d_inode->i_sb->s_flags & MS_POSIXACL))
				mode &= ~current->fs->umask;
			error = vfs_mkdir(nd.dentry->d_inode, dentry, mode);
			dput(dentry);
		}
		mutex_unlock(&nd.dentry->d_inode->i_mutex);
		path_release(&nd);
	}
	putname(tmp);
	return error;
}
KAPI long sys_mkdir(const char *pathname, int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

static long do_rmdir(int dfd, const char *pathname)
{
	char *name = getname(pathname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct nameidata nd;
	long error = do_path_lookup(dfd, name, LOOKUP_PARENT, &nd);
	if (error)
		goto exit;
	// In these cases the parent walk left no ordinary name to remove: "a/.." gives -ENOTEMPTY,
	// "a/." gives -EINVAL and "/" gives -EBUSY. At this point the mutex is not yet held, so they
	// leave by exit1.
	switch (nd.last_type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}
	mutex_lock(&nd.dentry->d_inode->i_mutex);
	{
		struct dentry *dentry = lookup_hash(&nd);
		error = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			error = vfs_rmdir(nd.dentry->d_inode, dentry);
			dput(dentry);
		}
	}
	mutex_unlock(&nd.dentry->d_inode->i_mutex);
exit1:
	path_release(&nd);
exit:
	putname(name);
	return error;
}
KAPI long sys_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, pathname); }

// A trailing slash after the last component ("name/").
static bool trailing_slash(const struct nameidata &nd) { return nd.last.name[nd.last.len] != 0; }

static long do_unlinkat(int dfd, const char *pathname)
{
	char *name = getname(pathname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct nameidata nd;
	struct inode *inode = nullptr;
	long error = do_path_lookup(dfd, name, LOOKUP_PARENT, &nd);
	if (error)
		goto exit;
	error = -EISDIR;
	if (nd.last_type != LAST_NORM)
		goto exit1;
	mutex_lock(&nd.dentry->d_inode->i_mutex);
	{
		struct dentry *dentry = lookup_hash(&nd);
		error = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			// A trailing slash asks for a directory, which unlink does not remove, so nothing is
			// deleted and the branch just picks the error: -ENOENT for a missing name, -EISDIR for
			// a directory, -ENOTDIR for the rest.
			if (trailing_slash(nd))
				error = !dentry->d_inode ? -ENOENT
				       : S_ISDIR(dentry->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
			else {
				inode = dentry->d_inode;
				// The extra reference keeps vfs_unlink from dropping the last one while the
				// directory is locked.
				if (inode)
					atomic_inc(&inode->i_count);
				error = vfs_unlink(nd.dentry->d_inode, dentry);
			}
			dput(dentry);
		}
	}
	mutex_unlock(&nd.dentry->d_inode->i_mutex);
	if (inode)
		iput(inode); // the last put may delete it, outside the mutex
exit1:
	path_release(&nd);
exit:
	putname(name);
	return error;
}

KAPI long sys_unlinkat(int dfd, const char *pathname, int flag)
{
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, pathname);
}
KAPI long sys_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, pathname); }

KAPI long sys_symlinkat(const char *oldname, int newdfd, const char *newname)
{
	// The old name becomes the body of the link and is not looked up, so it may name something
	// that does not exist. Empty is refused, since getname gives -ENOENT for it.
	char *from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	char *to = getname(newname);
	long error = PTR_ERR(to);
	if (!IS_ERR(to)) {
		struct nameidata nd;
		error = do_path_lookup(newdfd, to, LOOKUP_PARENT, &nd);
		if (!error) {
			struct dentry *dentry = lookup_create(&nd, 0);
			error = PTR_ERR(dentry);
			if (!IS_ERR(dentry)) {
				error = vfs_symlink(nd.dentry->d_inode, dentry, from, S_IALLUGO);
				dput(dentry);
			}
			mutex_unlock(&nd.dentry->d_inode->i_mutex);
			path_release(&nd);
		}
		putname(to);
	}
	putname(from);
	return error;
}
KAPI long sys_symlink(const char *oldname, const char *newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }

KAPI long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
	// Bit 0x400 is the one flag accepted. With it a link at the end of the old name is followed;
	// without it the new entry names the link itself.
	if (flags & ~0x400)
		return -EINVAL;
	char *to = getname(newname);
	if (IS_ERR(to))
		return PTR_ERR(to);
	struct nameidata nd, old_nd;
	long error = __user_walk_fd(olddfd, oldname, (flags & 0x400) ? LOOKUP_FOLLOW : 0, &old_nd);
	if (error)
		goto exit;
	error = do_path_lookup(newdfd, to, LOOKUP_PARENT, &nd);
	if (error)
		goto out;
	error = -EXDEV;
	// Mounts are compared and not file systems, so linking between two mounts of one file system
	// also gives -EXDEV. do_rename applies the same rule.
	if (old_nd.mnt != nd.mnt)
		goto out_release;
	{
		struct dentry *new_dentry = lookup_create(&nd, 0);
		error = PTR_ERR(new_dentry);
		if (!IS_ERR(new_dentry)) {
			error = vfs_link(old_nd.dentry, nd.dentry->d_inode, new_dentry);
			dput(new_dentry);
		}
		mutex_unlock(&nd.dentry->d_inode->i_mutex);
	}
out_release:
	path_release(&nd);
out:
	path_release(&old_nd);
exit:
	putname(to);
	return error;
}
KAPI long sys_link(const char *oldname, const char *newname)
{
	return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

static long do_rename(int olddfd, const char *oldname, int newdfd, const char *newname)
{
	struct nameidata oldnd, newnd;
	long error = do_path_lookup(olddfd, oldname, LOOKUP_PARENT, &oldnd);
	if (error)
		return error;
	error = do_path_lookup(newdfd, newname, LOOKUP_PARENT, &newnd);
	if (error)
		goto out_old;
	error = -EXDEV;
	if (oldnd.mnt != newnd.mnt)
		goto out_new;
	error = -EBUSY;
	if (oldnd.last_type != LAST_NORM || newnd.last_type != LAST_NORM)
		goto out_new;
	{
		struct dentry *old_dir = oldnd.dentry, *new_dir = newnd.dentry;
		// Moving /a to /a/b/x has old_dir / and new_dir /a/b, so trap is a, which equals
		// old_dentry: -EINVAL. Moving /a/b/c onto /a has them the other way round, and trap equals
		// new_dentry: -ENOTEMPTY. For equal or unrelated directories trap is null and matches
		// neither.
		struct dentry *trap = lock_rename(new_dir, old_dir);
		struct dentry *old_dentry = lookup_hash(&oldnd);
		error = PTR_ERR(old_dentry);
		if (IS_ERR(old_dentry))
			goto out_unlock;
		error = -ENOENT;
		if (!old_dentry->d_inode)
			goto out_dput_old;
		// Only a directory may be named with a trailing slash.
		error = -ENOTDIR;
		if (!S_ISDIR(old_dentry->d_inode->i_mode) && (trailing_slash(oldnd) || trailing_slash(newnd)))
			goto out_dput_old;
		// Into its own subtree.
		error = -EINVAL;
		if (old_dentry == trap)
			goto out_dput_old;
		{
			struct dentry *new_dentry = lookup_hash(&newnd);
			error = PTR_ERR(new_dentry);
			if (IS_ERR(new_dentry))
				goto out_dput_old;
			// Onto an ancestor of the source.
			error = -ENOTEMPTY;
			if (new_dentry != trap)
				error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
			dput(new_dentry);
		}
	out_dput_old:
		dput(old_dentry);
	out_unlock:
		unlock_rename(new_dir, old_dir);
	}
out_new:
	path_release(&newnd);
out_old:
	path_release(&oldnd);
	return error;
}

KAPI long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname)
{
	char *from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	char *to = getname(newname);
	long error = PTR_ERR(to);
	if (!IS_ERR(to)) {
		error = do_rename(olddfd, from, newdfd, to);
		putname(to);
	}
	putname(from);
	return error;
}

KAPI long sys_rename(const char *oldname, const char *newname)
{
	return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname);
}

// ---- symbolic links kept in the page cache ----------------------------------------

KAPI int vfs_readlink(struct dentry *, char *buffer, int buflen, const char *link)
{
	// link may be an error pointer from page_getlink, which is returned as the result.
	int len = PTR_ERR(link);
	if (IS_ERR(link))
		return len;
	len = strlen(link);
	// A body that is too long is cut without an error, and no terminator is written: "target" with
	// buflen 4 stores "targ" and returns 4.
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, len))
		return -EFAULT;
	return len;
}

KAPI int generic_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct nameidata nd;
	nd.depth = 0;
	void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
	int res = PTR_ERR(cookie);
	if (!IS_ERR(cookie)) {
		res = vfs_readlink(dentry, buffer, buflen, nd_get_link(&nd));
		if (dentry->d_inode->i_op->put_link)
			dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
	}
	return res;
}

KAPI int vfs_follow_link(struct nameidata *nd, const char *link) { return __vfs_follow_link(nd, link); }

// The body, read into the cache when it is not there; the page stays
// mapped and referenced for the caller.
static char *page_getlink(struct dentry *dentry, struct page **ppage)
{
	struct address_space *mapping = dentry->d_inode->i_mapping;
	struct page *page = read_cache_page(mapping, 0, (filler_t *)mapping->a_ops->readpage, nullptr);
	*ppage = nullptr;
	// On failure *ppage stays null, which tells the callers that there is no page to unmap or
	// release.
	if (IS_ERR(page))
		return (char *)page;
	*ppage = page;
	return (char *)kmap(page);
}

KAPI int page_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct page *page;
	int res = vfs_readlink(dentry, buffer, buflen, page_getlink(dentry, &page));
	if (page) {
		kunmap(page);
		page_cache_release(page);
	}
	return res;
}

KAPI void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd)
{
	struct page *page;
	// When the page cannot be read, the error pointer becomes the link body and the cookie is
	// null. As null is no error, __do_follow_link goes on, __vfs_follow_link finds the error in
	// the body, and page_put_link then has nothing to release.
	nd_set_link(nd, page_getlink(dentry, &page));
	return page;
}

KAPI void page_put_link(struct dentry *, struct nameidata *, void *cookie)
{
	struct page *page = (struct page *)cookie;
	if (page) {
		kunmap(page);
		page_cache_release(page);
	}
}

// The page comes from the mapping's write_begin, which allocates it with
// the mapping's own flags: gfp_mask is the caller's statement of them.
KAPI int __page_symlink(struct inode *inode, const char *symname, int len, gfp_t)
{
	struct address_space *mapping = inode->i_mapping;
	for (;;) {
		struct page *page;
		void *fsdata;
		// len counts the terminator, which is not written: "abc" comes with len 4 and three bytes
		// go into the page.
		int err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)len - 1, AOP_FLAG_UNINTERRUPTIBLE, &page,
					       &fsdata);
		if (err)
			return err;
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		memcpy(kaddr, symname, len - 1);
		kunmap_atomic(kaddr, KM_USER0);
		err = pagecache_write_end(nullptr, mapping, 0, (unsigned)len - 1, (unsigned)len - 1, page, fsdata);
		if (err < 0)
			return err;
		// A shorter count means that the write did not fully take, so the whole body is written
		// again from offset 0.
		if (err == len - 1)
			break;
	}
	mark_inode_dirty(inode);
	return 0;
}

KAPI int page_symlink(struct inode *inode, const char *symname, int len)
{
	return __page_symlink(inode, symname, len, mapping_gfp_mask(inode->i_mapping));
}

// For file systems that keep the link body at the start of the inode's page cache. follow_link
// leaves the page mapped and referenced and returns it as the cookie, and put_link undoes both.
const struct inode_operations page_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};
