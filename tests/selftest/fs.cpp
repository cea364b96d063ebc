// The file calls on ramfs from the init thread, with kernel buffers under
// the kernel's address limit: descriptor tables growing and shrinking, the
// open flags, the stat family, statfs, access, chdir/fchdir/chroot, getcwd,
// readlink, bad path names and link limits, mounts with bind, move,
// propagation and unmounting, private namespaces, /proc/mounts text, the
// character-device registry, debugfs files, and the unpacked built-in
// archive. Everything made is removed and every count checked at the end.
#include <kavix/selftest.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/stat.h>
#include <kavix/fdtable.h>
#include <kavix/fs_struct.h>
#include <kavix/nsproxy.h>
#include <kavix/seq_file.h>
#include <kavix/cdev.h>
#include <kavix/debugfs.h>
#include <kavix/kobject.h>
#include <kavix/anon_dev.h>
#include <kavix/ramfs.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/jiffies.h>
#include <kavix/signal.h>
#include <kavix/capability.h>
#include <kavix/completion.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/start_kernel.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include <asm/siginfo.h>

namespace {

#define T __kt

char scratch[PATH_MAX + 64];

long mkfile(const char *path, const char *text)
{
	long fd = sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long n = text ? sys_write(fd, text, strlen(text)) : 0;
	sys_close(fd);
	return n < 0 ? n : 0;
}

void test_builtin_archive(struct selftest_ctx *__kt)
{
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/dev", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFDIR | 0755));
	KT_EXPECT_EQ(sys_lstat64("/dev/console", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFCHR | 0600));
	KT_EXPECT_EQ(st.st_rdev, (unsigned long long)new_encode_dev(MKDEV(5, 1)));
	KT_EXPECT_EQ(sys_stat64("/root", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFDIR | 0700));
}

void test_open_flags(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/fst", 0755), 0);
	KT_EXPECT_EQ(mkfile("/fst/a", "hello"), 0);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/fst/a", &st), 0);
	KT_EXPECT_EQ(st.st_size, 5);
	KT_EXPECT_EQ(st.st_nlink, 1u);
	KT_EXPECT_EQ(st.st_mode, (unsigned)(S_IFREG | 0644));

	struct {
		const char *path;
		int flags;
		long want;
	} cases[] = {
		{"/fst/a", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
		{"/fst/a", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"/fst/a/", O_RDONLY, -ENOTDIR},
		{"/fst/new/", O_CREAT | O_WRONLY, -EISDIR},
		{"/fst", O_WRONLY, -EISDIR},
		{"/fst/missing", O_RDONLY, -ENOENT},
		{"/fst/missing/x", O_CREAT | O_WRONLY, -ENOENT},
		{"/fst/a/x", O_CREAT | O_WRONLY, -ENOTDIR},
		{"", O_RDONLY, -ENOENT},
		{"/fst/link", O_RDONLY | O_NOFOLLOW, -ELOOP},
		{"/fst/link", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
		{"/fst/dangling", O_RDONLY, -ENOENT},
	};
	KT_EXPECT_EQ(sys_symlink("a", "/fst/link"), 0);
	KT_EXPECT_EQ(sys_symlink("nowhere", "/fst/dangling"), 0);
	for (auto &c : cases) {
		long fd = sys_open(c.path, c.flags, 0644);
		KT_EXPECT_EQ(fd, c.want);
		if (fd >= 0)
			sys_close(fd);
	}

	// Creating through a dangling link creates its target.
	long fd = sys_open("/fst/dangling", O_CREAT | O_WRONLY, 0600);
	KT_EXPECT(fd >= 0);
	sys_close(fd);
	KT_EXPECT_EQ(sys_stat64("/fst/nowhere", &st), 0);

	// Truncation and appending.
	fd = sys_open("/fst/a", O_WRONLY | O_APPEND, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_write(fd, "!!", 2), 2);
	sys_close(fd);
	KT_EXPECT_EQ(sys_stat64("/fst/a", &st), 0);
	KT_EXPECT_EQ(st.st_size, 7);
	char buf[16] = {};
	fd = sys_open("/fst/link", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 7);
	KT_EXPECT(memcmp(buf, "hello!!", 7) == 0);
	KT_EXPECT_EQ(sys_write(fd, "x", 1), -EBADF);
	sys_close(fd);
	fd = sys_creat("/fst/a", 0600);
	KT_EXPECT(fd >= 0);
	sys_close(fd);
	KT_EXPECT_EQ(sys_stat64("/fst/a", &st), 0);
	KT_EXPECT_EQ(st.st_size, 0);

	// Access mode 3: checked for both, granted neither.
	fd = sys_open("/fst/a", 3, 0);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		KT_EXPECT_EQ(sys_read(fd, buf, 1), -EBADF);
		KT_EXPECT_EQ(sys_write(fd, "x", 1), -EBADF);
		sys_close(fd);
	}
	// O_CLOEXEC marks the descriptor.
	fd = sys_open("/fst/a", O_RDONLY | O_CLOEXEC, 0);
	KT_EXPECT_EQ(get_close_on_exec(fd), 1);
	sys_close(fd);
	fd = sys_openat(AT_FDCWD, "/fst/a", O_RDONLY, 0);
	long dfd = sys_open("/fst", O_RDONLY | O_DIRECTORY, 0);
	long fd2 = sys_openat(dfd, "a", O_RDONLY, 0);
	KT_EXPECT(fd >= 0 && dfd >= 0 && fd2 >= 0);
	KT_EXPECT_EQ(sys_openat(fd, "a", O_RDONLY, 0), -ENOTDIR);
	KT_EXPECT_EQ(sys_openat(999, "a", O_RDONLY, 0), -EBADF);
	sys_close(fd);
	sys_close(fd2);
	sys_close(dfd);
}

void test_stat_and_statfs(struct selftest_ctx *__kt)
{
	struct kernel_stat64 st64;
	struct kernel_stat_new st;
	struct __old_kernel_stat ost;
	KT_EXPECT_EQ(sys_lstat64("/fst/link", &st64), 0);
	KT_EXPECT(S_ISLNK(st64.st_mode));
	KT_EXPECT_EQ(st64.st_size, 1);
	KT_EXPECT_EQ(st64.st_ino, (unsigned long long)st64.__st_ino);
	KT_EXPECT_EQ(sys_newstat("/fst/link", &st), 0);
	KT_EXPECT(S_ISREG(st.st_mode));
	KT_EXPECT_EQ(sys_stat("/fst", &ost), 0);
	KT_EXPECT(S_ISDIR(ost.st_mode));
	KT_EXPECT_EQ(sys_fstatat64(AT_FDCWD, "/fst/link", &st64, AT_SYMLINK_NOFOLLOW), 0);
	KT_EXPECT(S_ISLNK(st64.st_mode));
	KT_EXPECT_EQ(sys_fstatat64(AT_FDCWD, "/fst/link", &st64, 1), -EINVAL);
	long fd = sys_open("/fst/a", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fstat64(fd, &st64), 0);
	KT_EXPECT_EQ(sys_newfstat(fd, &st), 0);
	KT_EXPECT_EQ(st64.st_ino, (unsigned long long)st.st_ino);
	sys_close(fd);
	KT_EXPECT_EQ(sys_fstat64(fd, &st64), -EBADF);
	KT_EXPECT_EQ(sys_newfstat(1000000, &st), -EBADF);
	// A uid beyond 16 bits shows as the overflow id in the older layouts.
	KT_EXPECT_EQ(sys_chown("/fst/a", 100000, 7), 0);
	KT_EXPECT_EQ(sys_newstat("/fst/a", &st), 0);
	KT_EXPECT_EQ(st.st_uid, 65534);
	KT_EXPECT_EQ(st.st_gid, 7);
	KT_EXPECT_EQ(sys_stat64("/fst/a", &st64), 0);
	KT_EXPECT_EQ(st64.st_uid, 100000ul);
	KT_EXPECT_EQ(sys_chown("/fst/a", 0, 0), 0);

	struct kernel_statfs sfs;
	struct kstatfs sfs64;
	KT_EXPECT_EQ(sys_statfs("/fst", &sfs), 0);
	KT_EXPECT_EQ((unsigned long)sfs.f_type, (unsigned long)RAMFS_MAGIC);
	KT_EXPECT_EQ(sfs.f_bsize, (long)PAGE_SIZE);
	KT_EXPECT_EQ(sfs.f_namelen, 255);
	KT_EXPECT_EQ(sys_statfs64("/fst", 84, &sfs64), 0);
	KT_EXPECT_EQ(sfs64.f_frsize, (long)PAGE_SIZE);
	KT_EXPECT_EQ(sys_statfs64("/nonexistent", 80, &sfs64), -EINVAL); // before any lookup
	fd = sys_open("/fst", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fstatfs(fd, &sfs), 0);
	KT_EXPECT_EQ(sys_fstatfs64(fd, 84, &sfs64), 0);
	sys_close(fd);

	KT_EXPECT_EQ(sys_access("/fst/a", 0), 0);
	KT_EXPECT_EQ(sys_access("/fst/a", 4 | 2), 0);
	KT_EXPECT_EQ(sys_access("/fst/a", 8), -EINVAL);
	KT_EXPECT_EQ(sys_access("/fst/none", 0), -ENOENT);

	char buf[8];
	KT_EXPECT_EQ(sys_readlink("/fst/link", buf, 0), -EINVAL);
	KT_EXPECT_EQ(sys_readlink("/fst/link", buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], 'a');
	KT_EXPECT_EQ(sys_readlink("/fst/a", buf, sizeof(buf)), -EINVAL);
}

void test_bad_paths(struct selftest_ctx *__kt)
{
	// 4095 characters and the terminator: accepted (and not found).
	memset(scratch, 'x', sizeof(scratch));
	scratch[0] = '/';
	scratch[PATH_MAX - 1] = 0;
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64(scratch, &st), -ENAMETOOLONG); // one component of 4094 bytes
	for (int i = 1; i < PATH_MAX - 1; i += 200)
		scratch[i] = '/';
	KT_EXPECT_EQ(sys_stat64(scratch, &st), -ENOENT);
	scratch[PATH_MAX - 1] = 'x'; // 4096 bytes without a terminator
	KT_EXPECT_EQ(sys_stat64(scratch, &st), -ENAMETOOLONG);
	KT_EXPECT_EQ(sys_stat64("", &st), -ENOENT);
	// Under the user address limit: names in unmapped memory or in the
	// kernel's part of the address space are faults, not crashes.
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_stat64((const char *)0xbfff0000, nullptr), -EFAULT);
	KT_EXPECT_EQ(sys_open((const char *)0xc0001000, O_RDONLY, 0), -EFAULT);
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)0xbfff0000, nullptr, 0, nullptr), -EFAULT);
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/", (char *)0xbffe0000, 0, nullptr), -EFAULT);
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_stat64("/..", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/../fst/./a", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/a/..", &st), -ENOTDIR);

	// Eight nested links resolve, nine do not; 40 in a row are the most.
	KT_EXPECT_EQ(sys_mkdir("/fst/l", 0755), 0);
	char name[32], target[32];
	for (int i = 1; i <= 9; i++) {
		snprintf(name, sizeof(name), "/fst/l/n%d", i);
		snprintf(target, sizeof(target), i == 1 ? "/fst/a" : "/fst/l/n%d", i - 1);
		KT_EXPECT_EQ(sys_symlink(target, name), 0);
	}
	KT_EXPECT_EQ(sys_stat64("/fst/l/n8", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/l/n9", &st), -ELOOP);
	KT_EXPECT_EQ(sys_symlink("loop", "/fst/l/loop"), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/l/loop", &st), -ELOOP);
	// Links followed one after the other, each one level deep: 40 in a
	// walk are allowed, the 41st is not.
	KT_EXPECT_EQ(sys_symlink("..", "/fst/l/up"), 0);
	char *p = scratch;
	p += sprintf(p, "/fst/l");
	for (int i = 0; i < 39; i++)
		p += sprintf(p, "/up/l");
	sprintf(p, "/up/a");
	KT_EXPECT_EQ(sys_stat64(scratch, &st), 0);
	sprintf(p, "/up/l/up/a");
	KT_EXPECT_EQ(sys_stat64(scratch, &st), -ELOOP);
}

void test_directories(struct selftest_ctx *__kt)
{
	char cwd[64];
	KT_EXPECT_EQ(sys_chdir("/fst/l"), 0);
	KT_EXPECT_EQ(sys_getcwd(cwd, 7), 7); // exactly the path and its terminator
	KT_EXPECT(strcmp(cwd, "/fst/l") == 0);
	KT_EXPECT_EQ(sys_getcwd(cwd, 6), -ERANGE);
	KT_EXPECT_EQ(sys_chdir(".."), 0);
	KT_EXPECT_EQ(sys_getcwd(cwd, sizeof(cwd)), 5);
	KT_EXPECT_EQ(sys_chdir("a"), -ENOTDIR);
	long fd = sys_open("/", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fchdir(fd), 0);
	sys_close(fd);
	fd = sys_open("/fst/a", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fchdir(fd), -ENOTDIR);
	sys_close(fd);
	KT_EXPECT_EQ(sys_fchdir(12345), -EBADF);
	KT_EXPECT_EQ(sys_getcwd(cwd, sizeof(cwd)), 2);

	// A chroot bounds "..": done in a copy of the context, then dropped.
	KT_EXPECT_EQ(sys_mkdir("/fst/m1", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/fst/m2", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/fst/m3", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m2", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(mkfile("/fst/m1/a", nullptr), 0);
	// Mounts are found below a directory at any depth, past its other entries.
	static const struct {
		const char *path;
		int mounts_below;
	} submounts[] = {{"/", 1}, {"/fst", 1}, {"/fst/l", 0}, {"/fst/m3", 0}};
	for (const auto &c : submounts) {
		struct nameidata nd;
		KT_EXPECT_EQ(path_lookup(c.path, LOOKUP_FOLLOW, &nd), 0);
		KT_EXPECT_EQ(have_submounts(nd.dentry), c.mounts_below);
		path_release(&nd);
	}
	struct fs_struct *saved = current->fs, *copy = copy_fs_struct(saved);
	KT_EXPECT(copy != nullptr);
	if (!copy)
		return;
	task_lock(current);
	current->fs = copy;
	task_unlock(current);
	KT_EXPECT_EQ(sys_chdir("/fst/m2"), 0);
	KT_EXPECT_EQ(sys_chroot("/fst/m1"), 0);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/a", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/../../a", &st), 0);
	// The working directory outside the new root has no path.
	KT_EXPECT_EQ(sys_getcwd(cwd, sizeof(cwd)), -EINVAL);
	KT_EXPECT_EQ(sys_chdir("/"), 0);
	KT_EXPECT_EQ(sys_getcwd(cwd, sizeof(cwd)), 2);
	kernel_cap_t cap = current->cap_effective;
	current->cap_effective &= ~CAP_TO_MASK(CAP_SYS_CHROOT);
	KT_EXPECT_EQ(sys_chroot("/"), -EPERM);
	current->cap_effective = cap;
	task_lock(current);
	current->fs = saved;
	task_unlock(current);
	put_fs_struct(copy);
	sys_unlink("/fst/m1/a");
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1", 0), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m2", 0), 0);
}

