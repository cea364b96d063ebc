// The generic block ioctls through a RAM disk's device file, from a
// process: the queries' answers, arguments in memory that is not mapped or
// null, settings refused and kept, partition requests on a disk that has no
// room for partitions, and the administrative commands once the process
// has given up root.
#include "runtime/ulib.h"
#include <kavix/blkpg.h>

namespace {

constexpr long O_RDONLY = 0, O_RDWR = 2;
constexpr long S_IFBLK = 060000;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr long PAGE = 4096;
constexpr const char *DEV = "/dev/ioram6";

constexpr unsigned long HDIO_GETGEO = 0x0301, BLKROSET = 0x125d, BLKROGET = 0x125e, BLKRRPART = 0x125f,
			BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263,
			BLKFRASET = 0x1264, BLKFRAGET = 0x1265, BLKSECTGET = 0x1267, BLKSSZGET = 0x1268,
			BLKPG = 0x1269, BLKBSZGET = 0x80041270, BLKBSZSET = 0x40041271,
			BLKGETSIZE64 = 0x80041272;

long ioctl(long fd, unsigned long cmd, long arg) { return sc(__NR_ioctl, fd, (long)cmd, arg); }

// An address with nothing mapped: a page mapped and then unmapped.
long unmapped_page()
{
	long a = sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sc(__NR_munmap, a, PAGE);
	return a;
}

void test_queries(long fd)
{
	group("queries");
	unsigned long sectors = 0, bytes_lo_hi[2] = {0, 0};
	int ssz = 0, bsz = 0, ro = -1;
	long ra = -1;
	unsigned short max = 0;
	CHECK_EQ(ioctl(fd, BLKGETSIZE, (long)&sectors), 0);
	CHECK_EQ(sectors, 32768);
	CHECK_EQ(ioctl(fd, BLKGETSIZE64, (long)bytes_lo_hi), 0);
	CHECK_EQ(bytes_lo_hi[0], 16L << 20);
	CHECK_EQ(bytes_lo_hi[1], 0);
	CHECK_EQ(ioctl(fd, BLKSSZGET, (long)&ssz), 0);
	CHECK_EQ(ssz, 4096);
	CHECK_EQ(ioctl(fd, BLKBSZGET, (long)&bsz), 0);
	CHECK_EQ(bsz, 4096);
	CHECK_EQ(ioctl(fd, BLKROGET, (long)&ro), 0);
	CHECK_EQ(ro, 0);
	CHECK_EQ(ioctl(fd, BLKSECTGET, (long)&max), 0);
	CHECK(max >= 8);
	// Read-ahead is kept in pages: a value that is no whole page rounds
	// down.
	CHECK_EQ(ioctl(fd, BLKRASET, 100), 0);
	CHECK_EQ(ioctl(fd, BLKRAGET, (long)&ra), 0);
	CHECK_EQ(ra, 96);
	CHECK_EQ(ioctl(fd, BLKFRASET, 256), 0);
	CHECK_EQ(ioctl(fd, BLKFRAGET, (long)&ra), 0);
	CHECK_EQ(ra, 256);
	// The RAM disk has no geometry; an unknown command reaches the driver.
	CHECK_EQ(ioctl(fd, HDIO_GETGEO, (long)bytes_lo_hi), -ENOTTY);
	CHECK_EQ(ioctl(fd, 0x12ff, 0), -ENOTTY);
}

// Every command with a pointer argument, given memory that is not there.
void test_bad_memory(long fd)
{
	group("bad memory");
	const long gone = unmapped_page();
	static constexpr unsigned long pointer_cmds[] = {BLKROSET,  BLKROGET,  BLKGETSIZE, BLKRAGET,
							 BLKFRAGET, BLKSECTGET, BLKSSZGET, BLKPG,
							 BLKBSZGET, BLKBSZSET,  BLKGETSIZE64};
	for (unsigned long cmd : pointer_cmds) {
		const long r = ioctl(fd, cmd, gone);
		if (r != -EFAULT)
			uprintf("  command %lx: %ld\n", cmd, r);
		CHECK_EQ(r, -EFAULT);
	}
	// A partition request whose record is not there.
	blkpg_ioctl_arg a = {1, 0, (int)sizeof(blkpg_partition), (void *)gone};
	CHECK_EQ(ioctl(fd, BLKPG, (long)&a), -EFAULT);
	// Null where a result must go.
	CHECK_EQ(ioctl(fd, BLKRAGET, 0), -EINVAL);
	CHECK_EQ(ioctl(fd, BLKBSZSET, 0), -EINVAL);
	CHECK_EQ(ioctl(fd, HDIO_GETGEO, 0), -EINVAL);
}

void test_refused_settings(long fd)
{
	group("refused settings");
	struct {
		int size;
		long err;
	} sizes[] = {{1000, -EINVAL}, {8192, -EINVAL}, {2048, -EINVAL}, {256, -EINVAL}, {4096, 0}};
	for (auto &s : sizes) {
		CHECK_EQ(ioctl(fd, BLKBSZSET, (long)&s.size), s.err);
		int bsz = 0;
		CHECK_EQ(ioctl(fd, BLKBSZGET, (long)&bsz), 0);
		CHECK_EQ(bsz, 4096);
	}
	// One minor: no partitions to add, delete or read again.
	blkpg_partition p = {0, 1 << 20, 1, {}, {}};
	blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, (int)sizeof(p), &p};
	CHECK_EQ(ioctl(fd, BLKPG, (long)&a), -EINVAL);
	a.op = BLKPG_DEL_PARTITION;
	CHECK_EQ(ioctl(fd, BLKPG, (long)&a), -EINVAL);
	a.op = 7;
	CHECK_EQ(ioctl(fd, BLKPG, (long)&a), -EINVAL);
	CHECK_EQ(ioctl(fd, BLKRRPART, 0), -EINVAL);
	// Read-only set and cleared through the device file.
	int on = 1, off = 0, ro = -1;
	CHECK_EQ(ioctl(fd, BLKROSET, (long)&on), 0);
	CHECK_EQ(ioctl(fd, BLKROGET, (long)&ro), 0);
	CHECK_EQ(ro, 1);
	CHECK_EQ(sc(__NR_write, fd, (long)"x", 1), -EPERM);
	CHECK_EQ(ioctl(fd, BLKROSET, (long)&off), 0);
	CHECK_EQ(sc(__NR_pwrite64, fd, (long)"x", 1, 0, 0), 1);
}

