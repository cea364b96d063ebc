// The guest side of the quelvo hypervisor interface: the call numbers of its
// software interrupt and the page the guest shares with the host.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/paravirt.h>
#include <kavix/clockchips.h>

#define QUELVO_TRAP_ENTRY 0x1f

#define QUELVO_HCALL_FLUSH_ASYNC 0
#define QUELVO_HCALL_INIT 1
#define QUELVO_HCALL_CRASH 2
#define QUELVO_HCALL_LOAD_GDT 3
#define QUELVO_HCALL_NEW_PGTABLE 4
#define QUELVO_HCALL_FLUSH_TLB 5
#define QUELVO_HCALL_LOAD_IDT_ENTRY 6
#define QUELVO_HCALL_SET_STACK 7
#define QUELVO_HCALL_TS 8
#define QUELVO_HCALL_SET_CLOCKEVENT 9
#define QUELVO_HCALL_HALT 10
#define QUELVO_HCALL_SET_PTE 14
#define QUELVO_HCALL_SET_PMD 15
#define QUELVO_HCALL_LOAD_TLS 16
#define QUELVO_HCALL_NOTIFY 17

#define QUELVO_IRQS 32
#define QUELVO_RING_SLOTS 64
#define QUELVO_SLOT_FREE 0xff

// One queued call, in the order of the registers it would have gone in:
// EAX, EBX, ECX, EDX.
struct quelvo_hcall_args {
	u32 arg0; // call number
	u32 arg2;
	u32 arg3;
	u32 arg1;
};

struct quelvo_data {
	u32 irq_enabled;        // the guest's interrupt flag: 0x200 or 0
	u32 blocked_interrupts; // bit n: line n masked
	u32 cr2;                // host: address of the last page fault
	u32 time_sec;           // host: wall-clock time
	u32 time_nsec;
	u8 hcall_status[QUELVO_RING_SLOTS]; // 0xff free, 0 pending
	struct quelvo_hcall_args hcalls[QUELVO_RING_SLOTS];
	u32 reserve_mem; // host: bytes at the top the guest leaves alone
	u32 tsc_khz;     // host: 0 when the TSC is not to be used
	u32 pgdir;       // host: physical address of the first page directory
	u32 noirq_start; // no interrupt is delivered with EIP in [start, end)
	u32 noirq_end;
	u32 kernel_address;
	u32 syscall_vec;
};
static_assert(__builtin_offsetof(struct quelvo_data, cr2) == 8);
static_assert(__builtin_offsetof(struct quelvo_data, time_sec) == 12);
static_assert(__builtin_offsetof(struct quelvo_data, hcall_status) == 20);
static_assert(__builtin_offsetof(struct quelvo_data, hcalls) == 84);
static_assert(__builtin_offsetof(struct quelvo_data, reserve_mem) == 1108);
static_assert(__builtin_offsetof(struct quelvo_data, pgdir) == 1116);
static_assert(__builtin_offsetof(struct quelvo_data, syscall_vec) == 1132);
static_assert(sizeof(struct quelvo_data) == 1136);

KAPI struct quelvo_data quelvo_data;
// The code range quelvo_iret re-enables interrupts in.
KAPI char quelvo_noirq_start[], quelvo_noirq_end[];

// A call made at once; its result is the host's EAX.
KAPI unsigned long quelvo_hcall(unsigned long call, unsigned long arg1, unsigned long arg2, unsigned long arg3);
// A call queued in the shared ring while a lazy mode batches, else made now.
KAPI void quelvo_lazy_hcall(unsigned long call, unsigned long arg1, unsigned long arg2, unsigned long arg3);

// The interrupt-flag sites become one access to irq_enabled each.
KAPI const u8 quelvo_irq_disable_start[], quelvo_irq_disable_end[];
KAPI const u8 quelvo_irq_enable_start[], quelvo_irq_enable_end[];
KAPI const u8 quelvo_restore_fl_start[], quelvo_restore_fl_end[];
KAPI const u8 quelvo_save_fl_start[], quelvo_save_fl_end[];

KAPI void quelvo_entry(void);
KAPI void __noreturn quelvo_init(void);
KAPI void quelvo_iret(void);
KAPI void quelvo_leave_lazy_mode(void);
KAPI void quelvo_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx) __attribute__((regparm(3)));
KAPI unsigned quelvo_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
	__attribute__((regparm(3)));
KAPI int early_put_chars(u32 vtermno, const char *buf, int count);
KAPI u64 quelvo_clock_read(void);
KAPI unsigned long long quelvo_sched_clock(void);
KAPI unsigned long quelvo_get_wallclock(void);

struct desc_struct;
struct desc_ptr;
struct thread_struct;
struct tss_struct;
struct mm_struct;
struct clocksource;
struct clock_event_device;

// The table routines.
KAPI unsigned long quelvo_save_fl(void);
KAPI void quelvo_restore_fl(unsigned long flags);
KAPI void quelvo_irq_disable(void);
KAPI void quelvo_irq_enable(void);
KAPI void quelvo_safe_halt(void);
KAPI void quelvo_write_idt_entry(struct desc_struct *dt, int entrynum, u32 low, u32 high) __pvregs;
KAPI void quelvo_load_idt(const struct desc_ptr *desc) __pvregs;
KAPI void quelvo_load_gdt(const struct desc_ptr *desc) __pvregs;
KAPI void quelvo_write_gdt_entry(struct desc_struct *dt, int entrynum, u32 low, u32 high) __pvregs;
KAPI void quelvo_load_tls(struct thread_struct *t, unsigned int cpu) __pvregs;
KAPI void quelvo_load_esp0(struct tss_struct *tss, struct thread_struct *thread) __pvregs;
KAPI void quelvo_set_ldt(const void *desc, unsigned entries) __pvregs;
KAPI void quelvo_load_tr_desc(void);
KAPI void quelvo_set_debugreg(int regno, unsigned long value) __pvregs;
KAPI void quelvo_wbinvd(void);
KAPI void quelvo_apic_write(unsigned long reg, unsigned long v) __pvregs;
KAPI unsigned long quelvo_apic_read(unsigned long reg) __pvregs;
KAPI unsigned long quelvo_read_cr4(void);
KAPI void quelvo_write_cr4(unsigned long value) __pvregs;
KAPI void quelvo_write_cr0(unsigned long value) __pvregs;
KAPI unsigned long quelvo_read_cr0(void);
KAPI void quelvo_clts(void);
KAPI unsigned long quelvo_read_cr2(void);
KAPI void quelvo_write_cr3(unsigned long value) __pvregs;
KAPI unsigned long quelvo_read_cr3(void);
KAPI void quelvo_set_pte(pv_pteval_t *ptep, pv_pteval_t value) __pvregs;
KAPI void quelvo_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t value)
	__pvregs;
KAPI void quelvo_set_pmd(pv_pteval_t *pmdp, pv_pteval_t value) __pvregs;
KAPI void quelvo_flush_tlb_single(unsigned long addr) __pvregs;
KAPI void quelvo_flush_tlb_user(void);
KAPI void quelvo_flush_tlb_kernel(void);

KAPI void quelvo_clockevent_set_mode(enum clock_event_mode mode, struct clock_event_device *evt);
KAPI struct clocksource quelvo_clock;
KAPI u64 quelvo_clock_base;
KAPI int quelvo_clockevent_set_next_event(unsigned long delta, struct clock_event_device *evt);
