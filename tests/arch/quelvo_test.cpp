// The quelvo guest's routines against a pretend host that records every
// hypercall: the queued-call ring and its full case, the CPUID filter, the
// clock event's bounds, the early console's 16-character cut, the clock
// without a TSC, the page-table calls and the patching of the
// interrupt-flag sites.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include <asm/quelvo.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <kavix/clockchips.h>
#include <kavix/errno.h>
#include <kavix/mm_types.h>
#include <kavix/string.h>

namespace {

// Drives the guest's routines as ordinary function calls and checks what they return, what they
// leave in quelvo_data and which hypercalls they make. The fake quelvo_hcall appends what it is
// given to calls; a test clears that list, acts, then compares the whole list, so an extra or
// reordered call fails as well. Tests steer the other fakes through globals such as lazy,
// cpuid_out and ratelimit_left. State private to the guest's routines is not reset by SetUp and
// carries over between tests.
struct hcall {
	unsigned long call, a1, a2, a3;
	// Memberwise equality lets EXPECT_EQ compare whole call lists. Arguments a call does not use
	// take part too, and are expected to be 0.
	bool operator==(const hcall &) const = default;
};
std::vector<hcall> calls;
std::string notified; // the text of the last notify call
// Decides whether the guest queues a call or makes it at once. Tests set it by hand; the fake
// paravirt_leave_lazy puts it back to NONE.
enum paravirt_lazy_mode lazy = PARAVIRT_LAZY_NONE;
// What the fake processor answers, in the order EAX, EBX, ECX, EDX.
unsigned cpuid_out[4];
int default_patches;
int ratelimit_left;

} // namespace

// ---- What the unit reaches: the host, the tables, the native CPUID ----

struct quelvo_data quelvo_data;
struct pv_irq_ops pv_irq_ops;

extern "C" {
unsigned long quelvo_hcall(unsigned long call, unsigned long a1, unsigned long a2, unsigned long a3)
{
	calls.push_back({call, a1, a2, a3});
	// The argument is a physical address, hence __va. The text is copied during the call, so the
	// check does not depend on what the buffer holds later; it must end in a NUL.
	if (call == QUELVO_HCALL_NOTIFY)
		notified = (const char *)__va(a1);
	return 0;
}
enum paravirt_lazy_mode paravirt_get_lazy_mode(void) { return lazy; }
void paravirt_leave_lazy(enum paravirt_lazy_mode mode)
{
	// The guest has to name the mode that is really active when it leaves it.
	EXPECT_EQ(lazy, mode);
	lazy = PARAVIRT_LAZY_NONE;
}
unsigned paravirt_patch_default(u8, u16, void *, unsigned long, unsigned len)
{
	// The count is what shows that the default was taken: the length returned is just the site's
	// own, which can equal a template's length (save_fl at 5 bytes).
	default_patches++;
	return len;
}
void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	*eax = cpuid_out[0];
	*ebx = cpuid_out[1];
	*ecx = cpuid_out[2];
	*edx = cpuid_out[3];
}
void write_dt_entry(struct desc_struct *dt, int entry, u32 low, u32 high)
{
	// A descriptor is two 32-bit words, so entry 14 occupies words 28 and 29.
	u32 *d = (u32 *)dt + 2 * entry;
	d[0] = low;
	d[1] = high;
}
// Allows as many messages as ratelimit_left says, then refuses; once at 0 the count goes negative
// and stays refused.
int printk_ratelimit(void) { return ratelimit_left-- > 0; }
}

// Stand-ins for the templates, told apart by their bytes.
__asm__(".section .rodata\n"
	".globl quelvo_irq_disable_start, quelvo_irq_disable_end, quelvo_irq_enable_start, quelvo_irq_enable_end\n"
	".globl quelvo_restore_fl_start, quelvo_restore_fl_end, quelvo_save_fl_start, quelvo_save_fl_end\n"
	"quelvo_irq_disable_start: .byte 0xc7, 0x05, 1, 2, 3, 4, 0, 0, 0, 0\n"
	"quelvo_irq_disable_end:\n"
	"quelvo_irq_enable_start: .byte 0xc7, 0x05, 1, 2, 3, 4, 0, 2, 0, 0\n"
	"quelvo_irq_enable_end:\n"
	"quelvo_restore_fl_start: .byte 0xa3, 1, 2, 3, 4\n"
	"quelvo_restore_fl_end:\n"
	"quelvo_save_fl_start: .byte 0xa1, 1, 2, 3, 4\n"
	"quelvo_save_fl_end:\n"
	".text\n");

