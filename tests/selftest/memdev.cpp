// The memory, random-number and misc devices from the init thread: null,
// zero and full, the windows onto physical and kernel memory (reads, writes,
// their bounds and their directly mappable backing device), I/O ports, the kernel log device, the host-only rule of
// the privileged windows, the old kernel's memory, /dev/urandom and
// /dev/random with the entropy accounting, and the misc registry's minors and
// open dispatch.
#include <kavix/selftest.h>
#include <kavix/fs.h>
#include "devnode.h"
#include "kfile.h"
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/miscdevice.h>
#include <kavix/random.h>
#include <kavix/cryptohash.h>
#include <kavix/ktime.h>
#include <kavix/ve.h>
#include <kavix/devperms.h>
#include <kavix/capability.h>
#include <kavix/backing-dev.h>
#include <asm/e820.h>
#include <asm/uaccess.h>
#include <asm/page.h>

#define T __kt

namespace {


void close_file(struct file *f) { filp_close(f, current->files); }

ssize_t rd(struct file *f, void *buf, size_t n)
{
	return f->f_op->read(f, (char *)buf, n, &f->f_pos);
}

ssize_t wr(struct file *f, const void *buf, size_t n)
{
	return f->f_op->write(f, (const char *)buf, n, &f->f_pos);
}

void test_sinks_and_sources(struct selftest_ctx *__kt)
{
	static char buf[10000];
	struct file *f = open_dev("/md_null", 1, 3, O_RDWR);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		KT_EXPECT_EQ(rd(f, buf, 10), 0);
		KT_EXPECT_EQ(wr(f, buf, sizeof(buf)), (ssize_t)sizeof(buf));
		KT_EXPECT_EQ(f->f_op->llseek(f, 100, 0), 0);
		close_file(f);
	}
	f = open_dev("/md_zero", 1, 5, O_RDWR);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		memset(buf, 0x5a, sizeof(buf));
		KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), (ssize_t)sizeof(buf));
		bool zero = true;
		for (char c : buf)
			zero &= c == 0;
		KT_EXPECT(zero);
		KT_EXPECT_EQ(rd(f, buf, 0), 0);
		close_file(f);
	}
	f = open_dev("/md_full", 1, 7, O_RDWR);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		KT_EXPECT_EQ(wr(f, "x", 1), -ENOSPC);
		buf[0] = 1;
		KT_EXPECT_EQ(rd(f, buf, 16), 16);
		KT_EXPECT_EQ(buf[0], 0);
		close_file(f);
	}
	f = open_dev("/md_none", 1, 6, O_RDWR);
	KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -ENXIO);
	// A bad buffer is a fault, not a crash.
	f = open_dev("/md_zero", 1, 5, O_RDWR);
	if (!IS_ERR(f)) {
		set_fs(USER_DS);
		KT_EXPECT_EQ(rd(f, (void *)0xc0001000, 16), -EFAULT);
		set_fs(KERNEL_DS);
		close_file(f);
	}
}

