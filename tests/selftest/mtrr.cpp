// The MTRRs on every processor at once: a range added, shared and removed
// through the core and through /proc/mtrr (its ioctls, its text lines, a
// file's ranges going at its close), checked in each processor's own
// registers; a processor coming back on line copies the boot processor's.
#include <kavix/selftest.h>
#include "kfile.h"
#include <asm/mtrr.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/uaccess.h>
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/capability.h>
#include <kavix/sched.h>

namespace {

constexpr unsigned long TEST_BASE = 0xd8000000, TEST_SIZE = 0x200000; // 2 MB, aligned

// Whether every online processor's register reg holds exactly this range
// (size 0: the register is free everywhere).
bool on_every_cpu(int reg, unsigned long base, unsigned long size, unsigned type)
{
	int cpu;
	for_each_online_cpu(cpu) {
		u32 blo, bhi, mlo, mhi;
		if (rdmsr_on_cpu(cpu, 0x200 + 2 * reg, &blo, &bhi) || rdmsr_on_cpu(cpu, 0x201 + 2 * reg, &mlo, &mhi))
			return false;
		if (!size) {
			if (mlo & 0x800)
				return false;
			continue;
		}
		if (!(mlo & 0x800) || (blo & ~0xfffu) != base || (blo & 0xff) != type || (mlo & ~0xfffu) != (u32)-size)
			return false;
	}
	return true;
}

long mtrr_ioctl_on(long fd, unsigned cmd, unsigned long base, unsigned long size, unsigned type)
{
	struct mtrr_sentry s = {base, size, type};
	return sys_ioctl(fd, cmd, (unsigned long)&s);
}

bool listing_has(const char *text)
{
	static char buf[2048];
	return kt_read_file("/proct/mtrr", buf, sizeof(buf)) > 0 && strstr(buf, text);
}

} // namespace

