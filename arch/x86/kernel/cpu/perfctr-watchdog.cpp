// The performance-counter side of the NMI watchdog: the system-wide
// reservation of counter and event-select registers (shared with other
// users of the counters), and one back-end per processor family that
// programs a counter to overflow nmi_hz times a second and to raise an NMI
// through the local APIC's performance-counter entry.
#include <asm/nmi.h>
#include <asm/apic.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/div64.h>
#include <asm/bug.h>
#include <kavix/bitops.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

#define MSR_K7_EVNTSEL0 0xc0010000
#define MSR_K7_PERFCTR0 0xc0010004
#define MSR_P6_PERFCTR0 0xc1
#define MSR_P6_EVNTSEL0 0x186
#define MSR_ARCH_PERFMON_PERFCTR1 0xc2
#define MSR_ARCH_PERFMON_EVENTSEL1 0x187
#define MSR_P4_BPU_PERFCTR0 0x300
#define MSR_P4_BPU_PERFCTR1 0x301
#define MSR_P4_IQ_PERFCTR0 0x30c
#define MSR_P4_IQ_PERFCTR1 0x30d
#define MSR_P4_BSU_ESCR0 0x3a0
#define MSR_P4_CRU_ESCR0 0x3b8
#define MSR_P4_IQ_CCCR0 0x36c
#define MSR_P4_IQ_CCCR1 0x36d

// Bits 0-66 of each kind of register are managed.
#define NMI_MAX_COUNTER_BITS 66
static unsigned long perfctr_nmi_owner[3];
static unsigned long evntsel_nmi_owner[3];

struct nmi_watchdog_ctlblk {
	unsigned int cccr_msr;
	unsigned int perfctr_msr; // the MSR to reset in the NMI handler
	unsigned int evntsel_msr; // the MSR to select the event
};
static DEFINE_PER_CPU(struct nmi_watchdog_ctlblk, nmi_watchdog_ctlblk);

struct wd_ops {
	int (*reserve)(void);
	void (*unreserve)(void);
	int (*setup)(unsigned hz);
	void (*rearm)(struct nmi_watchdog_ctlblk *wd, unsigned hz);
	void (*stop)(void);
	unsigned perfctr;
	unsigned evntsel;
	u64 checkbit;
};
static struct wd_ops *wd_ops;

// ---- Reservation ----

// A register's bit: its distance from the first register of its kind on this
// processor family (AMD K7 and later, P6 and architectural, P4).
static unsigned int msr_to_bit(unsigned int msr, unsigned int k7_base, unsigned int p6_base, unsigned int p4_base)
{
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_AMD:
		return msr - k7_base;
	case X86_VENDOR_INTEL:
		if (cpu_has(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON) || boot_cpu_data.x86 == 6)
			return msr - p6_base;
		if (boot_cpu_data.x86 == 15)
			return msr - p4_base;
		break;
	}
	return 0;
}

static unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
	return msr_to_bit(msr, MSR_K7_PERFCTR0, MSR_P6_PERFCTR0, MSR_P4_BPU_PERFCTR0);
}

static unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
	return msr_to_bit(msr, MSR_K7_EVNTSEL0, MSR_P6_EVNTSEL0, MSR_P4_BSU_ESCR0);
}

KAPI int avail_to_resrv_perfctr_nmi_bit(unsigned int counter)
{
	BUG_ON(counter > NMI_MAX_COUNTER_BITS);
	return !test_bit(counter, perfctr_nmi_owner);
}

KAPI int avail_to_resrv_perfctr_nmi(unsigned int msr)
{
	return avail_to_resrv_perfctr_nmi_bit(nmi_perfctr_msr_to_bit(msr));
}

