// Disk quotas in guest instructions: what quotas add to a 4 KB append is
// the charge of one block to the file's records, comparisons and additions
// under dq_data_lock with no I/O (records are written at sync). The tbfs
// image with the quota file comes in the initrd (tests/boot/quota.cmake).
#include <kavix/bench.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/quotaops.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/printk.h>
#include <kavix/mount.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned CHUNK = 64 << 10;
constexpr const char *DEV = "/dev/bench-q";

void charge(void)
{
	const unsigned user_on = QCMD(Q_QUOTAON, USRQUOTA), user_set = QCMD(Q_SETQUOTA, USRQUOTA);
	if (sys_quotactl(user_on, DEV, QFMT_VFS_V0, (void *)"/bench-q/aquota.user")) {
		printk("bench quota: no quota\n");
		return;
	}
	// Limits far away: both checks run, neither refuses.
	struct if_dqblk limits = {};
	limits.dqb_bsoftlimit = limits.dqb_bhardlimit = 1u << 30;
	limits.dqb_valid = QIF_BLIMITS;
	const long fd = sys_open("/bench-q/u1000", O_RDWR, 0);
	struct file *file = fd >= 0 ? fget((unsigned)fd) : nullptr;
	if (sys_quotactl(user_set, DEV, 1000, &limits) || !file) {
		printk("bench quota: no quota\n");
	} else {
		struct inode *inode = file->f_path.dentry->d_inode;
		DQUOT_INIT(inode);
		constexpr unsigned N = 20000;
		const u64 t0 = bench_cycles();
		for (unsigned i = 0; i < N; i++)
			(void)inode->i_sb->dq_op->alloc_space(inode, 4096, 0);
		const u64 cycles = bench_cycles() - t0;
		DQUOT_FREE_SPACE(inode, (u64)N * 4096);
		bench_report("quota", "charge of a 4 KB append", N, cycles);
		bench_target("quota", "charge of a 4 KB append, instructions", bench_milli_instructions(cycles, N),
			     150 * 1000, true);
	}
	if (file)
		fput(file);
	if (fd >= 0)
		sys_close((unsigned)fd);
	(void)sys_quotactl(QCMD(Q_QUOTAOFF, USRQUOTA), DEV, 0, nullptr);
}

} // namespace

KBENCH_THREADS(quota)
{
	char *buf = (char *)vmalloc(CHUNK);
	if (!buf)
		return;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_mknod(DEV, S_IFBLK | 0600, new_encode_dev(MKDEV(1, 12)));
	(void)sys_mkdir("/bench-q", 0755);
	if (bench_copy_file("/quota.tbfs", DEV, buf, CHUNK) &&
	    !sys_mount((char *)DEV, (char *)"/bench-q", (char *)"tbfs", 0, (void *)"inplace")) {
		charge();
		sys_umount((char *)"/bench-q", 0);
	} else {
		printk("bench quota: no image\n");
	}
	(void)sys_rmdir("/bench-q");
	(void)sys_unlink(DEV);
	set_fs(old_fs);
	vfree(buf);
}