void test_descriptor_table(struct selftest_ctx *__kt)
{
	struct files_struct *files = current->files;
	unsigned long limit = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
	KT_EXPECT_EQ(files_fdtable(files)->max_fds, 32u);
	long first = sys_open("/fst/a", O_RDONLY, 0);
	KT_EXPECT(first >= 0);
	static long fds[2100]; // not on a 4 KB stack
	int n = 0;
	// 32 -> 256 -> 2048: raise the limit beyond the default 1024.
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 4096;
	long fd;
	while (n < 2050 && (fd = sys_dup(first)) >= 0) {
		fds[n++] = fd;
		if (fd == 32)
			KT_EXPECT_EQ(files_fdtable(files)->max_fds, 256u);
		if (fd == 256)
			KT_EXPECT_EQ(files_fdtable(files)->max_fds, 512u);
		if (fd == 1024)
			KT_EXPECT_EQ(files_fdtable(files)->max_fds, 2048u);
	}
	KT_EXPECT_EQ(n, 2050);
	KT_EXPECT_EQ(files_fdtable(files)->max_fds, 4096u);
	KT_EXPECT_EQ(sys_dup2(first, 5000), -EBADF); // beyond the limit
	KT_EXPECT_EQ(sys_dup2(first, 3000), 3000);
	KT_EXPECT_EQ(sys_close(3000), 0);
	KT_EXPECT_EQ(sys_dup2(first, first), first);
	KT_EXPECT_EQ(sys_dup2(100000, 100000), -EBADF);
	KT_EXPECT_EQ(sys_close(100000), -EBADF);
	KT_EXPECT_EQ(sys_dup(100000), -EBADF);
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 40;
	KT_EXPECT_EQ(sys_open("/fst/a", O_RDONLY, 0), -EMFILE);
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = limit;
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(sys_close(fds[i]), 0);
	// The lowest free number comes first again.
	fd = sys_dup(first);
	KT_EXPECT_EQ(fd, fds[0]);
	sys_close(fd);
	sys_close(first);
	KT_EXPECT_EQ(sys_close(first), -EBADF);

	// A table copy for a new task takes the grown size and drops it again.
	int err;
	struct files_struct *copy = dup_fd(files, &err);
	KT_EXPECT(copy != nullptr);
	if (copy)
		put_files_struct(copy);
}