// Writes through /dev/mem (at a physical address) and /dev/kmem (at a
// directly mapped and at a vmalloc address) land in the object and move the
// position; a buffer that faults writes nothing and leaves the position.
void test_window_writes(struct selftest_ctx *__kt)
{
	static char target[32];
	static const char marker[] = "written through a window";
	char *low = (char *)kmalloc(64, GFP_KERNEL);
	char *high = (char *)vmalloc(PAGE_SIZE);
	KT_EXPECT(low && high);
	if (!low || !high) {
		kfree(low);
		vfree(high);
		return;
	}
	const struct {
		const char *path;
		unsigned minor;
		char *obj;
		unsigned long pos;
	} cases[] = {
		{"/md_wmem", 1, target, __pa(target)},
		{"/md_wkmem", 2, low, (unsigned long)low},
		{"/md_wkmem", 2, high, (unsigned long)high},
	};
	for (const auto &c : cases) {
		struct file *f = open_dev(c.path, 1, c.minor, O_RDWR);
		KT_EXPECT(!IS_ERR(f));
		if (IS_ERR(f))
			continue;
		memset(c.obj, 0, sizeof(marker));
		f->f_pos = (loff_t)c.pos;
		KT_EXPECT_EQ(wr(f, marker, sizeof(marker)), (ssize_t)sizeof(marker));
		KT_EXPECT_EQ(f->f_pos, (loff_t)(c.pos + sizeof(marker)));
		KT_EXPECT(!memcmp(c.obj, marker, sizeof(marker)));
		char buf[sizeof(marker)] = {};
		f->f_pos = (loff_t)c.pos;
		KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), (ssize_t)sizeof(buf));
		KT_EXPECT(!memcmp(buf, marker, sizeof(marker)));
		f->f_pos = (loff_t)c.pos;
		set_fs(USER_DS);
		KT_EXPECT_EQ(wr(f, (const void *)0xc0001000, 16), -EFAULT);
		set_fs(KERNEL_DS);
		KT_EXPECT_EQ(f->f_pos, (loff_t)c.pos);
		KT_EXPECT(!memcmp(c.obj, marker, sizeof(marker)));
		close_file(f);
	}
	// A /dev/kmem read runs on past the direct mapping: the gap before the
	// first vmalloc area reads as zeros.
	struct file *f = open_dev("/md_wkmem", 1, 2, O_RDONLY);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		unsigned long end = (unsigned long)high_memory;
		char buf[16];
		memset(buf, 1, sizeof(buf));
		f->f_pos = (loff_t)(end - 8);
		KT_EXPECT_EQ(rd(f, buf, 16), 16);
		KT_EXPECT_EQ(f->f_pos, (loff_t)(end + 8));
		KT_EXPECT(!memcmp(buf, (const void *)(end - 8), 8));
		KT_EXPECT_EQ(buf[8], 0);
		KT_EXPECT_EQ(buf[15], 0);
		close_file(f);
	}
	kfree(low);
	vfree(high);
}

// The windows onto memory are mapped directly (copy, direct, read, write and
// execute mappings: 0x7c) with no read-ahead; the other minors keep the
// backing device their inode had.
void test_backing_devices(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(directly_mappable_cdev_bdi.capabilities, 0x7cu);
	KT_EXPECT_EQ(directly_mappable_cdev_bdi.ra_pages, 0ul);
	KT_EXPECT(directly_mappable_cdev_bdi.bdi_stat != nullptr); // initialised at boot
	static const struct {
		const char *path;
		unsigned minor;
		bool direct;
	} cases[] = {{"/md_bmem", 1, true}, {"/md_bkmem", 2, true}, {"/md_bnull", 3, false}, {"/md_bfull", 7, false}};
	for (const auto &c : cases) {
		struct file *f = open_dev(c.path, 1, c.minor, O_RDONLY);
		KT_EXPECT(!IS_ERR(f));
		if (IS_ERR(f))
			continue;
		KT_EXPECT_EQ(f->f_mapping->backing_dev_info == &directly_mappable_cdev_bdi, c.direct);
		close_file(f);
	}
}

