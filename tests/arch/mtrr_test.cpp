// The MTRR core and its four back-ends on a pretend processor: which ranges
// share, replace or get a register, which requests are refused, how each
// register family encodes a range, and the /proc/mtrr text and ioctls.
#include <gtest/gtest.h>
#include <string>
#include <cstring>
#include <cstdarg>
#include <tuple>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "fake_proc.h"
#include "../../arch/x86/kernel/cpu/mtrr/mtrr.h"
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/uaccess.h>
#include <kavix/bitops.h>
#include <kavix/cpu.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/sysdev.h>
#include <kavix/sprintf.h>
#include <kavix/moduleparam.h>
#include <kavix/string.h>

struct pv_cpu_ops pv_cpu_ops;
struct pv_mmu_ops pv_mmu_ops;
struct cpuinfo_x86 boot_cpu_data;
unsigned long mmu_cr4_features;
cpumask_t cpu_callout_map = CPU_MASK_CPU0;
struct sysdev_class cpu_sysdev_class;

// The rest of the kernel as far as the MTRR unit reaches: one processor,
// no hot-plug, no PCI bridge that limits write-combining.
extern "C" {
void lock_cpu_hotplug(void) {}
void local_bh_disable(void) {}
void local_bh_enable_ip(unsigned long) {}
int param_set_bool(const char *, const struct kernel_param *) { return 0; }
int param_get_bool(char *, const struct kernel_param *) { return 0; }
void unlock_cpu_hotplug(void) {}
int sysdev_driver_register(struct sysdev_class *, struct sysdev_driver *) { return 0; }
u32 read_pci_config(u8, u8, u8, u8) { return 0xffffffff; }
void __mutex_init(struct mutex *, const char *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
int capable(int) { return 1; }
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
// /proc/mtrr's entry and single-record files, enough to reach its
// operations and print a listing into a string.
static struct proc_dir_entry mtrr_entry;
struct proc_dir_entry *create_proc_entry(const char *, umode_t, struct proc_dir_entry *) { return &mtrr_entry; }
static std::string listing;
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *seq = new seq_file{};
	seq->private_ = data;
	file->private_data = seq;
	listing.clear();
	show(seq, nullptr);
	return 0;
}
int single_release(struct inode *, struct file *file)
{
	delete (struct seq_file *)file->private_data;
	return 0;
}
int seq_printf(struct seq_file *, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	listing += buf;
	return n;
}
ssize_t seq_read(struct file *, char *, size_t, loff_t *) { return 0; }
loff_t seq_lseek(struct file *, loff_t, int) { return 0; }
}

namespace {
using fakeproc::msr;

void __pvregs no_cpuid(unsigned *a, unsigned *b, unsigned *c, unsigned *d) { *a = *b = *c = *d = 0; }

struct Mtrr : ::testing::Test {
	// The registers set before the call are the processor's at boot.
	void boot(int vendor, int family, std::initializer_list<int> features, int model = 2, int stepping = 1)
	{
		fakeproc::install();
		pv_cpu_ops.cpuid = no_cpuid;
		printk_log().clear();
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		boot_cpu_data.x86_vendor = vendor;
		boot_cpu_data.x86 = family;
		boot_cpu_data.x86_model = model;
		boot_cpu_data.x86_mask = stepping;
		for (int f : features)
			set_bit(f, (unsigned long *)boot_cpu_data.x86_capability);
		mtrr_if = nullptr;
		mtrr_state.var_ranges = nullptr;
		num_var_ranges = 0;
		mtrr_bp_init();
	}
	void generic(int nregs = 8, int model = 2, int stepping = 1)
	{
		fakeproc::reset();
		msr[MTRRcap_MSR] = nregs | 1 << 8 | 1 << 10;
		msr[MTRRdefType_MSR] = 0xc06;
		// The firmware's range: 2 GB uncachable from 2 GB.
		msr[MTRRphysBase_MSR(0)] = 0x80000000 | MTRR_TYPE_UNCACHABLE;
		msr[MTRRphysMask_MSR(0)] = 0xf80000800ull;
		msr[MTRRfix64K_00000_MSR] = 0x0606060606060606ull;
		boot(X86_VENDOR_INTEL, 6, {X86_FEATURE_MTRR}, model, stepping);
	}
	std::string range(int reg)
	{
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(reg, &base, &size, &type);
		char b[64];
		snprintf(b, sizeof(b), "%lx+%lx:%u", base, size, type);
		return b;
	}
};

constexpr unsigned WC = MTRR_TYPE_WRCOMB, WB = MTRR_TYPE_WRBACK, WT = MTRR_TYPE_WRTHROUGH, UC = MTRR_TYPE_UNCACHABLE;

} // namespace

