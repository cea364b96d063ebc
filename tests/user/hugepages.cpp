// Huge pages from user mode: the pool through vm.nr_hugepages and the
// HugePages_* lines of /proc/meminfo before, during and after a mapping;
// hugetlbfs mounts with their limits and refusals; a shared mapping's 4 MB
// alignment, reservations and data seen through read and across fork; and
// a shrinking pool that keeps the pages in use as surplus until they go;
// truncation taking pages out of every process that maps them; the commit
// limit without the pool; System V segments in huge pages, reserved whole
// at creation.
// Runs with a pool of 4 pages set at boot ("hugepages=4").
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <kavix/shm.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr long HPAGE = 4L << 20;

long sopen(const char *p, long flags, long mode = 0644) { return sc(__NR_open, (long)p, flags, mode); }

struct pool {
	long total, free, rsvd, surp;
};

pool read_pool(void)
{
	static char buf[2048];
	pool p = {-1, -1, -1, -1};
	if (uslurp("/uh/proc/meminfo", buf, sizeof(buf)) <= 0)
		return p;
	p.total = unumber_after(buf, "HugePages_Total:");
	p.free = unumber_after(buf, "HugePages_Free:");
	p.rsvd = unumber_after(buf, "HugePages_Rsvd:");
	p.surp = unumber_after(buf, "HugePages_Surp:");
	CHECK_EQ(unumber_after(buf, "Hugepagesize:"), 4096);
	return p;
}

#define CHECK_POOL(t, f, r, s)                     \
	do {                                       \
		pool __p = read_pool();            \
		CHECK_EQ(__p.total, t);            \
		CHECK_EQ(__p.free, f);             \
		CHECK_EQ(__p.rsvd, r);             \
		CHECK_EQ(__p.surp, s);             \
	} while (0)

long set_nr_hugepages(const char *value)
{
	long fd = sopen("/uh/proc/sys/vm/nr_hugepages", O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sc(__NR_write, fd, (long)value, ustrlen(value));
	sc(__NR_close, fd);
	return n;
}

long nr_hugepages(void)
{
	char buf[32];
	if (uslurp("/uh/proc/sys/vm/nr_hugepages", buf, sizeof(buf)) <= 0)
		return -1;
	return unumber_after(buf, "");
}

long mount_huge(const char *opts)
{
	return sc(__NR_mount, (long)"none", (long)"/uh/h", (long)"hugetlbfs", 0, (long)opts);
}

long mmap_(long addr, long len, long prot, long flags, long fd, long pgoff = 0)
{
	return sc(__NR_mmap2, addr, len, prot, flags, fd, pgoff);
}

void test_pool(void)
{
	group("pool");
	CHECK_EQ(nr_hugepages(), 4);
	CHECK_POOL(4, 4, 0, 0);
	CHECK_EQ(set_nr_hugepages("2"), 1);
	CHECK_EQ(nr_hugepages(), 2);
	CHECK_POOL(2, 2, 0, 0);
	CHECK_EQ(set_nr_hugepages("4"), 1);
	CHECK_POOL(4, 4, 0, 0);
}

void test_mounts(void)
{
	group("mounts");
	struct row {
		const char *opts;
		long result;
		long blocks, files;
	} rows[] = {
		{"size=50%,nr_inodes=3", 0, 2, 3}, // half of a pool of 4
		{"size=5M", 0, 1, -1},             // the remainder is dropped
		{"mode=700,uid=1,gid=2", 0, -1, -1},
		{"size=x1", -EINVAL, 0, 0},
		{"nr_inodes=k", -EINVAL, 0, 0},
		{"pagesize=4M", -EINVAL, 0, 0},
	};
	for (auto &r : rows) {
		long res = mount_huge(r.opts);
		if (res != r.result)
			uprintf("  options '%s'\n", r.opts);
		CHECK_EQ(res, r.result);
		if (res)
			continue;
		statfs64_rec s;
		CHECK_EQ(sc(__NR_statfs64, (long)"/uh/h", sizeof(s), (long)&s), 0);
		CHECK_EQ(s.f_type, 0x958458f6L);
		CHECK_EQ(s.f_bsize, HPAGE);
		// Without a block limit the counts show as 0.
		CHECK_EQ((long)s.f_blocks, r.blocks < 0 ? 0 : r.blocks);
		CHECK_EQ((long)s.f_bfree, r.blocks < 0 ? 0 : r.blocks);
		if (r.files >= 0)
			CHECK_EQ((long)s.f_files, r.files);
		CHECK_EQ(sc(__NR_umount2, (long)"/uh/h", 0), 0);
	}
	// nr_inodes=2: the root and one more.
	CHECK_EQ(mount_huge("nr_inodes=2"), 0);
	long fd = sopen("/uh/h/a", O_RDWR | O_CREAT);
	CHECK(fd >= 0);
	sc(__NR_close, fd);
	CHECK_EQ(sopen("/uh/h/b", O_RDWR | O_CREAT), -ENOSPC);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/a"), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/uh/h", 0), 0);
}

