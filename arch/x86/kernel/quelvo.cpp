// The quelvo guest's replacements for the privileged operations: the kernel
// runs at privilege level 1, so each of them becomes a store to the page it
// shares with the host, a hypercall, or a call queued in that page's ring
// for the host to run at the next flush.
#include <asm/quelvo.h>
#include <asm/bug.h>
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <kavix/clockchips.h>
#include <kavix/clocksource.h>
#include <kavix/errno.h>
#include <kavix/mm_types.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/time.h>

namespace {

unsigned next_call; // the ring slot the next queued call takes
unsigned long current_cr0, current_cr3;

} // namespace

// ---- Hypercalls ----

void quelvo_lazy_hcall(unsigned long call, unsigned long arg1, unsigned long arg2, unsigned long arg3)
{
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_NONE) {
		quelvo_hcall(call, arg1, arg2, arg3);
		return;
	}
	IrqSaveGuard irqs;
	// The host has not yet run what this slot held: rather than wait, the
	// call goes straight to it (the host runs the ring first).
	if (quelvo_data.hcall_status[next_call] != QUELVO_SLOT_FREE) {
		quelvo_hcall(call, arg1, arg2, arg3);
		return;
	}
	struct quelvo_hcall_args *slot = &quelvo_data.hcalls[next_call];
	slot->arg0 = (u32)call;
	slot->arg1 = (u32)arg1;
	slot->arg2 = (u32)arg2;
	slot->arg3 = (u32)arg3;
	// The host reads the ring while the guest runs: the arguments before
	// the status byte that hands the slot over.
	wmb();
	quelvo_data.hcall_status[next_call] = 0;
	if (++next_call == QUELVO_RING_SLOTS)
		next_call = 0;
}

void quelvo_leave_lazy_mode(void)
{
	paravirt_leave_lazy(paravirt_get_lazy_mode());
	quelvo_hcall(QUELVO_HCALL_FLUSH_ASYNC, 0, 0, 0);
}

// ---- Interrupt flag ----

unsigned long quelvo_save_fl(void) { return quelvo_data.irq_enabled; }
void quelvo_restore_fl(unsigned long flags) { quelvo_data.irq_enabled = (u32)flags; }
void quelvo_irq_disable(void) { quelvo_data.irq_enabled = 0; }
void quelvo_irq_enable(void) { quelvo_data.irq_enabled = X86_EFLAGS_IF; }
void quelvo_safe_halt(void) { quelvo_hcall(QUELVO_HCALL_HALT, 0, 0, 0); }

// ---- Descriptor tables ----

void quelvo_write_idt_entry(struct desc_struct *dt, int entrynum, u32 low, u32 high)
{
	write_dt_entry(dt, entrynum, low, high);
	quelvo_hcall(QUELVO_HCALL_LOAD_IDT_ENTRY, (unsigned long)entrynum, low, high);
}

void quelvo_load_idt(const struct desc_ptr *desc)
{
	const u32 *idt = (const u32 *)desc->address;
	for (unsigned i = 0; i < (desc->size + 1u) / 8; i++)
		quelvo_hcall(QUELVO_HCALL_LOAD_IDT_ENTRY, i, idt[2 * i], idt[2 * i + 1]);
}

void quelvo_load_gdt(const struct desc_ptr *desc)
{
	BUG_ON((desc->size + 1u) / 8 != GDT_ENTRIES);
	quelvo_hcall(QUELVO_HCALL_LOAD_GDT, __pa(desc->address), GDT_ENTRIES, 0);
}

void quelvo_write_gdt_entry(struct desc_struct *dt, int entrynum, u32 low, u32 high)
{
	write_dt_entry(dt, entrynum, low, high);
	quelvo_hcall(QUELVO_HCALL_LOAD_GDT, __pa(dt), GDT_ENTRIES, 0);
}

void quelvo_load_tls(struct thread_struct *t, unsigned int cpu)
{
	// A GS still holding a TLS selector would be reloaded from the old
	// descriptor when the host changes it under us.
	loadsegment(gs, 0);
	quelvo_lazy_hcall(QUELVO_HCALL_LOAD_TLS, __pa(&t->tls_array), cpu, 0);
}