void test_names_in_the_cache(struct selftest_ctx *__kt)
{
	// 35 bytes live inline, 36 in a buffer of their own.
	char n35[40], n36[40];
	memset(n35, 'p', 35);
	n35[35] = 0;
	memset(n36, 'q', 36);
	n36[36] = 0;
	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup("/fst", LOOKUP_FOLLOW, &nd), 0);
	struct dentry *d35 = d_alloc_name(nd.dentry, n35), *d36 = d_alloc_name(nd.dentry, n36);
	KT_EXPECT(d35 && d36);
	if (d35 && d36) {
		KT_EXPECT(d35->d_name.name == d35->d_iname);
		KT_EXPECT(d36->d_name.name != d36->d_iname);
		KT_EXPECT(memcmp(d36->d_name.name, n36, 37) == 0);
	}
	dput(d35);
	dput(d36);
	path_release(&nd);
	// A directory somebody else holds cannot be invalidated.
	KT_EXPECT_EQ(path_lookup("/fst/l", 0, &nd), 0);
	struct dentry *extra = dget(nd.dentry);
	KT_EXPECT_EQ(d_invalidate(nd.dentry), -EBUSY);
	dput(extra);
	path_release(&nd);
	// A set-group-id directory hands its group and the bit to subdirectories.
	KT_EXPECT_EQ(sys_mkdir("/fst/g", 02775), 0);
	KT_EXPECT_EQ(sys_chown("/fst/g", 0, 42), 0);
	KT_EXPECT_EQ(sys_chmod("/fst/g", 02775), 0);
	KT_EXPECT_EQ(sys_mkdir("/fst/g/sub", 0755), 0);
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/fst/g/sub", &st), 0);
	KT_EXPECT_EQ(st.st_gid, 42ul);
	KT_EXPECT(st.st_mode & S_ISGID);
	KT_EXPECT_EQ(sys_rmdir("/fst/g"), -ENOTEMPTY);
	KT_EXPECT_EQ(sys_rmdir("/fst/g/sub"), 0);
	KT_EXPECT_EQ(sys_rmdir("/fst/g"), 0);
	// Hard links count.
	KT_EXPECT_EQ(sys_link("/fst/a", "/fst/a2"), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/a", &st), 0);
	KT_EXPECT_EQ(st.st_nlink, 2u);
	KT_EXPECT_EQ(sys_unlink("/fst/a2"), 0);
	KT_EXPECT_EQ(sys_unlink("/fst/a2"), -ENOENT);
}

