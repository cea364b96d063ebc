// tmpfs from user mode: mount options and their refusals, the block limit
// (index pages included) with -ENOSPC when full, statfs, the inode limit,
// remounting with a new size, holes, the largest file, symbolic links
// inline and in a page, directory sizes, and shared anonymous memory seen
// across fork.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

struct sysinfo_rec {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned long totalhigh, freehigh;
	unsigned int mem_unit;
	char f[8];
};

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr long MS_REMOUNT = 32;
constexpr long TMPFS_MAGIC = 0x01021994;
constexpr long PAGE = 4096;
constexpr const char *MNT = "/ut";

long mount_tmpfs(const char *opts) { return sc(__NR_mount, (long)"none", (long)MNT, (long)"tmpfs", 0, (long)opts); }
long remount(const char *opts)
{
	return sc(__NR_mount, (long)"none", (long)MNT, (long)"tmpfs", MS_REMOUNT, (long)opts);
}
long umount(void) { return sc(__NR_umount2, (long)MNT, 0); }
long sopen(const char *p, long flags, long mode = 0644) { return sc(__NR_open, (long)p, flags, mode); }
long sclose(long fd) { return sc(__NR_close, fd); }
statfs64_rec sfs(void)
{
	statfs64_rec s;
	umemset(&s, 0xff, sizeof(s));
	CHECK_EQ(sc(__NR_statfs64, (long)MNT, sizeof(s), (long)&s), 0);
	return s;
}
long pwrite(long fd, const void *buf, long n, unsigned long long off)
{
	return sc(__NR_pwrite64, fd, (long)buf, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long ftruncate(long fd, unsigned long long len)
{
	return sc(__NR_ftruncate64, fd, (long)(u32)len, (long)(u32)(len >> 32));
}

unsigned long totalram_pages(void)
{
	sysinfo_rec si;
	CHECK_EQ(sc(__NR_sysinfo, (long)&si), 0);
	return si.totalram * si.mem_unit / PAGE;
}

// Each row mounts with the options and looks at the limits statfs shows.
void test_options(void)
{
	group("options");
	unsigned long ram = totalram_pages();
	struct row {
		const char *opts;
		long result;
		unsigned long long blocks, files; // ~0: not checked
	} rows[] = {
		{"size=10k", 0, 2, ~0ULL},        // bytes rounded down to pages
		{"size=1m,nr_inodes=5", 0, 256, 5},
		{"nr_blocks=7", 0, 7, ~0ULL},
		{"size=50%", 0, ram / 2, ~0ULL},
		{"nr_inodes=1k", 0, ~0ULL, 1024},
		{"size=0", 0, 0, ~0ULL}, // no limit: statfs shows 0
		{"size=10x", -EINVAL, 0, 0},
		{"size", -EINVAL, 0, 0},        // no value
		{"colour=red", -EINVAL, 0, 0},  // no such option
		{"mpol=default", -EINVAL, 0, 0}, // no memory policies
		{"mode=8", -EINVAL, 0, 0},      // not octal
		{"uid=12ab", -EINVAL, 0, 0},
	};
	for (auto &r : rows) {
		long res = mount_tmpfs(r.opts);
		if (res != r.result)
			uprintf("  options '%s'\n", r.opts);
		CHECK_EQ(res, r.result);
		if (res)
			continue;
		statfs64_rec s = sfs();
		CHECK_EQ(s.f_type, TMPFS_MAGIC);
		CHECK_EQ(s.f_bsize, PAGE);
		CHECK_EQ(s.f_namelen, 255);
		if (r.blocks != ~0ULL) {
			CHECK_EQ(s.f_blocks, r.blocks);
			CHECK_EQ(s.f_bfree, r.blocks);
		}
		if (r.files != ~0ULL)
			CHECK_EQ(s.f_files, r.files);
		CHECK_EQ(umount(), 0);
	}

	// The root's owner and mode come from the options; a remount with
	// other ones changes nothing.
	CHECK_EQ(mount_tmpfs("mode=1777,uid=0x3e8,gid=012"), 0);
	stat64_rec st;
	CHECK_EQ(sc(__NR_stat64, (long)MNT, (long)&st), 0);
	CHECK_EQ(st.st_mode, 041777);
	CHECK_EQ(st.st_uid, 1000);
	CHECK_EQ(st.st_gid, 10);
	CHECK_EQ(remount("mode=700,uid=5"), 0);
	CHECK_EQ(sc(__NR_stat64, (long)MNT, (long)&st), 0);
	CHECK_EQ(st.st_mode, 041777);
	CHECK_EQ(st.st_uid, 1000);
	CHECK_EQ(umount(), 0);
}

// Fills a 1 MB mount: 16 pages are direct, the rest need the top index
// page and one leaf, so 254 data pages fit before -ENOSPC.
void test_full(void)
{
	group("full");
	static char page[PAGE];
	umemset(page, 'x', sizeof(page));
	CHECK_EQ(mount_tmpfs("size=1m"), 0);
	long fd = sopen("/ut/f", O_RDWR | O_CREAT);
	CHECK(fd >= 0);
	long pages = 0, res;
	while ((res = sc(__NR_write, fd, (long)page, PAGE)) == PAGE && pages < 1000)
		pages++;
	CHECK_EQ(res, -ENOSPC);
	CHECK_EQ(pages, 254);
	statfs64_rec s = sfs();
	CHECK_EQ(s.f_bfree, 0);
	CHECK_EQ(s.f_bavail, 0);
	stat64_rec st;
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK_EQ(st.st_size, 254 * PAGE);
	CHECK_EQ(st.st_blocks, 256 * 8); // data and index pages
	// A write into an existing page needs no block.
	CHECK_EQ(pwrite(fd, "y", 1, 100 * PAGE), 1);
	// Creating a file takes no block; its first page does.
	long g = sopen("/ut/g", O_WRONLY | O_CREAT);
	CHECK(g >= 0);
	CHECK_EQ(sc(__NR_write, g, (long)page, 1), -ENOSPC);
	sclose(g);

	// A remount may grow the limit but not go below what is in use.
	CHECK_EQ(remount("size=2m"), 0);
	s = sfs();
	CHECK_EQ(s.f_blocks, 512);
	CHECK_EQ(s.f_bfree, 256);
	CHECK_EQ(remount("size=100k"), -EINVAL);
	CHECK_EQ(remount("size=0"), -EINVAL); // blocks are in use
	CHECK_EQ(remount("size=2x"), -EINVAL);
	CHECK_EQ(sc(__NR_write, fd, (long)page, PAGE), PAGE);

	// Truncation gives every block back, index pages too.
	CHECK_EQ(ftruncate(fd, 0), 0);
	s = sfs();
	CHECK_EQ(s.f_bfree, 512);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK_EQ(st.st_blocks, 0);

	// Holes read as zeros and take nothing.
	CHECK_EQ(ftruncate(fd, 64 * PAGE), 0);
	static char buf[2 * PAGE];
	umemset(buf, 1, sizeof(buf));
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, sizeof(buf), 40 * PAGE, 0), (long)sizeof(buf));
	bool zeros = true;
	for (char c : buf)
		zeros = zeros && c == 0;
	CHECK(zeros);
	CHECK_EQ(sfs().f_bfree, 512);
	// Data written beyond a hole reads back; the hole before it stays zero.
	CHECK_EQ(pwrite(fd, "tail", 4, 63 * PAGE + 10), 4);
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, 8, 63 * PAGE + 8, 0), 8);
	CHECK(buf[0] == 0 && buf[1] == 0 && umemcmp(buf + 2, "tail", 4) == 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/f"), 0);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/g"), 0);
	CHECK_EQ(sfs().f_bfree, 512);
	CHECK_EQ(umount(), 0);

	// Without a limit no limit can be set later.
	CHECK_EQ(mount_tmpfs("size=0"), 0);
	CHECK_EQ(remount("size=1m"), -EINVAL);
	CHECK_EQ(umount(), 0);
}

