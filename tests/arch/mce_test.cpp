// Machine-check set-up and bank decoding on a pretend processor: which
// vendor and family get which handler, which bank registers they program,
// and what the shared handler makes of a set of banks (continue or panic,
// what is printed and cleared).
#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>
#include <string>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "fake_proc.h"
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/cpufeature.h>
#include <kavix/bitops.h>
#include <kavix/string.h>

#include <map>
#include <asm/apic.h>
#include <kavix/hardirq.h>

struct pv_cpu_ops pv_cpu_ops;
struct pv_mmu_ops pv_mmu_ops;
// The local APIC's registers, and the interrupt bookkeeping around the
// thermal vector.
static std::map<unsigned long, unsigned long> apic;
static unsigned long __pvregs fake_apic_read(unsigned long reg) { return apic[reg]; }
static void __pvregs fake_apic_write(unsigned long reg, unsigned long v) { apic[reg] = v; }
struct pv_apic_ops pv_apic_ops = {fake_apic_write, fake_apic_write, fake_apic_read, nullptr, nullptr, nullptr};
irq_cpustat_t irq_stat[NR_CPUS];
extern "C" void irq_enter(void) {}
extern "C" void irq_exit(void) {}
static std::vector<int> throttle_events;
int therm_throt_en;
extern "C" int therm_throt_process(int curr)
{
	throttle_events.push_back(curr);
	return 1;
}
struct cpuinfo_x86 boot_cpu_data;
unsigned long mmu_cr4_features;
static unsigned taints;
extern "C" void add_taint(unsigned flag) { taints |= flag; }
constexpr unsigned TAINT_MCE = 1 << 4;

namespace {
using fakeproc::msr;

constexpr u64 VAL = 1ull << 63, UC = 1ull << 61, MISCV = 1ull << 59, ADDRV = 1ull << 58, PCC = 1ull << 57;

bool written(unsigned m)
{
	for (auto &w : fakeproc::msr_writes)
		if (w.first == m)
			return true;
	return false;
}

// The log of a run that ends in the stand-in panic: printed on the way out,
// after the panic line, so a death test can match both.
void print_log_on_abort(int)
{
	std::string log = printk_log();
	(void)!write(2, log.data(), log.size());
	_exit(1);
}

struct Mce : ::testing::Test {
	struct cpuinfo_x86 c = {};
	void SetUp() override
	{
		fakeproc::reset();
		fakeproc::install();
		printk_log().clear();
		taints = 0;
		mce_disabled = 0;
		nr_mce_banks = 0;
		mce_num_extended_msrs = 0;
		mmu_cr4_features = 0;
		machine_check_vector = nullptr;
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		apic.clear();
		throttle_events.clear();
		therm_throt_en = 0;
	}
	void cpu(int vendor, int family, std::initializer_list<int> features)
	{
		c = {};
		c.x86_vendor = vendor;
		c.x86 = family;
		for (int f : features)
			set_bit(f, (unsigned long *)c.x86_capability);
		boot_cpu_data = c;
	}
	void banks(int n, u32 cap_extra = 0)
	{
		msr[MSR_IA32_MCG_CAP] = n | cap_extra;
	}
};

} // namespace

