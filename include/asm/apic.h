// The local APIC of each processor: its register map, access through the
// paravirt APIC table, the boot-time globals that describe the machine's
// APICs, and the operations of the local APIC and its timer.
#pragma once

#include <asm/hw_irq.h> // init_bsp_APIC, apic_intr_init, apic_is_mapped, apic_fixmap_base

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <asm/paravirt.h>
#include <asm/msr.h> // MSR_IA32_APICBASE

// ---- Register offsets and fields ----
#define APIC_DEFAULT_PHYS_BASE 0xfee00000UL
#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_TASKPRI 0x80
#define APIC_TPRI_MASK 0xff
#define APIC_EOI 0xb0
#define APIC_RRR 0xc0 // remote read
#define APIC_LDR 0xd0
#define APIC_LDR_MASK (0xffu << 24)
#define APIC_DFR 0xe0
#define APIC_DFR_FLAT 0xffffffffu
#define APIC_DFR_CLUSTER 0x0fffffffu
#define APIC_SPIV 0xf0
#define APIC_SPIV_FOCUS_DISABLED (1u << 9)
#define APIC_SPIV_APIC_ENABLED (1u << 8)
#define APIC_ISR 0x100
#define APIC_TMR 0x180
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_ICR 0x300
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3e0

// ICR and LVT fields.
#define APIC_DEST_SELF 0x40000
#define APIC_DEST_ALLINC 0x80000
#define APIC_DEST_ALLBUT 0xc0000
#define APIC_ICR_RR_MASK 0x30000
#define APIC_ICR_RR_INVALID 0x00000
#define APIC_ICR_RR_INPROG 0x10000
#define APIC_ICR_RR_VALID 0x20000
#define APIC_INT_LEVELTRIG 0x08000
#define APIC_INT_ASSERT 0x04000
#define APIC_ICR_BUSY 0x01000
#define APIC_DEST_LOGICAL 0x00800
#define APIC_DEST_PHYSICAL 0x00000
#define APIC_DM_FIXED 0x00000
#define APIC_DM_LOWEST 0x00100
#define APIC_DM_NMI 0x00400
#define APIC_DM_INIT 0x00500
#define APIC_DM_STARTUP 0x00600
#define APIC_DM_EXTINT 0x00700
#define APIC_DM_REMRD 0x00300
#define APIC_VECTOR_MASK 0x000ff
#define APIC_LVT_MASKED (1u << 16)
#define APIC_LVT_TIMER_PERIODIC (1u << 17)
#define APIC_LVT_TIMER_BASE_DIV (1u << 19) // 82489DX only
#define APIC_LVT_LEVEL_TRIGGER (1u << 15)
#define APIC_LVT_REMOTE_IRR (1u << 14)
#define APIC_INPUT_POLARITY (1u << 13)
#define APIC_SEND_PENDING (1u << 12)
#define APIC_TDR_DIV_16 0x3

#define GET_APIC_VERSION(x) ((x)&0xffu)
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xffu)
#define APIC_INTEGRATED(x) ((x)&0xf0u)
#define SET_APIC_LOGICAL_ID(x) ((x) << 24)
#define GET_APIC_LOGICAL_ID(x) (((x) >> 24) & 0xffu)
#define GET_APIC_DELIVERY_MODE(x) (((x) >> 8) & 0x7)
#define SET_APIC_DELIVERY_MODE(x, y) (((x) & ~0x700u) | ((y) << 8))
#define SET_APIC_DEST_FIELD(x) ((x) << 24)

#define MSR_IA32_APICBASE_ENABLE (1u << 11)
#define MSR_IA32_APICBASE_BASE (0xfffffu << 12)

// ---- System vectors ----
#define LOCAL_TIMER_VECTOR 0xef
#define THERMAL_APIC_VECTOR 0xf0
#define CALL_FUNCTION_VECTOR 0xfb
#define RESCHEDULE_VECTOR 0xfc
#define INVALIDATE_TLB_VECTOR 0xfd
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff
#define FIRST_SYSTEM_VECTOR 0xef
// The timer's fixed vector through the IO-APIC; device vectors are handed
// out above it in steps of 8 (see assign_irq_vector).
#define FIRST_DEVICE_VECTOR 0x31
// The 8259A's first vector (line 0); external vectors start here.
#define FIRST_EXTERNAL_VECTOR 0x20

#define MAX_APICS 256
#define BAD_APICID 0xffu

