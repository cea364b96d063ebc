// Processor identification against a pretend processor: CPUID leaves and
// MSRs come from tables behind pv_cpu_ops. Signature decoding, vendor lookup,
// model names, the cache reports (AMD leaves, Intel leaf 2 descriptors and
// leaf 4), vendor corrections, and the /proc/cpuinfo text.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <tuple>
#include "fake_printk.h"
#include "hosted.h"
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <kavix/string.h>
#include <kavix/seq_file.h>
#include <kavix/cpumask.h>
#include <asm/thread_info.h>
#include <asm/cacheinfo.h>
#include <kavix/errno.h>

namespace {
struct regs {
	unsigned a, b, c, d;
};
std::map<std::pair<unsigned, unsigned>, regs> leaves; // (leaf, sub-leaf) -> registers
std::map<unsigned, u64> msrs;
u32 changeable_flags = X86_EFLAGS_ID | X86_EFLAGS_AC;

void __pvregs fake_cpuid(unsigned *a, unsigned *b, unsigned *c, unsigned *d)
{
	auto it = leaves.find({*a, *a == 4 ? *c : 0});
	regs r = it == leaves.end() ? regs{0, 0, 0, 0} : it->second;
	*a = r.a, *b = r.b, *c = r.c, *d = r.d;
}
u64 __pvregs fake_read_msr(unsigned msr, int *err)
{
	*err = 0;
	return msrs[msr];
}
int __pvregs fake_write_msr(unsigned msr, unsigned lo, unsigned hi)
{
	msrs[msr] = ((u64)hi << 32) | lo;
	return 0;
}
void fake_nothing(void) {}
unsigned long fake_save_fl(void) { return 0; }
void fake_restore_fl(unsigned long) {}
u64 fake_tsc(void) { return 0; }

// Brand string into leaves 0x80000002-4.
void set_brand(const char *name)
{
	char buf[48] = {};
	strncpy(buf, name, 48);
	for (unsigned i = 0; i < 3; i++) {
		unsigned r[4];
		memcpy(r, buf + 16 * i, 16);
		leaves[{0x80000002 + i, 0}] = {r[0], r[1], r[2], r[3]};
	}
}

void set_vendor(const char *v, unsigned level)
{
	unsigned r[3];
	memcpy(r, v, 12);
	leaves[{0, 0}] = {level, r[0], r[2], r[1]}; // EBX, EDX, ECX order
}
} // namespace

// ---- The rest of the kernel, as far as identification reaches ----
struct pv_cpu_ops pv_cpu_ops;
struct pv_irq_ops pv_irq_ops = {fake_nothing, fake_save_fl, fake_restore_fl, fake_nothing, fake_nothing,
				fake_nothing, fake_nothing};
struct pv_mmu_ops pv_mmu_ops;
unsigned long loops_per_jiffy = 4096;
unsigned long num_physpages = 256 * 64; // 64 MB
unsigned long __per_cpu_offset[32];
cpumask_t cpu_online_map = CPU_MASK_CPU0;
cpumask_t cpu_possible_map = CPU_MASK_CPU0;
struct thread_info *kt_current_thread_info;
extern "C" int disable_pse;
struct desc_ptr idt_descr;
int disable_pse;
extern "C" int kt_flag_is_changeable(u32 flag) { return (changeable_flags & flag) != 0; }
extern "C" void calibrate_delay(void) {}
// Units the test does not build: the SYSENTER and vDSO set-up, the FPU mask.
extern "C" void sysenter_setup(void) {}
extern "C" void enable_sep_cpu(void) {}
extern "C" void mxcsr_feature_mask_init(void) {}
extern "C" int __first_cpu(const cpumask_t *) { return 0; }
extern "C" int __next_cpu(int n, const cpumask_t *) { return n + 1; }
extern "C" int __bitmap_weight(const unsigned long *bitmap, int bits) { return __builtin_popcountl(bitmap[0]); }

// The vendor record as the image starts with it, before any identification:
// each test starts from there, whatever ran before it.
static struct cpu_dev *const boot_this_cpu = this_cpu;