// Registers outside the managed range are nobody's to guard.
static int reserve_bit(unsigned int counter, unsigned long *owner)
{
	if (counter > NMI_MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(counter, owner);
}

static void release_bit(unsigned int counter, unsigned long *owner)
{
	if (counter <= NMI_MAX_COUNTER_BITS)
		clear_bit(counter, owner);
}

KAPI int reserve_perfctr_nmi(unsigned int msr) { return reserve_bit(nmi_perfctr_msr_to_bit(msr), perfctr_nmi_owner); }
KAPI void release_perfctr_nmi(unsigned int msr) { release_bit(nmi_perfctr_msr_to_bit(msr), perfctr_nmi_owner); }
KAPI int reserve_evntsel_nmi(unsigned int msr) { return reserve_bit(nmi_evntsel_msr_to_bit(msr), evntsel_nmi_owner); }
KAPI void release_evntsel_nmi(unsigned int msr) { release_bit(nmi_evntsel_msr_to_bit(msr), evntsel_nmi_owner); }

// ---- Counter arithmetic ----

// Cycles between two watchdog NMIs.
static u64 watchdog_period(unsigned int hz)
{
	u64 count = (u64)cpu_khz * 1000;
	do_div(count, hz);
	return count;
}

// Counters written 32 bits at a time take at most 2^31 - 1 counts.
static unsigned int adjust_for_32bit_ctr(unsigned int hz)
{
	if (watchdog_period(hz) > 0x7fffffffULL)
		hz = (unsigned int)watchdog_period(0x7fffffffUL) + 1;
	return hz;
}

static void write_watchdog_counter(unsigned int perfctr_msr, unsigned hz)
{
	wrmsrl(perfctr_msr, 0 - watchdog_period(hz));
}

static void write_watchdog_counter32(unsigned int perfctr_msr, unsigned hz)
{
	wrmsr(perfctr_msr, (u32)(-watchdog_period(hz)), 0);
}

// ---- Single-register back-ends ----

static int single_msr_reserve(void)
{
	if (!reserve_perfctr_nmi(wd_ops->perfctr))
		return 0;
	if (!reserve_evntsel_nmi(wd_ops->evntsel)) {
		release_perfctr_nmi(wd_ops->perfctr);
		return 0;
	}
	return 1;
}

static void single_msr_unreserve(void)
{
	release_evntsel_nmi(wd_ops->evntsel);
	release_perfctr_nmi(wd_ops->perfctr);
}

static void single_msr_stop_watchdog(void)
{
	struct nmi_watchdog_ctlblk *wd = &__get_cpu_var(nmi_watchdog_ctlblk);
	wrmsr(wd->evntsel_msr, 0, 0);
}

static void single_msr_rearm(struct nmi_watchdog_ctlblk *wd, unsigned hz)
{
	write_watchdog_counter(wd->perfctr_msr, hz);
}

static void record(unsigned int perfctr, unsigned int evntsel, unsigned int cccr)
{
	struct nmi_watchdog_ctlblk *wd = &__get_cpu_var(nmi_watchdog_ctlblk);
	wd->perfctr_msr = perfctr;
	wd->evntsel_msr = evntsel;
	wd->cccr_msr = cccr;
}

#define EVNTSEL_INT (1u << 20)
#define EVNTSEL_OS (1u << 17)
#define EVNTSEL_USR (1u << 16)
#define EVNTSEL_ENABLE (1u << 22)

// Counts the event in kernel and user mode on the back-end's counter, which
// raises the NMI when it overflows. A counter written 32 bits at a time
// (narrow) may need a lower rate.
static void start_single_counter(unsigned int event, unsigned hz, bool narrow)
{
	unsigned int perfctr_msr = wd_ops->perfctr, evntsel_msr = wd_ops->evntsel;
	unsigned int evntsel = EVNTSEL_INT | EVNTSEL_OS | EVNTSEL_USR | event;
	wrmsr(evntsel_msr, evntsel, 0);
	if (narrow)
		write_watchdog_counter32(perfctr_msr, adjust_for_32bit_ctr(hz));
	else
		write_watchdog_counter(perfctr_msr, hz);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	wrmsr(evntsel_msr, evntsel | EVNTSEL_ENABLE, 0);
	record(perfctr_msr, evntsel_msr, 0);
}

static int setup_k7_watchdog(unsigned hz)
{
	wrmsrl(wd_ops->perfctr, 0UL);
	start_single_counter(0x76, hz, false); // cycles
	return 1;
}

static struct wd_ops k7_wd_ops = {
	single_msr_reserve, single_msr_unreserve, setup_k7_watchdog, single_msr_rearm, single_msr_stop_watchdog,
	MSR_K7_PERFCTR0, MSR_K7_EVNTSEL0, 1ULL << 47,
};

// The entry masks itself on delivery: rewrite it with the counter.
static void p6_rearm(struct nmi_watchdog_ctlblk *wd, unsigned hz)
{
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	write_watchdog_counter32(wd->perfctr_msr, hz);
}

static int setup_p6_watchdog(unsigned hz)
{
	// A counter the processor does not implement refuses the write.
	if (wrmsr_safe(wd_ops->perfctr, 0, 0) < 0)
		return 0;
	start_single_counter(0x79, hz, true); // cycles unhalted
	return 1;
}

static struct wd_ops p6_wd_ops = {
	single_msr_reserve, single_msr_unreserve, setup_p6_watchdog, p6_rearm, single_msr_stop_watchdog,
	MSR_P6_PERFCTR0, MSR_P6_EVNTSEL0, 1ULL << 39,
};

static int setup_intel_arch_watchdog(unsigned hz)
{
	unsigned int eax, ebx, unused;
	cpuid(10, &eax, &ebx, &unused, &unused);
	// Without the unhalted-core-cycles event there is nothing to count.
	if (!(eax >> 24) || (ebx & 1))
		return 0;
	wrmsrl(wd_ops->perfctr, 0UL);
	start_single_counter(0x3c, hz, true);
	wd_ops->checkbit = 1ULL << (((eax >> 16) & 0xff) - 1);
	return 1;
}

static struct wd_ops intel_arch_wd_ops = {
	single_msr_reserve, single_msr_unreserve, setup_intel_arch_watchdog, p6_rearm, single_msr_stop_watchdog,
	MSR_ARCH_PERFMON_PERFCTR1, MSR_ARCH_PERFMON_EVENTSEL1, 0,
};

// The Core Duo's second counter has no working enable bit: use the first.
static struct wd_ops coreduo_wd_ops = {
	single_msr_reserve, single_msr_unreserve, setup_intel_arch_watchdog, p6_rearm, single_msr_stop_watchdog,
	MSR_P6_PERFCTR0, MSR_P6_EVNTSEL0, 0,
};

// ---- The P4 ----

#define P4_CCCR_ENABLE 0x1000
#define P4_CCCR_OVF (1u << 31)

static int p4_reserve(void)
{
	if (!reserve_perfctr_nmi(MSR_P4_IQ_PERFCTR0))
		return 0;
	if (smp_num_siblings > 1 && !reserve_perfctr_nmi(MSR_P4_IQ_PERFCTR1))
		goto fail1;
	if (!reserve_evntsel_nmi(MSR_P4_CRU_ESCR0))
		goto fail2;
	return 1;
fail2:
	if (smp_num_siblings > 1)
		release_perfctr_nmi(MSR_P4_IQ_PERFCTR1);
fail1:
	release_perfctr_nmi(MSR_P4_IQ_PERFCTR0);
	return 0;
}

static void p4_unreserve(void)
{
	release_evntsel_nmi(MSR_P4_CRU_ESCR0);
	if (smp_num_siblings > 1)
		release_perfctr_nmi(MSR_P4_IQ_PERFCTR1);
	release_perfctr_nmi(MSR_P4_IQ_PERFCTR0);
}

static int setup_p4_watchdog(unsigned hz)
{
	u32 misc_lo, misc_hi;
	rdmsr(MSR_IA32_MISC_ENABLE, misc_lo, misc_hi);
	(void)misc_hi;
	if (!(misc_lo & (1u << 7)))
		return 0;

	// The odd hyper-thread of a pair counts on the second counter.
	unsigned int perfctr_msr = MSR_P4_IQ_PERFCTR0, cccr_msr = MSR_P4_IQ_CCCR0, cccr_val = 0x04008000;
	if (smp_num_siblings == 2 && ((cpuid_ebx(1) >> 24) & 0xff) & 1) {
		perfctr_msr = MSR_P4_IQ_PERFCTR1;
		cccr_msr = MSR_P4_IQ_CCCR1;
		cccr_val = 0x08008000;
	}
	cccr_val |= 0x00ff0000;
	unsigned int evntsel_msr = MSR_P4_CRU_ESCR0;
	wrmsr(evntsel_msr, 0x7e00000c, 0);
	wrmsr(cccr_msr, cccr_val, 0);
	write_watchdog_counter(perfctr_msr, hz);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	wrmsr(cccr_msr, cccr_val | P4_CCCR_ENABLE, 0);
	record(perfctr_msr, evntsel_msr, cccr_msr);
	return 1;
}

static void stop_p4_watchdog(void)
{
	struct nmi_watchdog_ctlblk *wd = &__get_cpu_var(nmi_watchdog_ctlblk);
	wrmsr(wd->cccr_msr, 0, 0);
	wrmsr(wd->evntsel_msr, 0, 0);
}

static void p4_rearm(struct nmi_watchdog_ctlblk *wd, unsigned hz)
{
	u32 lo, hi;
	rdmsr(wd->cccr_msr, lo, hi);
	wrmsr(wd->cccr_msr, lo & ~P4_CCCR_OVF, hi);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	write_watchdog_counter(wd->perfctr_msr, hz);
}

static struct wd_ops p4_wd_ops = {
	p4_reserve, p4_unreserve, setup_p4_watchdog, p4_rearm, stop_p4_watchdog,
	MSR_P4_BPU_PERFCTR0, MSR_P4_BSU_ESCR0, 1ULL << 39,
};

// ---- Selection and use ----

static void probe_nmi_watchdog(void)
{
	const struct cpuinfo_x86 &c = boot_cpu_data;
	switch (c.x86_vendor) {
	case X86_VENDOR_AMD:
		if (c.x86 == 6 || c.x86 == 15 || c.x86 == 16)
			wd_ops = &k7_wd_ops;
		break;
	case X86_VENDOR_INTEL:
		if (c.x86 == 6 && c.x86_model == 14)
			wd_ops = &coreduo_wd_ops;
		else if (cpu_has(&c, X86_FEATURE_ARCH_PERFMON))
			wd_ops = &intel_arch_wd_ops;
		else if (c.x86 == 6 && c.x86_model <= 13)
			wd_ops = &p6_wd_ops;
		else if (c.x86 == 15 && c.x86_model <= 4)
			wd_ops = &p4_wd_ops;
		break;
	}
}

KAPI int lapic_watchdog_init(unsigned hz)
{
	// The registers are reserved once, for all CPUs.
	if (!wd_ops) {
		probe_nmi_watchdog();
		if (!wd_ops)
			return -1;
		if (!wd_ops->reserve()) {
			printk(KERN_ERR "NMI watchdog: cannot reserve perfctrs\n");
			return -1;
		}
	}
	if (!wd_ops->setup(hz)) {
		printk(KERN_ERR "Cannot setup NMI watchdog on CPU %d\n", smp_processor_id());
		return -1;
	}
	return 0;
}

KAPI void lapic_watchdog_stop(void)
{
	if (wd_ops)
		wd_ops->stop();
}

KAPI unsigned lapic_adjust_nmi_hz(unsigned hz)
{
	struct nmi_watchdog_ctlblk *wd = &__get_cpu_var(nmi_watchdog_ctlblk);
	if (wd->perfctr_msr == MSR_P6_PERFCTR0 || wd->perfctr_msr == MSR_ARCH_PERFMON_PERFCTR1)
		hz = adjust_for_32bit_ctr(hz);
	return hz;
}

// A counter that has not overflowed still has its check bit set.
KAPI int lapic_wd_event(unsigned hz)
{
	struct nmi_watchdog_ctlblk *wd = &__get_cpu_var(nmi_watchdog_ctlblk);
	u64 ctr;
	rdmsrl(wd->perfctr_msr, ctr);
	if (ctr & wd_ops->checkbit)
		return 0;
	wd_ops->rearm(wd, hz);
	return 1;
}

KAPI int lapic_watchdog_ok(void) { return wd_ops != nullptr; }
KAPI int lapic_watchdog_reserve(void) { return wd_ops && wd_ops->reserve(); }

KAPI void lapic_watchdog_unreserve(void)
{
	if (wd_ops)
		wd_ops->unreserve();
}