void test_windows(struct selftest_ctx *__kt)
{
	char buf[32];
	struct file *f = open_dev("/md_mem", 1, 1, O_RDWR);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		unsigned long end = __pa(high_memory);
		KT_EXPECT_EQ(f->f_op->llseek(f, (loff_t)end - 16, 0), (loff_t)end - 16);
		KT_EXPECT_EQ(rd(f, buf, 16), 16);
		KT_EXPECT_EQ(f->f_op->llseek(f, (loff_t)end - 16, 0), (loff_t)end - 16);
		KT_EXPECT_EQ(rd(f, buf, 17), -EFAULT);
		KT_EXPECT_EQ(f->f_pos, (loff_t)end - 16);
		KT_EXPECT_EQ(f->f_op->llseek(f, 0, 2), -EINVAL);
		// What /dev/mem shows at a kernel object's physical address is that object.
		static const char marker[] = "orvane memory window";
		KT_EXPECT_EQ(f->f_op->llseek(f, (loff_t)__pa(marker), 0), (loff_t)__pa(marker));
		KT_EXPECT_EQ(rd(f, buf, sizeof(marker)), (ssize_t)sizeof(marker));
		KT_EXPECT(!memcmp(buf, marker, sizeof(marker)));
		close_file(f);
	}
	f = open_dev("/md_port", 1, 4, O_RDWR);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		f->f_pos = 65535;
		KT_EXPECT_EQ(rd(f, buf, 4), 1);
		KT_EXPECT_EQ(f->f_pos, 65536);
		// However far past the last port, a read finds nothing.
		f->f_pos = 1LL << 33;
		KT_EXPECT_EQ(rd(f, buf, 4), 0);
		KT_EXPECT_EQ(f->f_pos, 1LL << 33);
		// Port 0x80 is the POST diagnostic port: a write there is harmless.
		f->f_pos = 0x80;
		KT_EXPECT_EQ(wr(f, "p", 1), 1);
		KT_EXPECT_EQ(f->f_pos, 0x81);
		close_file(f);
	}
	// The privileged windows are the host's alone, even for an environment
	// whose device records open every memory device to it.
	static struct ve_struct fake_ve;
	fake_ve = ve0;
	fake_ve.veid = 102;
	KT_EXPECT_EQ(set_device_perms_ve(102, S_IFCHR | VE_USE_MAJOR, MKDEV(1, 0), 06), 0);
	struct ve_struct *saved = get_exec_env();
	set_exec_env(&fake_ve);
	static const unsigned minors[] = {1, 2, 4, 12};
	for (unsigned m : minors) {
		f = open_dev("/md_priv", 1, m, O_RDONLY);
		KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -EPERM);
	}
	f = open_dev("/md_null", 1, 3, O_RDONLY);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f))
		close_file(f);
	set_exec_env(saved);
	clean_device_perms_ve(102);

	// And need the raw-I/O capability in the host too.
	kernel_cap_t cap = current->cap_effective;
	current->cap_effective &= ~CAP_TO_MASK(CAP_SYS_RAWIO);
	for (unsigned m : minors) {
		f = open_dev("/md_priv", 1, m, O_RDONLY);
		KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -EPERM);
	}
	current->cap_effective = cap;

	f = open_dev("/md_kmsg", 1, 11, O_WRONLY);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		KT_EXPECT_EQ(wr(f, "<6>memdev: kmsg line\n", 21), 21);
		close_file(f);
	}
}

// /dev/oldmem reads the old kernel's frames up to the last saved one, across
// page boundaries, and stops there; a bad buffer is a fault that moves
// nothing.
void test_oldmem(struct selftest_ctx *__kt)
{
	struct file *f = open_dev("/md_old", 1, 12, O_RDONLY);
	KT_EXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	unsigned long saved = saved_max_pfn;
	saved_max_pfn = 1;
	static char buf[128];
	f->f_pos = PAGE_SIZE - 16;
	KT_EXPECT_EQ(rd(f, buf, 64), 64);
	KT_EXPECT_EQ(f->f_pos, (loff_t)(PAGE_SIZE + 48));
	KT_EXPECT(!memcmp(buf, __va(PAGE_SIZE - 16), 64));
	f->f_pos = 2 * PAGE_SIZE - 8;
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 8);
	KT_EXPECT_EQ(f->f_pos, (loff_t)(2 * PAGE_SIZE));
	KT_EXPECT(!memcmp(buf, __va(2 * PAGE_SIZE - 8), 8));
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 0);
	f->f_pos = 0;
	set_fs(USER_DS);
	KT_EXPECT_EQ(rd(f, (void *)0xc0001000, 16), -EFAULT);
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(f->f_pos, 0);
	saved_max_pfn = saved;
	close_file(f);
}

#define RNDI_GETENTCNT 0x80045200
#define RNDI_ADDTOENTCNT 0x40045201
#define RNDI_ADDENTROPY 0x40085203
#define RNDI_ZAPENTCNT 0x5204

long ioc(struct file *f, unsigned cmd, unsigned long arg)
{
	return f->f_op->ioctl(f->f_path.dentry->d_inode, f, cmd, arg);
}

