// Rewriting of the kernel text, on plain buffers: the native patch
// templates and the generic call/jump/no-op/ud2 choices of the paravirt
// patcher, the CPU-specific no-op padding, feature alternatives, LOCK-prefix
// switching over a text range and the paravirt site pass.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "hosted.h"
#include <asm/paravirt.h>
#include <asm/alternative.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <asm/thread_info.h>

// ---- What the units under test need from the rest of the kernel ----

static void fake_fn(void) {}
static void fake_fn2(void) {}
extern "C" void _paravirt_nop(void) {}
static unsigned __pvregs fake_patch(u8, u16, void *, unsigned long, unsigned len) { return len; }

struct pv_init_ops pv_init_ops = {fake_patch, _paravirt_nop, nullptr, nullptr, fake_fn};
struct pv_time_ops pv_time_ops;
struct pv_cpu_ops pv_cpu_ops;
struct pv_irq_ops pv_irq_ops = {fake_fn, nullptr, nullptr, fake_fn, fake_fn, fake_fn, fake_fn};
struct pv_apic_ops pv_apic_ops;
struct pv_mmu_ops pv_mmu_ops;

struct cpuinfo_x86 boot_cpu_data;
__typeof__(struct cpuinfo_x86) per_cpu__cpu_info;
unsigned long __per_cpu_offset[32];
cpumask_t cpu_online_map = CPU_MASK_CPU0;
cpumask_t cpu_possible_map = CPU_MASK_CPU0;
struct thread_info *kt_current_thread_info;
static struct thread_info ti;
extern "C" int printk(const char *, ...) { return 0; }
extern "C" void *kzalloc(size_t size, gfp_t) { return calloc(1, size); }
extern "C" void kfree(const void *p) { free(const_cast<void *>(p)); }
extern "C" unsigned long _spin_lock_irqsave(spinlock_t *) { return 0; }
extern "C" void _spin_unlock_irqrestore(spinlock_t *, unsigned long) {}
extern "C" int __bitmap_weight(const unsigned long *bitmap, int bits) { return __builtin_popcountl(bitmap[0]); }
struct alt_instr __alt_instructions[1], __alt_instructions_end[1];
u8 *__smp_locks[1], *__smp_locks_end[1];
struct paravirt_patch_site __parainstructions[1], __parainstructions_end[1];
extern "C" char _text[1], _etext[1];
char _text[1], _etext[1];