// Trimming unused entries drops their parent's references and nothing of
// its charge: each gave its share of that back when it went unused, and a
// second return would leave the parent in use counted as uncharged (the
// next reference taken on it then trips the charge check).
void test_prune_keeps_charges(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/fst/prune", 0755), 0);
	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup("/fst/prune", 0, &nd), 0);
	struct dentry *dir = nd.dentry;
	int count = atomic_read(&dir->d_count), charged = atomic_read(&dir->dentry_bc_count);
	int made = 0;
	static const char *const names[] = {"a", "b", "c"};
	for (const char *name : names) {
		struct dentry *d = d_alloc_name(dir, name);
		KT_EXPECT(d != nullptr);
		if (!d)
			continue;
		d_add(d, nullptr); // hashed and without a delete hook: kept when unused
		dput(d);
		made++;
	}
	KT_EXPECT_EQ(atomic_read(&dir->d_count), count + made);
	KT_EXPECT_EQ(atomic_read(&dir->dentry_bc_count), charged);
	shrink_dcache_parent(dir);
	KT_EXPECT_EQ(atomic_read(&dir->d_count), count);
	KT_EXPECT_EQ(atomic_read(&dir->dentry_bc_count), charged);
	path_release(&nd);
	KT_EXPECT_EQ(sys_rmdir("/fst/prune"), 0);
}

// A looked-up name bound to its inode: made negative, bound to an inode
// without aliases, or replaced by a directory's disconnected root alias,
// which takes the name and the parent. Every path leaves the entries'
// locks free (a held dcache_lock would hang the d_drop that follows) and
// leaves the inode with the references the cache owns.
void test_materialise(struct selftest_ctx *__kt)
{
	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup("/fst", LOOKUP_FOLLOW, &nd), 0);
	struct super_block *sb = nd.dentry->d_sb;
	static const struct {
		const char *name;
		umode_t mode; // 0: no inode
		bool anon_alias;
	} cases[] = {
		{"mat-negative", 0, false},
		{"mat-file", S_IFREG | 0644, false},
		{"mat-dir", S_IFDIR | 0755, true},
	};
	for (const auto &c : cases) {
		struct dentry *d = d_alloc_name(nd.dentry, c.name);
		KT_EXPECT(d != nullptr);
		if (!d)
			continue;
		struct inode *inode = nullptr;
		struct dentry *alias = nullptr;
		if (c.mode) {
			inode = new_inode(sb);
			KT_EXPECT(inode != nullptr);
			if (!inode) {
				dput(d);
				continue;
			}
			inode->i_mode = c.mode;
		}
		if (c.anon_alias) {
			alias = d_alloc_anon(igrab(inode)); // holds a reference of its own
			KT_EXPECT(alias && IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED));
		}
		struct dentry *res = d_materialise_unique(d, inode);
		KT_EXPECT(!spin_is_locked(&d->d_lock));
		if (alias) {
			KT_EXPECT(res == alias);
			KT_EXPECT(!spin_is_locked(&alias->d_lock));
			KT_EXPECT(!d_unhashed(alias) && !(alias->d_flags & DCACHE_DISCONNECTED));
			KT_EXPECT(alias->d_parent == nd.dentry);
			KT_EXPECT(strcmp((const char *)alias->d_name.name, c.name) == 0);
			KT_EXPECT(IS_ROOT(d) && d_unhashed(d));
			KT_EXPECT_EQ(atomic_read(&inode->i_count), 1); // the caller's went
			struct qstr q = {0, (unsigned)strlen(c.name), (const unsigned char *)c.name};
			struct dentry *found = d_hash_and_lookup(nd.dentry, &q);
			KT_EXPECT(found == alias);
			dput(found);
			d_drop(alias);
			dput(res);
			dput(alias);
		} else {
			KT_EXPECT(res == nullptr);
			KT_EXPECT(!d_unhashed(d) && d->d_inode == inode);
			if (inode)
				KT_EXPECT_EQ(atomic_read(&inode->i_count), 1);
		}
		d_drop(d);
		dput(d);
	}
	path_release(&nd);
}

// Reads /proc/mounts' text for the current namespace into buf.
long mounts_text(char *buf, size_t size)
{
	struct file f;
	memset(&f, 0, sizeof(f));
	if (seq_open(&f, &mounts_op))
		return -ENOMEM;
	struct proc_mounts pm = {current->nsproxy->mnt_ns, 0};
	((struct seq_file *)f.private_data)->private_ = &pm;
	loff_t pos = 0;
	long total = 0, n;
	while ((n = seq_read(&f, buf + total, size - 1 - total, &pos)) > 0)
		total += n;
	buf[total] = 0;
	seq_release(nullptr, &f);
	return n < 0 ? n : total;
}