TEST_F(Mce, VendorAndFamilyChooseTheSetUp)
{
	struct {
		const char *what;
		int vendor, family, disabled;
		std::initializer_list<int> features;
		bool enabled;
		const char *message;
	} cases[] = {
		{"P6", X86_VENDOR_INTEL, 6, 0, {X86_FEATURE_MCE, X86_FEATURE_MCA}, true,
		 "Intel machine check reporting enabled on CPU#0.\n"},
		{"P6 without MCA", X86_VENDOR_INTEL, 6, 0, {X86_FEATURE_MCE}, false, nullptr},
		{"nomce", X86_VENDOR_INTEL, 6, 1, {X86_FEATURE_MCE, X86_FEATURE_MCA}, false, nullptr},
		{"P4", X86_VENDOR_INTEL, 15, 0, {}, true, "Intel machine check reporting enabled on CPU#0.\n"},
		{"Pentium", X86_VENDOR_INTEL, 5, 0, {X86_FEATURE_MCE}, false, nullptr},
		{"Pentium with mce", X86_VENDOR_INTEL, 5, -1, {X86_FEATURE_MCE}, true,
		 "Intel old style machine check reporting enabled on CPU#0.\n"},
		{"K7", X86_VENDOR_AMD, 6, 0, {X86_FEATURE_MCE}, true, "Intel machine check reporting enabled on CPU#0.\n"},
		{"WinChip", X86_VENDOR_CENTAUR, 5, 0, {}, true, "Winchip machine check reporting enabled on CPU#0.\n"},
		{"Centaur family 6", X86_VENDOR_CENTAUR, 6, 0, {X86_FEATURE_MCE}, false, nullptr},
		{"Cyrix", X86_VENDOR_CYRIX, 6, 0, {X86_FEATURE_MCE, X86_FEATURE_MCA}, false, nullptr},
	};
	for (auto &k : cases) {
		SetUp();
		cpu(k.vendor, k.family, k.features);
		banks(5);
		mce_disabled = k.disabled;
		mcheck_init(&c);
		EXPECT_EQ(machine_check_vector != nullptr, k.enabled) << k.what;
		EXPECT_EQ((fakeproc::cr4 & X86_CR4_MCE) != 0, k.enabled) << k.what;
		EXPECT_EQ((mmu_cr4_features & X86_CR4_MCE) != 0, k.enabled) << k.what;
		if (k.message)
			EXPECT_NE(printk_log().find(k.message), std::string::npos) << k.what << ": " << printk_log();
	}
}

// Which bank controls each variant opens: all ones, except bank 0 on P6
// and on an AMD family-6 boot CPU, whose status is still cleared.
TEST_F(Mce, BankControls)
{
	struct {
		const char *what;
		int vendor, family;
		bool bank0_ctl;
	} cases[] = {
		{"P6", X86_VENDOR_INTEL, 6, false},
		{"P4", X86_VENDOR_INTEL, 15, true},
		{"K7", X86_VENDOR_AMD, 6, false},
		{"K8", X86_VENDOR_AMD, 15, true},
	};
	for (auto &k : cases) {
		SetUp();
		cpu(k.vendor, k.family, {X86_FEATURE_MCE, X86_FEATURE_MCA});
		banks(4, MCG_CTL_P);
		msr[MSR_IA32_MC0_STATUS + 8] = VAL; // a stale error from before
		mcheck_init(&c);
		EXPECT_EQ(nr_mce_banks, 4) << k.what;
		EXPECT_EQ(msr[MSR_IA32_MCG_CTL], ~0ull) << k.what;
		EXPECT_EQ(written(MSR_IA32_MC0_CTL), k.bank0_ctl) << k.what;
		for (int i = 1; i < 4; i++)
			EXPECT_EQ(msr[MSR_IA32_MC0_CTL + 4 * i], 0xffffffffffffffffull) << k.what << " bank " << i;
		EXPECT_TRUE(written(MSR_IA32_MC0_STATUS)) << k.what;
		EXPECT_EQ(msr[MSR_IA32_MC0_STATUS + 8], 0u) << k.what;
	}
	// Without MCG_CTL present it is left alone.
	SetUp();
	cpu(X86_VENDOR_INTEL, 6, {X86_FEATURE_MCE, X86_FEATURE_MCA});
	banks(2);
	mcheck_init(&c);
	EXPECT_FALSE(written(MSR_IA32_MCG_CTL));
}

