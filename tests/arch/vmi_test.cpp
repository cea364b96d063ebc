// The VMI back-end against a pretend ROM in executable memory: which ROM
// headers are taken, what the table filling makes of each relocation type,
// and how call sites are patched (call, jump, no-ops, left alone, refused).
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>

#include "fake_printk.h"
#include "hosted.h"
#include <asm/vmi.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/pgtable.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/string.h>

// ---- The tables and what the unit reaches beyond them ----

extern "C" {
// Runs the VMI back-end in an ordinary process, with empty kernel routines around it and a ROM
// built in memory. A test lists in answers what the ROM offers; vmi_activate and vmi_patch ask
// through the ROM's lookup entry, which jumps to fake_lookup, and the test then inspects the
// operation tables or the patched bytes. SetUp rebuilds the ROM and clears the answers, so answers
// must be filled in before the back-end is called. Fatal cases run as death tests.
void _paravirt_nop(void) {}
// This routine, native_io_delay and native_store_tr are put into pv_cpu_ops by SetUp, where their
// addresses show whether an entry was left native.
void native_clts(void) {}
void native_io_delay(void) {}
unsigned long native_store_tr(void) { return 0; }
void native_load_esp0(struct tss_struct *, struct thread_struct *) {}
void paravirt_enter_lazy_cpu(void) {}
void paravirt_enter_lazy_mmu(void) {}
void paravirt_leave_lazy(enum paravirt_lazy_mode) {}
enum paravirt_lazy_mode paravirt_get_lazy_mode(void) { return PARAVIRT_LAZY_NONE; }
void apply_paravirt(struct paravirt_patch_site *, struct paravirt_patch_site *) {}
void reserve_top_address(unsigned long) {}
void *kmap_atomic(struct page *, int) { return nullptr; }
}
// The ROM timer is left to the boot test that runs on it.
void vmi_time_setup(bool) {}
struct pv_info pv_info;
struct pv_init_ops pv_init_ops;
struct pv_time_ops pv_time_ops;
struct pv_cpu_ops pv_cpu_ops;
struct pv_apic_ops pv_apic_ops;
struct pv_mmu_ops pv_mmu_ops;
struct cpuinfo_x86 boot_cpu_data;
unsigned long mmu_cr4_features, max_low_pfn;
int disable_pse, no_timer_check;
// The apply_paravirt above ignores its arguments, so these two need not bound a real table of
// sites.
struct paravirt_patch_site __parainstructions[1], __parainstructions_end[1];
unsigned long __per_cpu_offset[NR_CPUS];
struct gdt_page per_cpu__gdt_page;
struct desc_struct idt_table[256];
struct mm_struct init_mm;
struct page *mem_map;
pgd_t swapper_pg_dir[1024];

