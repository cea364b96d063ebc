// The file calls from a user process on rootfs: open, openat and creat with
// their flags, close and dup2 with the descriptor table growing, the stat
// family, statfs, access, chdir/fchdir with getcwd, readlink, rename and
// renameat, bad user pointers, and mounting and unmounting ramfs.
#include "runtime/ulib.h"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200, O_TRUNC = 01000,
	       O_DIRECTORY = 0200000, O_NOFOLLOW = 0400000;
constexpr long AT_FDCWD = -100;

long sopen(const char *p, long flags, long mode = 0644) { return sc(__NR_open, (long)p, flags, mode); }
long sclose(long fd) { return sc(__NR_close, fd); }
long sstat(const char *p, stat64_rec *st) { return sc(__NR_stat64, (long)p, (long)st); }

void test_open_and_stat(void)
{
	group("open");
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf", 0755), 0);
	long fd = sc(__NR_creat, (long)"/uf/a", 0640);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"user data", 9), 9);
	CHECK_EQ(sclose(fd), 0);
	CHECK_EQ(sclose(fd), -EBADF);
	stat64_rec st;
	CHECK_EQ(sstat("/uf/a", &st), 0);
	CHECK_EQ(st.st_size, 9);
	CHECK_EQ(st.st_mode, 0100640u);
	CHECK_EQ(sopen("/uf/a", O_WRONLY | O_CREAT | O_EXCL), -EEXIST);
	CHECK_EQ(sopen("/uf/a", O_RDONLY | O_DIRECTORY), -ENOTDIR);
	CHECK_EQ(sopen("/uf/none", O_RDONLY), -ENOENT);
	CHECK_EQ(sopen("/uf/new/", O_WRONLY | O_CREAT), -EISDIR);
	CHECK_EQ(sc(__NR_symlink, (long)"a", (long)"/uf/l"), 0);
	CHECK_EQ(sopen("/uf/l", O_RDONLY | O_NOFOLLOW), -ELOOP);
	fd = sopen("/uf/l", O_RDWR);
	CHECK(fd >= 0);
	char buf[16];
	CHECK_EQ(sc(__NR_read, fd, (long)buf, sizeof(buf)), 9);
	CHECK(umemcmp(buf, "user data", 9) == 0);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK_EQ(st.st_size, 9);
	sclose(fd);
	fd = sopen("/uf/a", O_WRONLY | O_TRUNC);
	sclose(fd);
	CHECK_EQ(sstat("/uf/a", &st), 0);
	CHECK_EQ(st.st_size, 0);
	CHECK_EQ(sc(__NR_lstat64, (long)"/uf/l", (long)&st), 0);
	CHECK_EQ(st.st_mode & 0170000, 0120000u);
	CHECK_EQ(sc(__NR_readlink, (long)"/uf/l", (long)buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], 'a');
	CHECK_EQ(sc(__NR_readlink, (long)"/uf/l", (long)buf, 0), -EINVAL);
	long dfd = sopen("/uf", O_RDONLY | O_DIRECTORY);
	fd = sc(__NR_openat, dfd, (long)"a", O_RDONLY, 0);
	CHECK(fd >= 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"l", (long)&st, 0x100), 0);
	CHECK_EQ(st.st_mode & 0170000, 0120000u);
	sclose(dfd);
	CHECK_EQ(sc(__NR_access, (long)"/uf/a", 4), 0);
	CHECK_EQ(sc(__NR_access, (long)"/uf/zz", 0), -ENOENT);

	struct {
		long f[21];
	} sfs;
	CHECK_EQ(sc(__NR_statfs64, (long)"/uf", 84, (long)&sfs), 0);
	CHECK_EQ(sfs.f[0], 0x858458f6L);
	CHECK_EQ(sc(__NR_statfs64, (long)"/uf", 80, (long)&sfs), -EINVAL);
}

void test_bad_pointers(void)
{
	group("bad pointers");
	stat64_rec st;
	CHECK_EQ(sstat((const char *)0x00001000, &st), -EFAULT);
	CHECK_EQ(sstat((const char *)0xc0100000, &st), -EFAULT);
	CHECK_EQ(sstat("/uf/a", (stat64_rec *)0xc0100000), -EFAULT);
	CHECK_EQ(sc(__NR_getcwd, 0xc0100000, 100), -EFAULT);
	CHECK_EQ(sstat("", &st), -ENOENT);
}

void test_directories(void)
{
	group("directories");
	char cwd[64];
	CHECK_EQ(sc(__NR_chdir, (long)"/uf"), 0);
	CHECK_EQ(sc(__NR_getcwd, (long)cwd, sizeof(cwd)), 4);
	CHECK(umemcmp(cwd, "/uf", 4) == 0);
	CHECK_EQ(sc(__NR_getcwd, (long)cwd, 3), -ERANGE);
	long fd = sopen("/", O_RDONLY);
	CHECK_EQ(sc(__NR_fchdir, fd), 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_getcwd, (long)cwd, sizeof(cwd)), 2);
	CHECK_EQ(sc(__NR_chdir, (long)"/uf/a"), -ENOTDIR);
}