class Cpuid : public ::testing::Test {
protected:
	struct cpuinfo_x86 c;
	void SetUp() override
	{
		static struct thread_info ti;
		kt_current_thread_info = &ti;
		leaves.clear();
		msrs.clear();
		changeable_flags = X86_EFLAGS_ID | X86_EFLAGS_AC;
		pv_cpu_ops = {};
		pv_cpu_ops.cpuid = fake_cpuid;
		pv_cpu_ops.read_msr = fake_read_msr;
		pv_cpu_ops.write_msr = fake_write_msr;
		pv_cpu_ops.wbinvd = fake_nothing;
		pv_cpu_ops.read_tsc = fake_tsc;
		cachesize_override = -1;
		num_cache_leaves = 0; // the AMD set-up sets it
		this_cpu = boot_this_cpu;
		early_cpu_init();
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		memset(&c, 0, sizeof(c));
		printk_log().clear();
	}
	std::string cpuinfo(const struct cpuinfo_x86 *r)
	{
		char buf[2048];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		EXPECT_EQ(show_cpuinfo(&m, (void *)r), 0);
		EXPECT_LT(m.count, m.size);
		return std::string(buf, m.count);
	}
};

TEST_F(Cpuid, SignatureDecodingWithExtendedFamilyAndModel)
{
	struct {
		unsigned tfms;
		int family, model, stepping;
	} cases[] = {
		{0x00000673, 6, 7, 3},	  // family 6: no extended model
		{0x000106a5, 6, 26, 5},	  // family 6 adds the extended model
		{0x00000f29, 15, 2, 9},	  // family 15 without extension
		{0x00100f23, 16, 2, 3},	  // family 15 + extended family 1
		{0x00010543, 5, 4, 3},	  // family 5 ignores the extended model
	};
	for (auto &k : cases) {
		set_vendor("GenuineIntel", 1);
		leaves[{1, 0}] = {k.tfms, 0, 0, 0};
		cpu_detect(&c);
		EXPECT_EQ(c.x86, k.family) << std::hex << k.tfms;
		EXPECT_EQ(c.x86_model, k.model) << std::hex << k.tfms;
		EXPECT_EQ(c.x86_mask, k.stepping) << std::hex << k.tfms;
	}
}

TEST_F(Cpuid, FeatureWordsAndBrandStringWithoutLeadingBlanks)
{
	set_vendor("AuthenticAMD", 5);
	leaves[{1, 0}] = {0x00100f23, 0x00000800, 0x00802009, 0x178bfbff};
	leaves[{0x80000000, 0}] = {0x8000001a, 0, 0, 0};
	leaves[{0x80000001, 0}] = {0x00100f23, 0, 0x000007ff, 0xefd3fbff};
	leaves[{6, 0}] = {0x2, 0, 0, 0}; // ida, but leaf 6 is beyond level 5
	set_brand("   AMD Phenom(tm) 9550 Quad-Core Processor");
	identify_cpu(&c);
	EXPECT_EQ(c.x86_vendor, X86_VENDOR_AMD);
	EXPECT_STREQ(c.x86_model_id, "AMD Phenom(tm) 9550 Quad-Core Processor");
	EXPECT_EQ(c.x86_capability[4], 0x00802001u) << "all of leaf 1 ECX but monitor";
	EXPECT_EQ(c.x86_capability[6] & 0x7ff, 0x7ffu);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_IDA)) << "scattered leaf above the highest leaf";
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_K8)) << "families 15-17 are K8 class";
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_FXSAVE_LEAK));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_MWAIT)) << "family 0x10 drops monitor";
	EXPECT_FALSE(cpu_has(&c, 31)) << "old 3DNow bit of word 0";
	EXPECT_EQ(c.x86_clflush_size, 64);
	for (int i = 40; i < 48; i++)
		EXPECT_EQ(c.x86_model_id[i], '\0');
}