// Errors the machine can continue after: every valid bank is printed with
// its MISC and ADDR when they are valid, cleared, the kernel tainted and
// MCIP dropped; P6 starts at bank 0, K7 at bank 1.
TEST_F(Mce, CorrectedErrorsAreLoggedAndCleared)
{
	for (int vendor : {X86_VENDOR_INTEL, X86_VENDOR_AMD}) {
		SetUp();
		cpu(vendor, vendor == X86_VENDOR_AMD ? 15 : 6, {X86_FEATURE_MCE, X86_FEATURE_MCA});
		banks(4);
		mcheck_init(&c);
		printk_log().clear();
		msr[MSR_IA32_MCG_STATUS] = MCG_STATUS_RIPV | MCG_STATUS_MCIP;
		msr[MSR_IA32_MC0_STATUS] = VAL | 0x11;
		msr[MSR_IA32_MC0_STATUS + 4] = VAL | MISCV | ADDRV | 0x22;
		msr[MSR_IA32_MC0_MISC + 4] = 0xdeadbeef;
		msr[MSR_IA32_MC0_ADDR + 4] = 0x112345000ull;
		msr[MSR_IA32_MC0_STATUS + 12] = 0x33; // not valid: neither printed nor cleared
		machine_check_vector(nullptr, 0);

		std::string log = printk_log();
		EXPECT_NE(log.find("CPU 0: Machine Check Exception: 0000000000000005\n"), std::string::npos) << log;
		EXPECT_NE(log.find("Bank 1: 8c00000000000022[00000000deadbeef] at 0000000112345000\n"), std::string::npos)
			<< log;
		EXPECT_EQ(log.find("Bank 0:") != std::string::npos, vendor == X86_VENDOR_INTEL) << log;
		EXPECT_EQ(log.find("Bank 3:"), std::string::npos);
		EXPECT_NE(log.find("Attempting to continue.\n"), std::string::npos);
		EXPECT_EQ(msr[MSR_IA32_MC0_STATUS + 4], 0u);
		EXPECT_EQ(msr[MSR_IA32_MC0_STATUS + 12], 0x33u);
		// K7 never looks at bank 0.
		EXPECT_EQ(msr[MSR_IA32_MC0_STATUS], vendor == X86_VENDOR_AMD ? (VAL | 0x11) : 0u);
		EXPECT_EQ(msr[MSR_IA32_MCG_STATUS], (u64)MCG_STATUS_RIPV);
		EXPECT_EQ(taints, TAINT_MCE);
	}
}

// The machine stops once every bank is printed: a corrupt context before
// an error that cannot be restarted, and an instruction pointer that cannot
// be restarted is one too.
TEST_F(Mce, FatalErrorsPanicAfterAllBanksPrinted)
{
	struct {
		const char *what;
		u64 mcg_status, bank1, bank2;
		const char *panic, *printed;
	} cases[] = {
		{"uncorrected", MCG_STATUS_RIPV, VAL | 1, VAL | UC | 2, "Unable to continue",
		 "Bank 1: 8000000000000001\n<0>Bank 2: a000000000000002\n"},
		{"uncorrected and context corrupt", MCG_STATUS_RIPV, VAL | UC | PCC | 1, VAL | 2, "CPU context corrupt",
		 "Bank 1: a200000000000001\n<0>Bank 2: 8000000000000002\n"},
		{"no restart address", 0, VAL | 1, VAL | 2, "Unable to continue",
		 "Bank 1: 8000000000000001\n<0>Bank 2: 8000000000000002\n"},
	};
	for (auto &k : cases) {
		SetUp();
		cpu(X86_VENDOR_INTEL, 6, {X86_FEATURE_MCE, X86_FEATURE_MCA});
		banks(3);
		mcheck_init(&c);
		printk_log().clear();
		msr[MSR_IA32_MCG_STATUS] = k.mcg_status;
		msr[MSR_IA32_MC0_STATUS + 4] = k.bank1;
		msr[MSR_IA32_MC0_STATUS + 8] = k.bank2;
		std::string expect = std::string("panic: ") + k.panic + "\n(.|\n)*" + k.printed;
		EXPECT_DEATH(
			{
				signal(SIGABRT, print_log_on_abort);
				machine_check_vector(nullptr, 0);
			},
			expect)
			<< k.what;
	}
}