// The registers as the generic back-end writes them: base and type in the
// base MSR, the size as a mask with the valid bit, the bits above 4 GB in
// the high words up to the physical width (36 bits here).
TEST_F(Mtrr, GenericEncoding)
{
	generic();
	EXPECT_EQ(num_var_ranges, 8u);
	EXPECT_EQ(size_or_mask, 0xff000000ull);
	EXPECT_EQ(mtrr_add_page(0x120000, 0x800, WB, 1), 1); // 8 MB at 4.5 GB
	EXPECT_EQ(msr[MTRRphysBase_MSR(1)], 0x120000000ull | WB);
	EXPECT_EQ(msr[MTRRphysMask_MSR(1)], 0xfff800800ull);
	EXPECT_EQ(range(1), "120000+800:6");
	EXPECT_EQ(range(0), "80000+80000:0");
	EXPECT_EQ(mtrr_del_page(1, 0, 0), 1);
	EXPECT_EQ(msr[MTRRphysMask_MSR(1)], 0u) << "the valid bit is in the mask";
	// Caches were off for each change and back on after.
	EXPECT_GE(fakeproc::wbinvd_calls, 2);
	EXPECT_EQ(fakeproc::cr0 & 0x40000000, 0u);
	EXPECT_EQ(msr[MTRRdefType_MSR], 0xc06u);
}

// Who gets which register, and the counts that decide when one is freed.
TEST_F(Mtrr, GenericSharingAndReplacing)
{
	generic();
	// The same range twice shares its register; it goes at the second delete.
	int r = mtrr_add_page(0xd0000, 0x100, WC, 1);
	EXPECT_EQ(r, 1);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), r);
	EXPECT_EQ(mtrr_del_page(-1, 0xd0000, 0x100), r);
	EXPECT_EQ(range(r), "d0000+100:1");
	EXPECT_EQ(mtrr_del_page(-1, 0xd0000, 0x100), r);
	EXPECT_EQ(range(r), "0+0:0");

	// A request covering one register of its type takes it over, with its
	// count plus one.
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), 1);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x200, WC, 1), 1);
	EXPECT_EQ(range(1), "d0000+200:1");
	EXPECT_EQ(usage_table[1], 2u);
	// Covering two such registers: a free one, the old ones stay.
	EXPECT_EQ(mtrr_add_page(0xd0400, 0x200, WC, 1), 2);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, 1), 3);
	EXPECT_EQ(range(1), "d0000+200:1");
	EXPECT_EQ(range(2), "d0400+200:1");
	EXPECT_EQ(usage_table[3], 1u);

	// Write-back inside write-through: its own register; uncachable goes
	// with anything.
	EXPECT_EQ(mtrr_add_page(0xe0000, 0x1000, WT, 1), 4);
	EXPECT_EQ(mtrr_add_page(0xe0000, 0x100, WB, 1), 5);
	// Inside the firmware's uncachable range with its own type: shared.
	EXPECT_EQ(mtrr_add_page(0x90000, 0x100, UC, 1), 0);
	EXPECT_EQ(usage_table[0], 2u);
	EXPECT_EQ(mtrr_add_page(0xa0000, 0x100, WC, 1), 6);

	// No register left.
	EXPECT_EQ(mtrr_add_page(0xf0000, 0x100, WC, 1), 7);
	EXPECT_EQ(mtrr_add_page(0xf1000, 0x100, WC, 1), -ENOSPC);
	EXPECT_NE(printk_log().find("mtrr: no more MTRRs available\n"), std::string::npos);
}