void quelvo_load_esp0(struct tss_struct *, struct thread_struct *thread)
{
	quelvo_lazy_hcall(QUELVO_HCALL_SET_STACK, __KERNEL_DS | 1, thread->esp0, THREAD_SIZE / PAGE_SIZE);
}

// The host owns these: the guest has nothing to do.
void quelvo_set_ldt(const void *, unsigned) {}
void quelvo_load_tr_desc(void) {}
void quelvo_set_debugreg(int, unsigned long) {}
void quelvo_wbinvd(void) {}
void quelvo_apic_write(unsigned long, unsigned long) {}
unsigned long quelvo_apic_read(unsigned long) { return 0; }
unsigned long quelvo_read_cr4(void) { return 0; }
void quelvo_write_cr4(unsigned long) {}

// ---- Control registers ----

void quelvo_write_cr0(unsigned long value)
{
	quelvo_lazy_hcall(QUELVO_HCALL_TS, value & X86_CR0_TS, 0, 0);
	current_cr0 = value;
}

unsigned long quelvo_read_cr0(void) { return current_cr0; }

void quelvo_clts(void)
{
	quelvo_lazy_hcall(QUELVO_HCALL_TS, 0, 0, 0);
	current_cr0 &= ~(unsigned long)X86_CR0_TS;
}

unsigned long quelvo_read_cr2(void) { return quelvo_data.cr2; }

void quelvo_write_cr3(unsigned long value)
{
	quelvo_lazy_hcall(QUELVO_HCALL_NEW_PGTABLE, value, 0, 0);
	current_cr3 = value;
}

unsigned long quelvo_read_cr3(void) { return current_cr3; }

// ---- Page tables: the host uses them as they are, so a change only needs
// its stale translations dropped ----

void quelvo_set_pte(pv_pteval_t *ptep, pv_pteval_t value)
{
	*ptep = value;
	// Which page directory holds it is unknown here: drop them all, once
	// the host runs on the kernel's own tables.
	if (current_cr3)
		quelvo_lazy_hcall(QUELVO_HCALL_FLUSH_TLB, 1, 0, 0);
}

void quelvo_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t value)
{
	*ptep = value;
	quelvo_lazy_hcall(QUELVO_HCALL_SET_PTE, __pa(mm->pgd), addr, value);
}

void quelvo_set_pmd(pv_pteval_t *pmdp, pv_pteval_t value)
{
	*pmdp = value;
	unsigned long pa = __pa(pmdp);
	quelvo_lazy_hcall(QUELVO_HCALL_SET_PMD, pa & PAGE_MASK, (pa & ~PAGE_MASK) / 4, 0);
}

void quelvo_flush_tlb_single(unsigned long addr)
{
	quelvo_lazy_hcall(QUELVO_HCALL_SET_PTE, current_cr3, addr, 0);
}

void quelvo_flush_tlb_user(void) { quelvo_lazy_hcall(QUELVO_HCALL_FLUSH_TLB, 0, 0, 0); }
void quelvo_flush_tlb_kernel(void) { quelvo_lazy_hcall(QUELVO_HCALL_FLUSH_TLB, 1, 0, 0); }

// ---- Processor features ----

#define QUELVO_LEAF1_ECX 0x00002201u // sse3, ssse3, cx16
#define QUELVO_LEAF1_EDX 0x07808101u // fpu, cx8, cmov, mmx, fxsr, sse, sse2
#define QUELVO_LEAF1_PGE (1u << 13)

// The guest must not rely on what the host keeps for itself: large pages,
// the TSC as a feature, its APIC, SYSENTER and MTRRs. Global pages the host
// honours for it.
void quelvo_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	unsigned int leaf = *eax;
	native_cpuid(eax, ebx, ecx, edx);
	if (leaf == 1) {
		*ecx &= QUELVO_LEAF1_ECX;
		*edx = (*edx & QUELVO_LEAF1_EDX) | QUELVO_LEAF1_PGE;
	} else if (leaf == 0x80000000 && *eax > 0x80000008) {
		*eax = 0x80000008;
	}
}

