// inotify from user processes: the event sequences of create, open,
// modify, access, close, attribute change, rename (a cookie pair), delete,
// the watch's own removal (IN_DELETE_SELF then IN_IGNORED) and rm_watch;
// a directory's watch following names moved in, within and out;
// a watch holding its file system's mount;
// names padded to 16 bytes; repeated events coalesced only against the
// newest queued one; one-shot watches; watch updates with and without
// IN_MASK_ADD; the per-user instance and watch limits and the errors of
// every call.
#include "runtime/ulib.h"

namespace {

constexpr u32 IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8, IN_CLOSE_NOWRITE = 0x10,
	      IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100, IN_DELETE = 0x200,
	      IN_DELETE_SELF = 0x400, IN_MOVE_SELF = 0x800, IN_ALL = 0xfff, IN_IGNORED = 0x8000,
	      IN_ONLYDIR = 0x1000000, IN_MASK_ADD = 0x20000000, IN_ISDIR = 0x40000000, IN_ONESHOT = 0x80000000;
constexpr long O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000;
constexpr long FIONREAD = 0x541B;

struct ev {
	int wd;
	u32 mask, cookie, len;
};
static_assert(sizeof(ev) == 16);

long sclose(long fd) { return sc(__NR_close, fd); }
long in_init(void) { return sc(__NR_inotify_init); }
long add(long fd, const char *path, u32 mask) { return sc(__NR_inotify_add_watch, fd, (long)path, (long)mask); }
long rm(long fd, long wd) { return sc(__NR_inotify_rm_watch, fd, wd); }

// The queued events, parsed: up to 16 records with their names.
struct batch {
	int n;
	ev e[16];
	char name[16][40];
};

batch take(long fd)
{
	static char buf[4096];
	batch b = {};
	long r = sc(__NR_read, fd, (long)buf, sizeof(buf));
	for (long off = 0; r > 0 && off < r && b.n < 16; b.n++) {
		umemcpy(&b.e[b.n], buf + off, 16);
		if (b.e[b.n].len)
			umemcpy(b.name[b.n], buf + off + 16, b.e[b.n].len < 40 ? b.e[b.n].len : 39);
		off += 16 + b.e[b.n].len;
	}
	return b;
}

bool is(const batch &b, int i, int wd, u32 mask, const char *name)
{
	if (i >= b.n) {
		uprintf("  event %d missing (%d queued)\n", i, b.n);
		return false;
	}
	bool ok = b.e[i].wd == wd && b.e[i].mask == mask &&
		  (name ? b.e[i].len && !umemcmp(b.name[i], name, ustrlen(name) + 1) : b.e[i].len == 0);
	if (!ok)
		uprintf("  event %d: wd %d mask %x len %u name '%s'\n", i, b.e[i].wd, b.e[i].mask, b.e[i].len,
			b.e[i].len ? b.name[i] : "");
	return ok;
}

void test_sequences(void)
{
	group("event sequences");
	CHECK_EQ(sc(__NR_mkdir, (long)"/in", 0755), 0);
	long fd = in_init();
	CHECK(fd >= 0);
	sc(__NR_fcntl, fd, 4 /* F_SETFL */, O_NONBLOCK);
	long wd = add(fd, "/in", IN_ALL);
	CHECK(wd > 0);
	CHECK_EQ(take(fd).n, 0);

	long f = sc(__NR_open, (long)"/in/abc", O_RDWR | O_CREAT, 0644);
	CHECK_EQ(sc(__NR_write, f, (long)"12345", 5), 5);
	CHECK_EQ(sc(__NR_write, f, (long)"12345", 5), 5);
	sclose(f);
	batch b = take(fd);
	CHECK_EQ(b.n, 4);
	CHECK(is(b, 0, (int)wd, IN_CREATE, "abc"));
	// Three letters, their zero and 12 more zeros.
	CHECK_EQ(b.e[0].len, 16);
	CHECK(!umemcmp(b.name[0], "abc\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
	CHECK(is(b, 1, (int)wd, IN_OPEN, "abc"));
	CHECK(is(b, 2, (int)wd, IN_MODIFY, "abc")); // the second write repeats the newest: coalesced
	CHECK(is(b, 3, (int)wd, IN_CLOSE_WRITE, "abc"));

	// Repeats are dropped only against the newest event, not a stale head.
	f = sc(__NR_open, (long)"/in/abc", O_RDWR, 0);
	take(fd);
	char c[4];
	sc(__NR_write, f, (long)"x", 1);
	sc(__NR_pread64, f, (long)c, 1, 0, 0);
	sc(__NR_write, f, (long)"y", 1);
	b = take(fd);
	CHECK_EQ(b.n, 3);
	CHECK(is(b, 0, (int)wd, IN_MODIFY, "abc"));
	CHECK(is(b, 1, (int)wd, IN_ACCESS, "abc"));
	CHECK(is(b, 2, (int)wd, IN_MODIFY, "abc"));
	long ro = sc(__NR_open, (long)"/in/abc", O_RDONLY, 0);
	sclose(ro);
	sclose(f);
	b = take(fd);
	CHECK(is(b, 0, (int)wd, IN_OPEN, "abc"));
	CHECK(is(b, 1, (int)wd, IN_CLOSE_NOWRITE, "abc"));
	CHECK(is(b, 2, (int)wd, IN_CLOSE_WRITE, "abc"));

	CHECK_EQ(sc(__NR_chmod, (long)"/in/abc", 0600), 0);
	b = take(fd);
	CHECK(is(b, 0, (int)wd, IN_ATTRIB, "abc"));

	// A rename: the two halves share a cookie nobody else has.
	long wf = add(fd, "/in/abc", IN_ALL);
	CHECK(wf > wd);
	CHECK_EQ(sc(__NR_rename, (long)"/in/abc", (long)"/in/0123456789abcdef"), 0);
	b = take(fd);
	CHECK_EQ(b.n, 3);
	CHECK(is(b, 0, (int)wd, IN_MOVED_FROM, "abc"));
	CHECK(is(b, 1, (int)wd, IN_MOVED_TO, "0123456789abcdef"));
	CHECK_EQ(b.e[1].len, 32); // 16 characters and a zero: two blocks
	CHECK(b.e[0].cookie != 0 && b.e[0].cookie == b.e[1].cookie);
	CHECK(is(b, 2, (int)wf, IN_MOVE_SELF, nullptr));

	// Deleting it: the directory's event, then the file's own end.
	CHECK_EQ(sc(__NR_unlink, (long)"/in/0123456789abcdef"), 0);
	b = take(fd);
	CHECK_EQ(b.n, 3);
	CHECK(is(b, 0, (int)wf, IN_DELETE_SELF, nullptr));
	CHECK(is(b, 1, (int)wf, IN_IGNORED, nullptr));
	CHECK(is(b, 2, (int)wd, IN_DELETE, "0123456789abcdef"));
	CHECK_EQ(rm(fd, wf), -EINVAL);

	CHECK_EQ(sc(__NR_mkdir, (long)"/in/sub", 0755), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/in/sub"), 0);
	b = take(fd);
	CHECK(is(b, 0, (int)wd, IN_CREATE | IN_ISDIR, "sub"));
	CHECK(is(b, 1, (int)wd, IN_DELETE | IN_ISDIR, "sub"));

	// rm_watch reports IN_IGNORED; the descriptor is gone after it.
	CHECK_EQ(rm(fd, wd), 0);
	b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)wd, IN_IGNORED, nullptr));
	CHECK_EQ(rm(fd, wd), -EINVAL);
	sclose(fd);
}

// A directory's watch hears of its names however they got there: made
// before the watch, moved in, renamed within, made after it, and again
// after the watch was dropped and added anew; a name moved out is no
// longer its.
void test_names_follow(void)
{
	group("names that come, move and go");
	CHECK_EQ(sc(__NR_mkdir, (long)"/inw", 0755), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/inx", 0755), 0);
	sclose(sc(__NR_open, (long)"/inw/before", O_RDWR | O_CREAT, 0644));
	sclose(sc(__NR_open, (long)"/inx/mover", O_RDWR | O_CREAT, 0644));
	long fd = in_init();
	sc(__NR_fcntl, fd, 4 /* F_SETFL */, O_NONBLOCK);
	long wd = add(fd, "/inw", IN_ALL);
	CHECK(wd > 0);

	CHECK_EQ(sc(__NR_chmod, (long)"/inw/before", 0600), 0);
	batch b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)wd, IN_ATTRIB, "before"));

	CHECK_EQ(sc(__NR_rename, (long)"/inx/mover", (long)"/inw/mover"), 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/inw/mover", 0600), 0);
	b = take(fd);
	CHECK_EQ(b.n, 2);
	CHECK(is(b, 0, (int)wd, IN_MOVED_TO, "mover"));
	CHECK(is(b, 1, (int)wd, IN_ATTRIB, "mover"));

	CHECK_EQ(sc(__NR_rename, (long)"/inw/mover", (long)"/inw/moved"), 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/inw/moved", 0640), 0);
	sclose(sc(__NR_open, (long)"/inw/after", O_RDWR | O_CREAT, 0644));
	CHECK_EQ(sc(__NR_chmod, (long)"/inw/after", 0600), 0);
	b = take(fd);
	CHECK_EQ(b.n, 7);
	CHECK(is(b, 0, (int)wd, IN_MOVED_FROM, "mover"));
	CHECK(is(b, 1, (int)wd, IN_MOVED_TO, "moved"));
	CHECK(b.e[0].cookie != 0 && b.e[0].cookie == b.e[1].cookie);
	CHECK(is(b, 2, (int)wd, IN_ATTRIB, "moved"));
	CHECK(is(b, 3, (int)wd, IN_CREATE, "after"));
	CHECK(is(b, 4, (int)wd, IN_OPEN, "after"));
	CHECK(is(b, 5, (int)wd, IN_CLOSE_WRITE, "after"));
	CHECK(is(b, 6, (int)wd, IN_ATTRIB, "after"));

	// Moved out: the old directory hears the departure, nothing after.
	CHECK_EQ(sc(__NR_rename, (long)"/inw/before", (long)"/inx/before"), 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/inx/before", 0644), 0);
	b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)wd, IN_MOVED_FROM, "before"));

	// A new watch after the last one went sees the names again.
	CHECK_EQ(rm(fd, wd), 0);
	CHECK(is(take(fd), 0, (int)wd, IN_IGNORED, nullptr));
	CHECK_EQ(sc(__NR_chmod, (long)"/inw/moved", 0600), 0);
	CHECK_EQ(take(fd).n, 0);
	long wd2 = add(fd, "/inw", IN_ATTRIB);
	CHECK(wd2 > wd);
	CHECK_EQ(sc(__NR_chmod, (long)"/inw/moved", 0644), 0);
	b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)wd2, IN_ATTRIB, "moved"));
	sclose(fd);
	static const char *const made[] = {"/inw/moved", "/inw/after", "/inx/before"};
	for (const char *p : made)
		sc(__NR_unlink, (long)p);
	sc(__NR_rmdir, (long)"/inw");
	sc(__NR_rmdir, (long)"/inx");
}

