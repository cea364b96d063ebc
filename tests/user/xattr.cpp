// Extended-attribute calls from user processes. On ramfs, which keeps no
// attributes: the name-space rules (trusted names need CAP_SYS_ADMIN, user
// names only on regular files and directories), the name and size limits,
// flags, and the path, link and descriptor forms with their errors. On
// tmpfs, which keeps POSIX ACLs: the two ACL attributes set, read (with
// size probing), listed and removed, the mode they stand for, default ACLs
// inherited by new files, and the checks an ACL makes on open.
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

// ---- tmpfs: POSIX ACLs ------------------------------------------------------------------

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100;
constexpr long XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr u16 USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
constexpr u32 U = 0xffffffff; // no id
constexpr const char *ACCESS = "system.posix_acl_access", *DEFAULT = "system.posix_acl_default";

struct acl_entry {
	u16 tag, perm;
	u32 id;
};
struct acl_value {
	u32 version;
	acl_entry e[6];
};
static_assert(sizeof(acl_value) == 4 + 6 * 8);
constexpr long acl_size(int n) { return 4 + 8 * n; }

// Owner rw-, user 1000 r--, owning group r--, mask r--, others ---.
constexpr acl_value named_reader = {2, {{USER_OBJ, 6, U}, {USER, 4, 1000}, {GROUP_OBJ, 4, U}, {MASK, 4, U}, {OTHER, 0, U}}};

unsigned int mode_of(const char *path)
{
	stat64_rec st;
	umemset(&st, 0, sizeof(st));
	CHECK_EQ(sc(__NR_stat64, (long)path, (long)&st), 0);
	return st.st_mode & 07777;
}

// Opens path in a child that runs as uid/gid with no other groups and no
// capabilities: 0 when the open succeeds, else its error number.
struct opener {
	const char *path;
	long flags;
	long uid, gid;
};

int open_as(void *arg)
{
	const opener *o = (const opener *)arg;
	if (sc(__NR_setgroups32, 0, 0) || sc(__NR_setresgid32, o->gid, o->gid, o->gid) ||
	    sc(__NR_setresuid32, o->uid, o->uid, o->uid))
		return 100;
	long fd = sc(__NR_open, (long)o->path, o->flags, 0);
	return fd >= 0 ? 0 : (int)-fd;
}