void test_mounts(struct selftest_ctx *__kt)
{
	static char text[2048];
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"rootfs", 0, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"nosuchfs", 0, nullptr), -ENODEV);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/a", (char *)"ramfs", 0, nullptr), -ENOTDIR);
	KT_EXPECT_EQ(sys_mount((char *)"dev 1", (char *)"/fst/m1", (char *)"ramfs", MS_NOSUID, nullptr), 0);
	KT_EXPECT_EQ(mkfile("/fst/m1/inside", "x"), 0);
	KT_EXPECT_EQ(sys_statfs64("/fst/m1", 84, (struct kstatfs *)scratch), 0);
	KT_EXPECT(mounts_text(text, sizeof(text)) > 0);
	KT_EXPECT(strstr(text, "dev\\0401 /fst/m1 ramfs rw,nosuid 0 0\n") != nullptr);

	// A second ramfs is its own super block.
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m2", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m2/inside", &st), -ENOENT);
	// Shared: a bind of m1 at m3 receives a mount made below m1.
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/fst/m1", nullptr, MS_SHARED, nullptr), 0);
	KT_EXPECT_EQ(sys_mount((char *)"/fst/m1", (char *)"/fst/m3", nullptr, MS_BIND, nullptr), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m3/inside", &st), 0);
	KT_EXPECT_EQ(sys_mkdir("/fst/m1/sub", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1/sub", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(mkfile("/fst/m1/sub/deep", nullptr), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m3/sub/deep", &st), 0);
	// Moving a mount into its own subtree loops.
	KT_EXPECT_EQ(sys_mount((char *)"/fst/m2", (char *)"/fst/m2", nullptr, MS_MOVE, nullptr), -ELOOP);
	KT_EXPECT_EQ(sys_mkdir("/fst/m2/d", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"/fst/m2", (char *)"/fst/m2/d", nullptr, MS_MOVE, nullptr), -ELOOP);
	// Busy, expiring and detaching unmounts.
	long fd = sys_open("/fst/m2/d", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m2", 0), -EBUSY);
	sys_close(fd);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m2", MNT_EXPIRE), -EAGAIN);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m2", MNT_EXPIRE), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m2", 0), -EINVAL); // no longer a mount root
	KT_EXPECT_EQ(sys_umount((char *)"/fst", 0), -EINVAL);
	// A bind remount of a subtree changes only the mount's own flags.
	KT_EXPECT_EQ(sys_mkdir("/fst/m1/bd", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"/fst/m1/bd", (char *)"/fst/m2", nullptr, MS_BIND, nullptr), 0);
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/fst/m2", nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr), 0);
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/fst/m2", nullptr, MS_REMOUNT | MS_BIND | MS_SYNCHRONOUS, nullptr),
		     -EINVAL);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m2", 0), 0);

	// Unmounting the shared submount takes its copy in m3 along.
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1/sub", 0), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m3/sub/deep", &st), -ENOENT);
	// A slave receives its master's new mounts; its own stay with it.
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/fst/m3", nullptr, MS_SLAVE, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/fst/m1/s2", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/fst/m1/s3", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1/s2", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(mkfile("/fst/m1/s2/file", nullptr), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m3/s2/file", &st), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m3/s3", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(mkfile("/fst/m3/s3/mine", nullptr), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m1/s3/mine", &st), -ENOENT);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m3/s3", 0), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1/s2", 0), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m3/s2/file", &st), -ENOENT);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m3", MNT_DETACH), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1", 0), 0);
	KT_EXPECT_EQ(sys_stat64("/fst/m1/inside", &st), -ENOENT);
	KT_EXPECT(mounts_text(text, sizeof(text)) >= 0);
	KT_EXPECT(strstr(text, "/fst/") == nullptr);
}

// A container unmounts only what it mounted itself: the host's mounts in
// its namespace stay, as they do for remount and move.
void test_umount_checks_owner(struct selftest_ctx *__kt)
{
	static struct ve_struct fake_ve;
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"ramfs", 0, nullptr), 0);
	fake_ve = ve0;
	fake_ve.veid = 101;
	struct ve_struct *saved = get_exec_env();
	set_exec_env(&fake_ve);
	KT_EXPECT(capable(CAP_VE_ADMIN));
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1", 0), -EPERM);
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/fst/m1", nullptr, MS_REMOUNT, nullptr), -EPERM);
	KT_EXPECT_EQ(sys_mount((char *)"/fst/m1", (char *)"/fst/m2", nullptr, MS_MOVE, nullptr), -EPERM);
	set_exec_env(saved);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1", 0), 0);
	kernel_cap_t cap = current->cap_effective;
	current->cap_effective &= ~CAP_TO_MASK(CAP_VE_ADMIN);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"ramfs", 0, nullptr), -EPERM);
	current->cap_effective = cap;
}

// The type registry: lookups, sysfs(2), the /proc/filesystems text, and a
// per-environment copy seen only from its environment.
void test_type_registry(struct selftest_ctx *__kt)
{
	static char page[PAGE_SIZE];
	int len = get_filesystem_list(page);
	KT_EXPECT(len > 0 && strstr(page, "nodev\tramfs\n") && strstr(page, "nodev\trootfs\n") &&
		  strstr(page, "nodev\tdebugfs\n"));
	long count = sys_sysfs(3, 0, 0);
	KT_EXPECT(count >= 3);
	long idx = sys_sysfs(1, (unsigned long)"ramfs", 0);
	KT_EXPECT(idx >= 0 && idx < count);
	char name[16] = {};
	KT_EXPECT_EQ(sys_sysfs(2, idx, (unsigned long)name), 0);
	KT_EXPECT(strcmp(name, "ramfs") == 0);
	KT_EXPECT_EQ(sys_sysfs(2, count, (unsigned long)name), -EINVAL);
	KT_EXPECT_EQ(sys_sysfs(1, (unsigned long)"nosuch", 0), -EINVAL);
	KT_EXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
	KT_EXPECT(get_fs_type("ramfs.sub") == nullptr); // no subtypes for ramfs
	struct file_system_type *ramfs = get_fs_type("ramfs");
	KT_EXPECT(ramfs != nullptr);
	if (!ramfs)
		return;
	KT_EXPECT_EQ(register_filesystem(ramfs), -EBUSY);

	static struct ve_struct fake_ve;
	fake_ve = ve0;
	fake_ve.veid = 103;
	atomic_set(&fake_ve.counter, 1);
	struct file_system_type *copy = nullptr;
	KT_EXPECT_EQ(register_ve_fs_type(&fake_ve, ramfs, &copy, nullptr), 0);
	struct ve_struct *saved = get_exec_env();
	set_exec_env(&fake_ve);
	KT_EXPECT_EQ(sys_sysfs(3, 0, 0), 1);
	struct file_system_type *seen = get_fs_type("ramfs");
	KT_EXPECT(seen == copy);
	if (seen)
		put_filesystem(seen);
	KT_EXPECT(get_fs_type("debugfs") == nullptr);
	set_exec_env(saved);
	KT_EXPECT_EQ(sys_sysfs(3, 0, 0), count);
	unregister_ve_fs_type(copy, nullptr);
	kfree(copy);
	put_filesystem(ramfs);
}