void test_watches(void)
{
	group("watch updates and one-shot");
	long fd = in_init();
	sc(__NR_fcntl, fd, 4, O_NONBLOCK);
	long wd = add(fd, "/in", IN_CREATE);
	// The same inode again: the same descriptor, the mask replaced.
	CHECK_EQ(add(fd, "/in/.", IN_DELETE), wd);
	sclose(sc(__NR_open, (long)"/in/a", O_RDWR | O_CREAT, 0644));
	CHECK_EQ(take(fd).n, 0);
	CHECK_EQ(add(fd, "/in", IN_CREATE | IN_MASK_ADD), wd);
	sc(__NR_unlink, (long)"/in/a");
	sclose(sc(__NR_open, (long)"/in/b", O_RDWR | O_CREAT, 0644));
	batch b = take(fd);
	CHECK_EQ(b.n, 2);
	CHECK(is(b, 0, (int)wd, IN_DELETE, "a"));
	CHECK(is(b, 1, (int)wd, IN_CREATE, "b"));

	// One-shot: one event, then the watch is gone, with no IN_IGNORED.
	long once = add(fd, "/in/b", IN_ATTRIB | IN_ONESHOT);
	CHECK(once > wd);
	sc(__NR_chmod, (long)"/in/b", 0600);
	sc(__NR_chmod, (long)"/in/b", 0644);
	b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)once, IN_ATTRIB, nullptr));
	CHECK_EQ(rm(fd, once), -EINVAL);
	// Descriptors are not reused at once.
	CHECK(add(fd, "/in/b", IN_ATTRIB) > once);

	// Reading: too small a buffer, FIONREAD, nothing queued.
	sc(__NR_unlink, (long)"/in/b");
	int queued = -1;
	CHECK_EQ(sc(__NR_ioctl, fd, FIONREAD, (long)&queued), 0);
	CHECK_EQ(queued, 16 + 32); // the file watch's IGNORED and the directory's named DELETE
	char small[15];
	CHECK_EQ(sc(__NR_read, fd, (long)small, 15), -EINVAL);
	CHECK_EQ(sc(__NR_read, fd, (long)small, 0), 0);
	CHECK_EQ(take(fd).n, 2);
	CHECK_EQ(sc(__NR_read, fd, (long)small, 15), -EAGAIN);
	CHECK_EQ(sc(__NR_ioctl, fd, 0x5401, 0), -ENOTTY);
	sclose(fd);
}

