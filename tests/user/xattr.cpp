// Extended-attribute calls from user processes on ramfs, which keeps no
// attributes: the name-space rules (trusted names need CAP_SYS_ADMIN, user
// names only on regular files and directories), the name and size limits,
// flags, and the path, link and descriptor forms with their errors.
#include "runtime/ulib.h"

namespace {

constexpr int CAP_SYS_ADMIN = 21;

long setx(const char *p, const char *n, const void *v, long size, long flags = 0)
{
	return sc(__NR_setxattr, (long)p, (long)n, (long)v, size, flags);
}
long getx(const char *p, const char *n, void *v, long size) { return sc(__NR_getxattr, (long)p, (long)n, (long)v, size); }

char big[65537];

int trusted_without_admin(void *)
{
	if (drop_capability(CAP_SYS_ADMIN))
		return 1;
	if (setx("/xa", "trusted.t", "v", 1) != -EPERM)
		return 2;
	if (getx("/xa", "trusted.t", big, 10) != -EPERM)
		return 3;
	// The other name spaces reach the file system.
	return setx("/xa", "user.u", "v", 1) == -EOPNOTSUPP ? 0 : 4;
}

void test_calls(void)
{
	group("calls and checks");
	long fd = sc(__NR_open, (long)"/xa", 0100 | 2, 0644);
	CHECK(fd >= 0);
	// ramfs keeps no attributes.
	CHECK_EQ(setx("/xa", "user.a", "v", 1), -EOPNOTSUPP);
	CHECK_EQ(getx("/xa", "user.a", big, 10), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_listxattr, (long)"/xa", (long)big, 100), 0);
	CHECK_EQ(sc(__NR_removexattr, (long)"/xa", (long)"user.a"), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_fsetxattr, fd, (long)"user.a", (long)"v", 1, 0), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_fgetxattr, fd, (long)"user.a", (long)big, 10), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_flistxattr, fd, 0, 0), 0);
	CHECK_EQ(sc(__NR_fremovexattr, fd, (long)"user.a"), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_lsetxattr, (long)"/xa", (long)"user.a", (long)"v", 1, 0), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_lgetxattr, (long)"/xa", (long)"user.a", (long)big, 1), -EOPNOTSUPP);
	CHECK_EQ(sc(__NR_llistxattr, (long)"/xa", 0, 0), 0);
	CHECK_EQ(sc(__NR_lremovexattr, (long)"/xa", (long)"user.a"), -EOPNOTSUPP);

	// Flags, names and sizes are checked first.
	CHECK_EQ(setx("/xa", "user.a", "v", 1, 3), -EOPNOTSUPP); // both flags together pass to the file system
	CHECK_EQ(setx("/xa", "user.a", "v", 1, 4), -EINVAL);
	CHECK_EQ(setx("/xa", "", "v", 1), -ERANGE);
	umemset(big, 'n', 256);
	big[256] = 0;
	CHECK_EQ(setx("/xa", big, "v", 1), -ERANGE);
	big[255] = 0;
	CHECK_EQ(setx("/xa", big, "v", 1), -EOPNOTSUPP); // 255 characters fit
	CHECK_EQ(setx("/xa", "user.a", big, 65537), -E2BIG);
	CHECK_EQ(setx("/xa", "user.a", (void *)0xc0000000, 10), -EFAULT);
	CHECK_EQ(setx("/xa", (const char *)0xc0000000, "v", 1), -EFAULT);
	CHECK_EQ(getx("/xa", "", big, 10), -ERANGE);

	// User attributes belong to regular files and directories only.
	CHECK_EQ(setx("/dev/console", "user.a", "v", 1), -EPERM);
	CHECK_EQ(sc(__NR_symlink, (long)"/xa", (long)"/xa-link"), 0);
	CHECK_EQ(sc(__NR_lsetxattr, (long)"/xa-link", (long)"user.a", (long)"v", 1, 0), -EPERM);
	CHECK_EQ(setx("/xa-link", "user.a", "v", 1), -EOPNOTSUPP); // followed to the file
	CHECK_EQ(run_child(trusted_without_admin, nullptr), 0);

	CHECK_EQ(setx("/none", "user.a", "v", 1), -ENOENT);
	CHECK_EQ(sc(__NR_fsetxattr, 999, (long)"user.a", (long)"v", 1, 0), -EBADF);
	CHECK_EQ(sc(__NR_fgetxattr, 999, (long)"user.a", (long)big, 1), -EBADF);
	CHECK_EQ(sc(__NR_flistxattr, 999, 0, 0), -EBADF);
	CHECK_EQ(sc(__NR_fremovexattr, 999, (long)"user.a"), -EBADF);
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/xa-link");
	sc(__NR_unlink, (long)"/xa");
}

} // namespace

int test_main(int, char **)
{
	test_calls();
	return 0;
}