static inline unsigned long apic_read(unsigned long reg) { return pv_apic_ops.apic_read(reg); }
static inline void apic_write(unsigned long reg, unsigned long v) { pv_apic_ops.apic_write(reg, v); }
static inline void apic_write_atomic(unsigned long reg, unsigned long v) { pv_apic_ops.apic_write_atomic(reg, v); }
static inline void ack_APIC_irq(void) { apic_write(APIC_EOI, 0); }

// A 256-bit set of physical APIC ids.
struct physid_mask_t {
	unsigned long mask[MAX_APICS / 32];
};
static inline void physid_set(unsigned id, physid_mask_t &m) { m.mask[id / 32] |= 1UL << (id % 32); }
static inline bool physid_isset(unsigned id, const physid_mask_t &m) { return m.mask[id / 32] >> (id % 32) & 1; }
static inline void physids_clear(physid_mask_t &m)
{
	for (auto &w : m.mask)
		w = 0;
}
static inline physid_mask_t physid_mask_of_physid(unsigned id)
{
	physid_mask_t m = {};
	physid_set(id, m);
	return m;
}
static inline void physids_or(physid_mask_t &d, const physid_mask_t &a, const physid_mask_t &b)
{
	for (unsigned i = 0; i < MAX_APICS / 32; i++)
		d.mask[i] = a.mask[i] | b.mask[i];
}
static inline void physids_promote(unsigned long low, physid_mask_t &m)
{
	physids_clear(m);
	m.mask[0] = low;
}

// ---- Globals ----
KAPI unsigned long mp_lapic_addr;
KAPI int boot_cpu_physical_apicid;
KAPI int boot_cpu_logical_apicid;
KAPI physid_mask_t phys_cpu_present_map;
KAPI int apic_version[MAX_APICS];
KAPI int pic_mode;
KAPI int enable_local_apic;
KAPI int enabled_via_apicbase;
KAPI int apic_verbosity;
KAPI int local_apic_timer_disabled;
KAPI int local_apic_timer_c2_ok;
KAPI int local_apic_timer_verify_ok;
KAPI unsigned int calibration_result;

#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

// printk at the given verbosity ("apic=verbose" / "apic=debug").
#define apic_printk(v, ...)                        \
	do {                                       \
		if ((v) <= apic_verbosity)         \
			printk(__VA_ARGS__);       \
	} while (0)

// ---- Local APIC ----
KAPI int lapic_get_maxlvt(void);
KAPI int modern_apic(void);
KAPI int get_physical_broadcast(void);
KAPI void apic_wait_icr_idle(void);
KAPI u32 safe_apic_wait_icr_idle(void);
KAPI void enable_NMI_through_LVT0(void *unused);
KAPI void setup_local_APIC(void);
KAPI void clear_local_APIC(void);
KAPI void disable_local_APIC(void);
KAPI void lapic_shutdown(void);
KAPI int detect_init_APIC(void);
KAPI void init_apic_mappings(void);
KAPI int verify_local_APIC(void);
KAPI void sync_Arb_IDs(void);
KAPI void connect_bsp_APIC(void);
KAPI void disconnect_bsp_APIC(int virt_wire_setup);
KAPI int APIC_init_uniprocessor(void);
KAPI void apic_pm_activate(void);
KAPI void map_local_apic(unsigned long phys);

struct pt_regs;
KAPI void smp_spurious_interrupt(struct pt_regs *regs);
KAPI void smp_legacy_timer_interrupt(struct pt_regs *regs);
KAPI void smp_error_interrupt(struct pt_regs *regs);
KAPI void smp_apic_timer_interrupt(struct pt_regs *regs);

// The entry stubs of the system vectors.
KAPI void apic_timer_interrupt(void);
KAPI void spurious_interrupt(void);
KAPI void legacy_timer_interrupt(void);
KAPI void error_interrupt(void);
KAPI void thermal_interrupt(void);
KAPI void reschedule_interrupt(void);
KAPI void call_function_interrupt(void);
KAPI void invalidate_interrupt(void);

// ---- Local APIC timer ----
struct clock_event_device;
KAPI void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen);
KAPI void setup_APIC_timer(void);
// setup_boot_APIC_clock and setup_secondary_APIC_clock: <asm/paravirt.h>.
KAPI void local_apic_timer_interrupt(void);
KAPI int setup_profiling_timer(unsigned int multiplier);
KAPI struct clock_event_device *lapic_clockevent_device(int cpu);