KSELFTEST_THREADS(mtrr)
{
	if (!cpu_has_mtrr)
		return KT_SKIP("no MTRRs");
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/proct", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/proct", (char *)"proc", 0, nullptr), 0);

	// Through the core: a second add of the same range shares its register.
	int reg = mtrr_add(TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB, 1);
	KT_EXPECT(reg >= 0);
	KT_EXPECT(on_every_cpu(reg, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB));
	KT_EXPECT_EQ(mtrr_add(TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB, 1), reg);
	KT_EXPECT(listing_has("base=0xd8000000 (3456MB), size=   2MB: write-combining, count=2\n"));
	KT_EXPECT_EQ(mtrr_add(TEST_BASE, TEST_SIZE, MTRR_TYPE_WRBACK, 1), -EINVAL);
	KT_EXPECT_EQ(mtrr_del(reg, TEST_BASE, TEST_SIZE), reg);
	KT_EXPECT(on_every_cpu(reg, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB));

	// A processor off line and back copies the range.
	if (num_online_cpus() > 1) {
		int last = 0, cpu;
		for_each_online_cpu(cpu)
			last = cpu;
		KT_EXPECT_EQ(cpu_down(last), 0);
		KT_EXPECT_EQ(cpu_up(last), 0);
		KT_EXPECT(cpu_online(last));
		KT_EXPECT(on_every_cpu(reg, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB));
	}
	KT_EXPECT_EQ(mtrr_del(-1, TEST_BASE, TEST_SIZE), reg);
	KT_EXPECT(on_every_cpu(reg, 0, 0, 0));
	KT_EXPECT(!listing_has("base=0xd8000000"));

	// Through a file: its ranges go when it is closed, even added twice;
	// a delete the file holds no count of is refused and changes nothing.
	long fd = sys_open("/proct/mtrr", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	int freg = mtrr_ioctl_on(fd, MTRRIOC_ADD_ENTRY, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB);
	KT_EXPECT(freg >= 0);
	KT_EXPECT_EQ(mtrr_ioctl_on(fd, MTRRIOC_ADD_ENTRY, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB), freg);
	KT_EXPECT(on_every_cpu(freg, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB));
	long other = sys_open("/proct/mtrr", O_RDWR, 0);
	KT_EXPECT_EQ(mtrr_ioctl_on(other, MTRRIOC_ADD_ENTRY, 0xdc000000, 0x100000, MTRR_TYPE_UNCACHABLE) >= 0, true);
	KT_EXPECT_EQ(mtrr_ioctl_on(other, MTRRIOC_DEL_ENTRY, TEST_BASE, TEST_SIZE, 0), -EINVAL);
	KT_EXPECT(listing_has("size=   2MB: write-combining, count=2\n"));
	KT_EXPECT_EQ(mtrr_ioctl_on(fd, MTRRIOC_DEL_PAGE_ENTRY, TEST_BASE >> 12, TEST_SIZE >> 12, 0), freg);
	KT_EXPECT(listing_has("size=   2MB: write-combining, count=1\n"));
	sys_close(other);
	KT_EXPECT(!listing_has("base=0xdc000000"));
	KT_EXPECT_EQ(mtrr_ioctl_on(fd, MTRRIOC_ADD_ENTRY, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB), freg);
	sys_close(fd);
	KT_EXPECT(on_every_cpu(freg, 0, 0, 0));
	KT_EXPECT(!listing_has("base=0xd8000000"));

	// The ioctls' bad input.
	fd = sys_open("/proct/mtrr", O_RDWR, 0);
	struct mtrr_gentry g = {};
	g.regnum = 99;
	KT_EXPECT_EQ(sys_ioctl(fd, MTRRIOC_GET_ENTRY, (unsigned long)&g), -EINVAL);
	KT_EXPECT_EQ(sys_ioctl(fd, MTRRIOC_ADD_ENTRY, 16), -EFAULT);
	KT_EXPECT_EQ(sys_ioctl(fd, 0x4d10, 0), -ENOTTY);
	KT_EXPECT_EQ(mtrr_ioctl_on(fd, MTRRIOC_ADD_ENTRY, TEST_BASE + 1, TEST_SIZE, MTRR_TYPE_WRCOMB), -EINVAL);
	KT_EXPECT_EQ(mtrr_ioctl_on(fd, MTRRIOC_ADD_ENTRY, TEST_BASE, TEST_SIZE, 7), -EINVAL);
	KT_EXPECT_EQ(mtrr_ioctl_on(fd, MTRRIOC_KILL_ENTRY, TEST_BASE, TEST_SIZE, 0), -EINVAL);
	sys_close(fd);

	// Text lines: with or without the newline, cut at 79 characters, only
	// the seven names; a container cannot write.
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", "base=0xd8000000 size=0x200000 type=write-combining\n"), 51);
	KT_EXPECT(on_every_cpu(freg, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRCOMB));
	char line[100];
	snprintf(line, sizeof(line), "disable=%d", freg);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", line), (long)strlen(line));
	KT_EXPECT(on_every_cpu(freg, 0, 0, 0));
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", "base=0xd8000000 size=0x200000 type=writeback"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", "base=0xd8000800 size=0x200000 type=write-back"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", "size=0x200000 base=0xd8000000 type=write-back"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", "base=0x10000000000000 size=0x1000 type=write-back"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", ""), -EINVAL);
	// Past 79 characters the line is cut: an 80-character line loses the
	// type name's last letter; with four more, the cut leaves the name whole
	// and the call reports 80 bytes.
	const char *cmd = "base=0xd8000000 size=0x200000";
	const char *type = "type=write-back";
	size_t pad = 80 - strlen(cmd) - strlen(type);
	snprintf(line, sizeof(line), "%s%*s%s", cmd, (int)pad, "", type);
	KT_EXPECT_EQ(strlen(line), 80u);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", line), -EINVAL);
	snprintf(line, sizeof(line), "%s%*s%sXXXX", cmd, (int)pad - 1, "", type);
	KT_EXPECT_EQ(kt_write_file("/proct/mtrr", line), 80);
	{
		// Without the administration capability, as a container's root
		// runs: no write, no change by ioctl, but reading a register.
		long cfd = sys_open("/proct/mtrr", O_RDWR, 0);
		cap_lower(current->cap_effective, CAP_SYS_ADMIN);
		KT_EXPECT_EQ(sys_write(cfd, "disable=0", 9), -EPERM);
		KT_EXPECT_EQ(mtrr_ioctl_on(cfd, MTRRIOC_ADD_ENTRY, 0xdc000000, 0x100000, MTRR_TYPE_UNCACHABLE), -EPERM);
		g.regnum = freg;
		KT_EXPECT_EQ(sys_ioctl(cfd, MTRRIOC_GET_ENTRY, (unsigned long)&g), 0);
		KT_EXPECT(g.base == TEST_BASE && g.size == TEST_SIZE && g.type == MTRR_TYPE_WRBACK);

		cap_raise(current->cap_effective, CAP_SYS_ADMIN);
		sys_close(cfd);
	}
	KT_EXPECT(on_every_cpu(freg, TEST_BASE, TEST_SIZE, MTRR_TYPE_WRBACK));
	KT_EXPECT_EQ(mtrr_del(-1, TEST_BASE, TEST_SIZE), freg);
	KT_EXPECT(on_every_cpu(freg, 0, 0, 0));
	KT_EXPECT_EQ(sys_umount((char *)"/proct", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/proct"), 0);
	set_fs(old_fs);
}