namespace {

using bytes = std::vector<u8>;

bytes patched(u8 type, u16 clobbers, unsigned len, unsigned long addr, unsigned *used)
{
	bytes buf(len, 0xcc);
	*used = native_patch(type, clobbers, buf.data(), addr, len);
	buf.resize(*used);
	return buf;
}

void set_feature(int bit, bool on)
{
	if (on)
		set_cpu_cap(&boot_cpu_data, bit);
	else
		clear_cpu_cap(&boot_cpu_data, bit);
}

class Patching : public ::testing::Test {
protected:
	void SetUp() override
	{
		kt_current_thread_info = &ti;
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		pv_mmu_ops = {};
		pv_cpu_ops = {};
		noreplace_smp = noreplace_paravirt = smp_alt_once = 0;
	}
};

TEST_F(Patching, NativeTemplatesAreCopiedWhenTheyFit)
{
	struct {
		u8 type;
		bytes want;
	} cases[] = {
		{45, {0xfa}},		  {46, {0xfb}},		    {44, {0x50, 0x9d}},	      {43, {0x9c, 0x58}},
		{39, {0xcf}},		  {38, {0xfb, 0x0f, 0x35}}, {57, {0x0f, 0x20, 0xd0}}, {60, {0x0f, 0x22, 0xd8}},
		{59, {0x0f, 0x20, 0xd8}}, {12, {0x0f, 0x06}},	    {36, {0x0f, 0x31}},
	};
	for (auto &c : cases) {
		unsigned used;
		EXPECT_EQ(patched(c.type, CLBR_ANY, 10, 0x1000, &used), c.want) << "type " << int(c.type);
	}
	// A template longer than the site leaves the site alone.
	unsigned used;
	bytes buf = {1, 2};
	used = native_patch(38, CLBR_NONE, buf.data(), 0x1000, 2);
	EXPECT_EQ(used, 2u);
	EXPECT_EQ(buf, (bytes{1, 2}));
}

TEST_F(Patching, OtherSlotsBecomeDirectCallsJumpsNopsOrUd2)
{
	pv_cpu_ops.wbinvd = fake_fn;	    // a real routine
	pv_cpu_ops.io_delay = _paravirt_nop; // the shared no-op
	pv_cpu_ops.read_pmc = nullptr;	    // an empty slot
	pv_cpu_ops.iret = fake_fn2;
	const unsigned long addr = 0x10000;

	unsigned used;
	bytes call = patched(PARAVIRT_PATCH(pv_cpu_ops.wbinvd), CLBR_ANY, 6, addr, &used);
	ASSERT_EQ(used, 5u);
	EXPECT_EQ(call[0], 0xe8);
	u32 rel;
	memcpy(&rel, &call[1], 4);
	EXPECT_EQ(rel, (u32)((unsigned long)fake_fn - (addr + 5)));

	EXPECT_EQ(patched(PARAVIRT_PATCH(pv_cpu_ops.io_delay), CLBR_ANY, 6, addr, &used).size(), 0u);
	EXPECT_EQ(patched(PARAVIRT_PATCH(pv_cpu_ops.read_pmc), CLBR_ANY, 6, addr, &used), (bytes{0x0f, 0x0b}));

	// The exits are jumped to: E9, never a call, whatever the clobbers.
	EXPECT_EQ(patched(39, CLBR_NONE, 7, addr, &used), (bytes{0xcf})) << "natively the inline iret";
	bytes buf(7, 0xcc);
	used = paravirt_patch_default(39, CLBR_NONE, buf.data(), addr, 7);
	ASSERT_EQ(used, 5u);
	EXPECT_EQ(buf[0], 0xe9);
	memcpy(&rel, &buf[1], 4);
	EXPECT_EQ(rel, (u32)((unsigned long)fake_fn2 - (addr + 5)));
}

TEST_F(Patching, CallIsRefusedWhenTooShortOrClobbersLiveRegisters)
{
	pv_cpu_ops.wbinvd = fake_fn;
	unsigned used;
	// A 4-byte site has no room for a call.
	EXPECT_EQ(patched(PARAVIRT_PATCH(pv_cpu_ops.wbinvd), CLBR_ANY, 4, 0, &used).size(), 4u);
	// An interrupt-flag style site allows only EAX to change.
	bytes site(10, 0x90);
	EXPECT_EQ(paravirt_patch_call(site.data(), (void *)fake_fn, CLBR_ANY, 0, CLBR_EAX, 10), 10u);
	EXPECT_EQ(site, bytes(10, 0x90));
	EXPECT_EQ(paravirt_patch_call(site.data(), (void *)fake_fn, CLBR_EAX, 0, CLBR_EAX, 10), 5u);
	EXPECT_EQ(paravirt_patch_ignore(7), 7u);
}

TEST_F(Patching, NopTableFollowsTheProcessorClass)
{
	EXPECT_EQ(find_nop_table(), intel_nops);
	set_feature(X86_FEATURE_P3, true);
	EXPECT_EQ(find_nop_table(), p6_nops);
	set_feature(X86_FEATURE_K7, true);
	EXPECT_EQ(find_nop_table(), k7_nops);
	set_feature(X86_FEATURE_K8, true); // first match wins
	EXPECT_EQ(find_nop_table(), k8_nops);

	EXPECT_EQ(bytes(p6_nops[5], p6_nops[5] + 5), (bytes{0x0f, 0x1f, 0x44, 0x00, 0x00}));
	EXPECT_EQ(bytes(k7_nops[8], k7_nops[8] + 8), (bytes{0x8d, 0x04, 0x05, 0, 0, 0, 0, 0x90}));
	EXPECT_EQ(bytes(intel_nops[6], intel_nops[6] + 6), (bytes{0x8d, 0xb6, 0, 0, 0, 0}));
}

TEST_F(Patching, TenByteGapIsAnEightAndATwoByteNop)
{
	bytes buf(10, 0);
	add_nops(buf.data(), 10);
	EXPECT_EQ(buf, (bytes{0x90, 0x8d, 0xb4, 0x26, 0, 0, 0, 0, 0x89, 0xf6}));
	set_feature(X86_FEATURE_K8, true);
	add_nops(buf.data(), 10);
	EXPECT_EQ(buf, (bytes{0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90, 0x66, 0x90}));
}

TEST_F(Patching, AlternativeAppliesOnlyWithTheFeatureAndPads)
{
	u8 text[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	u8 repl[3] = {0xaa, 0xbb, 0xcc};
	struct alt_instr rec[2] = {{text, repl, X86_FEATURE_XMM2, 6, 3, 0}, {text + 6, repl, X86_FEATURE_3DNOW, 2, 1, 0}};
	set_feature(X86_FEATURE_XMM2, true);
	apply_alternatives(rec, rec + 2);
	EXPECT_EQ(bytes(text, text + 8), (bytes{0xaa, 0xbb, 0xcc, 0x8d, 0x76, 0x00, 7, 8}));
}

TEST_F(Patching, LockSitesSwitchInsideTheRangeBothEndsIncluded)
{
	u8 text[16];
	memset(text, 0xf0, sizeof(text));
	u8 *sites[] = {text + 2, text + 8, text + 9};
	// Range [text+2, text+8]: text+9 lies beyond the end.
	alternatives_smp_unlock(sites, sites + 3, text + 2, text + 8);
	EXPECT_EQ(text[2], 0x90);
	EXPECT_EQ(text[8], 0x90);
	EXPECT_EQ(text[9], 0xf0);
	alternatives_smp_lock(sites, sites + 3, text + 2, text + 8);
	EXPECT_EQ(text[2], 0xf0);
	EXPECT_EQ(text[8], 0xf0);

	noreplace_smp = 1;
	alternatives_smp_unlock(sites, sites + 3, text, text + 16);
	EXPECT_EQ(text[2], 0xf0);
}

TEST_F(Patching, RegisteredAreasFollowTheSwitch)
{
	u8 text[4] = {0xf0, 0xf0, 0xf0, 0xf0};
	u8 *sites[] = {text, text + 3};
	int owner;
	set_feature(X86_FEATURE_UP, true);
	alternatives_smp_module_add((struct module *)&owner, "m", sites, sites + 2, text, text + 3);
	EXPECT_EQ(text[0], 0x90) << "added while one processor runs: unlocked at once";
	alternatives_smp_switch(1);
	EXPECT_EQ(text[3], 0xf0);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_UP));
	alternatives_smp_switch(0);
	EXPECT_EQ(text[3], 0x90);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_UP));
	alternatives_smp_module_del((struct module *)&owner);
	alternatives_smp_switch(1);
	EXPECT_EQ(text[0], 0x90) << "a removed area is no longer switched";
}