TEST_F(Cpuid, AmdCacheLinesAndTheCachesizeOption)
{
	set_vendor("AuthenticAMD", 1);
	leaves[{1, 0}] = {0x00000612, 0, 0, 0}; // K7 model 1
	leaves[{0x80000000, 0}] = {0x80000006, 0, 0, 0};
	leaves[{0x80000005, 0}] = {0, 0, 0x40020140, 0x40020140};
	leaves[{0x80000006, 0}] = {0, 0, 0x02008140, 0};
	identify_cpu(&c);
	EXPECT_EQ(printk_log().find("CPU: L1 I Cache: 64K (64 bytes/line), D cache 64K (64 bytes/line)\n") !=
			  std::string::npos,
		  true);
	EXPECT_NE(printk_log().find("CPU: L2 Cache: 512K (64 bytes/line)\n"), std::string::npos);
	EXPECT_EQ(c.x86_cache_size, 512);

	// Duron model 3 reports a wrong L2: the vendor correction gives 64.
	leaves[{1, 0}] = {0x00000631, 0, 0, 0};
	identify_cpu(&c);
	EXPECT_EQ(c.x86_cache_size, 64);

	printk_log().clear();
	cachesize_override = 0;
	identify_cpu(&c);
	EXPECT_EQ(c.x86_cache_size, 128) << "L1 sizes stay";
	EXPECT_EQ(printk_log().find("L2 Cache"), std::string::npos);
}

TEST_F(Cpuid, IntelLeaf2DescriptorsAndModelTableName)
{
	set_vendor("GenuineIntel", 2);
	leaves[{1, 0}] = {0x00000673, 0, 0, 0x0383f9ff};
	// EAX: one round, 0x30 L1I 32K; EBX bit 31 set: ignored; ECX: unknown
	// byte 0xff and 0x4d L3 16M; EDX: 0x2c L1D 32K, 0x7d L2 2M.
	leaves[{2, 0}] = {0x00003001, 0x80000043, 0x00ff4d00, 0x002c7d00};
	identify_cpu(&c);
	EXPECT_STREQ(c.x86_model_id, "Pentium III (Katmai)");
	EXPECT_NE(printk_log().find("CPU: L1 I cache: 32K, L1 D cache: 32K\n"), std::string::npos);
	EXPECT_NE(printk_log().find("CPU: L2 cache: 2048K\n"), std::string::npos);
	EXPECT_NE(printk_log().find("CPU: L3 cache: 16384K\n"), std::string::npos);
	EXPECT_EQ(c.x86_cache_size, 16384);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_P3));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SEP));
}

TEST_F(Cpuid, Pentium4UsesLeaf4ForSizesAndLeaf2OnlyForTheTraceCache)
{
	set_vendor("GenuineIntel", 5);
	leaves[{1, 0}] = {0x00000f41, 0, 0, 0};
	leaves[{2, 0}] = {0x00007001, 0, 0, 0x002c7d00}; // trace 12K; the L1D/L2 bytes lose to leaf 4
	// Leaf 4: L1 data 16K (64 sets x 64 B x 4 ways), L2 1M (1024 x 64 x 16).
	leaves[{4, 0}] = {0x00000121, 0x00c0003f, 63, 0};
	leaves[{4, 1}] = {0x00004143, 0x03c0003f, 1023, 0};
	// The leaves are counted on the first identification only, which may
	// have been another test's: start from the count this processor gives.
	num_cache_leaves = 2;
	identify_cpu(&c);
	EXPECT_NE(printk_log().find("CPU: Trace cache: 12K uops, L1 D cache: 16K\n"), std::string::npos)
		<< printk_log();
	EXPECT_NE(printk_log().find("CPU: L2 cache: 1024K\n"), std::string::npos);
	EXPECT_EQ(c.x86_cache_size, 1024);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_P4));
}

