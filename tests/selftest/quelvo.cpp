// The kernel as a quelvo guest, checked against what the host does with the
// shared page: privilege level 1, interrupt-flag sites rewritten into
// accesses of irq_enabled, queued calls left pending until the flush and
// then consumed, the host's clock moving and its timer ticking, the
// processor features the guest may not rely on gone from CPUID.
#include <kavix/selftest.h>
#include <asm/quelvo.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>

KSELFTEST_THREADS(quelvo)
{
	if (strcmp(pv_info.name, "quelvo"))
		return KT_SKIP("not a quelvo guest");
	unsigned long cs;
	__asm__ __volatile__("movl %%cs, %0" : "=r"(cs));
	KT_EXPECT_EQ(cs & 3, 1ul);
	KT_EXPECT_EQ(pv_info.kernel_rpl, 1u);

	// The flag lives in the page, and the patched sites are single
	// accesses to it: no call remains at any of them.
	local_irq_disable();
	KT_EXPECT_EQ(quelvo_data.irq_enabled, 0u);
	KT_EXPECT(irqs_disabled());
	local_irq_enable();
	KT_EXPECT_EQ(quelvo_data.irq_enabled, 0x200u);
	int calls = 0;
	for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++)
		if (p->instrtype >= PARAVIRT_PATCH(pv_irq_ops.save_fl) &&
		    p->instrtype <= PARAVIRT_PATCH(pv_irq_ops.irq_enable) && (p->instr[0] == 0xe8 || p->instr[0] == 0xff))
			calls++;
	KT_EXPECT_EQ(calls, 0);

	// A queued call waits in the ring until the flush runs it.
	unsigned long flags;
	local_irq_save(flags);
	arch_enter_lazy_mmu_mode();
	int before = 0, during = 0, after = 0;
	for (int i = 0; i < QUELVO_RING_SLOTS; i++)
		before += quelvo_data.hcall_status[i] != QUELVO_SLOT_FREE;
	__flush_tlb();
	for (int i = 0; i < QUELVO_RING_SLOTS; i++)
		during += quelvo_data.hcall_status[i] != QUELVO_SLOT_FREE;
	arch_leave_lazy_mmu_mode();
	for (int i = 0; i < QUELVO_RING_SLOTS; i++)
		after += quelvo_data.hcall_status[i] != QUELVO_SLOT_FREE;
	local_irq_restore(flags);
	KT_EXPECT_EQ(before, 0);
	KT_EXPECT_EQ(during, 1);
	KT_EXPECT_EQ(after, 0);

	// Time: the clock moves and the one-shot timer keeps the tick going.
	u64 c0 = quelvo_clock_read();
	unsigned long j0 = jiffies;
	msleep(50);
	KT_EXPECT(quelvo_clock_read() > c0);
	KT_EXPECT(jiffies - j0 >= 50);
	KT_EXPECT(quelvo_get_wallclock() > 1000000000ul); // after 2001: the host's RTC

	unsigned int a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
	KT_EXPECT_EQ(d & ((1u << 3) | (1u << 4) | (1u << 9) | (1u << 11) | (1u << 12)), 0u);
	KT_EXPECT(d & (1u << 13));
}