TEST_F(Patching, ParavirtPassPadsWithNopsOrLeavesSitesAlone)
{
	pv_init_ops.patch = native_patch;
	u8 text[16];
	memset(text, 0xcc, sizeof(text));
	struct paravirt_patch_site sites[] = {{text, (u8)PARAVIRT_PATCH(pv_mmu_ops.read_cr3), 6, CLBR_ANY},
					      {text + 6, (u8)PARAVIRT_PATCH(pv_cpu_ops.io_delay), 6, CLBR_ANY}};
	pv_cpu_ops.io_delay = _paravirt_nop;
	apply_paravirt(sites, sites + 2);
	EXPECT_EQ(bytes(text, text + 12), (bytes{0x0f, 0x20, 0xd8, 0x8d, 0x76, 0x00, 0x8d, 0xb6, 0, 0, 0, 0}));

	// An interrupt-flag site (ten bytes) becomes the bare instruction and
	// a short jump over the rest, whose bytes are no-ops.
	struct paravirt_patch_site irq_site = {text, (u8)PARAVIRT_PATCH(pv_irq_ops.irq_disable), 10, CLBR_EAX};
	memset(text, 0xcc, sizeof(text));
	apply_paravirt(&irq_site, &irq_site + 1);
	EXPECT_EQ(bytes(text, text + 3), (bytes{0xfa, 0xeb, 0x07}));
	EXPECT_EQ(bytes(text + 3, text + 10), bytes(intel_nops[7], intel_nops[7] + 7));
	EXPECT_EQ(text[10], 0xcc);

	memset(text, 0xcc, sizeof(text));
	noreplace_paravirt = 1;
	apply_paravirt(sites, sites + 2);
	EXPECT_EQ(text[0], 0xcc);
	pv_init_ops.patch = fake_patch;
}

} // namespace