// AMD has no leaf 4: the sysfs descriptions come from the extended leaves.
// The L2 size is the identification's (with its corrections), L3 counts 512 KB
// units and is shared by all cores, a level-1 way count is taken as is.
TEST_F(Cpuid, AmdLeaf4Emulation)
{
	set_vendor("AuthenticAMD", 1);
	leaves[{1, 0}] = {0x00100f23, 0, 0, 0}; // family 0x10
	leaves[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
	leaves[{0x80000005, 0}] = {0, 0, 0x40020140, 0x20080140}; // L1D 64K 2-way, L1I 32K 8-way
	leaves[{0x80000006, 0}] = {0, 0, 0x02008140, 0x0040f140}; // L2 512K 16-way; L3 8 MB fully assoc.
	leaves[{0x80000008, 0}] = {0, 0, 3, 0};                  // four cores
	identify_cpu(&c);
	current_cpu_data = c;
	boot_cpu_data = c;
	ASSERT_EQ(num_cache_leaves, 4) << "family 0x10 with an L3";

	struct {
		int index;
		unsigned type, level, line, ways, sets, threads, cores;
		unsigned long size;
		bool fully;
	} cases[] = {
		{0, CACHE_TYPE_DATA, 1, 64, 2, 512, 1, 4, 64 * 1024, false},
		{1, CACHE_TYPE_INST, 1, 64, 8, 64, 1, 4, 32 * 1024, false},
		{2, CACHE_TYPE_UNIFIED, 2, 64, 16, 512, 1, 4, 512 * 1024, false},
		{3, CACHE_TYPE_UNIFIED, 3, 64, 0, 0, 4, 4, 0, true}, // ways and sets: no sensible figure
	};
	for (auto &k : cases) {
		struct _cpuid4_info l = {};
		ASSERT_EQ(cpuid4_cache_lookup(k.index, &l), 0) << k.index;
		EXPECT_EQ(cpuid4_type(l.eax), k.type) << k.index;
		EXPECT_EQ(cpuid4_level(l.eax), k.level) << k.index;
		EXPECT_EQ(!!(l.eax & (1u << 9)), k.fully) << k.index;
		EXPECT_EQ(l.eax >> 26, k.cores - 1) << k.index;
		EXPECT_EQ(cpuid4_threads_sharing(l.eax), k.threads) << k.index;
		EXPECT_EQ(cpuid4_line_size(l.ebx), k.line) << k.index;
		if (!k.fully) {
			EXPECT_EQ(cpuid4_ways(l.ebx), k.ways) << k.index;
			EXPECT_EQ(l.ecx + 1, k.sets) << k.index;
			EXPECT_EQ(l.size, k.size) << k.index;
		}
	}

	// No L3 (and an L2 whose associativity code says "off"): no cache.
	leaves[{0x80000006, 0}] = {0, 0, 0x02000140, 0};
	struct _cpuid4_info l = {};
	EXPECT_EQ(cpuid4_cache_lookup(2, &l), -EIO);
	EXPECT_EQ(cpuid4_cache_lookup(3, &l), -EIO);
}

TEST_F(Cpuid, IntelSepErratumBoundary)
{
	set_vendor("GenuineIntel", 1);
	leaves[{1, 0}] = {0x00000632, 0, 0, 1u << X86_FEATURE_SEP};
	identify_cpu(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SEP)) << "6/3/2 loses sep";
	leaves[{1, 0}] = {0x00000633, 0, 0, 1u << X86_FEATURE_SEP};
	identify_cpu(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SEP)) << "6/3/3 keeps it";
}

TEST_F(Cpuid, K6WriteAllocationStyles)
{
	set_vendor("AuthenticAMD", 1);
	leaves[{1, 0}] = {0x00000587, 0, 0, 0}; // model 8 stepping 7: old style
	identify_cpu(&c);
	EXPECT_EQ(msrs[MSR_K6_WHCR], 1u | ((64 / 4) << 1));
	EXPECT_NE(printk_log().find("Enabling old style K6 write allocation for 64 Mb\n"), std::string::npos);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_K6_MTRR));

	msrs.clear();
	leaves[{1, 0}] = {0x00000588, 0, 0, 0}; // stepping 8: new style
	identify_cpu(&c);
	EXPECT_EQ(msrs[MSR_K6_WHCR], ((64u / 4) << 22) | (1u << 16));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_K6_MTRR));

	printk_log().clear();
	msrs[MSR_K6_WHCR] = 0x12340000; // firmware set it: left alone
	identify_cpu(&c);
	EXPECT_EQ(msrs[MSR_K6_WHCR], 0x12340000u);
	EXPECT_EQ(printk_log().find("write allocation"), std::string::npos);
}