// fstat as current C libraries issue it: an empty name that stands for the
// descriptor (or the current directory) only when AT_EMPTY_PATH says so.
void test_empty_path(void)
{
	group("empty path");
	constexpr long AT_FDCWD = -100, AT_EMPTY_PATH = 0x1000, AT_SYMLINK_NOFOLLOW = 0x100;
	stat64_rec want, st;
	long fd = sopen("/uf/a", O_RDONLY);
	long dfd = sopen("/uf", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0 && dfd >= 0);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&want), 0);
	CHECK_EQ(sc(__NR_fstatat64, fd, (long)"", (long)&st, AT_EMPTY_PATH), 0);
	CHECK_EQ(st.st_ino, want.st_ino);
	CHECK_EQ(st.st_mode & 0170000, 0100000u);
	CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"", (long)&st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0);
	CHECK_EQ(st.st_mode & 0170000, 0040000u);
	CHECK_EQ(sc(__NR_chdir, (long)"/uf"), 0);
	CHECK_EQ(sc(__NR_fstatat64, AT_FDCWD, (long)"", (long)&st, AT_EMPTY_PATH), 0);
	CHECK_EQ(sstat("/uf", &want), 0);
	CHECK_EQ(st.st_ino, want.st_ino);
	CHECK_EQ(sc(__NR_chdir, (long)"/"), 0);
	// A name is still walked, and followed, with the flag given.
	CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"l", (long)&st, AT_EMPTY_PATH), 0);
	CHECK_EQ(st.st_mode & 0170000, 0100000u);
	static const struct {
		long dfd;
		const char *name;
		long flag, error;
	} refused[] = {
		{fd, "", 0, -ENOENT},
		{9999, "", AT_EMPTY_PATH, -EBADF},
		{fd, (const char *)0xc0100000, AT_EMPTY_PATH, -EFAULT},
		{fd, "", AT_EMPTY_PATH | 1, -EINVAL},
		{fd, "", 0x2000, -EINVAL},
	};
	for (auto &r : refused)
		CHECK_EQ(sc(__NR_fstatat64, r.dfd, (long)r.name, (long)&st, r.flag), r.error);
	CHECK_EQ(sc(__NR_fstatat64, fd, (long)"", (long)0xc0100000, AT_EMPTY_PATH), -EFAULT);
	sclose(dfd);
	sclose(fd);
}

// Grows the table by putting descriptors at 40, 300 and 1000.
void test_descriptor_table(void)
{
	group("descriptors");
	long fd = sopen("/uf/a", O_RDONLY);
	CHECK(fd >= 0);
	static const long spots[] = {40, 300, 1000};
	for (long n : spots) {
		CHECK_EQ(sc(__NR_dup2, fd, n), n);
		stat64_rec st;
		CHECK_EQ(sc(__NR_fstat64, n, (long)&st), 0);
	}
	CHECK_EQ(sc(__NR_dup2, fd, 5000), -EBADF); // beyond the limit
	CHECK_EQ(sc(__NR_close, 100000), -EBADF);
	for (long n : spots)
		CHECK_EQ(sclose(n), 0);
	CHECK_EQ(sc(__NR_dup, fd), fd + 1); // the lowest free number again
	sclose(fd + 1);
	sclose(fd);
}

void test_mounts(void)
{
	group("mounts");
	stat64_rec st;
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/m", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/uf/m", (long)"ramfs", 0, 0), 0);
	long fd = sopen("/uf/m/inside", O_WRONLY | O_CREAT);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/uf/m", 0), -EBUSY);
	sclose(fd);
	CHECK_EQ(sc(__NR_umount2, (long)"/uf/m", 0), 0);
	CHECK_EQ(sstat("/uf/m/inside", &st), -ENOENT);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/uf/m", (long)"rootfs", 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf/m"), 0);
}

// A user who may write both parents but not the directory itself: it may
// be renamed within its parent, not moved to another (its ".." changes);
// once writable it may.
int move_unwritable_dir(void *)
{
	if (sc(__NR_setresuid32, 1000, 1000, 1000))
		return 10;
	if (sc(__NR_rename, (long)"/uf/r/p1/mine", (long)"/uf/r/p2/mine") != -EACCES)
		return 1;
	if (sc(__NR_rename, (long)"/uf/r/p1/mine", (long)"/uf/r/p1/same"))
		return 2;
	if (sc(__NR_chmod, (long)"/uf/r/p1/same", 0755))
		return 3;
	return sc(__NR_rename, (long)"/uf/r/p1/same", (long)"/uf/r/p2/mine") ? 4 : 0;
}

