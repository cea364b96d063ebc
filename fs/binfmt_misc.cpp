// User-registered binary formats: a file recognised by a magic byte string
// at a fixed offset of its header, or by the extension of its name, runs
// through an interpreter that was registered for it. The table is kept
// through a small file system of its own, usually mounted on
// /proc/sys/fs/binfmt_misc: "register" takes a registration string,
// "status" switches the whole format, and every entry has a file that
// describes it and switches or removes it.
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/fdtable.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/sprintf.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <asm/uaccess.h>

#define BINFMTFS_MAGIC 0x42494e4d

// Bits of misc_entry::flags.
enum {
	MISC_ENABLED = 0,
	MISC_MAGIC = 1,
};
#define MISC_FMT_PRESERVE_ARGV0 (1UL << 31)
#define MISC_FMT_OPEN_BINARY (1UL << 30)
#define MISC_FMT_CREDENTIALS (1UL << 29)

// One registration. The strings point into the private copy of the
// registration string that follows the record in the same allocation.
struct misc_entry {
	struct list_head list;
	unsigned long flags;
	int offset;
	int size;
	char *magic;
	char *mask; // null: the magic must match exactly
	char *interpreter;
	char *name;
	struct dentry *dentry; // null once the entry is removed
};

static LIST_HEAD(entries);
static DEFINE_RWLOCK(entries_lock);
static int enabled = 1;

// The internal mount stays pinned while entries exist.
static struct vfsmount *bm_mnt;
static int entry_count;

static int bm_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt);

static struct file_system_type bm_fs_type = {
	.name = "binfmt_misc",
	.get_sb = bm_get_sb,
	.kill_sb = kill_litter_super,
};

// ---- matching and loading ---------------------------------------------------------------

// The newest enabled entry that claims the file: by the text after the
// last dot of its name, or by its header bytes (masked bits excepted).
static struct misc_entry *check_file(struct linux_binprm *bprm)
{
	const char *p = strrchr(bprm->interp, '.');
	struct misc_entry *e;
	list_for_each_entry(e, &entries, list) {
		if (!test_bit(MISC_ENABLED, &e->flags))
			continue;
		if (!test_bit(MISC_MAGIC, &e->flags)) {
			if (p && !strcmp(e->magic, p + 1))
				return e;
			continue;
		}
		const char *s = bprm->buf + e->offset;
		int j;
		if (e->mask) {
			for (j = 0; j < e->size; j++)
				if ((*s++ ^ e->magic[j]) & e->mask[j])
					break;
		} else {
			for (j = 0; j < e->size; j++)
				if (*s++ != e->magic[j])
					break;
		}
		if (j == e->size)
			return e;
	}
	return nullptr;
}

static int load_misc_binary(struct linux_binprm *bprm, struct pt_regs *regs)
{
	if (!enabled)
		return -ENOEXEC;
	char iname[BINPRM_BUF_SIZE];
	unsigned long flags = 0;
	bool found = false;
	{
		ReadGuard g(&entries_lock);
		struct misc_entry *fmt = check_file(bprm);
		if (fmt) {
			strlcpy(iname, fmt->interpreter, BINPRM_BUF_SIZE);
			flags = fmt->flags;
			found = true;
		}
	}
	if (!found)
		return -ENOEXEC;

	int retval;
	if (!(flags & MISC_FMT_PRESERVE_ARGV0)) {
		retval = remove_arg_zero(bprm);
		if (retval)
			return retval;
	}

	// The table kept to be put back if the exec fails (null when it was
	// not shared and stays in use), and the binary's descriptor.
	struct files_struct *files = nullptr;
	int fd_binary = -1;
	struct file *interp_file;
	const char *ip = iname;
	if (flags & MISC_FMT_OPEN_BINARY) {
		files = current->files;
		retval = unshare_files();
		if (retval < 0)
			return retval;
		if (files == current->files) {
			put_files_struct(files);
			files = nullptr;
		}
		fd_binary = get_unused_fd();
		if (fd_binary < 0) {
			retval = fd_binary;
			goto restore_files;
		}
		fd_install((unsigned)fd_binary, bprm->file);
		// A binary the caller may not read makes a program nobody may
		// look into.
		if (file_permission(bprm->file, MAY_READ))
			bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		allow_write_access(bprm->file);
		bprm->file = nullptr;
		bprm->interp_flags |= BINPRM_FLAGS_EXECFD;
		bprm->interp_data = (unsigned)fd_binary;
	} else {
		allow_write_access(bprm->file);
		fput(bprm->file);
		bprm->file = nullptr;
	}

	// The strings go in downward, so last first: the binary, then the
	// interpreter in front of it.
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		goto error;
	bprm->argc++;
	retval = copy_strings_kernel(1, &ip, bprm);
	if (retval < 0)
		goto error;
	bprm->argc++;
	bprm->interp = strcpy(bprm->interp_buf, iname);

	interp_file = open_exec(iname);
	retval = (int)PTR_ERR(interp_file);
	if (IS_ERR(interp_file))
		goto error;
	bprm->file = interp_file;
	if (flags & MISC_FMT_CREDENTIALS) {
		// The identity was computed from the binary and stays.
		memset(bprm->buf, 0, BINPRM_BUF_SIZE);
		retval = kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
	} else {
		retval = prepare_binprm(bprm);
	}
	if (retval < 0)
		goto error;
	retval = search_binary_handler(bprm, regs);
	if (retval < 0)
		goto error;
	if (files)
		put_files_struct(files);
	return retval;

error:
	if (fd_binary >= 0)
		sys_close((unsigned)fd_binary);
	bprm->interp_flags = 0;
	bprm->interp_data = 0;
restore_files:
	if (files)
		reset_files_struct(current, files);
	return retval;
}