TEST_F(Mtrr, GenericRefusals)
{
	struct {
		const char *what;
		unsigned long base, size;
		unsigned type;
		int error;
		const char *message;
	} cases[] = {
		{"type 7", 0xd0000, 0x100, 7, -EINVAL, "mtrr: type: 7 invalid\n"},
		{"beyond 36 bits", 0x1000000, 0x100, WC, -EINVAL, "mtrr: base or size exceeds the MTRR width\n"},
		{"not a power of two", 0xd0000, 0x300, WC, -EINVAL,
		 "mtrr: base(0xd0000000) is not aligned on a size(0x300000) boundary\n"},
		{"misaligned", 0xd0100, 0x200, WC, -EINVAL,
		 "mtrr: base(0xd0100000) is not aligned on a size(0x200000) boundary\n"},
		{"covering another type", 0xc0000, 0x20000, WB, -EINVAL,
		 "mtrr: 0xc0000000,0x20000000 overlaps existing 0xd0000000,0x1000000\n"},
		{"type mismatch", 0xd0000, 0x100, WB, -EINVAL,
		 "mtrr: type mismatch for d0000000,100000 old: write-combining new: write-back\n"},
	};
	for (auto &k : cases) {
		generic();
		ASSERT_EQ(mtrr_add_page(0xd0000, 0x1000, WC, 1), 1);
		printk_log().clear();
		EXPECT_EQ(mtrr_add_page(k.base, k.size, k.type, 1), k.error) << k.what;
		EXPECT_NE(printk_log().find(k.message), std::string::npos) << k.what << ": " << printk_log();
	}

	// The byte forms want whole pages.
	generic();
	EXPECT_EQ(mtrr_add(0xd0000800, 0x100000, WC, 1), -EINVAL);
	EXPECT_NE(printk_log().find("mtrr: size and base must be multiples of 4 kiB\n"), std::string::npos);
	// Deletes of what is not there.
	EXPECT_EQ(mtrr_del_page(-1, 0xd0000, 0x100), -EINVAL);
	EXPECT_EQ(mtrr_del_page(9, 0, 0), -EINVAL);
	EXPECT_NE(printk_log().find("mtrr: register: 9 too big\n"), std::string::npos);
	EXPECT_EQ(mtrr_del_page(3, 0, 0), -EINVAL);
	EXPECT_NE(printk_log().find("mtrr: MTRR 3 not used\n"), std::string::npos);
	EXPECT_EQ(mtrr_del_page(0, 0, 0), 0) << "the firmware's count of 1";
	EXPECT_EQ(range(0), "0+0:0");

	// Pentium Pro up to stepping 7: 4 MB alignment and no writable range
	// near 0x70000000.
	generic(8, 1, 7);
	EXPECT_EQ(mtrr_add_page(0xd0200, 0x200, WC, 1), -EINVAL);
	EXPECT_NE(printk_log().find("mtrr: base(0xd0200000) is not 4 MiB aligned\n"), std::string::npos);
	EXPECT_EQ(mtrr_add_page(0x70000, 0x400, WB, 1), -EINVAL);
	EXPECT_EQ(mtrr_add_page(0x70000, 0x400, UC, 1), 1) << "uncachable is not writable";
	generic(8, 1, 8);
	EXPECT_EQ(mtrr_add_page(0xd0200, 0x200, WC, 1), 1) << "stepping 8 is fine";
	// Without write-combining the back-end's alignment rule comes first.
	EXPECT_EQ(mtrr_add_page(0xd0000, 0, WC, 1), -EINVAL);

	// No write-combining without the capability bit.
	generic();
	msr[MTRRcap_MSR] &= ~(1u << 10);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), -ENOSYS);
}

// A faulting MSR write is reported and the update goes on.
TEST_F(Mtrr, GenericFaultingWriteIsReported)
{
	generic();
	fakeproc::msr_faults.insert(MTRRphysBase_MSR(1));
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), 1);
	EXPECT_NE(printk_log().find("MTRR: CPU 0: Writing MSR 202 to d0000001:0 failed\n"), std::string::npos)
		<< printk_log();
	EXPECT_EQ(msr[MTRRphysMask_MSR(1)], 0xffff00800ull);
}