// Entries and files are charged to the running beancounter: over its
// dentry limit a new name cannot be made, and a failed charge leaves nothing
// behind; an open file counts in numfile while it lives.
void test_charges(struct selftest_ctx *__kt)
{
	struct user_beancounter *ub = get_beancounter_byuid(4242, 1);
	KT_EXPECT(ub != nullptr);
	if (!ub)
		return;
	int dentries = dentry_stat.nr_dentry;
	struct ub_resource saved = ub->parms[UB_DCACHESIZE];
	ub->parms[UB_DCACHESIZE].barrier = ub->parms[UB_DCACHESIZE].limit = ub->parms[UB_DCACHESIZE].held + 1;
	struct user_beancounter *old = set_exec_ub(ub);
	unsigned long fails = ub->parms[UB_DCACHESIZE].failcnt;
	char long_name[64];
	memset(long_name, 'n', sizeof(long_name));
	memcpy(long_name, "/fst/", 5);
	long_name[60] = 0; // a name kept in a buffer of its own
	KT_EXPECT_EQ(sys_mkdir("/fst/refused", 0755), -ENOMEM);
	KT_EXPECT_EQ(sys_mkdir(long_name, 0755), -ENOMEM);
	KT_EXPECT(ub->parms[UB_DCACHESIZE].failcnt > fails);
	ub->parms[UB_DCACHESIZE] = saved;
	KT_EXPECT_EQ(dentry_stat.nr_dentry, dentries);

	unsigned long files = ub->parms[UB_NUMFILE].held;
	long fd = sys_open("/fst", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	struct file *f = fget(fd);
	KT_EXPECT(f && f->f_ub == ub);
	if (f)
		fput(f);
	// Not the task's own beancounter: charged one by one, no batch.
	KT_EXPECT_EQ(ub->parms[UB_NUMFILE].held, files + 1);
	sys_close(fd);
	set_exec_ub(old);
	KT_EXPECT_EQ(ub->parms[UB_NUMFILE].held, files);
	put_beancounter(ub);
}

// The container area checks: a container task outside any marked tree, and
// the host inside one, are refused when the deny bits say so.
void test_area_checks(struct selftest_ctx *__kt)
{
	static struct ve_struct fake_ve;
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_mkdir("/fst/area", 0755), 0);
	KT_EXPECT_EQ(mkfile("/fst/area/f", nullptr), 0);
	fake_ve = ve0;
	fake_ve.veid = 102;
	fake_ve.fs_root = nullptr;
	struct ve_struct *saved = get_exec_env();
	ve_area_access_check = 0x02 | 0x200;
	set_exec_env(&fake_ve);
	KT_EXPECT_EQ(sys_stat64("/fst/area/f", &st), -EACCES);
	set_exec_env(saved);
	KT_EXPECT_EQ(sys_stat64("/fst/area/f", &st), 0);

	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup("/fst/area", 0, &nd), 0);
	mark_tree_virtual(nd.mnt, nd.dentry);
	path_release(&nd);
	KT_EXPECT_EQ(sys_stat64("/fst/area/f", &st), -EACCES);
	KT_EXPECT_EQ(mkfile("/fst/area/g", nullptr), -EACCES);
	set_exec_env(&fake_ve);
	KT_EXPECT_EQ(sys_stat64("/fst/area/f", &st), 0);
	KT_EXPECT_EQ(mkfile("/fst/area/g", nullptr), 0); // new entries inherit the mark
	set_exec_env(saved);
	ve_area_access_check = 0;
	KT_EXPECT_EQ(sys_stat64("/fst/area/g", &st), 0);
	sys_unlink("/fst/area/f");
	sys_unlink("/fst/area/g");
	KT_EXPECT_EQ(sys_rmdir("/fst/area"), 0);
}

// kill_anon_super of a device number the allocator never gave out frees no
// id: the next anonymous super block gets the number it would have got.
void test_anon_devices(struct selftest_ctx *__kt)
{
	struct nameidata nd;
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(path_lookup("/fst/m1", LOOKUP_FOLLOW, &nd), 0);
	dev_t first = nd.mnt->mnt_sb->s_dev;
	path_release(&nd);
	KT_EXPECT(anon_dev_to_id(first) >= 0);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1", 0), 0);
	// A super block whose number is not anonymous at all.
	struct file_system_type *ramfs = get_fs_type("ramfs");
	KT_EXPECT(ramfs != nullptr);
	if (!ramfs)
		return;
	struct super_block *sb = sget(
		ramfs, nullptr,
		[](struct super_block *s, void *) {
			s->s_dev = MKDEV(7, 3);
			return 0;
		},
		nullptr);
	KT_EXPECT(!IS_ERR(sb));
	if (!IS_ERR(sb)) {
		up_write(&sb->s_umount);
		deactivate_super(sb); // kill_litter_super -> kill_anon_super
	}
	put_filesystem(ramfs);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/m1", (char *)"ramfs", 0, nullptr), 0);
	KT_EXPECT_EQ(path_lookup("/fst/m1", LOOKUP_FOLLOW, &nd), 0);
	KT_EXPECT_EQ(nd.mnt->mnt_sb->s_dev, first);
	path_release(&nd);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/m1", 0), 0);
}

struct ns_report {
	bool unshare_first;
	struct completion done;
	struct mnt_namespace *ns;
	long mount_result;
	long seen_in_child;
};

int ns_child(void *arg)
{
	ns_report *r = (ns_report *)arg;
	struct kernel_stat64 st;
	if (r->unshare_first && sys_unshare(CLONE_NEWNS)) {
		complete(&r->done);
		return 0;
	}
	r->ns = current->nsproxy->mnt_ns;
	r->mount_result = sys_mount((char *)"none", (char *)"/fst/m1", (char *)"ramfs", 0, nullptr);
	mkfile("/fst/m1/private", nullptr);
	r->seen_in_child = sys_stat64("/fst/m1/private", &st);
	complete(&r->done);
	return 0;
}