// The root takes one inode of nr_inodes=2: one file fits, and neither a
// second file nor a second link to the first.
void test_inodes(void)
{
	group("inodes");
	CHECK_EQ(mount_tmpfs("nr_inodes=2"), 0);
	CHECK_EQ(sfs().f_ffree, 1);
	long fd = sopen("/ut/a", O_WRONLY | O_CREAT);
	CHECK(fd >= 0);
	sclose(fd);
	CHECK_EQ(sfs().f_ffree, 0);
	CHECK_EQ(sopen("/ut/b", O_WRONLY | O_CREAT), -ENOSPC);
	CHECK_EQ(sc(__NR_link, (long)"/ut/a", (long)"/ut/b"), -ENOSPC);
	CHECK_EQ(sc(__NR_mkdir, (long)"/ut/d", 0755), -ENOSPC);
	CHECK_EQ(remount("nr_inodes=1"), -EINVAL);
	CHECK_EQ(remount("nr_inodes=3"), 0);
	CHECK_EQ(sc(__NR_link, (long)"/ut/a", (long)"/ut/b"), 0);
	CHECK_EQ(sfs().f_ffree, 0);
	// The extra link's inode comes back with the link.
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/b"), 0);
	CHECK_EQ(sfs().f_ffree, 1);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/a"), 0);
	CHECK_EQ(sfs().f_ffree, 2);
	CHECK_EQ(umount(), 0);
}