// ---- registration strings ---------------------------------------------------------------

// Skips a field that may hold "\xHH" escapes up to and past its separator;
// null when an escape is malformed or the text ends first.
static char *scanarg(char *s, const char *end, char del)
{
	while (s < end) {
		char c = *s++;
		if (c == del)
			return s;
		if (c == '\\' && s < end && *s == 'x') {
			s++;
			if (s + 2 > end || !isxdigit(s[0]) || !isxdigit(s[1]))
				return nullptr;
			s += 2;
		}
	}
	return nullptr;
}

static int hexval(char c)
{
	c = (char)toupper(c);
	return isdigit(c) ? c - '0' : c - 'A' + 10;
}

// Decodes the escapes in place; the length of the bytes.
static int unquote(char *from)
{
	char *s = from, *p = from;
	char c;
	while ((c = *s++) != '\0') {
		if (c == '\\' && *s == 'x') {
			s++;
			int v = hexval(*s++) << 4;
			v |= hexval(*s++);
			*p++ = (char)v;
			continue;
		}
		*p++ = c;
	}
	return (int)(p - from);
}

static char *check_special_flags(char *p, const char *end, struct misc_entry *e)
{
	for (; p < end; p++) {
		if (*p == 'P')
			e->flags |= MISC_FMT_PRESERVE_ARGV0;
		else if (*p == 'O')
			e->flags |= MISC_FMT_OPEN_BINARY;
		else if (*p == 'C')
			e->flags |= MISC_FMT_CREDENTIALS | MISC_FMT_OPEN_BINARY;
		else
			break;
	}
	return p;
}

// Parses ":name:type:offset:magic:mask:interpreter:flags" (any first
// character is the separator).
static struct misc_entry *create_entry(const char *buffer, size_t count)
{
	if (count < 11 || count > 256)
		return (struct misc_entry *)ERR_PTR(-EINVAL);
	// Separators appended after the copy let missing trailing fields
	// read as empty; one more byte ends the copy as a string.
	size_t memsize = sizeof(struct misc_entry) + count + 8 + 1;
	struct misc_entry *e = (struct misc_entry *)kmalloc(memsize, GFP_USER);
	if (!e)
		return (struct misc_entry *)ERR_PTR(-ENOMEM);
	memset(e, 0, sizeof(*e));
	char *buf = (char *)(e + 1);
	char *end = buf + count + 8;
	char *p = buf;
	char *s;
	if (copy_from_user(buf, buffer, count)) {
		kfree(e);
		return (struct misc_entry *)ERR_PTR(-EFAULT);
	}
	char del = *p++;
	memset(buf + count, del, 8);
	*end = '\0';