namespace {

class QuelvoTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(&quelvo_data, 0, sizeof(quelvo_data));
		// Status 0 means a pending slot, so the zeroing above would leave the ring looking full.
		// The status bytes must be set to free after it.
		memset(quelvo_data.hcall_status, QUELVO_SLOT_FREE, sizeof(quelvo_data.hcall_status));
		// Interrupt-flag operations made through the table act on the guest's own routines, so
		// their effect can be read from quelvo_data.irq_enabled.
		pv_irq_ops.save_fl = quelvo_save_fl;
		pv_irq_ops.restore_fl = quelvo_restore_fl;
		pv_irq_ops.irq_disable = quelvo_irq_disable;
		pv_irq_ops.irq_enable = quelvo_irq_enable;
		// Starts enabled, and after the zeroing, so that a routine which fails to restore the flag
		// is noticed.
		quelvo_data.irq_enabled = X86_EFLAGS_IF;
		calls.clear();
		lazy = PARAVIRT_LAZY_NONE;
		default_patches = 0;
		ratelimit_left = 10;
		printk_log().clear();
	}
	// The slots the calls so far left pending (the ring's cursor is the
	// unit's own and carries over from test to test).
	std::vector<int> pending_slots()
	{
		// Slot numbers come out in ascending order, not in the order the calls were queued.
		std::vector<int> v;
		for (int i = 0; i < QUELVO_RING_SLOTS; i++)
			if (quelvo_data.hcall_status[i] == 0)
				v.push_back(i);
		return v;
	}
	int pending()
	{
		int n = 0;
		for (u8 s : quelvo_data.hcall_status)
			n += s == 0;
		return n;
	}
};

TEST_F(QuelvoTest, QueuedCallsWaitInTheRingOnlyInsideALazyMode)
{
	struct thread_struct t = {};
	t.esp0 = 0xc1234000;
	// Outside a lazy mode the call goes straight to the host and takes no slot.
	quelvo_load_esp0(nullptr, &t);
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_SET_STACK, 0x69, 0xc1234000, 1}}), calls);
	EXPECT_TRUE(pending_slots().empty());

	calls.clear();
	lazy = PARAVIRT_LAZY_CPU;
	quelvo_load_esp0(nullptr, &t);
	EXPECT_TRUE(calls.empty());
	// The slot is looked up by its status because its number depends on how many calls earlier
	// tests queued.
	std::vector<int> slots = pending_slots();
	ASSERT_EQ(1u, slots.size());
	// EAX, EBX, ECX, EDX: the call, then the second, third and first argument.
	const quelvo_hcall_args &q = quelvo_data.hcalls[slots[0]];
	// The list is in register order, while argN holds the call's Nth argument: arg1 is 0x69, arg2
	// is 0xc1234000 and arg3 is 1.
	EXPECT_EQ((std::vector<u32>{QUELVO_HCALL_SET_STACK, 0xc1234000, 1, 0x69}),
		  (std::vector<u32>{q.arg0, q.arg2, q.arg3, q.arg1}));
	// Queued with interrupts off, and the flag back as it was.
	EXPECT_EQ(X86_EFLAGS_IF, quelvo_data.irq_enabled);

	// Leaving makes one flush call and does not repeat the queued one. The fake host never runs
	// the ring, so the slot itself stays pending.
	quelvo_leave_lazy_mode();
	EXPECT_EQ(PARAVIRT_LAZY_NONE, lazy);
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_FLUSH_ASYNC, 0, 0, 0}}), calls);
}