// Without root the administrative commands are refused and change nothing.
void test_unprivileged(long fd)
{
	group("unprivileged");
	CHECK_EQ(sc(__NR_setresuid, 65534, 65534, 65534), 0);
	int on = 1, size = 4096, ro = -1;
	long ra = -1;
	blkpg_partition p = {0, 1 << 20, 1, {}, {}};
	blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, (int)sizeof(p), &p};
	CHECK_EQ(ioctl(fd, BLKROSET, (long)&on), -EACCES);
	CHECK_EQ(ioctl(fd, BLKFLSBUF, 0), -EACCES);
	CHECK_EQ(ioctl(fd, BLKRASET, 8), -EACCES);
	CHECK_EQ(ioctl(fd, BLKFRASET, 8), -EACCES);
	CHECK_EQ(ioctl(fd, BLKBSZSET, (long)&size), -EACCES);
	CHECK_EQ(ioctl(fd, BLKPG, (long)&a), -EACCES);
	CHECK_EQ(ioctl(fd, BLKROGET, (long)&ro), 0);
	CHECK_EQ(ro, 0);
	CHECK_EQ(ioctl(fd, BLKRAGET, (long)&ra), 0);
	CHECK_EQ(ra, 256);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mknod, (long)DEV, S_IFBLK | 0600, (1 << 8) | 6);
	CHECK(r == 0 || r == -EEXIST);
	const long ro = sc(__NR_open, (long)DEV, O_RDONLY, 0);
	CHECK(ro >= 0);
	// Read-only opens may still query; writes need a writable open.
	unsigned long sectors = 0;
	CHECK_EQ(ioctl(ro, BLKGETSIZE, (long)&sectors), 0);
	const long fd = sc(__NR_open, (long)DEV, O_RDWR, 0);
	CHECK(fd >= 0);
	test_queries(fd);
	test_bad_memory(fd);
	// Flushing is refused while another opener holds the disk.
	CHECK_EQ(ioctl(fd, BLKFLSBUF, 0), -EBUSY);
	sc(__NR_close, ro);
	CHECK_EQ(ioctl(fd, BLKFLSBUF, 0), 0);
	test_refused_settings(fd);
	test_unprivileged(fd);
	sc(__NR_close, fd);
	return 0;
}