void test_private_namespace(struct selftest_ctx *__kt)
{
	// A new namespace by clone, then one by unshare from a plain child.
	static const bool ways[] = {false, true};
	for (bool unshare_first : ways) {
		static ns_report r;
		r = ns_report{};
		r.unshare_first = unshare_first;
		init_completion(&r.done);
		long pid = kernel_thread(ns_child, &r, (unshare_first ? 0 : CLONE_NEWNS) | SIGCHLD);
		KT_EXPECT(pid > 0);
		if (pid <= 0)
			return;
		wait_for_completion(&r.done);
		struct kernel_stat64 st;
		KT_EXPECT(r.ns != nullptr && r.ns != current->nsproxy->mnt_ns);
		KT_EXPECT_EQ(r.mount_result, 0);
		KT_EXPECT_EQ(r.seen_in_child, 0);
		KT_EXPECT_EQ(sys_stat64("/fst/m1/private", &st), -ENOENT);
		KT_EXPECT_EQ(sys_stat64("/fst/m1", &st), 0);
		// Gone (a kernel thread's children reap themselves), so that its
		// namespace no longer pins the mount points the test removes.
		bool gone = false;
		for (int i = 0; i < 2 * HZ && !gone; i++) {
			read_lock(&tasklist_lock);
			gone = find_task_by_vpid(pid) == nullptr;
			read_unlock(&tasklist_lock);
			if (!gone)
				schedule_timeout_uninterruptible(1);
		}
		KT_EXPECT(gone);
	}
}

void test_chrdev_registry(struct selftest_ctx *__kt)
{
	const unsigned M = 240;
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(M, 0), 10, "one"), 0);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(M, 5), 10, "two"), -EBUSY);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(M, 10), 10, "three"), 0);
	unregister_chrdev_region(MKDEV(M, 0), 10);
	unregister_chrdev_region(MKDEV(M, 10), 10);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(M, 10), 11, "four"), 0);
	KT_EXPECT_EQ(register_chrdev_region(MKDEV(M, 0), 100, "five"), -EBUSY);
	unregister_chrdev_region(MKDEV(M, 10), 11);
	// Opening a number nobody registered.
	KT_EXPECT_EQ(sys_mknod("/fst/nodev", S_IFCHR | 0600, new_encode_dev(MKDEV(M, 1))), 0);
	KT_EXPECT_EQ(sys_open("/fst/nodev", O_RDONLY, 0), -ENXIO);
	KT_EXPECT_EQ(sys_unlink("/fst/nodev"), 0);
	// A dynamic major: the highest free chain.
	static const struct file_operations nop_fops = {};
	int major = register_chrdev(0, "dyn/name", &nop_fops);
	KT_EXPECT(major > 0 && major <= 254);
	if (major > 0)
		unregister_chrdev(major, "dyn/name");
}

void test_debugfs(struct selftest_ctx *__kt)
{
	static u8 small = 255;
	static u32 flag;
	// Its mount point in sysfs: a directory of the kernel's.
	struct kobject *mp = kset_find_obj(&kernel_subsys, "debug");
	KT_EXPECT(mp && mp->parent == &kernel_subsys.kobj && mp->sd);
	kobject_put(mp);
	struct dentry *dir = debugfs_create_dir("fst", nullptr);
	KT_EXPECT(dir != nullptr);
	struct dentry *d1 = debugfs_create_u8("u8", 0644, dir, &small);
	struct dentry *d2 = debugfs_create_x8("x8", 0644, dir, &small);
	struct dentry *d3 = debugfs_create_bool("flag", 0644, dir, &flag);
	KT_EXPECT(debugfs_create_u8("u8", 0644, dir, &small) == nullptr);
	KT_EXPECT_EQ(sys_mkdir("/fst/dbg", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/fst/dbg", (char *)"debugfs", 0, nullptr), 0);
	char buf[16] = {};
	long fd = sys_open("/fst/dbg/fst/u8", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 4);
	KT_EXPECT(memcmp(buf, "255\n", 4) == 0);
	sys_close(fd);
	fd = sys_open("/fst/dbg/fst/x8", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 5);
	KT_EXPECT(memcmp(buf, "0xff\n", 5) == 0);
	sys_close(fd);
	fd = sys_open("/fst/dbg/fst/u8", O_WRONLY, 0);
	KT_EXPECT_EQ(sys_write(fd, "0x10", 4), 4);
	KT_EXPECT_EQ(small, 16);
	KT_EXPECT_EQ(sys_write(fd, "000000000000000000000007 and more", 33), 33); // 23 used
	KT_EXPECT_EQ(small, 0);
	sys_close(fd);
	fd = sys_open("/fst/dbg/fst/flag", O_RDWR, 0);
	KT_EXPECT_EQ(sys_write(fd, "yes", 3), 3);
	KT_EXPECT_EQ(flag, 1u);
	KT_EXPECT_EQ(sys_write(fd, "maybe", 5), 5);
	KT_EXPECT_EQ(flag, 1u);
	KT_EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 2);
	KT_EXPECT(memcmp(buf, "Y\n", 2) == 0);
	sys_close(fd);
	KT_EXPECT_EQ(sys_umount((char *)"/fst/dbg", 0), 0);
	debugfs_remove(d1);
	debugfs_remove(d2);
	debugfs_remove(d3);
	debugfs_remove(dir);
}

// Three records, the middle one longer than the first buffer.
const unsigned rec_len[3] = {10, 5000, 3};
void *seq_start(struct seq_file *, loff_t *pos) { return *pos < 3 ? (void *)(long)(*pos + 1) : nullptr; }
void *seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < 3 ? (void *)(long)(*pos + 1) : nullptr;
}
void seq_stop(struct seq_file *, void *) {}
int seq_show(struct seq_file *m, void *v)
{
	long r = (long)v - 1;
	for (unsigned i = 0; i < rec_len[r]; i++)
		seq_putc(m, (char)('a' + r));
	return 0;
}
const struct seq_operations test_seq_ops = {seq_start, seq_stop, seq_next, seq_show};