TEST_F(QuelvoTest, AFullRingMakesTheCallAtOnceAndTheNextFreeSlotIsReused)
{
	lazy = PARAVIRT_LAZY_MMU;
	// One call for each slot fills the ring exactly, wherever the cursor starts. No direct call
	// may appear yet: the last free slot must still be used.
	for (int i = 0; i < QUELVO_RING_SLOTS; i++)
		quelvo_flush_tlb_user();
	EXPECT_EQ(size_t(QUELVO_RING_SLOTS), pending_slots().size());
	EXPECT_TRUE(calls.empty());

	// The host has consumed nothing: this one cannot wait.
	quelvo_flush_tlb_kernel();
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_FLUSH_TLB, 1, 0, 0}}), calls);
	// User flushes carry 0 and kernel flushes 1, so zeros throughout prove that the direct call
	// did not overwrite a waiting slot.
	for (const quelvo_hcall_args &q : quelvo_data.hcalls)
		EXPECT_EQ(0u, q.arg1);

	// The host runs the ring: the slot after the last one filled (wrapping
	// from 63 to 0) takes the next call.
	memset(quelvo_data.hcall_status, QUELVO_SLOT_FREE, sizeof(quelvo_data.hcall_status));
	calls.clear();
	quelvo_flush_tlb_kernel();
	EXPECT_TRUE(calls.empty());
	std::vector<int> slots = pending_slots();
	ASSERT_EQ(1u, slots.size());
	// The 1 marks the new kernel flush; the slot held a 0 from the filling loop before it was
	// reused.
	EXPECT_EQ(1u, quelvo_data.hcalls[slots[0]].arg1);
	lazy = PARAVIRT_LAZY_NONE;
}

TEST_F(QuelvoTest, CpuidHidesWhatTheHostKeepsAndAlwaysOffersGlobalPages)
{
	// With all bits offered, the first row shows which ones pass. The second offers EDX without
	// 0x2000 and still expects it, so that bit is added, not just let through. The 0x80000000 rows
	// show a cap, not a fixed value: 0x8000000a becomes 0x80000008, but 0x80000004 stays. Leaf 0
	// passes unchanged.
	struct {
		unsigned leaf, eax, ecx, edx;
		unsigned want_eax, want_ecx, want_edx;
	} const cases[] = {
		{1, 0x663, 0xffffffff, 0xffffffff, 0x663, 0x2201, 0x07808101 | 0x2000},
		{1, 0x663, 0, 0x1 | 0x10 | 0x8 | 0x200 | 0x800 | 0x1000, 0x663, 0, 0x1 | 0x2000},
		{0x80000000, 0x8000000a, 0, 0, 0x80000008, 0, 0},
		{0x80000000, 0x80000004, 0, 0, 0x80000004, 0, 0},
		{0, 0xd, 0x6c65746e, 0x49656e69, 0xd, 0x6c65746e, 0x49656e69},
	};
	for (const auto &c : cases) {
		cpuid_out[0] = c.eax;
		// EBX is expected back untouched for each leaf in the table.
		cpuid_out[1] = 0x756e6547;
		cpuid_out[2] = c.ecx;
		cpuid_out[3] = c.edx;
		unsigned a = c.leaf, b = 0, cx = 0, d = 0;
		// The leaf goes in through EAX, and all four variables are overwritten with the answer.
		quelvo_cpuid(&a, &b, &cx, &d);
		EXPECT_EQ(c.want_eax, a) << c.leaf;
		EXPECT_EQ(0x756e6547u, b) << c.leaf;
		EXPECT_EQ(c.want_ecx, cx) << c.leaf;
		EXPECT_EQ(c.want_edx, d) << c.leaf;
	}
}

TEST_F(QuelvoTest, ClockEventsBelow100NsAreRefusedForTheCoreToRetry)
{
	EXPECT_EQ(-ETIME, quelvo_clockevent_set_next_event(99, nullptr));
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ("<7>quelvo_clockevent_set_next_event: small delta 99 ns\n", printk_log());
	// With the message budget spent the refusal must remain and only the message disappear, so the
	// log still holds the one line from the 99 ns attempt.
	ratelimit_left = 0;
	EXPECT_EQ(-ETIME, quelvo_clockevent_set_next_event(0, nullptr));
	EXPECT_EQ("<7>quelvo_clockevent_set_next_event: small delta 99 ns\n", printk_log());

	// 100 is the smallest delta accepted, and the largest 32-bit value passes unchanged.
	EXPECT_EQ(0, quelvo_clockevent_set_next_event(100, nullptr));
	EXPECT_EQ(0, quelvo_clockevent_set_next_event(0xffffffff, nullptr));
	quelvo_clockevent_set_mode(CLOCK_EVT_MODE_ONESHOT, nullptr);
	// Shutdown sends a delta of 0, while the one-shot mode sends nothing. A requested delta of 0
	// must therefore never reach the host, where it would look like a shutdown.
	quelvo_clockevent_set_mode(CLOCK_EVT_MODE_SHUTDOWN, nullptr);
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_SET_CLOCKEVENT, 100, 0, 0},
				      {QUELVO_HCALL_SET_CLOCKEVENT, 0xffffffff, 0, 0},
				      {QUELVO_HCALL_SET_CLOCKEVENT, 0, 0, 0}}),
		  calls);
}