// A processor that starts copies the boot processor's state and reports
// what differed.
TEST_F(Mtrr, SecondaryCopiesTheBootState)
{
	generic();
	ASSERT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), 1);
	auto boot_regs = msr;
	msr.clear();
	msr[MTRRcap_MSR] = boot_regs[MTRRcap_MSR];
	smp_changes_mask = 0;
	mtrr_ap_init();
	for (unsigned m : std::initializer_list<unsigned>{MTRRphysBase_MSR(0), MTRRphysMask_MSR(0), MTRRphysBase_MSR(1),
							   MTRRphysMask_MSR(1), MTRRdefType_MSR})
		EXPECT_EQ(msr[m], boot_regs[m]) << std::hex << m;
	EXPECT_EQ(smp_changes_mask, 7u) << "fixed, variable and default type differed";
	printk_log().clear();
	mtrr_state_warn();
	EXPECT_NE(printk_log().find("mtrr: your CPUs had inconsistent variable MTRR settings\n"), std::string::npos);
	EXPECT_NE(printk_log().find("mtrr: corrected configuration.\n"), std::string::npos);
}

// AMD K6: two ranges in one MSR, write-combining or uncachable only,
// 128 KB and up, powers of two.
TEST_F(Mtrr, K6Ranges)
{
	fakeproc::reset();
	boot(X86_VENDOR_AMD, 5, {X86_FEATURE_K6_MTRR});
	ASSERT_EQ(mtrr_if, &amd_mtrr_ops);
	EXPECT_EQ(num_var_ranges, 2u);
	EXPECT_EQ(mtrr_add_page(0xe0000, 0x100, WC, 1), 0);
	EXPECT_EQ(msr[MSR_K6_UWCCR], 0xe001ffe2ull) << "low word: base, the size's mask, WC";
	EXPECT_EQ(range(0), "e0000+100:1");
	EXPECT_EQ(mtrr_add_page(0xe8000, 0x20, UC, 1), 1);
	EXPECT_EQ(range(1), "e8000+20:0");
	EXPECT_EQ(mtrr_add_page(0xf0000, 0x20, UC, 1), -ENOSPC);
	for (auto bad : std::initializer_list<std::tuple<unsigned long, unsigned long, unsigned>>{
		     {0xf0000, 0x20, WB}, {0xf0000, 0x10, WC}, {0xf0000, 0x30, WC}, {0xf0010, 0x20, WC}})
		EXPECT_EQ(mtrr_add_page(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad), 1), -EINVAL);
	EXPECT_EQ(mtrr_del_page(0, 0, 0), 0);
	EXPECT_EQ((u32)msr[MSR_K6_UWCCR], 0u);
	EXPECT_GE(fakeproc::wbinvd_calls, 1);
}

// Cyrix ARRs: the size code and region control values, ARR7's other units
// and types, and the rule that a range above 32 MB fits ARR7 only.
TEST_F(Mtrr, CyrixArrs)
{
	fakeproc::reset();
	boot(X86_VENDOR_CYRIX, 6, {X86_FEATURE_CYRIX_ARR});
	ASSERT_EQ(mtrr_if, &cyrix_mtrr_ops);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), 0); // 1 MB: code 9
	EXPECT_EQ(fakeproc::cx86[0xc4], 0xd0);
	EXPECT_EQ(fakeproc::cx86[0xc6], 0x09);
	EXPECT_EQ(fakeproc::cx86[0xdc], 9) << "write-combining on ARR0-6";
	EXPECT_EQ(range(0), "d0000+100:1");
	EXPECT_EQ(mtrr_add_page(0xc0000, 0x1000, WT, 1), 1);
	EXPECT_EQ(fakeproc::cx86[0xdd], 24);
	EXPECT_EQ(range(1), "c0000+1000:4");

	// 0x2001 pages: ARR7 only.
	EXPECT_EQ(mtrr_add_page(0x80000, 0x4000, WB, 1), 7);
	EXPECT_EQ(fakeproc::cx86[0xe3], 9) << "write-back on ARR7";
	EXPECT_EQ(fakeproc::cx86[0xc4 + 21 + 2] & 0x0f, 9) << "ARR7 counts 256 KB: 64 MB is code 9";
	EXPECT_EQ(range(7), "80000+4000:6");
	EXPECT_EQ(cyrix_mtrr_ops.get_free_region(0x40000, 0x2001, -1), -ENOSPC);
	EXPECT_EQ(cyrix_mtrr_ops.get_free_region(0x40000, 0x2000, -1), 2);
	EXPECT_EQ(cyrix_mtrr_ops.get_free_region(0x40000, 0x20, 7), 2) << "ARR7 cannot hold less than 256 KB";
	EXPECT_EQ(mtrr_del_page(7, 0, 0), 7);
	EXPECT_EQ(range(7), "0+0:0");
	EXPECT_EQ(fakeproc::cr0 & 0x40000000, 0u) << "caches back on";
}