TEST_F(Cpuid, UnknownVendor)
{
	set_vendor("SomeoneElse!", 1);
	leaves[{1, 0}] = {0x00000543, 0, 0, 0};
	identify_cpu(&c);
	EXPECT_EQ(c.x86_vendor, X86_VENDOR_UNKNOWN);
	EXPECT_STREQ(c.x86_model_id, "05/04");
	identify_cpu(&c);
	// The two warnings come once per boot (here at most once, as an
	// earlier test may have met an unknown vendor already).
	std::string log = printk_log();
	EXPECT_EQ(log.find("CPU: Vendor unknown"), log.rfind("CPU: Vendor unknown"));
	EXPECT_EQ(log.find("CPU: Your system may be unstable."), log.rfind("CPU: Your system may be unstable."));
}

// Identified first thing after start-up, as the boot processor would be:
// no vendor lookup has run yet.
TEST_F(Cpuid, ProcessorsWithoutCpuid)
{
	// No CPUID, but AC toggles: a 486, named so.
	changeable_flags = X86_EFLAGS_AC;
	identify_cpu(&c);
	EXPECT_EQ(c.x86, 4);
	EXPECT_EQ(c.cpuid_level, -1);
	EXPECT_STREQ(c.x86_model_id, "486");
	std::string text = cpuinfo(&c);
	EXPECT_NE(text.find("stepping\t: unknown\n"), std::string::npos);
	EXPECT_NE(text.find("vendor_id\t: unknown\n"), std::string::npos);

	changeable_flags = 0;
	identify_cpu(&c);
	EXPECT_EQ(c.x86, 3);
	EXPECT_STREQ(c.x86_model_id, "386");
}

TEST_F(Cpuid, CpuinfoTextFlagsPowerBitsAndTopology)
{
	c.x86 = 6;
	c.x86_model = 15;
	c.x86_mask = 11;
	c.cpuid_level = 10;
	strcpy(c.x86_vendor_id, "GenuineIntel");
	strcpy(c.x86_model_id, "Core");
	c.x86_cache_size = 4096;
	c.hard_math = 1;
	c.hlt_works_ok = 1;
	c.wp_works_ok = 1;
	c.x86_max_cores = 1;
	c.loops_per_jiffy = 4788123;
	c.x86_clflush_size = 64;
	set_cpu_cap(&c, X86_FEATURE_FPU);
	set_cpu_cap(&c, X86_FEATURE_XMM2);
	set_cpu_cap(&c, X86_FEATURE_UP);
	set_cpu_cap(&c, X86_FEATURE_K8); // has no name
	set_cpu_cap(&c, X86_FEATURE_IDA);
	c.x86_power = (1 << 0) | (1 << 8) | (1 << 12);
	std::string text = cpuinfo(&c);
	EXPECT_EQ(text,
		  "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 15\nmodel name\t: Core\n"
		  "stepping\t: 11\ncache size\t: 4096 KB\nfdiv_bug\t: no\nhlt_bug\t\t: no\nf00f_bug\t: no\n"
		  "coma_bug\t: no\nfpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: 10\nwp\t\t: yes\n"
		  "flags\t\t: fpu sse2 up ida ts [12]\nbogomips\t: 9576.24\nclflush size\t: 64\n\n");

	// Two cores bring the topology lines in.
	c.x86_max_cores = 2;
	c.booted_cores = 2;
	EXPECT_NE(cpuinfo(&c).find("physical id\t: 0\nsiblings\t: 1\ncore id\t\t: 0\ncpu cores\t: 2\n"),
		  std::string::npos);
}

TEST(CapFlags, NamesAtTheirBitNumbers)
{
	struct {
		int bit;
		const char *name;
	} cases[] = {{0, "fpu"}, {19, "clflush"}, {43, "syscall"}, {63, "3dnow"}, {65, "longrun"}, {105, "up"},
		     {112, "rep_good"}, {128, "pni"}, {151, "popcnt"}, {173, "pmm_en"}, {205, "wdt"}, {224, "ida"}};
	for (auto &k : cases)
		EXPECT_STREQ(x86_cap_flags[k.bit], k.name) << k.bit;
	for (int unnamed : {10, 20, 100, 101, 102, 103, 106, 110, 255})
		EXPECT_EQ(x86_cap_flags[unnamed], nullptr) << unnamed;
	EXPECT_STREQ(x86_power_flags[6], "100mhzsteps");
	EXPECT_STREQ(x86_power_flags[8], "");
}
