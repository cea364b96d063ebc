// iso9660 in guest instructions: a cached 4 KB read of a file on a CD
// image in a RAM disk (the generic read over the page cache, as any file
// system's), and zisofs inflation of a file read cold, in bytes per
// instruction. The images come in the initrd (tests/boot/make_iso.py).
#include <kavix/bench.h>
#include <kavix/fs.h>
#include <kavix/syscalls.h>
#include <kavix/vmalloc.h>
#include <kavix/printk.h>
#include <kavix/mount.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned CHUNK = 64 << 10;

bool mount_image(const char *dev)
{
	return sys_mount((char *)dev, (char *)"/bench-iso", (char *)"iso9660", MS_RDONLY, nullptr) == 0;
}

void cached_read(char *buf)
{
	if (!bench_copy_file("/iso/rr.iso", "/dev/bench-iso0", buf, CHUNK) || !mount_image("/dev/bench-iso0")) {
		printk("bench isofs: no image\n");
		return;
	}
	const long fd = sys_open("/bench-iso/big.bin", O_RDONLY, 0);
	if (fd >= 0) {
		constexpr unsigned N = 20000;
		(void)sys_pread64((unsigned)fd, buf, 4096, 0);
		const u64 t0 = bench_cycles();
		for (unsigned i = 0; i < N; i++)
			(void)sys_pread64((unsigned)fd, buf, 4096, 0);
		const u64 cycles = bench_cycles() - t0;
		bench_report("isofs", "read 4KB cached", N, cycles);
		// The generic cached read ("bench exec read 4KB cached", 1,713
		// instructions) and a tenth more.
		bench_target("isofs", "read 4KB cached, instructions", bench_milli_instructions(cycles, N), 1884 * 1000,
			     true);
		sys_close((unsigned)fd);
	} else {
		printk("bench isofs: no image\n");
	}
	sys_umount((char *)"/bench-iso", 0);
}

// Each round mounts afresh, so every page is inflated again.
void inflate(char *buf)
{
	if (!bench_copy_file("/iso/z.iso", "/dev/bench-iso1", buf, CHUNK)) {
		printk("bench isofs: no image\n");
		return;
	}
	unsigned long total = 0;
	u64 cycles = 0;
	for (int round = 0; round < 8; round++) {
		if (!mount_image("/dev/bench-iso1")) {
			printk("bench isofs: no image\n");
			return;
		}
		const long fd = sys_open("/bench-iso/text.txt", O_RDONLY, 0);
		const u64 t0 = bench_cycles();
		for (long n; fd >= 0 && (n = sys_read((unsigned)fd, buf, CHUNK)) > 0;)
			total += (unsigned long)n;
		cycles += bench_cycles() - t0;
		if (fd >= 0)
			sys_close((unsigned)fd);
		sys_umount((char *)"/bench-iso", 0);
	}
	(void)bench_report_rate("isofs", "zisofs inflate", total, cycles);
}

} // namespace

KBENCH_THREADS(isofs)
{
	char *buf = (char *)vmalloc(CHUNK);
	if (!buf)
		return;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_mknod("/dev/bench-iso0", S_IFBLK | 0600, new_encode_dev(MKDEV(1, 14)));
	(void)sys_mknod("/dev/bench-iso1", S_IFBLK | 0600, new_encode_dev(MKDEV(1, 13)));
	(void)sys_mkdir("/bench-iso", 0755);
	cached_read(buf);
	inflate(buf);
	(void)sys_rmdir("/bench-iso");
	(void)sys_unlink("/dev/bench-iso0");
	(void)sys_unlink("/dev/bench-iso1");
	set_fs(old_fs);
	vfree(buf);
}