	e->name = p;
	p = (char *)memchr(p, del, (size_t)(end - p));
	if (!p)
		goto einval;
	*p++ = '\0';
	if (!e->name[0] || !strcmp(e->name, ".") || !strcmp(e->name, "..") || strchr(e->name, '/'))
		goto einval;
	switch (*p++) {
	case 'E':
		e->flags = 1UL << MISC_ENABLED;
		break;
	case 'M':
		e->flags = (1UL << MISC_ENABLED) | (1UL << MISC_MAGIC);
		break;
	default:
		goto einval;
	}
	if (p >= end || *p++ != del)
		goto einval;
	if (test_bit(MISC_MAGIC, &e->flags)) {
		s = (char *)memchr(p, del, (size_t)(end - p));
		if (!s)
			goto einval;
		*s++ = '\0';
		{
			char *digits_end;
			unsigned long off = simple_strtoul(p, &digits_end, 10);
			if (*digits_end || off > BINPRM_BUF_SIZE)
				goto einval;
			e->offset = (int)off;
		}
		p = s;
		e->magic = p;
		p = scanarg(p, end, del);
		if (!p)
			goto einval;
		p[-1] = '\0';
		if (!e->magic[0])
			goto einval;
		e->mask = p;
		p = scanarg(p, end, del);
		if (!p)
			goto einval;
		p[-1] = '\0';
		if (!e->mask[0])
			e->mask = nullptr;
		e->size = unquote(e->magic);
		if (e->mask && unquote(e->mask) != e->size)
			goto einval;
		if (e->size + e->offset > BINPRM_BUF_SIZE)
			goto einval;
	} else {
		// The offset field is not read.
		p = (char *)memchr(p, del, (size_t)(end - p));
		if (!p)
			goto einval;
		*p++ = '\0';
		e->magic = p;
		p = (char *)memchr(p, del, (size_t)(end - p));
		if (!p)
			goto einval;
		*p++ = '\0';
		if (!e->magic[0] || strchr(e->magic, '/'))
			goto einval;
		// Nor the mask field.
		p = (char *)memchr(p, del, (size_t)(end - p));
		if (!p)
			goto einval;
		*p++ = '\0';
	}
	e->interpreter = p;
	p = (char *)memchr(p, del, (size_t)(end - p));
	if (!p)
		goto einval;
	*p++ = '\0';
	if (!e->interpreter[0])
		goto einval;
	p = check_special_flags(p, buf + count, e);
	if (p < buf + count && *p == '\n')
		p++;
	if (p != buf + count)
		goto einval;
	return e;

einval:
	kfree(e);
	return (struct misc_entry *)ERR_PTR(-EINVAL);
}

// "0", "1" or "-1", each with an optional line end: 1, 2 or 3; 0 for an
// empty write.
static int parse_command(const char *buffer, size_t count)
{
	char s[4];
	if (!count)
		return 0;
	if (count > 3)
		return -EINVAL;
	if (copy_from_user(s, buffer, count))
		return -EFAULT;
	if (s[count - 1] == '\n')
		count--;
	if (count == 1 && s[0] == '0')
		return 1;
	if (count == 1 && s[0] == '1')
		return 2;
	if (count == 2 && s[0] == '-' && s[1] == '1')
		return 3;
	return -EINVAL;
}

// ---- the file system ----------------------------------------------------------------------

static void entry_status(struct misc_entry *e, char *page)
{
	static const char hexdigits[] = "0123456789abcdef";
	char *dp = page;
	dp += sprintf(dp, "%s\n", test_bit(MISC_ENABLED, &e->flags) ? "enabled" : "disabled");
	dp += sprintf(dp, "interpreter %s\n", e->interpreter);
	dp += sprintf(dp, "flags: ");
	if (e->flags & MISC_FMT_PRESERVE_ARGV0)
		*dp++ = 'P';
	if (e->flags & MISC_FMT_OPEN_BINARY)
		*dp++ = 'O';
	if (e->flags & MISC_FMT_CREDENTIALS)
		*dp++ = 'C';
	*dp++ = '\n';
	if (!test_bit(MISC_MAGIC, &e->flags)) {
		sprintf(dp, "extension .%s\n", e->magic);
		return;
	}
	dp += sprintf(dp, "offset %i\nmagic ", e->offset);
	for (int i = 0; i < e->size; i++) {
		*dp++ = hexdigits[(unsigned char)e->magic[i] >> 4];
		*dp++ = hexdigits[(unsigned char)e->magic[i] & 15];
	}
	if (e->mask) {
		dp += sprintf(dp, "\nmask ");
		for (int i = 0; i < e->size; i++) {
			*dp++ = hexdigits[(unsigned char)e->mask[i] >> 4];
			*dp++ = hexdigits[(unsigned char)e->mask[i] & 15];
		}
	}
	*dp++ = '\n';
	*dp = '\0';
}

static struct inode *bm_get_inode(struct super_block *sb, int mode)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_mode = (umode_t)mode;
		inode->i_uid = 0;
		inode->i_gid = 0;
		inode->i_blocks = 0;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	}
	return inode;
}

// The entry goes with its file's inode.
static void bm_clear_inode(struct inode *inode)
{
	kfree(inode->i_private);
	inode->i_private = nullptr;
}

// Unlinks the entry and its file; the root directory's mutex is held.
static void kill_node(struct misc_entry *e)
{
	struct dentry *dentry;
	{
		WriteGuard g(&entries_lock);
		dentry = e->dentry;
		if (dentry) {
			list_del_init(&e->list);
			e->dentry = nullptr;
		}
	}
	if (dentry) {
		drop_nlink(dentry->d_inode);
		d_drop(dentry);
		dput(dentry);
		simple_release_fs(&bm_mnt, &entry_count);
	}
}

static ssize_t bm_entry_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	struct misc_entry *e = (struct misc_entry *)file->f_path.dentry->d_inode->i_private;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	entry_status(e, page);
	ssize_t res = simple_read_from_buffer(buf, nbytes, ppos, page, strlen(page));
	free_page((unsigned long)page);
	return res;
}