namespace {

// The pretend ROM: header bytes in a buffer whose lookup entry jumps to
// fake_lookup, answering from `answers` (none for calls not listed).
std::map<int, std::pair<u8, unsigned long>> answers;
// The ROM's jump lands here directly, so the calling convention has to be the one the back-end
// uses for its lookup.
u64 __pvregs fake_lookup(int call)
{
	auto it = answers.find(call);
	// An answer of 0 is how a call not offered looks to the back-end, which then leaves the entry
	// or site alone.
	if (it == answers.end())
		return 0;
	// The relocation type goes in the upper 32 bits and the address in the lower: a type t with
	// 0x1000 becomes t << 32 | 0x1000.
	return (u64)it->second.first << 32 | it->second.second;
}

u8 *rom;

// Copying bytes allows any offset, aligned or not, and stores the value in the processor's
// little-endian order.
void put16(int off, u16 v) { memcpy(rom + off, &v, 2); }
void put32(int off, u32 v) { memcpy(rom + off, &v, 4); }

// A well-formed header; tests spoil one field at a time.
void make_rom()
{
	// Mapped once and reused by later tests. It has to be executable because the lookup entry is
	// run as code.
	if (!rom)
		rom = (u8 *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// Wipes whatever field the previous test or table row spoiled.
	memset(rom, 0, 4096);
	put16(0, 0xaa55);
	rom[2] = 8;
	put32(8, VMI_ROM_SIGNATURE);
	// Minor version first, then major: together they read as API version 3.1.
	rom[12] = 1;
	rom[13] = 3;
	// Offset of the PCI header from the start of the ROM; the vendor, device and ROM version below
	// lie inside that header.
	put16(24, 0x100);
	put16(0x104, 0x15ad);
	put16(0x106, 0x0801);
	rom[0x112] = 4; // ROM version 5.4
	rom[0x113] = 5;
	// Offset of the PnP header, which in turn holds the offsets of the manufacturer and product
	// strings, also counted from the start of the ROM.
	put16(26, 0x200);
	put16(0x200 + 14, 0x300);
	put16(0x200 + 16, 0x310);
	strcpy((char *)rom + 0x300, "ACME");
	strcpy((char *)rom + 0x310, "hypervisor");
	rom[VMI_ROM_LOOKUP] = 0xe9;
	// The displacement of a 0xe9 jump counts from the end of its five bytes, hence the + 5.
	put32(VMI_ROM_LOOKUP + 1, (u32)((unsigned long)fake_lookup - (unsigned long)(rom + VMI_ROM_LOOKUP + 5)));
	// Set directly because the filling and patching tests do not go through vmi_check_rom.
	vmi_rom = rom;
}

// Empty routines that serve as ROM addresses; two are needed to tell a direct entry from a wrapped
// one.
void rom_a(void) {}
void rom_b(void) {}

struct Vmi : ::testing::Test {
	// The fake processor's interrupt flag lives behind these.
	struct pv_irq_ops saved_irq_ops;
	void TearDown() override { pv_irq_ops = saved_irq_ops; }
	void SetUp() override
	{
		make_rom();
		answers.clear();
		printk_log().clear();
		pv_cpu_ops = {};
		// Saved before the test can change the table. Unlike the CPU and MMU tables it is not
		// blanked, as the fake processor depends on it.
		saved_irq_ops = pv_irq_ops;
		pv_mmu_ops = {};
		// With the rest of the table null, these three entries let a test tell replaced, left
		// native and never filled apart.
		pv_cpu_ops.clts = native_clts;
		pv_cpu_ops.io_delay = native_io_delay;
		pv_cpu_ops.store_tr = native_store_tr;
	}
};

} // namespace

TEST_F(Vmi, RomHeaders)
{
	ASSERT_TRUE(vmi_check_rom(rom));
	EXPECT_NE(printk_log().find("VMI: Found ACME hypervisor, API version 3.1, ROM version 5.4\n"), std::string::npos)
		<< printk_log();
	// A null message means the ROM is passed over in silence. The last three rows are accepted
	// despite the spoiled field, with only a warning or an UNKNOWN in the text.
	struct {
		const char *what;
		int off, width;
		u32 value;
		bool taken;
		const char *message;
	} cases[] = {
		{"option-ROM signature", 0, 2, 0xaa56, false, nullptr},
		{"VMI signature", 8, 4, 0x696d5664, false, nullptr},
		{"API major 2", 13, 1, 2, false, "VMI: Found mismatched rom version 2.1\n"},
		{"API major 4", 13, 1, 4, false, "VMI: Found mismatched rom version 4.1\n"},
		{"no PCI header", 24, 2, 0, false, "VMI: ROM does not contain PCI header.\n"},
		{"another vendor", 0x104, 2, 0x8086, true, "VMI: ROM from unknown manufacturer\n"},
		{"no PnP header", 26, 2, 0, true, "VMI: Found UNKNOWN UNKNOWN, API version 3.1"},
		{"no product name", 0x210, 2, 0, true, "VMI: Found ACME UNKNOWN"},
	};
	for (auto &k : cases) {
		make_rom();
		printk_log().clear();
		// Writes the low width bytes of the value. For API major 2 only byte 13 changes, so the
		// message says 2.1 with the minor version intact.
		memcpy(rom + k.off, &k.value, k.width);
		EXPECT_EQ(vmi_check_rom(rom), k.taken) << k.what;
		if (k.message)
			EXPECT_NE(printk_log().find(k.message), std::string::npos) << k.what << ": " << printk_log();
		else
			EXPECT_EQ(printk_log(), "") << k.what;
	}
}

// Each relocation type as the table filling takes it.
TEST_F(Vmi, TableFilling)
{
	// One answer for each outcome: a direct call, a no-op, an unknown type, a call that needs a
	// wrapper, and a page-table call.
	answers[VMI_CALL_CLTS] = {VMI_RELOCATION_CALL_REL, (unsigned long)rom_a};
	answers[VMI_CALL_IODelay] = {VMI_RELOCATION_NOP, 0};
	answers[VMI_CALL_GetTR] = {7, (unsigned long)rom_b};
	answers[VMI_CALL_SetTR] = {VMI_RELOCATION_CALL_REL, (unsigned long)rom_b};
	answers[VMI_CALL_SetPxE] = {VMI_RELOCATION_CALL_REL, (unsigned long)rom_a};
	vmi_activate();
	EXPECT_EQ((void *)pv_cpu_ops.clts, (void *)rom_a) << "a call: the ROM routine";
	EXPECT_NE((void *)pv_cpu_ops.io_delay, (void *)native_io_delay) << "a no-op: the kernel's empty routine";
	EXPECT_NE((void *)pv_cpu_ops.io_delay, nullptr);
	EXPECT_EQ((void *)pv_cpu_ops.store_tr, (void *)native_store_tr) << "an unknown type: left native";
	EXPECT_NE(printk_log().find("VMI: Unknown relocation type 7 for GetTR\n"), std::string::npos) << printk_log();
	EXPECT_NE((void *)pv_cpu_ops.load_tr_desc, (void *)rom_b) << "a wrapped call: the kernel's wrapper";
	EXPECT_NE((void *)pv_cpu_ops.load_tr_desc, nullptr);
	EXPECT_NE((void *)pv_mmu_ops.set_pte, nullptr) << "SetPxE: the page-table wrappers";
	// SetUp cleared this table, so null proves that the filling did not touch the entry.
	EXPECT_EQ((void *)pv_mmu_ops.pte_update, nullptr) << "no UpdatePxE: left as it was";
	EXPECT_EQ((void *)pv_irq_ops.irq_disable, (void *)saved_irq_ops.irq_disable) << "not offered: left as it was";
	EXPECT_EQ((unsigned long)pv_cpu_ops.iret, 0x0badbab0ul) << "must be patched, never called";
	EXPECT_EQ(pv_init_ops.patch, vmi_patch);
	EXPECT_STREQ(pv_info.name, "vmi");

	// A wrapper has to come back: a jump for a wrapped call is fatal.
	answers[VMI_CALL_SetTR] = {VMI_RELOCATION_JUMP_REL, (unsigned long)rom_b};
	// The death test runs in a child process, so the parent survives the fatal signal.
	EXPECT_EXIT(vmi_activate(), ::testing::KilledBySignal(SIGILL), "");
}

TEST_F(Vmi, SitePatching)
{
	answers[VMI_CALL_DisableInterrupts] = {VMI_RELOCATION_CALL_REL, 0x1000};
	answers[VMI_CALL_IRET] = {VMI_RELOCATION_JUMP_REL, 0x2000};
	answers[VMI_CALL_EnableInterrupts] = {VMI_RELOCATION_NOP, 0};
	u8 buf[8];
	// The address the site will run at, which differs from where buf lies; displacements must be
	// computed from it.
	const unsigned long at = 0x800;
	// The result is the number of bytes the site still needs: 5 for a call or jump, 0 for a no-op,
	// and the full length when the site is left alone. An op of 0xaa is the filler, meaning
	// nothing was written.
	struct {
		const char *what;
		u8 type;
		unsigned len, result;
		u8 op;
		u32 target;
	} cases[] = {
		{"call", PARAVIRT_PATCH(pv_irq_ops.irq_disable), 6, 5, 0xe8, 0x1000},
		{"jump", PARAVIRT_PATCH(pv_cpu_ops.iret), 5, 5, 0xe9, 0x2000},
		{"no-op", PARAVIRT_PATCH(pv_irq_ops.irq_enable), 6, 0, 0xaa, 0},
		{"not offered", PARAVIRT_PATCH(pv_irq_ops.save_fl), 6, 6, 0xaa, 0},
		{"another type", PARAVIRT_PATCH(pv_cpu_ops.clts), 6, 6, 0xaa, 0},
	};
	for (auto &k : cases) {
		memset(buf, 0xaa, sizeof(buf));
		EXPECT_EQ(vmi_patch(k.type, CLBR_ANY, buf, at, k.len), k.result) << k.what;
		EXPECT_EQ(buf[0], k.op) << k.what;
		if (k.target) {
			u32 rel;
			memcpy(&rel, buf + 1, 4);
			// Adding the displacement to the end of the instruction must give the target: for the
			// call 0x800 + 5 + 0x7fb = 0x1000.
			EXPECT_EQ(at + 5 + rel, k.target) << k.what;
		}
	}
	// A site too short for a call, and a type the patcher cannot place.
	const auto bug = ::testing::KilledBySignal(SIGILL);
	// A call takes five bytes, so four cannot hold it, and this must stop rather than write past
	// the site.
	EXPECT_EXIT(vmi_patch(PARAVIRT_PATCH(pv_irq_ops.irq_disable), CLBR_ANY, buf, at, 4), bug, "");
	answers[VMI_CALL_SYSEXIT] = {9, 0x3000};
	// Six bytes would be enough here, so the unknown type 9 alone is what makes it fatal.
	EXPECT_EXIT(vmi_patch(PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit), CLBR_ANY, buf, at, 6), bug, "");
}