void test_random(struct selftest_ctx *__kt)
{
	static unsigned char a[1000], b[1000];
	struct file *u = open_dev("/md_urandom", 1, 9, O_RDONLY);
	KT_EXPECT(!IS_ERR(u));
	if (IS_ERR(u))
		return;
	KT_EXPECT_EQ(rd(u, a, sizeof(a)), (ssize_t)sizeof(a));
	KT_EXPECT_EQ(rd(u, b, sizeof(b)), (ssize_t)sizeof(b));
	KT_EXPECT(memcmp(a, b, sizeof(a)) != 0);
	int same = 0;
	for (size_t i = 0; i < sizeof(a); i++)
		same += a[i] == b[i];
	KT_EXPECT(same < 30); // about 4 expected by chance

	struct file *r = open_dev("/md_random", 1, 8, O_RDONLY | O_NONBLOCK);
	KT_EXPECT(!IS_ERR(r));
	if (!IS_ERR(r)) {
		int count = -1;
		KT_EXPECT_EQ(ioc(r, RNDI_ZAPENTCNT, 0), 0);
		KT_EXPECT_EQ(ioc(r, RNDI_GETENTCNT, (unsigned long)&count), 0);
		KT_EXPECT_EQ(count, 0);
		KT_EXPECT_EQ(rd(r, a, 16), -EAGAIN);
		// Crediting is capped at the pool's 4096 bits and at 0, whatever
		// the size of the step, and writing credits nothing.
		static const struct {
			int credit, count;
		} credits[] = {{5000, 4096}, {0x7fffffff, 4096}, {-100, 3996}, {(int)0x80000000, 0}, {4096, 4096}};
		int credit = 0;
		for (const auto &c : credits) {
			credit = c.credit;
			KT_EXPECT_EQ(ioc(r, RNDI_ADDTOENTCNT, (unsigned long)&credit), 0);
			KT_EXPECT_EQ(ioc(r, RNDI_GETENTCNT, (unsigned long)&count), 0);
			KT_EXPECT_EQ(count, c.count);
		}
		KT_EXPECT_EQ(ioc(r, RNDI_ZAPENTCNT, 0), 0);
		KT_EXPECT_EQ(wr(r, a, 64), 64);
		KT_EXPECT_EQ(ioc(r, RNDI_GETENTCNT, (unsigned long)&count), 0);
		KT_EXPECT_EQ(count, 0);
		int bad[3] = {-1, 4, 0};
		KT_EXPECT_EQ(ioc(r, RNDI_ADDENTROPY, (unsigned long)bad), -EINVAL);
		KT_EXPECT_EQ(ioc(r, 0x5299, 0), -EINVAL);
		// A refill that drains the input pool down to its reserve leaves the
		// reserve: 16 bytes, counted as 128 bits.
		credit = 400;
		KT_EXPECT_EQ(ioc(r, RNDI_ADDTOENTCNT, (unsigned long)&credit), 0);
		KT_EXPECT_EQ(rd(u, a, 128), 128);
		KT_EXPECT_EQ(ioc(r, RNDI_GETENTCNT, (unsigned long)&count), 0);
		KT_EXPECT(count >= 128 && count < 160);
		// /dev/random gives no more than the entropy it holds.
		KT_EXPECT_EQ(ioc(r, RNDI_ZAPENTCNT, 0), 0);
		credit = 4096;
		KT_EXPECT_EQ(ioc(r, RNDI_ADDTOENTCNT, (unsigned long)&credit), 0);
		ssize_t got = rd(r, a, sizeof(a));
		KT_EXPECT(got > 0 && got <= 128);
		close_file(r);
	}
	close_file(u);
	unsigned char uuid[16];
	generate_random_uuid(uuid);
	KT_EXPECT_EQ(uuid[6] & 0xf0, 0x40);
	KT_EXPECT_EQ(uuid[8] & 0xc0, 0x80);
}

int failing_open(struct inode *, struct file *) { return -EACCES; }
const struct file_operations failing_fops = {.open = failing_open};
const struct file_operations plain_fops = {};