int child_reads(void *arg)
{
	volatile char *p = (volatile char *)arg;
	if (p[5] != 'A' || p[HPAGE + 7] != 'B')
		return 1;
	p[HPAGE + 8] = 'C'; // shared: the parent sees it
	return 0;
}

int child_writes_private(void *arg)
{
	volatile char *p = (volatile char *)arg;
	if (p[10] != 'P')
		return 1;
	p[10] = 'Q';
	return p[10] == 'Q' ? 0 : 2;
}

void test_mapping(void)
{
	group("mapping");
	CHECK_EQ(mount_huge("size=16M"), 0);
	long fd = sopen("/uh/h/f", O_RDWR | O_CREAT);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"x", 1), -EINVAL);
	CHECK_EQ(mmap_(0, HPAGE + HPAGE / 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd), -EINVAL);
	CHECK_EQ(mmap_(0x50200000L, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd), -EINVAL);
	CHECK_EQ(mmap_(0, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 1), -EINVAL); // offset of one small page
	// More than the mount's 4 blocks cannot be reserved.
	CHECK_EQ(mmap_(0, 5 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd), -ENOMEM);
	CHECK_POOL(4, 4, 0, 0);

	long a = mmap_(0, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(a));
	if (!is_addr(a))
		return;
	CHECK_EQ(a & (HPAGE - 1), 0);
	CHECK_POOL(4, 4, 2, 0); // reserved, not yet used
	volatile char *p = (volatile char *)a;
	p[5] = 'A';
	CHECK_POOL(4, 3, 1, 0);
	p[HPAGE + 7] = 'B';
	CHECK_POOL(4, 2, 0, 0);
	int status = run_child(child_reads, (void *)a);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(p[HPAGE + 8], 'C');
	CHECK_POOL(4, 2, 0, 0);

	// A private mapping takes an unreserved page (and a block) at its
	// first write, and a child's write after fork copies it.
	long pfd = sopen("/uh/h/p", O_RDWR | O_CREAT);
	long q = mmap_(0, HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, pfd);
	CHECK(is_addr(q));
	if (is_addr(q)) {
		((volatile char *)q)[10] = 'P';
		CHECK_POOL(4, 1, 0, 0);
		status = run_child(child_writes_private, (void *)q);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK_EQ(((volatile char *)q)[10], 'P');
		CHECK_POOL(4, 1, 0, 0); // the child's copy went with it
		CHECK_EQ(sc(__NR_munmap, q, HPAGE), 0);
		CHECK_POOL(4, 2, 0, 0);
	}
	sc(__NR_close, pfd);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/p"), 0);

	// read() delivers both pages in order; a hole past them reads zeros.
	CHECK_EQ(sc(__NR_ftruncate, fd, 3 * HPAGE), 0);
	static char buf[16];
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, 3, HPAGE + 6, 0), 3);
	CHECK(buf[0] == 0 && buf[1] == 'B' && buf[2] == 'C');
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, 2, 4, 0), 2);
	CHECK(buf[0] == 0 && buf[1] == 'A');
	buf[0] = 1;
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, 1, 2 * HPAGE + 100, 0), 1);
	CHECK_EQ(buf[0], 0);
	CHECK_EQ(sc(__NR_ftruncate, fd, 3 * HPAGE - 4096), -EINVAL);

	// The pages stay with the file after the unmap, and go with it.
	CHECK_EQ(sc(__NR_munmap, a, 2 * HPAGE), 0);
	CHECK_POOL(4, 2, 0, 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/f"), 0);
	CHECK_POOL(4, 4, 0, 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/uh/h", 0), 0);
}

// Mounts an unlimited instance, creates a file on it and maps `pages` huge
// pages of it shared: the address (or an error) and the file in *fd.
long mount_and_map(const char *path, long pages, long *fd)
{
	CHECK_EQ(mount_huge(nullptr), 0);
	*fd = sopen(path, O_RDWR | O_CREAT);
	long a = mmap_(0, pages * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, *fd);
	CHECK(is_addr(a));
	return a;
}

// A smaller pool keeps the pages in use as surplus; they leave when freed.
void test_shrink_in_use(void)
{
	group("shrink");
	long fd;
	long a = mount_and_map("/uh/h/g", 2, &fd);
	if (!is_addr(a))
		return;
	((volatile char *)a)[0] = 1;
	((volatile char *)a)[HPAGE] = 1;
	CHECK_EQ(set_nr_hugepages("0"), 1);
	CHECK_EQ(nr_hugepages(), 0);
	CHECK_POOL(2, 0, 0, 2);
	CHECK_EQ(sc(__NR_munmap, a, 2 * HPAGE), 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/g"), 0);
	CHECK_POOL(0, 0, 0, 0);
	// Nothing left to reserve from.
	fd = sopen("/uh/h/g", O_RDWR | O_CREAT);
	CHECK_EQ(mmap_(0, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd), -ENOMEM);

	// With overcommit, a reservation brings surplus pages that go again
	// with it.
	long ofd = sopen("/uh/proc/sys/vm/nr_overcommit_hugepages", O_WRONLY);
	CHECK_EQ(sc(__NR_write, ofd, (long)"2", 1), 1);
	a = mmap_(0, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(a));
	CHECK_POOL(2, 2, 2, 2);
	long ofile = sopen("/uh/h/o", O_RDWR | O_CREAT);
	CHECK_EQ(mmap_(0, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, ofile), -ENOMEM); // beyond the overcommit
	sc(__NR_close, ofile);
	if (is_addr(a))
		CHECK_EQ(sc(__NR_munmap, a, 2 * HPAGE), 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/g"), 0);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/o"), 0);
	CHECK_POOL(0, 0, 0, 0);
	CHECK_EQ(sc(__NR_write, ofd, (long)"0", 1), 1);
	sc(__NR_close, ofd);
	CHECK_EQ(sc(__NR_umount2, (long)"/uh/h", 0), 0);
	CHECK_EQ(set_nr_hugepages("4"), 1);
	CHECK_POOL(4, 4, 0, 0);
}

// A second process maps the file's second page; cutting the file to one
// page takes that page out of both processes, gives it back to the pool
// with the reservation of the never-touched third page, and the child's
// next touch of it is SIGBUS.
void test_truncate_mapped(void)
{
	group("truncate");
	long fd;
	long a = mount_and_map("/uh/h/t", 3, &fd);
	if (!is_addr(a))
		return;
	volatile char *p = (volatile char *)a;
	p[1] = 'x';
	p[HPAGE + 1] = 'y';
	CHECK_POOL(4, 2, 1, 0);
	int ready[2], go[2];
	CHECK_EQ(sc(__NR_pipe, (long)ready), 0);
	CHECK_EQ(sc(__NR_pipe, (long)go), 0);
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_munmap, a, 3 * HPAGE); // its own mapping, not the inherited one
		volatile char *c = (volatile char *)mmap_(0, 2 * HPAGE, PROT_READ, MAP_SHARED, fd);
		char r = is_addr((long)c) && c[HPAGE + 1] == 'y' ? 'r' : 'e';
		sc(__NR_write, ready[1], (long)&r, 1);
		sc(__NR_read, go[0], (long)&r, 1);
		if (c[1] != 'x')
			sc(__NR_exit, 3);
		(void)c[HPAGE + 1];
		sc(__NR_exit, 4);
	}
	CHECK(pid > 0);
	char r = 0;
	CHECK_EQ(sc(__NR_read, ready[0], (long)&r, 1), 1);
	CHECK_EQ(r, 'r');
	CHECK_EQ(sc(__NR_ftruncate, fd, HPAGE), 0);
	CHECK_POOL(4, 3, 0, 0);
	CHECK_EQ(p[1], 'x');
	CHECK_EQ(sc(__NR_write, go[1], (long)"g", 1), 1);
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 7);
	// The first process lost the page too (a child inherits the area).
	status = run_child([](void *q) { return (int)*(volatile char *)q; }, (void *)(p + HPAGE + 1));
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 7);
	for (int f : ready)
		sc(__NR_close, f);
	for (int f : go)
		sc(__NR_close, f);
	CHECK_EQ(sc(__NR_munmap, a, 3 * HPAGE), 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/uh/h/t"), 0);
	CHECK_POOL(4, 4, 0, 0);

	// A file left in place at unmount gives back its page and its
	// reservation.
	fd = sopen("/uh/h/kept", O_RDWR | O_CREAT);
	a = mmap_(0, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(a));
	if (is_addr(a)) {
		((volatile char *)a)[0] = 1;
		CHECK_POOL(4, 3, 1, 0);
		CHECK_EQ(sc(__NR_munmap, a, 2 * HPAGE), 0);
	}
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_umount2, (long)"/uh/h", 0), 0);
	CHECK_POOL(4, 4, 0, 0);
}