// ---- Time ----

struct clocksource quelvo_clock = {
	.name = "quelvo",
	.list = {},
	.rating = 400,
	.read = quelvo_clock_read,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 1u << 22,
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.vread = nullptr,
	.resume = nullptr,
	.cycles_per_tick = 0,
	.shifted_ns_per_tick = 0,
	.last_cycles = 0,
	.shifted_ns = 0,
	.ntp_error = 0,
	.watchdog_link = {},
	.watchdog_last = 0,
};
u64 quelvo_clock_base;

u64 quelvo_clock_read(void)
{
	if (quelvo_data.tsc_khz)
		return __native_read_tsc();
	// The host writes seconds and nanoseconds apart: a reading that saw the
	// seconds change under it is taken again.
	u32 sec, nsec;
	do {
		sec = ACCESS_ONCE(quelvo_data.time_sec);
		rmb();
		nsec = ACCESS_ONCE(quelvo_data.time_nsec);
		rmb();
	} while (sec != ACCESS_ONCE(quelvo_data.time_sec));
	return (u64)sec * NSEC_PER_SEC + nsec;
}

unsigned long long quelvo_sched_clock(void)
{
	return ((quelvo_clock_read() - quelvo_clock_base) * quelvo_clock.mult) >> quelvo_clock.shift;
}

unsigned long quelvo_get_wallclock(void) { return quelvo_data.time_sec; }

#define QUELVO_MIN_DELTA_NS 100

int quelvo_clockevent_set_next_event(unsigned long delta, struct clock_event_device *)
{
	if (delta < QUELVO_MIN_DELTA_NS) {
		if (printk_ratelimit())
			printk(KERN_DEBUG "%s: small delta %lu ns\n", __func__, delta);
		return -ETIME;
	}
	quelvo_hcall(QUELVO_HCALL_SET_CLOCKEVENT, delta, 0, 0);
	return 0;
}

void quelvo_clockevent_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
	switch (mode) {
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		quelvo_hcall(QUELVO_HCALL_SET_CLOCKEVENT, 0, 0, 0);
		break;
	case CLOCK_EVT_MODE_PERIODIC:
		BUG(); // the device never offers it: the host only does one-shot
	case CLOCK_EVT_MODE_ONESHOT:
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

// ---- Early console ----

#define QUELVO_NOTIFY_CHARS 16

int early_put_chars(u32, const char *buf, int count)
{
	char scratch[QUELVO_NOTIFY_CHARS + 1];
	int len = count < QUELVO_NOTIFY_CHARS ? count : QUELVO_NOTIFY_CHARS;
	if (len < 0)
		len = 0;
	memcpy(scratch, buf, (size_t)len);
	scratch[len] = '\0';
	quelvo_hcall(QUELVO_HCALL_NOTIFY, __pa(scratch), 0, 0);
	return len;
}

// ---- Patching ----


namespace {

struct quelvo_template {
	const u8 *start, *end;
};

quelvo_template quelvo_replacement(u8 type)
{
	switch (type) {
	case PARAVIRT_PATCH(pv_irq_ops.save_fl):
		return {quelvo_save_fl_start, quelvo_save_fl_end};
	case PARAVIRT_PATCH(pv_irq_ops.restore_fl):
		return {quelvo_restore_fl_start, quelvo_restore_fl_end};
	case PARAVIRT_PATCH(pv_irq_ops.irq_disable):
		return {quelvo_irq_disable_start, quelvo_irq_disable_end};
	case PARAVIRT_PATCH(pv_irq_ops.irq_enable):
		return {quelvo_irq_enable_start, quelvo_irq_enable_end};
	default:
		return {nullptr, nullptr};
	}
}

} // namespace

unsigned quelvo_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
{
	quelvo_template t = quelvo_replacement(type);
	if (t.start && (unsigned)(t.end - t.start) <= len) {
		memcpy(insnbuf, t.start, (size_t)(t.end - t.start));
		return (unsigned)(t.end - t.start);
	}
	return paravirt_patch_default(type, clobbers, insnbuf, addr, len);
}