void test_names(void)
{
	group("names");
	CHECK_EQ(mount_tmpfs("size=1m"), 0);
	static char target[4097];
	for (int i = 0; i < 4096; i++)
		target[i] = 'a' + i % 26;
	char buf[128];
	stat64_rec st;
	// 95 characters and the zero fit in the inode; 96 take a page.
	target[95] = 0;
	unsigned long long before = sfs().f_bfree;
	CHECK_EQ(sc(__NR_symlink, (long)target, (long)"/ut/short"), 0);
	CHECK_EQ(sfs().f_bfree, before);
	CHECK_EQ(sc(__NR_readlink, (long)"/ut/short", (long)buf, sizeof(buf)), 95);
	CHECK(umemcmp(buf, target, 95) == 0);
	target[95] = 'r';
	target[96] = 0;
	CHECK_EQ(sc(__NR_symlink, (long)target, (long)"/ut/long"), 0);
	CHECK_EQ(sfs().f_bfree, before - 1);
	CHECK_EQ(sc(__NR_readlink, (long)"/ut/long", (long)buf, sizeof(buf)), 96);
	CHECK(umemcmp(buf, target, 96) == 0);
	CHECK_EQ(sc(__NR_lstat64, (long)"/ut/long", (long)&st), 0);
	CHECK_EQ(st.st_size, 96);
	target[96] = 'x';
	target[4096] = 0;
	CHECK_EQ(sc(__NR_symlink, (long)target, (long)"/ut/huge"), -ENAMETOOLONG);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/long"), 0);
	CHECK_EQ(sfs().f_bfree, before);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/short"), 0);

	// Directories: 40 bytes, 20 more per name; only empty ones go.
	CHECK_EQ(sc(__NR_mkdir, (long)"/ut/d", 0755), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/ut/d", (long)&st), 0);
	CHECK_EQ(st.st_size, 40);
	CHECK_EQ(st.st_nlink, 2);
	long fd = sopen("/ut/d/x", O_WRONLY | O_CREAT);
	sclose(fd);
	CHECK_EQ(sc(__NR_mkdir, (long)"/ut/d/sub", 0755), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/ut/d", (long)&st), 0);
	CHECK_EQ(st.st_size, 80);
	CHECK_EQ(st.st_nlink, 3);
	CHECK_EQ(sc(__NR_rmdir, (long)"/ut/d"), -ENOTEMPTY);
	CHECK_EQ(sc(__NR_rename, (long)"/ut/d/sub", (long)"/ut/sub"), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/ut/d", (long)&st), 0);
	CHECK_EQ(st.st_nlink, 2);
	CHECK_EQ(st.st_size, 60);
	CHECK_EQ(sc(__NR_stat64, (long)MNT, (long)&st), 0);
	CHECK_EQ(st.st_nlink, 4);
	CHECK_EQ(sc(__NR_rename, (long)"/ut/d/x", (long)"/ut/sub"), -EISDIR);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/d/x"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/ut/d"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/ut/sub"), 0);
	CHECK_EQ(sc(__NR_stat64, (long)MNT, (long)&st), 0);
	CHECK_EQ(st.st_nlink, 2);
	CHECK_EQ(umount(), 0);
}

// The last page a file may have is usable; one past it is -EFBIG.
void test_largest(void)
{
	group("largest");
	CHECK_EQ(mount_tmpfs("size=0"), 0);
	long fd = sopen("/ut/big", O_RDWR | O_CREAT | 0100000 /* O_LARGEFILE */);
	const unsigned long long max = 0x20080010000ULL;
	CHECK_EQ(pwrite(fd, "z", 1, max - 1), 1);
	char c = 0;
	CHECK_EQ(sc(__NR_pread64, fd, (long)&c, 1, (long)(u32)(max - 1), (long)(u32)((max - 1) >> 32)), 1);
	CHECK_EQ(c, 'z');
	CHECK_EQ(pwrite(fd, "z", 1, max), -EFBIG);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/big"), 0);
	CHECK_EQ(umount(), 0);
}

long mmap_(long addr, long len, long prot, long flags, long fd = -1)
{
	return sc(__NR_mmap2, addr, len, prot, flags, fd, 0);
}

int child_writes(void *arg)
{
	volatile char *p = (volatile char *)arg;
	p[0] = 'c';
	p[2 * PAGE + 5] = 'd';
	return p[PAGE] == 'p' ? 0 : 1;
}

// Shared anonymous memory is one tmpfs file that parent and child map.
void test_shared_anonymous(void)
{
	group("shared anonymous");
	long a = mmap_(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(a));
	if (!is_addr(a))
		return;
	volatile char *p = (volatile char *)a;
	CHECK_EQ(p[2 * PAGE], 0);
	p[PAGE] = 'p';
	int status = run_child(child_writes, (void *)a);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(p[0], 'c');
	CHECK_EQ(p[2 * PAGE + 5], 'd');

	// A futex in it is one futex for both: the file names it, not the
	// address space. The child's wait is woken by the parent's wake.
	volatile u32 *word = (volatile u32 *)(a + 64);
	*word = 0;
	long pid = ufork();
	if (pid == 0)
		uexit(ufutex_wait_until_set(word));
	CHECK_EQ(ufutex_wake_waiter(word), 1);
	status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(sc(__NR_munmap, a, 3 * PAGE), 0);

	// A tmpfs file mapped shared: stores reach the file.
	CHECK_EQ(mount_tmpfs("size=64k"), 0);
	long fd = sopen("/ut/m", O_RDWR | O_CREAT);
	CHECK_EQ(ftruncate(fd, 2 * PAGE), 0);
	long m = mmap_(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(m));
	if (is_addr(m)) {
		((volatile char *)m)[PAGE + 1] = 'q';
		char c = 0;
		CHECK_EQ(sc(__NR_pread64, fd, (long)&c, 1, PAGE + 1, 0), 1);
		CHECK_EQ(c, 'q');
		CHECK_EQ(sc(__NR_munmap, m, 2 * PAGE), 0);
	}
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/ut/m"), 0);
	CHECK_EQ(sfs().f_bfree, 16);
	CHECK_EQ(umount(), 0);
}

} // namespace

int test_main(int, char **)
{
	CHECK_EQ(sc(__NR_mkdir, (long)MNT, 0755), 0);
	test_options();
	test_full();
	test_inodes();
	test_names();
	test_largest();
	test_shared_anonymous();
	CHECK_EQ(sc(__NR_rmdir, (long)MNT), 0);
	return 0;
}