// Centaur MCRs: write-combining only; the register is not read back but
// kept in a copy.
TEST_F(Mtrr, CentaurMcrs)
{
	fakeproc::reset();
	boot(X86_VENDOR_CENTAUR, 5, {X86_FEATURE_CENTAUR_MCR});
	ASSERT_EQ(mtrr_if, &centaur_mtrr_ops);
	EXPECT_EQ(num_var_ranges, 8u);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WB, 1), -EINVAL);
	EXPECT_NE(printk_log().find("mtrr: only write-combining is supported\n"), std::string::npos);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, 1), 0);
	EXPECT_EQ(msr[MSR_IDT_MCR0], 0xd0000000ull << 32 | 0xfff0001f);
	msr.clear();
	EXPECT_EQ(range(0), "d0000+100:6") << "all five low bits set reads as write-back";
	EXPECT_EQ(mtrr_del_page(0, 0, 0), 0);
	EXPECT_EQ(range(0), "0+0:1");
	// No alignment rule here: a zero size meets the core's own check.
	EXPECT_EQ(mtrr_add_page(0xd0000, 0, WC, 1), -EINVAL);
	EXPECT_NE(printk_log().find("mtrr: zero sized request\n"), std::string::npos);
}

// /proc/mtrr through its file operations.
struct ProcMtrr : Mtrr {
	const struct file_operations *fops;
	struct file f = {};
	void SetUp() override
	{
		generic();
		ASSERT_EQ(mtrr_if_init(), 0);
		fops = mtrr_entry.proc_fops;
		ASSERT_EQ(fops->open(nullptr, &f), 0);
	}
	void TearDown() override { fops->release(nullptr, &f); }
	long write(const char *text) { return fops->write(&f, text, strlen(text), nullptr); }
	long ioctl(unsigned cmd, unsigned long base, unsigned long size, unsigned type)
	{
		struct mtrr_sentry s = {base, size, type};
		return fops->unlocked_ioctl(&f, cmd, (unsigned long)&s);
	}
	std::string show()
	{
		struct file g = {};
		fops->open(nullptr, &g);
		fops->release(nullptr, &g);
		return listing;
	}
};

TEST_F(ProcMtrr, TextLines)
{
	struct {
		const char *line;
		long result;
	} cases[] = {
		{"base=0xd0000000 size=0x100000 type=write-combining\n", 51},
		{"base=0xd0000000 size=0x100000 type=write-combining", 50},
		{"base=0xd8000000   size=0x200000type=   write-back", 49},
		{"base=0xd0000000 size=0x100000 type=writecombining", -EINVAL},
		{"base=0xd0000800 size=0x100000 type=write-combining", -EINVAL},
		{"size=0x100000 base=0xd0000000 type=write-combining", -EINVAL},
		{"base=0xd0000000 type=write-combining", -EINVAL},
		{"base=0xd0000000 size=0x100000 write-back", -EINVAL},
		{"base=0x100000000000000 size=0x1000 type=write-back", -EINVAL},
		{"", -EINVAL},
		{"disable=9", -EINVAL},
	};
	for (auto &k : cases)
		EXPECT_EQ(write(k.line), k.result) << k.line;
	EXPECT_EQ(show(), "reg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n"
			  "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=2\n"
			  "reg02: base=0xd8000000 (3456MB), size=   2MB: write-back, count=1\n");
	EXPECT_EQ(write("disable=0x2"), 11);
	EXPECT_EQ(write("disable=1\n"), 10);
	EXPECT_EQ(show(), "reg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n"
			  "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=1\n");
	// Small ranges are listed in KB.
	EXPECT_EQ(write("base=0xe0000 size=0x20000 type=write-protect"), 44);
	EXPECT_NE(show().find("reg02: base=0x000e0000 (   0MB), size= 128KB: write-protect, count=1\n"), std::string::npos);
}