// Removing an entry or every entry holds the root directory's mutex, as
// registration does, so that none of them meets a half-made file.
static void with_root_locked(struct file *file, void (*fn)(struct misc_entry *), struct misc_entry *e)
{
	struct dentry *root = dget(file->f_path.mnt->mnt_sb->s_root);
	mutex_lock(&root->d_inode->i_mutex);
	fn(e);
	mutex_unlock(&root->d_inode->i_mutex);
	dput(root);
}

static void kill_all(struct misc_entry *)
{
	while (!list_empty(&entries))
		kill_node(list_entry(entries.next, struct misc_entry, list));
}

static ssize_t bm_entry_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	struct misc_entry *e = (struct misc_entry *)file->f_path.dentry->d_inode->i_private;
	int res = parse_command(buffer, count);
	switch (res) {
	case 1:
		clear_bit(MISC_ENABLED, &e->flags);
		break;
	case 2:
		set_bit(MISC_ENABLED, &e->flags);
		break;
	case 3:
		with_root_locked(file, kill_node, e);
		break;
	default:
		return res;
	}
	return (ssize_t)count;
}

static const struct file_operations bm_entry_operations = {
	.read = bm_entry_read,
	.write = bm_entry_write,
};

static ssize_t bm_register_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	struct misc_entry *e = create_entry(buffer, count);
	if (IS_ERR(e))
		return PTR_ERR(e);
	struct super_block *sb = file->f_path.mnt->mnt_sb;
	struct dentry *root = dget(sb->s_root);
	int err;
	mutex_lock(&root->d_inode->i_mutex);
	struct dentry *dentry = lookup_one_len(e->name, root, (int)strlen(e->name));
	err = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		struct inode *inode = nullptr;
		err = -EEXIST;
		if (!dentry->d_inode) {
			err = -ENOMEM;
			inode = bm_get_inode(sb, S_IFREG | 0644);
		}
		if (inode) {
			err = simple_pin_fs(&bm_fs_type, &bm_mnt, &entry_count);
			if (err) {
				iput(inode);
			} else {
				e->dentry = dget(dentry);
				inode->i_private = e;
				inode->i_fop = &bm_entry_operations;
				d_instantiate(dentry, inode);
				WriteGuard g(&entries_lock);
				list_add(&e->list, &entries);
			}
		}
		dput(dentry);
	}
	mutex_unlock(&root->d_inode->i_mutex);
	dput(root);
	if (err) {
		kfree(e);
		return err;
	}
	return (ssize_t)count;
}

static const struct file_operations bm_register_operations = {
	.write = bm_register_write,
};

static ssize_t bm_status_read(struct file *, char *buf, size_t nbytes, loff_t *ppos)
{
	const char *s = enabled ? "enabled" : "disabled";
	return simple_read_from_buffer(buf, nbytes, ppos, s, strlen(s));
}

static ssize_t bm_status_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	int res = parse_command(buffer, count);
	switch (res) {
	case 1:
		enabled = 0;
		break;
	case 2:
		enabled = 1;
		break;
	case 3:
		with_root_locked(file, kill_all, nullptr);
		break;
	default:
		return res;
	}
	return (ssize_t)count;
}

static const struct file_operations bm_status_operations = {
	.read = bm_status_read,
	.write = bm_status_write,
};

static const struct super_operations s_ops = {
	.statfs = simple_statfs,
	.clear_inode = bm_clear_inode,
};

static int bm_fill_super(struct super_block *sb, void *, int)
{
	// Inode numbers 2 and 3: the simple layout starts its files there.
	static const struct tree_descr bm_files[] = {
		{nullptr, nullptr, 0},
		{nullptr, nullptr, 0},
		{"status", &bm_status_operations, 0644},
		{"register", &bm_register_operations, 0200},
		{"", nullptr, 0},
	};
	int err = simple_fill_super(sb, BINFMTFS_MAGIC, bm_files);
	if (!err)
		sb->s_op = &s_ops;
	return err;
}

static int bm_get_sb(struct file_system_type *fs_type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, bm_fill_super, mnt);
}

static struct linux_binfmt misc_format = {
	.lh = LIST_HEAD_INIT(misc_format.lh),
	.module = nullptr,
	.load_binary = load_misc_binary,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
	.hasvdso = 0,
};

KAPI int __init init_misc_binfmt(void)
{
	int err = register_filesystem(&bm_fs_type);
	if (!err) {
		err = register_binfmt(&misc_format);
		if (err)
			unregister_filesystem(&bm_fs_type);
	}
	return err;
}

KAPI void exit_misc_binfmt(void)
{
	unregister_binfmt(&misc_format);
	unregister_filesystem(&bm_fs_type);
}