// A watch holds the mount it was added through: the file system cannot be
// unmounted while the watch lasts, and can once it is removed.
void test_mount_held(void)
{
	group("a watch holds its mount");
	CHECK_EQ(sc(__NR_mkdir, (long)"/inm", 0755), 0);
	long fd = in_init();
	sc(__NR_fcntl, fd, 4, O_NONBLOCK);
	long under = add(fd, "/inm", IN_CREATE);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/inm", (long)"tmpfs", 0, 0), 0);
	sclose(sc(__NR_open, (long)"/inm/f", O_RDWR | O_CREAT, 0644));
	long file = add(fd, "/inm/f", IN_ATTRIB);
	CHECK(under > 0 && file > under);
	CHECK_EQ(sc(__NR_umount2, (long)"/inm", 0), -EBUSY);
	CHECK_EQ(rm(fd, file), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/inm", 0), 0);
	batch b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)file, IN_IGNORED, nullptr));
	// The directory underneath was watched all along.
	sclose(sc(__NR_open, (long)"/inm/g", O_RDWR | O_CREAT, 0644));
	b = take(fd);
	CHECK_EQ(b.n, 1);
	CHECK(is(b, 0, (int)under, IN_CREATE, "g"));
	CHECK_EQ(sc(__NR_unlink, (long)"/inm/g"), 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_rmdir, (long)"/inm"), 0);
}