// The pool is no memory to commit: the commit limit /proc/meminfo shows
// leaves its pages out.
void test_commit_limit(void)
{
	group("commit limit");
	static char buf[2048];
	CHECK(uslurp("/uh/proc/meminfo", buf, sizeof(buf)) > 0);
	long total_kb = unumber_after(buf, "MemTotal:"), pool = unumber_after(buf, "HugePages_Total:");
	long limit_kb = unumber_after(buf, "CommitLimit:");
	// No swap; the ratio is the default 50 %.
	CHECK_EQ(limit_kb, (total_kb / 4 - pool * (HPAGE / 4096)) * 50 / 100 * 4);
}

long shm_call(long call, long first, long second, long third, const void *ptr = nullptr)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr);
}

void test_shm(void)
{
	group("shared memory");
	// A part of a huge page takes a whole one, reserved at creation.
	long id = shm_call(SHMGET, IPC_PRIVATE, 1L << 20, SHM_HUGETLB | 0600);
	CHECK(id >= 0);
	CHECK_POOL(4, 4, 1, 0);
	unsigned long addr = 0;
	CHECK_EQ(shm_call(SHMAT, id, 0, (long)&addr), 0);
	CHECK(is_addr((long)addr) && !(addr & (HPAGE - 1)));
	*(volatile char *)(addr + 4096) = 'h';
	CHECK_POOL(4, 3, 0, 0);
	struct shm_info info;
	CHECK(shm_call(SHMCTL, 0, SHM_INFO, 0, &info) >= 0);
	CHECK_EQ(info.shm_rss, 1024); // one huge page of small ones
	CHECK_EQ(shm_call(SHMCTL, id, SHM_LOCK, 0), 0); // nothing to lock
	CHECK_EQ(shm_call(SHMDT, 0, 0, 0, (const void *)addr), 0);
	CHECK_EQ(shm_call(SHMCTL, id, IPC_RMID, 0), 0);
	CHECK_POOL(4, 4, 0, 0);
	// More than the pool holds is refused at creation.
	CHECK_EQ(shm_call(SHMGET, IPC_PRIVATE, 5 * HPAGE, SHM_HUGETLB | 0600), -ENOMEM);
	CHECK_POOL(4, 4, 0, 0);
}

} // namespace

int test_main(int, char **)
{
	CHECK_EQ(sc(__NR_mkdir, (long)"/uh", 0755), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uh/proc", 0555), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/uh/h", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/uh/proc", (long)"proc", 0, 0), 0);
	if (nr_hugepages() != 4) {
		// The pool comes from the boot option; without it there is nothing
		// to test.
		uprintf("hugepages: no pool of 4 pages (boot with hugepages=4)\n");
	} else {
		test_pool();
		test_commit_limit();
		test_mounts();
		test_mapping();
		test_shrink_in_use();
		test_truncate_mapped();
		test_shm();
	}
	CHECK_EQ(sc(__NR_umount2, (long)"/uh/proc", 0), 0);
	sc(__NR_rmdir, (long)"/uh/h");
	sc(__NR_rmdir, (long)"/uh/proc");
	CHECK_EQ(sc(__NR_rmdir, (long)"/uh"), 0);
	return 0;
}