// The file's own counts: its ranges go when it closes, a delete of a range
// it holds no count of is refused before anything changes.
TEST_F(ProcMtrr, FileCountsAndClose)
{
	EXPECT_EQ(ioctl(MTRRIOC_ADD_ENTRY, 0xd0000000, 0x100000, WC), 1);
	EXPECT_EQ(ioctl(MTRRIOC_ADD_PAGE_ENTRY, 0xd0000, 0x100, WC), 1);
	EXPECT_EQ(ioctl(MTRRIOC_SET_ENTRY, 0xe0000000, 0x100000, WC), 2);

	// Another file with a range of its own, but no count of this one.
	struct file other = {};
	ASSERT_EQ(fops->open(nullptr, &other), 0);
	struct mtrr_sentry s = {0xf0000000, 0x100000, WC};
	EXPECT_EQ(fops->unlocked_ioctl(&other, MTRRIOC_ADD_ENTRY, (unsigned long)&s), 3);
	s = {0xd0000000, 0x100000, 0};
	EXPECT_EQ(fops->unlocked_ioctl(&other, MTRRIOC_DEL_ENTRY, (unsigned long)&s), -EINVAL);
	EXPECT_EQ(usage_table[1], 2u) << "refused before deleting";
	fops->release(nullptr, &other);

	EXPECT_EQ(ioctl(MTRRIOC_DEL_ENTRY, 0xd0000000, 0x100000, 0), 1);
	EXPECT_EQ(usage_table[1], 1u);
	EXPECT_EQ(ioctl(MTRRIOC_ADD_ENTRY, 0xd0000000, 0x100000, WC), 1);
	fops->release(nullptr, &f);
	EXPECT_EQ(range(1), "0+0:0") << "both of the file's counts went at close";
	EXPECT_EQ(range(2), "e0000+100:1") << "set entry is not the file's";
	ASSERT_EQ(fops->open(nullptr, &f), 0);
	EXPECT_EQ(ioctl(MTRRIOC_KILL_ENTRY, 0xe0000000, 0x100000, 0), 2);
	EXPECT_EQ(range(2), "0+0:0");
}

TEST_F(ProcMtrr, GetEntryAndBadCommands)
{
	ASSERT_EQ(mtrr_add_page(0x120000, 0x800, WB, 1), 1); // above 4 GB
	struct mtrr_gentry g = {};
	g.regnum = 1;
	EXPECT_EQ(fops->unlocked_ioctl(&f, MTRRIOC_GET_ENTRY, (unsigned long)&g), 0);
	EXPECT_TRUE(g.base == 0 && g.size == 0 && g.type == 0) << "the byte form cannot say it";
	EXPECT_EQ(fops->unlocked_ioctl(&f, MTRRIOC_GET_PAGE_ENTRY, (unsigned long)&g), 0);
	EXPECT_TRUE(g.base == 0x120000 && g.size == 0x800 && g.type == WB);
	g.regnum = 0;
	EXPECT_EQ(fops->unlocked_ioctl(&f, MTRRIOC_GET_ENTRY, (unsigned long)&g), 0);
	EXPECT_TRUE(g.base == 0x80000000 && g.size == 0x80000000 && g.type == UC);
	g.regnum = 8;
	EXPECT_EQ(fops->unlocked_ioctl(&f, MTRRIOC_GET_ENTRY, (unsigned long)&g), -EINVAL);
	EXPECT_EQ(fops->unlocked_ioctl(&f, 0x4d42, 0), -ENOTTY);
	EXPECT_EQ(ioctl(MTRRIOC_ADD_ENTRY, 0xd0000800, 0x100000, WC), -EINVAL);
	EXPECT_EQ(ioctl(MTRRIOC_DEL_PAGE_ENTRY, 0xd0000, 0x100, 0), -EINVAL);
}