int open_result(const char *path, long flags, long uid, long gid)
{
	opener o = {path, flags, uid, gid};
	int status = run_child(open_as, &o);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int set_acl_as_other_user(void *)
{
	if (sc(__NR_setresuid32, 1000, 1000, 1000))
		return 100;
	return (int)-setx("/xt/f", ACCESS, &named_reader, acl_size(5));
}

void test_acl_attributes(void)
{
	group("tmpfs ACL attributes");
	sc(__NR_umask, 022);
	CHECK_EQ(sc(__NR_mkdir, (long)"/xt", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/xt", (long)"tmpfs", 0, 0), 0);
	long fd = sc(__NR_open, (long)"/xt/f", O_CREAT | O_RDWR, 0664);
	CHECK(fd >= 0);
	char buf[128];

	// Nothing stored yet.
	CHECK_EQ(sc(__NR_listxattr, (long)"/xt/f", 0, 0), 0);
	CHECK_EQ(getx("/xt/f", ACCESS, buf, sizeof(buf)), -ENODATA);

	// Either flag is taken: the ACL attributes have no create/replace rule.
	CHECK_EQ(setx("/xt/f", ACCESS, &named_reader, acl_size(5), XATTR_CREATE), 0);
	CHECK_EQ(setx("/xt/f", ACCESS, &named_reader, acl_size(5), XATTR_REPLACE), 0);
	// The group bits now show the mask.
	CHECK_EQ(mode_of("/xt/f"), 0640);
	// Size 0 asks for the length; a short buffer is -ERANGE.
	CHECK_EQ(getx("/xt/f", ACCESS, nullptr, 0), acl_size(5));
	CHECK_EQ(getx("/xt/f", ACCESS, buf, acl_size(5) - 1), -ERANGE);
	umemset(buf, 0x5a, sizeof(buf));
	CHECK_EQ(sc(__NR_fgetxattr, fd, (long)ACCESS, (long)buf, sizeof(buf)), acl_size(5));
	CHECK(!umemcmp(buf, &named_reader, acl_size(5)));
	CHECK_EQ(getx("/xt/f", DEFAULT, buf, sizeof(buf)), -ENODATA);

	// The list: the one name with its zero.
	CHECK_EQ(sc(__NR_listxattr, (long)"/xt/f", 0, 0), 24);
	CHECK_EQ(sc(__NR_listxattr, (long)"/xt/f", (long)buf, 23), -ERANGE);
	CHECK_EQ(sc(__NR_flistxattr, fd, (long)buf, sizeof(buf)), 24);
	CHECK(!umemcmp(buf, "system.posix_acl_access", 24));

	// chmod rewrites the mask, not the owning group's entry.
	CHECK_EQ(sc(__NR_fchmod, fd, 0600), 0);
	acl_value got;
	CHECK_EQ(getx("/xt/f", ACCESS, &got, sizeof(got)), acl_size(5));
	CHECK_EQ(got.e[3].tag, MASK);
	CHECK_EQ(got.e[3].perm, 0);
	CHECK_EQ(got.e[2].perm, 4);

	// Values the file system refuses, each leaving the ACL as it was.
	struct refusal {
		const char *name;
		acl_value v;
		long size, result;
	} refusals[] = {
		{ACCESS, {2, {{USER_OBJ, 6, U}, {USER, 4, 5}, {GROUP_OBJ, 4, U}, {OTHER, 0, U}}}, acl_size(4), -EINVAL}, // no mask
		{ACCESS, {2, {{USER_OBJ, 6, U}, {USER, 4, 5}, {USER, 4, 5}, {GROUP_OBJ, 4, U}, {MASK, 4, U}, {OTHER, 0, U}}},
		 acl_size(6), -EINVAL}, // the same user twice
		{ACCESS, {2, {{USER_OBJ, 6, U}, {OTHER, 0, U}, {GROUP_OBJ, 4, U}}}, acl_size(3), -EINVAL}, // other not last
		{ACCESS, {2, {{USER_OBJ, 8, U}, {GROUP_OBJ, 4, U}, {OTHER, 0, U}}}, acl_size(3), -EINVAL},   // bad bits
		{ACCESS, {3, {{USER_OBJ, 6, U}, {GROUP_OBJ, 4, U}, {OTHER, 0, U}}}, acl_size(3), -EOPNOTSUPP}, // version
		{ACCESS, {2, {{USER_OBJ, 6, U}, {GROUP_OBJ, 4, U}, {OTHER, 0, U}}}, acl_size(3) - 2, -EINVAL},  // torn entry
		{DEFAULT, {2, {{USER_OBJ, 6, U}, {GROUP_OBJ, 4, U}, {OTHER, 0, U}}}, acl_size(3), -EINVAL},    // not a directory
		{"system.posix_acl_access.x", {2, {}}, 4, -EINVAL}, // the ACL names take no suffix
		{"user.colour", {2, {}}, 4, -EOPNOTSUPP},           // tmpfs keeps no other attributes
		{"trusted.colour", {2, {}}, 4, -EOPNOTSUPP},
		{"security.label", {2, {}}, 4, -EOPNOTSUPP},
	};
	for (const refusal &r : refusals) {
		long got_result = setx("/xt/f", r.name, &r.v, r.size);
		if (got_result != r.result)
			uprintf("  %s (%ld bytes)\n", r.name, r.size);
		CHECK_EQ(got_result, r.result);
	}
	CHECK_EQ(getx("/xt/f", ACCESS, &got, sizeof(got)), acl_size(5));
	CHECK_EQ(mode_of("/xt/f"), 0600);
	// Only the owner (or CAP_FOWNER) sets an ACL.
	int status = run_child(set_acl_as_other_user, nullptr);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == EPERM);

	// Removing it: gone from get and list; the mode stays.
	CHECK_EQ(sc(__NR_fremovexattr, fd, (long)ACCESS), 0);
	CHECK_EQ(getx("/xt/f", ACCESS, buf, sizeof(buf)), -ENODATA);
	CHECK_EQ(sc(__NR_listxattr, (long)"/xt/f", (long)buf, sizeof(buf)), 0);
	CHECK_EQ(mode_of("/xt/f"), 0600);

	// An ACL that says no more than a mode becomes that mode, stored as none.
	const acl_value plain = {2, {{USER_OBJ, 6, U}, {GROUP_OBJ, 4, U}, {OTHER, 4, U}}};
	CHECK_EQ(setx("/xt/f", ACCESS, &plain, acl_size(3)), 0);
	CHECK_EQ(mode_of("/xt/f"), 0644);
	CHECK_EQ(getx("/xt/f", ACCESS, buf, sizeof(buf)), -ENODATA);
	sc(__NR_close, fd);

	// A directory's default ACL: new files take an access ACL from it and
	// the umask is ignored; new directories inherit it.
	CHECK_EQ(sc(__NR_mkdir, (long)"/xt/d", 0755), 0);
	const acl_value inherit = {2, {{USER_OBJ, 7, U}, {USER, 7, 1000}, {GROUP_OBJ, 5, U}, {MASK, 7, U}, {OTHER, 0, U}}};
	CHECK_EQ(setx("/xt/d", DEFAULT, &inherit, acl_size(5)), 0);
	CHECK_EQ(sc(__NR_listxattr, (long)"/xt/d", 0, 0), 25);
	sc(__NR_umask, 077);
	sc(__NR_close, sc(__NR_open, (long)"/xt/d/n", O_CREAT | O_RDWR, 0666));
	CHECK_EQ(sc(__NR_mkdir, (long)"/xt/d/sub", 0777), 0);
	sc(__NR_umask, 022);
	CHECK_EQ(mode_of("/xt/d/n"), 0660);
	CHECK_EQ(getx("/xt/d/n", ACCESS, &got, sizeof(got)), acl_size(5));
	CHECK(got.e[1].tag == USER && got.e[1].id == 1000 && got.e[1].perm == 7);
	CHECK(got.e[3].tag == MASK && got.e[3].perm == 6);
	CHECK_EQ(getx("/xt/d/sub", DEFAULT, &got, sizeof(got)), acl_size(5));
	CHECK_EQ(mode_of("/xt/d/sub"), 0770);
}

// Who may open a root-owned file of mode 0600 once an access ACL names a
// user and a group. The mode the ACL leaves (0640) would decide every row
// the other way but the refused writes; the mask limits the named entries.
void test_acl_open(void)
{
	group("ACL checks on open");
	sc(__NR_close, sc(__NR_open, (long)"/xt/p", O_CREAT | O_RDWR, 0600));
	struct row {
		long flags, uid, gid;
		int with_acl; // without it, every row is refused
	} rows[] = {
		{O_RDONLY, 1000, 1000, 0},      // the named user reads
		{O_WRONLY, 1000, 1000, EACCES}, // its write is masked away
		{O_RDONLY, 1001, 2000, 0},      // the named group reads
		{O_RDWR, 1001, 2000, EACCES},   // its write is masked away
		{O_RDONLY, 1001, 2001, EACCES}, // nobody named: the others' entry
		{O_RDONLY, 1002, 0, EACCES},    // the owning group's entry grants nothing
	};
	const acl_value acl = {
		2, {{USER_OBJ, 6, U}, {USER, 6, 1000}, {GROUP_OBJ, 0, U}, {GROUP, 6, 2000}, {MASK, 4, U}, {OTHER, 0, U}}};
	for (const row &r : rows)
		CHECK_EQ(open_result("/xt/p", r.flags, r.uid, r.gid), EACCES);
	CHECK_EQ(setx("/xt/p", ACCESS, &acl, acl_size(6)), 0);
	CHECK_EQ(mode_of("/xt/p"), 0640);
	for (const row &r : rows) {
		int got = open_result("/xt/p", r.flags, r.uid, r.gid);
		if (got != r.with_acl)
			uprintf("  flags %ld uid %ld gid %ld\n", r.flags, r.uid, r.gid);
		CHECK_EQ(got, r.with_acl);
	}
	// An empty mask leaves the named entries nothing, though the others'
	// entry grants all: they are not the others.
	const acl_value masked = {
		2, {{USER_OBJ, 6, U}, {USER, 6, 1000}, {GROUP_OBJ, 6, U}, {GROUP, 6, 2000}, {MASK, 0, U}, {OTHER, 6, U}}};
	CHECK_EQ(setx("/xt/p", ACCESS, &masked, acl_size(6)), 0);
	CHECK_EQ(mode_of("/xt/p"), 0606);
	CHECK_EQ(open_result("/xt/p", O_RDONLY, 1000, 1000), EACCES);
	CHECK_EQ(open_result("/xt/p", O_RDONLY, 1001, 2000), EACCES);
	CHECK_EQ(open_result("/xt/p", O_RDWR, 1001, 2001), 0);
	// Removed, the mode bits decide again.
	CHECK_EQ(sc(__NR_removexattr, (long)"/xt/p", (long)ACCESS), 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/xt/p", 0640), 0);
	CHECK_EQ(open_result("/xt/p", O_RDONLY, 1002, 0), 0);
	CHECK_EQ(open_result("/xt/p", O_RDONLY, 1000, 1000), EACCES);

	CHECK_EQ(sc(__NR_umount2, (long)"/xt", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/xt"), 0);
}

} // namespace

int test_main(int, char **)
{
	test_calls();
	test_acl_attributes();
	test_acl_open();
	return 0;
}