// The thermal monitor of a P4 with ACPI and TM: left to the firmware when
// it routes it to SMI or already installed a vector; otherwise on vector
// 0xf0, unmasked, and its interrupt reads the throttle bit.
TEST_F(Mce, ThermalMonitorSetUp)
{
	struct {
		const char *what;
		u64 misc_enable;
		unsigned long lvt;
		bool enabled;
		const char *message;
	} cases[] = {
		{"free", 0, 0, true, "CPU0: Thermal monitoring enabled\n"},
		{"SMI", 1 << 3, 2 << 8, false, "CPU0: Thermal monitoring handled by SMI\n"},
		{"SMI not enabled", 0, 2 << 8, true, "CPU0: Thermal monitoring enabled\n"},
		{"vector in place", 0, 0x2e, false, "CPU0: Thermal LVT vector (0x2e) already installed\n"},
	};
	for (auto &k : cases) {
		SetUp();
		cpu(X86_VENDOR_INTEL, 15, {X86_FEATURE_ACPI, X86_FEATURE_ACC});
		banks(4);
		msr[MSR_IA32_MISC_ENABLE] = k.misc_enable;
		apic[APIC_LVTTHMR] = k.lvt;
		mcheck_init(&c);
		EXPECT_NE(printk_log().find(k.message), std::string::npos) << k.what << ": " << printk_log();
		EXPECT_EQ(therm_throt_en, k.enabled) << k.what;
		if (!k.enabled)
			continue;
		EXPECT_EQ(apic[APIC_LVTTHMR], 0xf0u) << k.what;
		EXPECT_EQ(msr[MSR_IA32_THERM_INTERRUPT] & 3, 3u) << k.what;
		EXPECT_TRUE(msr[MSR_IA32_MISC_ENABLE] & (1 << 3)) << k.what;

		apic[APIC_EOI] = 1;
		msr[MSR_IA32_THERM_STATUS] = 1;
		smp_thermal_interrupt(nullptr);
		msr[MSR_IA32_THERM_STATUS] = 0;
		smp_thermal_interrupt(nullptr);
		EXPECT_EQ(throttle_events, (std::vector<int>{1, 0})) << k.what;
		EXPECT_EQ(apic[APIC_EOI], 0u) << k.what;
		EXPECT_EQ(irq_stat[0].irq_thermal_count, 2u) << k.what;
		irq_stat[0].irq_thermal_count = 0;
	}
	// Without the features nothing is touched.
	SetUp();
	cpu(X86_VENDOR_INTEL, 15, {X86_FEATURE_ACPI});
	banks(4);
	mcheck_init(&c);
	EXPECT_FALSE(therm_throt_en);
	EXPECT_EQ(apic[APIC_LVTTHMR], 0u);
}

// A P4 with extended state registers prints them with the banks.
TEST_F(Mce, P4ExtendedStateRegisters)
{
	cpu(X86_VENDOR_INTEL, 15, {});
	banks(2, MCG_EXT_P | (10 << 16));
	mcheck_init(&c);
	EXPECT_EQ(mce_num_extended_msrs, 10);
	EXPECT_NE(printk_log().find("CPU0: Intel P4/Xeon Extended MCE MSRs (10) available\n"), std::string::npos);
	for (unsigned i = 0; i < 10; i++)
		msr[MSR_IA32_MCG_EAX + i] = 0x100 + i;
	msr[MSR_IA32_MCG_STATUS] = MCG_STATUS_RIPV;
	printk_log().clear();
	machine_check_vector(nullptr, 0);
	EXPECT_NE(printk_log().find("CPU 0: EIP: 00000109 EFLAGS: 00000108\n"
				    "<7>\teax: 00000100 ebx: 00000101 ecx: 00000102 edx: 00000103\n"
				    "<7>\tesi: 00000104 edi: 00000105 ebp: 00000106 esp: 00000107\n"),
		  std::string::npos)
		<< printk_log();
}