// A fresh user (no capabilities) under a limit of two watches; the third
// is refused. Run twice: the first child's watches went with its exit.
int watch_limit_child(void *)
{
	if (sc(__NR_setresuid32, 4000, 4000, 4000))
		return 100;
	long fd = in_init();
	if (fd < 0)
		return 101;
	long a = add(fd, "/", IN_CREATE), b = add(fd, "/inm", IN_CREATE);
	if (a <= 0 || b <= a)
		return 102;
	if (add(fd, "/dev", IN_CREATE) != -ENOSPC)
		return 103;
	// Updating a watch the user has is no new watch.
	if (add(fd, "/", IN_DELETE) != a)
		return 104;
	if (rm(fd, a) || add(fd, "/dev", IN_CREATE) <= b)
		return 105;
	return 0;
}

void write_file(const char *path, const char *value)
{
	long fd = sc(__NR_open, (long)path, 1 /* O_WRONLY */, 0);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)value, (long)ustrlen(value)), (long)ustrlen(value));
	sclose(fd);
}

void test_watch_limit(void)
{
	group("per-user watch limit");
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/inm", 0755), 0);
	write_file("/proc/sys/fs/inotify/max_user_watches", "2");
	for (int round = 0; round < 2; round++)
		CHECK_EQ(run_child(watch_limit_child, nullptr), 0);
	write_file("/proc/sys/fs/inotify/max_user_watches", "8192");
	CHECK_EQ(sc(__NR_rmdir, (long)"/inm"), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
}

void test_errors(void)
{
	group("errors and limits");
	long fd = in_init();
	CHECK_EQ(add(fd, "/in", 0), -EINVAL);
	CHECK_EQ(add(fd, "/in", IN_ONLYDIR), -EINVAL);
	sclose(sc(__NR_open, (long)"/in/file", O_RDWR | O_CREAT, 0644));
	CHECK_EQ(add(fd, "/in/file", IN_ALL | IN_ONLYDIR), -ENOTDIR);
	CHECK_EQ(add(fd, "/in/none", IN_ALL), -ENOENT);
	CHECK_EQ(add(fd, (const char *)0xc0000000, IN_ALL), -EFAULT);
	CHECK_EQ(add(999, "/in", IN_ALL), -EBADF);
	CHECK_EQ(add(0, "/in", IN_ALL), -EINVAL);
	CHECK_EQ(rm(fd, 12345), -EINVAL);
	CHECK_EQ(rm(999, 1), -EBADF);
	sc(__NR_unlink, (long)"/in/file");
	sclose(fd);

	// At most 128 instances per user.
	static long fds[200];
	int n = 0;
	long r;
	while (n < 200 && (r = in_init()) >= 0)
		fds[n++] = r;
	CHECK_EQ(r, -EMFILE);
	CHECK(n > 0 && n <= 128);
	for (int i = 0; i < n; i++)
		sclose(fds[i]);
	r = in_init();
	CHECK(r >= 0);
	sclose(r);
	CHECK_EQ(sc(__NR_rmdir, (long)"/in"), 0);
	(void)IN_MOVED_TO;
}

} // namespace

int test_main(int, char **)
{
	test_sequences();
	test_names_follow();
	test_watches();
	test_mount_held();
	test_watch_limit();
	test_errors();
	return 0;
}