void test_misc(struct selftest_ctx *__kt)
{
	static struct miscdevice taken[54];
	static char names[54][12];
	for (int i = 0; i < 54; i++) {
		sprintf(names[i], "filler%d", 63 - i);
		taken[i] = {63 - i, names[i], &plain_fops, {}, nullptr, nullptr};
		KT_EXPECT_EQ(misc_register(&taken[i]), 0);
	}
	static struct miscdevice dyn = {MISC_DYNAMIC_MINOR, "dyn", &plain_fops, {}, nullptr, nullptr};
	KT_EXPECT_EQ(misc_register(&dyn), 0);
	KT_EXPECT_EQ(dyn.minor, 9);
	static struct miscdevice dup = {9, "dup", &plain_fops, {}, nullptr, nullptr};
	KT_EXPECT_EQ(misc_register(&dup), -EBUSY);
	static struct miscdevice failing = {200, "failing", &failing_fops, {}, nullptr, nullptr};
	KT_EXPECT_EQ(misc_register(&failing), 0);
	// /proc/misc lists the newest first; each device is a class device of
	// "misc" with its number.
	KT_EXPECT_EQ(sys_mkdir("/md_mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/md_mnt", (char *)"proc", 0, nullptr), 0);
	static char list[4096];
	KT_EXPECT(kt_read_file("/md_mnt/misc", list, sizeof(list)) > 20);
	KT_EXPECT(!memcmp(list, "200 failing\n  9 dyn\n", 20));
	KT_EXPECT_EQ(sys_umount((char *)"/md_mnt", 0), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/md_mnt", (char *)"sysfs", 0, nullptr), 0);
	KT_EXPECT_EQ(kt_read_file("/md_mnt/class/misc/dyn/dev", list, sizeof(list)), 5);
	KT_EXPECT(!strcmp(list, "10:9\n"));
	KT_EXPECT_EQ(kt_read_file("/md_mnt/class/misc/failing/dev", list, sizeof(list)), 7);
	KT_EXPECT(!strcmp(list, "10:200\n"));

	struct file *f = open_dev("/md_misc", 10, 9, O_RDONLY);
	KT_EXPECT(!IS_ERR(f) && f->f_op == &plain_fops);
	if (!IS_ERR(f))
		close_file(f);
	f = open_dev("/md_misc", 10, 200, O_RDONLY);
	KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -EACCES);
	f = open_dev("/md_misc", 10, 201, O_RDONLY);
	KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -ENODEV);

	KT_EXPECT_EQ(misc_deregister(&failing), 0);
	KT_EXPECT_EQ(misc_deregister(&failing), -EINVAL);
	KT_EXPECT(!kt_exists("/md_mnt/class/misc/failing"));
	KT_EXPECT(kt_exists("/md_mnt/class/misc/dyn"));
	KT_EXPECT_EQ(sys_umount((char *)"/md_mnt", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/md_mnt"), 0);
	KT_EXPECT_EQ(misc_deregister(&dyn), 0);
	for (auto &m : taken)
		misc_deregister(&m);
	// The freed minors are handed out again.
	dyn.minor = MISC_DYNAMIC_MINOR;
	KT_EXPECT_EQ(misc_register(&dyn), 0);
	KT_EXPECT_EQ(dyn.minor, 63);
	misc_deregister(&dyn);

	// Minor 0 too: with 63 to 1 taken, a dynamic registration gets it
	// once the device that held it is gone.
	static struct miscdevice upper[63];
	static char upper_names[63][12];
	for (int i = 0; i < 63; i++) {
		sprintf(upper_names[i], "upper%d", 63 - i);
		upper[i] = {63 - i, upper_names[i], &plain_fops, {}, nullptr, nullptr};
		KT_EXPECT_EQ(misc_register(&upper[i]), 0);
	}
	static struct miscdevice zero = {0, "zero0", &plain_fops, {}, nullptr, nullptr};
	KT_EXPECT_EQ(misc_register(&zero), 0);
	dyn.minor = MISC_DYNAMIC_MINOR;
	KT_EXPECT_EQ(misc_register(&dyn), -EBUSY);
	KT_EXPECT_EQ(misc_deregister(&zero), 0);
	dyn.minor = MISC_DYNAMIC_MINOR;
	KT_EXPECT_EQ(misc_register(&dyn), 0);
	KT_EXPECT_EQ(dyn.minor, 0);
	misc_deregister(&dyn);
	for (auto &m : upper)
		misc_deregister(&m);
}

} // namespace