long seq_read_all(struct file *f, char *buf, size_t size, size_t chunk)
{
	long total = 0, n;
	while (total < (long)size && (n = seq_read(f, buf + total, chunk, &f->f_pos)) > 0)
		total += n;
	return total;
}

void test_seq_file(struct selftest_ctx *__kt)
{
	static char whole[6000], bytewise[6000];
	struct file f;
	memset(&f, 0, sizeof(f));
	KT_EXPECT_EQ(seq_open(&f, &test_seq_ops), 0);
	KT_EXPECT_EQ(seq_read_all(&f, whole, sizeof(whole), sizeof(whole)), 5013);
	KT_EXPECT(whole[9] == 'a' && whole[10] == 'b' && whole[5009] == 'b' && whole[5010] == 'c');
	KT_EXPECT(((struct seq_file *)f.private_data)->size >= 8192);
	KT_EXPECT_EQ(seq_read(&f, whole, 10, &f.f_pos), 0);
	seq_release(nullptr, &f);

	memset(&f, 0, sizeof(f));
	KT_EXPECT_EQ(seq_open(&f, &test_seq_ops), 0);
	KT_EXPECT_EQ(seq_read_all(&f, bytewise, sizeof(bytewise), 1), 5013);
	KT_EXPECT(memcmp(whole, bytewise, 5013) == 0);
	// Into the middle of the long record, then past the end.
	KT_EXPECT_EQ(seq_lseek(&f, 12, 0), 12);
	char buf[4];
	KT_EXPECT_EQ(seq_read(&f, buf, 1, &f.f_pos), 1);
	KT_EXPECT_EQ(buf[0], 'b');
	KT_EXPECT_EQ(seq_lseek(&f, 5010, 0), 5010);
	KT_EXPECT_EQ(seq_read(&f, buf, 4, &f.f_pos), 3);
	KT_EXPECT_EQ(seq_lseek(&f, 0, 2), -EINVAL);
	KT_EXPECT_EQ(seq_lseek(&f, -6000, 1), -EINVAL);
	KT_EXPECT_EQ(seq_lseek(&f, 9000, 0), 9000);
	KT_EXPECT_EQ(seq_read(&f, buf, 4, &f.f_pos), 0);
	seq_release(nullptr, &f);
}

struct dirlist {
	char names[8][8];
	int n;
	int limit;
};

int collect_name(void *buf, const char *name, int len, loff_t, u64, unsigned)
{
	struct dirlist *d = (struct dirlist *)buf;
	if (d->n >= d->limit || len >= 8)
		return -1;
	memcpy(d->names[d->n], name, len);
	d->names[d->n][len] = 0;
	d->n++;
	return 0;
}

void test_readdir(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/fst/rd", 0755), 0);
	static const char *const names[] = {"/fst/rd/x", "/fst/rd/y", "/fst/rd/z"};
	for (const char *n : names)
		mkfile(n, nullptr);
	long fd = sys_open("/fst/rd", O_RDONLY | O_DIRECTORY, 0);
	struct file *f = fget(fd);
	KT_EXPECT(f != nullptr);
	if (!f)
		return;
	// One entry per call lists everything exactly once.
	struct dirlist all = {};
	all.limit = 8;
	for (int i = 0; i < 8; i++) {
		struct dirlist one = {};
		one.limit = 1;
		f->f_op->readdir(f, &one, collect_name);
		if (!one.n)
			break;
		memcpy(all.names[all.n++], one.names[0], 8);
	}
	KT_EXPECT_EQ(all.n, 5);
	KT_EXPECT(strcmp(all.names[0], ".") == 0 && strcmp(all.names[1], "..") == 0);
	int seen = 0;
	for (int i = 2; i < all.n; i++)
		seen |= 1 << (all.names[i][0] - 'x');
	KT_EXPECT_EQ(seen, 7);
	// Position 3 starts with the second child.
	KT_EXPECT_EQ(f->f_op->llseek(f, 3, 0), 3);
	struct dirlist rest = {};
	rest.limit = 8;
	f->f_op->readdir(f, &rest, collect_name);
	KT_EXPECT_EQ(rest.n, 2);
	KT_EXPECT(rest.n == 2 && strcmp(rest.names[0], all.names[3]) == 0);
	fput(f);
	sys_close(fd);
	for (const char *n : names)
		sys_unlink(n);
	KT_EXPECT_EQ(sys_rmdir("/fst/rd"), 0);
}

void remove_tree(void)
{
	char name[32];
	sys_unlink("/fst/l/up");
	for (int i = 1; i <= 9; i++) {
		snprintf(name, sizeof(name), "/fst/l/n%d", i);
		sys_unlink(name);
	}
	sys_unlink("/fst/l/loop");
	sys_rmdir("/fst/l");
	sys_rmdir("/fst/m2/d");
	static const char *const files[] = {"/fst/a", "/fst/link", "/fst/dangling", "/fst/nowhere"};
	for (const char *f : files)
		sys_unlink(f);
	static const char *const dirs[] = {"/fst/m1", "/fst/m2", "/fst/m3", "/fst/dbg"};
	for (const char *d : dirs)
		sys_rmdir(d);
}

} // namespace

KSELFTEST_THREADS(fs)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int dentries = dentry_stat.nr_dentry;
	int inodes = inodes_stat.nr_inodes;
	test_builtin_archive(T);
	test_open_flags(T);
	test_stat_and_statfs(T);
	test_bad_paths(T);
	test_directories(T);
	test_descriptor_table(T);
	test_names_in_the_cache(T);
	test_materialise(T);
	test_prune_keeps_charges(T);
	test_mounts(T);
	test_umount_checks_owner(T);
	test_area_checks(T);
	test_charges(T);
	test_type_registry(T);
	test_anon_devices(T);
	test_private_namespace(T);
	test_chrdev_registry(T);
	test_debugfs(T);
	test_seq_file(T);
	test_readdir(T);
	remove_tree();
	KT_EXPECT_EQ(sys_rmdir("/fst"), 0);
	// Everything made above is gone again (allowing for what the private
	// namespace's thread may still hold until it is reaped).
	KT_EXPECT(dentry_stat.nr_dentry <= dentries + 8);
	KT_EXPECT(inodes_stat.nr_inodes <= inodes + 8);
	set_fs(old_fs);
}