TEST_F(QuelvoTest, EarlyConsoleWritesAtMost16CharactersACall)
{
	const char text[] = "0123456789abcdefXYZ";
	// The return value is the number of characters taken, so the caller carries on from text + 16.
	// The source has no NUL after 16 characters; the host must be given a terminated copy.
	EXPECT_EQ(16, early_put_chars(0, text, 19));
	EXPECT_EQ("0123456789abcdef", notified);
	EXPECT_EQ(3, early_put_chars(0, text + 16, 3));
	EXPECT_EQ("XYZ", notified);
	EXPECT_EQ(2u, calls.size());
}

TEST_F(QuelvoTest, WithoutATscTheClockIsTheHostsTimeAndSchedClockStartsAtTheBase)
{
	// A frequency of 0 stands for no usable TSC, so the time is built from the host's fields: 7 *
	// 1000000000 + 250.
	quelvo_data.tsc_khz = 0;
	quelvo_data.time_sec = 7;
	quelvo_data.time_nsec = 250;
	EXPECT_EQ(7000000250ull, quelvo_clock_read());
	quelvo_clock_base = 7000000000ull;
	EXPECT_EQ(250ull, quelvo_sched_clock());
	// 9000000250 less the base of 7000000000 gives 2000000250.
	quelvo_data.time_sec = 9;
	EXPECT_EQ(2000000250ull, quelvo_sched_clock());
	// The wall clock is whole seconds; the 250 ns are dropped.
	EXPECT_EQ(9ul, quelvo_get_wallclock());
}

TEST_F(QuelvoTest, PageTableWritesStoreThenTellTheHost)
{
	// No page table of the kernel's yet: a set_pte is the store alone.
	pv_pteval_t pte = 0;
	// This relies on no earlier test having loaded a page table with quelvo_write_cr3, since SetUp
	// does not undo that.
	quelvo_set_pte(&pte, 0x1003);
	EXPECT_EQ(0x1003ul, pte);
	EXPECT_TRUE(calls.empty());

	quelvo_write_cr3(0x00803000);
	EXPECT_EQ(0x00803000ul, quelvo_read_cr3());
	// Once a page table is loaded, the same call also asks for a flush with argument 1, as it has
	// no address space or address to name.
	quelvo_set_pte(&pte, 0x2003);
	EXPECT_EQ(0x2003ul, pte);

	static pgd_t dir[1024];
	struct mm_struct mm = {};
	mm.pgd = dir;
	// Here the address space is known, so the host gets the physical address of its top-level
	// table, the virtual address and the new value.
	quelvo_set_pte_at(&mm, 0x08048000, &pte, 0x3007);
	// Page alignment matters because the host is told the table's page and the entry's index, both
	// derived from the entry's address: byte offset 3072 / 4 = 768.
	static pv_pteval_t pmd_page[1024] __attribute__((aligned(4096)));
	quelvo_set_pmd(&pmd_page[768], 0x4067);
	// Flushing one address is expressed as setting its entry to 0 in the table loaded by
	// quelvo_write_cr3.
	quelvo_flush_tlb_single(0x0804a000);
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_NEW_PGTABLE, 0x00803000, 0, 0},
				      {QUELVO_HCALL_FLUSH_TLB, 1, 0, 0},
				      {QUELVO_HCALL_SET_PTE, __pa(dir), 0x08048000, 0x3007},
				      {QUELVO_HCALL_SET_PMD, __pa(pmd_page), 768, 0},
				      {QUELVO_HCALL_SET_PTE, 0x00803000, 0x0804a000, 0}}),
		  calls);
	EXPECT_EQ(0x4067ul, pmd_page[768]);
}

