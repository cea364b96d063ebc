// Profiling from the kernel's side, booted with "profile=2": with the
// ticks kept out through /proc/irq/prof_cpu_mask, hits counted through the
// per-CPU queues (also past their capacity) come out exactly in
// /proc/profile, at the bucket of their address; reads at odd offsets and
// writes of odd sizes; the timer hook and the event chains' refusals.
// Booted without profiling, the file is absent.
#include <kavix/selftest.h>
#include <kavix/profile.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/notifier.h>
#include <asm/sections.h>
#include <asm/uaccess.h>
#include "kfile.h"

namespace {

#define T __kt

long counter(long fd, unsigned long i)
{
	u32 v = 0;
	if (sys_pread64((unsigned int)fd, (char *)&v, 4, (loff_t)(4 * (i + 1))) != 4)
		return -1;
	return v;
}

int hook(struct pt_regs *) { return 0; }
struct notifier_block nb;

} // namespace

KSELFTEST_THREADS(profile)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/prof_proc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/prof_proc", (char *)"proc", 0, nullptr), 0);
	long fd = sys_open("/prof_proc/profile", O_RDWR, 0);
	if (prof_on != CPU_PROFILING) {
		KT_EXPECT_EQ(fd, -ENOENT);
	} else {
		KT_EXPECT(fd >= 0);
		char mask[16];
		KT_EXPECT(kt_read_file("/prof_proc/irq/prof_cpu_mask", mask, sizeof(mask)) > 0);
		KT_EXPECT_EQ(kt_write_file("/prof_proc/irq/prof_cpu_mask", "0\n"), 2);

		// The step, then one counter per 4 bytes of text.
		u32 step = 0;
		KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)&step, 4, 0), 4);
		KT_EXPECT_EQ(step, 4u);
		unsigned long len = ((unsigned long)_etext - (unsigned long)_stext) >> 2;
		struct kernel_stat64 st;
		KT_EXPECT_EQ(sys_fstat64((unsigned int)fd, &st), 0);
		KT_EXPECT_EQ((unsigned long)st.st_size, (len + 1) * 4);

		// Three bytes clear the counters; the multiplier cannot change.
		KT_EXPECT_EQ(sys_write((unsigned int)fd, "abc", 3), 3);
		u32 four = 2;
		KT_EXPECT_EQ(sys_write((unsigned int)fd, (char *)&four, 4), -EINVAL);

		char *text = (char *)_stext;
		profile_hits(CPU_PROFILING, text + 10, 5);
		profile_hits(CPU_PROFILING, text + 11, 1);
		profile_hits(CPU_PROFILING, (char *)_etext + 4096, 3);
		// 600 buckets overflow the queue's 512 entries: flushed whole.
		for (unsigned long i = 0; i < 600; i++)
			profile_hits(CPU_PROFILING, text + 4096 + 4 * i, 2);
		KT_EXPECT_EQ(counter(fd, 2), 6);
		KT_EXPECT_EQ(counter(fd, len - 1), 3);
		long sum = 0;
		for (unsigned long i = 0; i < 600; i++)
			sum += counter(fd, 1024 + i) == 2;
		KT_EXPECT_EQ(sum, 600);

		// Six bytes at offset 2: the step's high half and counter 0.
		u8 six[6];
		KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)six, 6, 2), 6);
		KT_EXPECT(six[0] == 0 && six[1] == 0);
		u32 c0;
		memcpy(&c0, six + 2, 4);
		KT_EXPECT_EQ((long)c0, counter(fd, 0));
		// At and past the end: nothing.
		KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)six, 6, (loff_t)((len + 1) * 4)), 0);
		KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)six, 6, (loff_t)((len + 1) * 4 - 2)), 2);
		// Past 4 GiB is past the end too, not the start again.
		KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)six, 6, (loff_t)1 << 32), 0);
		KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)six, 6, ((loff_t)1 << 40) + 2), 0);

		KT_EXPECT_EQ(sys_write((unsigned int)fd, "x", 1), 1);
		KT_EXPECT_EQ(counter(fd, 2), 0);
		KT_EXPECT(kt_write_file("/prof_proc/irq/prof_cpu_mask", mask) > 0);
		sys_close((unsigned int)fd);
	}

	KT_EXPECT_EQ(register_timer_hook(hook), 0);
	KT_EXPECT_EQ(register_timer_hook(hook), -EBUSY);
	unregister_timer_hook(hook);
	KT_EXPECT_EQ(profile_event_register((enum profile_type)2, &nb), -EINVAL);
	KT_EXPECT_EQ(sys_umount((char *)"/prof_proc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/prof_proc"), 0);
	set_fs(old_fs);
}