namespace {

u64 now_ns(void) { return (u64)ktime_to_ns(ktime_get_real()); }

// The generation step between two DCCP numbers of one tuple: their
// difference is the generation change in bits 32 and up, blurred by the
// hash change (under 2^24) and the time between them (under 2^31 ns).
u64 dccp_generations(u64 before, u64 after) { return ((after - before + (1ULL << 31)) & ((1ULL << 48) - 1)) >> 32; }

void test_keyed_hashes(struct selftest_ctx *__kt)
{
	// The transform against a value worked out from its definition.
	static const u32 buf[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
	u32 in[12];
	for (u32 i = 0; i < 12; i++)
		in[i] = i * 0x9e3779b9u + 0x1234;
	KT_EXPECT_EQ(twothirdsMD4Transform(buf, in), 0xb036dbc7u);
	KT_EXPECT_EQ(buf[1], 0x89abcdefu); // the state is not changed

	// One tuple twice: the numbers differ by the 64 ns clock between them.
	const u32 sa = 0x0100000a, da = 0x0200000a;
	u64 t0 = now_ns();
	u32 s1 = secure_tcp_sequence_number(sa, da, 1234, 80);
	u32 s2 = secure_tcp_sequence_number(sa, da, 1234, 80);
	u64 t1 = now_ns();
	KT_EXPECT((s32)(s2 - s1) >= 0 && s2 - s1 <= (u32)((t1 - t0) >> 6) + 1);
	KT_EXPECT(secure_tcp_sequence_number(sa, da, 1235, 80) - s1 > (u32)((now_ns() - t0) >> 6) + 1 ||
		  secure_tcp_sequence_number(sa, da, 1236, 80) - s1 > (u32)((now_ns() - t0) >> 6) + 1);
	const u32 s6[4] = {1, 2, 3, 4}, d6[4] = {5, 6, 7, 8};
	u32 v1 = secure_tcpv6_sequence_number(s6, d6, 1234, 80);
	u32 v2 = secure_tcpv6_sequence_number(s6, d6, 1234, 80);
	KT_EXPECT((s32)(v2 - v1) >= 0 && (u32)(v2 - v1) < 1000000000u);

	// IP identification values and port starting points repeat until the
	// next rekey; after it they change, and DCCP numbers carry the new
	// generation. (A rekey first: this suite may run before the boot's.)
	rekey_seq_generator(nullptr);
	u32 id = secure_ip_id(da);
	u32 port = secure_ipv4_port_ephemeral(sa, da, 80);
	u32 port6 = secure_ipv6_port_ephemeral(s6, d6, 80);
	u64 d1 = secure_dccp_sequence_number(sa, da, 1234, 80);
	KT_EXPECT_EQ(secure_ip_id(da), id);
	KT_EXPECT_EQ(secure_ipv4_port_ephemeral(sa, da, 80), port);
	KT_EXPECT_EQ(secure_ipv6_port_ephemeral(s6, d6, 80), port6);
	KT_EXPECT(secure_ip_id(da + 1) != id || secure_ip_id(da + 2) != id);
	u64 d2 = secure_dccp_sequence_number(sa, da, 1234, 80);
	KT_EXPECT(d2 < (1ULL << 48));
	KT_EXPECT_EQ(dccp_generations(d1, d2), 0);
	rekey_seq_generator(nullptr);
	KT_EXPECT(secure_ip_id(da) != id || secure_ipv4_port_ephemeral(sa, da, 80) != port);
	KT_EXPECT_EQ(dccp_generations(d2, secure_dccp_sequence_number(sa, da, 1234, 80)), 1);

	// A new program's sixteen bytes: calls in one tick, by one task, all
	// differ, in every word.
	u32 words[8][4];
	for (auto &w : words)
		get_random_words(w);
	for (int i = 0; i < 8; i++)
		for (int j = 0; j < i; j++)
			for (int n = 0; n < 4; n++)
				KT_EXPECT(words[i][n] != words[j][n]);

	// Address-space randomisation: no room gives 0; otherwise a page
	// inside the range that still leaves room for the length.
	KT_EXPECT_EQ(randomize_range(0x1000, 0x2000, 0x1000), 0);
	KT_EXPECT_EQ(randomize_range(0x1000, 0x1800, 0x1000), 0);
	for (int i = 0; i < 32; i++) {
		unsigned long r = randomize_range(0x10000, 0x20000, 0x1000);
		KT_EXPECT(r >= 0x10000 && r <= 0x1f000 && !(r & (PAGE_SIZE - 1)));
	}
}

} // namespace

KSELFTEST_THREADS(memdev)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_sinks_and_sources(T);
	test_windows(T);
	test_backing_devices(T);
	test_window_writes(T);
	test_oldmem(T);
	test_random(T);
	test_keyed_hashes(T);
	test_misc(T);
	set_fs(old_fs);
}