TEST_F(QuelvoTest, ControlRegistersAreRememberedAndOnlyTheTaskSwitchedBitReachesTheHost)
{
	// 0x8005003b contains the task-switched bit, 8, so the host is told 8. Clearing it gives
	// 0x80050033 and a call with 0. The reads add no calls.
	quelvo_write_cr0(0x8005003b);
	EXPECT_EQ(0x8005003bul, quelvo_read_cr0());
	quelvo_clts();
	EXPECT_EQ(0x80050033ul, quelvo_read_cr0());
	quelvo_data.cr2 = 0xb7f00010;
	EXPECT_EQ(0xb7f00010ul, quelvo_read_cr2());
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_TS, 8, 0, 0}, {QUELVO_HCALL_TS, 0, 0, 0}}), calls);
}

TEST_F(QuelvoTest, DescriptorTablesGoToTheHostEntryByEntry)
{
	static struct desc_struct table[GDT_ENTRIES];
	quelvo_write_idt_entry(table, 14, 0x00601234, 0xc0108e00);
	EXPECT_EQ(0x00601234u, ((u32 *)table)[28]);
	// The limit is the table's last byte, so 3 * 8 - 1 = 23 means three entries. Those are still
	// zero, as only entry 14 was written.
	struct desc_ptr idt = {3 * 8 - 1, (unsigned long)table};
	calls.clear();
	quelvo_load_idt(&idt);
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_LOAD_IDT_ENTRY, 0, 0, 0},
				      {QUELVO_HCALL_LOAD_IDT_ENTRY, 1, 0, 0},
				      {QUELVO_HCALL_LOAD_IDT_ENTRY, 2, 0, 0}}),
		  calls);
	struct desc_ptr gdt = {GDT_SIZE - 1, (unsigned long)table};
	calls.clear();
	quelvo_load_gdt(&gdt);
	// The GDT goes over as a whole, by address and entry count, so changing one entry announces
	// all 32 again.
	quelvo_write_gdt_entry(table, 6, 1, 2);
	EXPECT_EQ((std::vector<hcall>{{QUELVO_HCALL_LOAD_GDT, __pa(table), 32, 0},
				      {QUELVO_HCALL_LOAD_GDT, __pa(table), 32, 0}}),
		  calls);
}

TEST_F(QuelvoTest, InterruptFlagSitesBecomeOneAccessWhenTheyFit)
{
	// A template is used when the site is at least as long: restore_fl puts 5 bytes into a site of
	// 10, while save_fl at 4 and irq_disable at 9 are one byte short. Operations without a
	// template go to the default whatever the length.
	struct {
		u8 type;
		unsigned len;
		unsigned want; // bytes of the replacement; 0: left to the default
	} const cases[] = {
		{PARAVIRT_PATCH(pv_irq_ops.irq_disable), 10, 10},
		{PARAVIRT_PATCH(pv_irq_ops.irq_enable), 10, 10},
		{PARAVIRT_PATCH(pv_irq_ops.restore_fl), 10, 5},
		{PARAVIRT_PATCH(pv_irq_ops.save_fl), 5, 5},
		{PARAVIRT_PATCH(pv_irq_ops.save_fl), 4, 0},
		{PARAVIRT_PATCH(pv_irq_ops.irq_disable), 9, 0},
		{PARAVIRT_PATCH(pv_irq_ops.safe_halt), 10, 0},
		{PARAVIRT_PATCH(pv_cpu_ops.iret), 6, 0},
	};
	for (const auto &c : cases) {
		u8 buf[16] = {};
		default_patches = 0;
		unsigned n = quelvo_patch(c.type, CLBR_EAX, buf, 0, c.len);
		if (c.want) {
			EXPECT_EQ(c.want, n) << int(c.type);
			EXPECT_EQ(0, default_patches) << int(c.type);
		} else {
			EXPECT_EQ(c.len, n) << int(c.type);
			EXPECT_EQ(1, default_patches) << int(c.type);
		}
	}
	u8 buf[10];
	ASSERT_EQ(10u, quelvo_patch(PARAVIRT_PATCH(pv_irq_ops.irq_enable), CLBR_EAX, buf, 0, 10));
	// The enable and disable templates have the same length and differ in one byte, so only
	// comparing the bytes would reveal a mix-up.
	EXPECT_EQ(0, memcmp(buf, quelvo_irq_enable_start, 10));
}

} // namespace