// rename and renameat: names relative to directory descriptors, and the
// refusals of names that cannot move.
void test_rename(void)
{
	group("rename");
	stat64_rec st;
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r", 0755), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/d", 0755), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/d/sub", 0755), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/other", 0755), 0);
	long f = sopen("/uf/r/file", O_WRONLY | O_CREAT);
	CHECK(f >= 0);
	sclose(f);
	long rdir = sopen("/uf/r", O_RDONLY | O_DIRECTORY);
	long odir = sopen("/uf/r/other", O_RDONLY | O_DIRECTORY);
	CHECK(rdir >= 0 && odir >= 0);

	// From one descriptor's directory into another's, and back by path.
	CHECK_EQ(sc(__NR_renameat, rdir, (long)"file", odir, (long)"moved"), 0);
	CHECK_EQ(sstat("/uf/r/file", &st), -ENOENT);
	CHECK_EQ(sstat("/uf/r/other/moved", &st), 0);
	CHECK_EQ(sc(__NR_renameat, AT_FDCWD, (long)"/uf/r/other/moved", rdir, (long)"file"), 0);
	CHECK_EQ(sstat("/uf/r/file", &st), 0);
	// A name relative to a descriptor that is not a directory.
	f = sopen("/uf/r/file", O_RDONLY);
	CHECK_EQ(sc(__NR_renameat, f, (long)"x", rdir, (long)"y"), -ENOTDIR);
	sclose(f);

	static const struct {
		const char *from, *to;
		long error;
	} refused[] = {
		{"nothing", "x", -ENOENT},
		{"file/", "x", -ENOTDIR},       // a file named as a directory
		{"file", "x/", -ENOTDIR},
		{"d", "d/sub/d", -EINVAL},      // into its own subtree
		{"d/sub", "d", -ENOTEMPTY},     // onto an ancestor of itself
		{"d", "file", -ENOTDIR},
		{"file", "d", -EISDIR},
		{"file", ".", -EBUSY},
		{"file", "nodir/x", -ENOENT},
	};
	for (const auto &c : refused)
		CHECK_EQ(sc(__NR_renameat, rdir, (long)c.from, rdir, (long)c.to), c.error);
	CHECK_EQ(sc(__NR_renameat, 999, (long)"file", rdir, (long)"x"), -EBADF);
	CHECK_EQ(sc(__NR_renameat, rdir, 0xc0000000, rdir, (long)"x"), -EFAULT);
	// A directory may carry its slash; an empty one replaces another.
	CHECK_EQ(sc(__NR_renameat, rdir, (long)"other/", rdir, (long)"empty/"), 0);
	CHECK_EQ(sc(__NR_renameat, rdir, (long)"empty", rdir, (long)"d/sub"), 0);
	CHECK_EQ(sstat("/uf/r/empty", &st), -ENOENT);

	// A directory replaced by a rename is dead: nothing is made in it,
	// even by a process whose working directory it is.
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/victim", 0755), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/src", 0755), 0);
	CHECK_EQ(sc(__NR_chdir, (long)"/uf/r/victim"), 0);
	CHECK_EQ(sc(__NR_rename, (long)"/uf/r/src", (long)"/uf/r/victim"), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"x", 0755), -ENOENT);
	CHECK_EQ(sc(__NR_chdir, (long)"/"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf/r/victim"), 0);

	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/p1", 0777), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/p2", 0777), 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/uf/r/p1", 0777), 0); // past the umask
	CHECK_EQ(sc(__NR_chmod, (long)"/uf/r/p2", 0777), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/p1/mine", 0555), 0);
	CHECK_EQ(sc(__NR_chown32, (long)"/uf/r/p1/mine", 1000, 1000), 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/uf/r/p1/mine", 0555), 0);
	CHECK_EQ(run_child(move_unwritable_dir, nullptr), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf/r/p2/mine"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf/r/p1"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf/r/p2"), 0);

	// Across mounts.
	CHECK_EQ(sc(__NR_mkdir, (long)"/uf/r/m", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/uf/r/m", (long)"ramfs", 0, 0), 0);
	CHECK_EQ(sc(__NR_renameat, rdir, (long)"file", rdir, (long)"m/file"), -EXDEV);
	CHECK_EQ(sc(__NR_umount2, (long)"/uf/r/m", 0), 0);

	sclose(rdir);
	sclose(odir);
	sc(__NR_rmdir, (long)"/uf/r/m");
	sc(__NR_unlink, (long)"/uf/r/file");
	sc(__NR_rmdir, (long)"/uf/r/d/sub");
	sc(__NR_rmdir, (long)"/uf/r/d");
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf/r"), 0);
}

void cleanup(void)
{
	sc(__NR_unlink, (long)"/uf/l");
	sc(__NR_unlink, (long)"/uf/a");
	CHECK_EQ(sc(__NR_rmdir, (long)"/uf"), 0);
}

} // namespace

int test_main(int argc, char **argv)
{
	test_open_and_stat();
	test_bad_pointers();
	test_directories();
	test_empty_path();
	test_descriptor_table();
	test_mounts();
	test_rename();
	cleanup();
	return 0;
}
