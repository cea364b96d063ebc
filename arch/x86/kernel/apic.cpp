// The local APIC of each processor: detection and register mapping, the
// per-CPU operating set-up (logical destination, priority, spurious vector,
// LINT0/LINT1, error reporting), the switch between PIC and APIC mode, the
// spurious, error and thermal vectors, and suspend/resume. Each routine
// programs the APIC of the CPU it runs on. The APIC timer is apic_timer.cpp.
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/desc.h>
#include <asm/traps.h>
#include <asm/smp.h>
#include <asm/bug.h>
#include <kavix/hardirq.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/delay.h>
#include <kavix/bootmem.h>
#include <kavix/smp.h>
#include <asm/nmi.h>
#include <kavix/irq.h>
#include <kavix/sysdev.h>

unsigned long mp_lapic_addr;
int boot_cpu_physical_apicid = -1;
int boot_cpu_logical_apicid;
physid_mask_t phys_cpu_present_map;
int apic_version[MAX_APICS];
int pic_mode;
int enable_local_apic;
int enabled_via_apicbase;
int apic_verbosity;
static int apic_mapped;

KAPI unsigned long apic_fixmap_base(void) { return fix_to_virt(FIX_APIC_BASE); }
KAPI int apic_is_mapped(void) { return apic_mapped; }

KAPI void map_local_apic(unsigned long phys)
{
	set_fixmap_nocache(FIX_APIC_BASE, phys);
	apic_mapped = 1;
}

static inline int lapic_is_integrated(void) { return APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR))); }

// ---- Options ----

static int __init parse_lapic(char *arg)
{
	enable_local_apic = 1;
	return 0;
}
early_param("lapic", parse_lapic);

static int __init parse_nolapic(char *arg)
{
	enable_local_apic = -1;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", parse_nolapic);

static int __init apic_set_verbosity(char *str)
{
	if (strcmp("debug", str) == 0)
		apic_verbosity = APIC_DEBUG;
	else if (strcmp("verbose", str) == 0)
		apic_verbosity = APIC_VERBOSE;
	return 1;
}
__setup("apic=", apic_set_verbosity);

// ---- Small helpers ----

KAPI int lapic_get_maxlvt(void)
{
	unsigned int v = apic_read(APIC_LVR);
	// An 82489DX has no version bits in 4-7 and always three LVT entries.
	return APIC_INTEGRATED(GET_APIC_VERSION(v)) ? GET_APIC_MAXLVT(v) : 2;
}

KAPI int modern_apic(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf)
		return 1;
	return GET_APIC_VERSION(apic_read(APIC_LVR)) >= 0x14;
}

KAPI int get_physical_broadcast(void) { return modern_apic() ? 0xff : 0xf; }

KAPI void apic_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

KAPI u32 safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;
	do {
		send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		udelay(100);
	} while (timeout++ < 1000);
	return send_status;
}

KAPI void enable_NMI_through_LVT0(void *unused)
{
	unsigned int v = APIC_DM_NMI;
	if (!lapic_is_integrated())
		v |= APIC_LVT_LEVEL_TRIGGER;
	apic_write_atomic(APIC_LVT0, v);
}

// ---- Suspend record ----

static struct {
	int active;
	u32 apic_id, apic_taskpri, apic_ldr, apic_dfr, apic_spiv, apic_lvtt, apic_lvtpc, apic_lvt0, apic_lvt1,
		apic_lvterr, apic_tmict, apic_tdcr, apic_thmr;
} apic_pm_state;

KAPI void apic_pm_activate(void) { apic_pm_state.active = 1; }

// ---- Clearing and disabling ----

KAPI void clear_local_APIC(void)
{
	int maxlvt = lapic_get_maxlvt();
	// Masking an LVT entry whose vector is 0 can raise an APIC error:
	// mask the error entry first, with a vector.
	if (maxlvt >= 3)
		apic_write_atomic(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	// Mask first so that level-triggered sources de-assert.
	apic_write_atomic(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write_atomic(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write_atomic(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write_atomic(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write_atomic(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) | APIC_LVT_MASKED);

	apic_write_atomic(APIC_LVTT, APIC_LVT_MASKED);
	apic_write_atomic(APIC_LVT0, APIC_LVT_MASKED);
	apic_write_atomic(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write_atomic(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write_atomic(APIC_LVTPC, APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write_atomic(APIC_LVTTHMR, APIC_LVT_MASKED);

	if (lapic_is_integrated()) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		(void)apic_read(APIC_ESR);
	}
}

KAPI void disable_local_APIC(void)
{
	// A panic before the APIC is mapped has none to switch off.
	if (!apic_mapped)
		return;
	clear_local_APIC();
	apic_write_atomic(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
	if (enabled_via_apicbase) {
		u32 l, h;
		rdmsr(MSR_IA32_APICBASE, l, h);
		l &= ~MSR_IA32_APICBASE_ENABLE;
		wrmsr(MSR_IA32_APICBASE, l, h);
	}
}

KAPI void lapic_shutdown(void)
{
	if (!cpu_has_apic)
		return;
	IrqSaveGuard irqs;
	clear_local_APIC();
	if (enabled_via_apicbase)
		disable_local_APIC();
}

// ---- Checks and modes ----

KAPI int verify_local_APIC(void)
{
	unsigned int reg0 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg0);
	apic_write(APIC_LVR, reg0 ^ 0x00ff00ffu);
	unsigned int reg1 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg1);

	// The version register is read-only and must hold a sane value.
	if (reg1 != reg0)
		return 0;
	reg1 = GET_APIC_VERSION(reg0);
	if (reg1 == 0x00 || reg1 == 0xff)
		return 0;
	reg1 = lapic_get_maxlvt();
	if (reg1 < 0x02 || reg1 == 0xff)
		return 0;

	apic_printk(APIC_DEBUG, "Getting ID: %x\n", (unsigned)apic_read(APIC_ID));
	apic_printk(APIC_DEBUG, "Getting LVT0: %x\n", (unsigned)apic_read(APIC_LVT0));
	apic_printk(APIC_DEBUG, "Getting LVT1: %x\n", (unsigned)apic_read(APIC_LVT1));
	return 1;
}

KAPI void sync_Arb_IDs(void)
{
	// Modern and AMD APICs take their arbitration id from the APIC id.
	if (modern_apic() || boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return;
	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, "Synchronizing Arb IDs.\n");
	apic_write_atomic(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

// Virtual-wire set-up of the boot CPU while no routing is known yet.
KAPI void init_bsp_APIC(void)
{
	if (smp_found_config || !cpu_has_apic)
		return;

	clear_local_APIC();
	unsigned int value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	// The focus-processor check is kept only on the P4, which needs it.
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15)
		value &= ~APIC_SPIV_FOCUS_DISABLED;
	else
		value |= APIC_SPIV_FOCUS_DISABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write_atomic(APIC_SPIV, value);

	apic_write_atomic(APIC_LVT0, APIC_DM_EXTINT);
	value = APIC_DM_NMI;
	if (!lapic_is_integrated())
		value |= APIC_LVT_LEVEL_TRIGGER;
	apic_write_atomic(APIC_LVT1, value);
}

KAPI void connect_bsp_APIC(void)
{
	if (pic_mode) {
		// Leaving PIC mode: a stray interrupt during the switch must not
		// find the APIC half set up.
		clear_local_APIC();
		apic_printk(APIC_VERBOSE, "leaving PIC mode, enabling APIC mode.\n");
		outb(0x70, 0x22); // IMCR: route through the APIC
		outb(0x01, 0x23);
	}
	genapic->enable_apic_mode();
}

KAPI void disconnect_bsp_APIC(int virt_wire_setup)
{
	if (pic_mode) {
		apic_printk(APIC_VERBOSE, "disabling APIC mode, entering PIC mode.\n");
		outb(0x70, 0x22);
		outb(0x00, 0x23);
		return;
	}
	// Back to virtual-wire mode for whatever runs next.
	unsigned int value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write_atomic(APIC_SPIV, value);

	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(0x700u | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
			   APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_EXTINT;
		apic_write_atomic(APIC_LVT0, value);
	} else {
		apic_write_atomic(APIC_LVT0, APIC_LVT_MASKED);
	}

	value = apic_read(APIC_LVT1);
	value &= ~(0x700u | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER |
		   APIC_LVT_MASKED);
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING | APIC_DM_NMI;
	apic_write_atomic(APIC_LVT1, value);
}

// ---- Operating set-up of this CPU ----

KAPI void setup_local_APIC(void)
{
	int cpu = smp_processor_id();

	if (genapic->ESR_DISABLE) {
		apic_write(APIC_ESR, 0);
		apic_write(APIC_ESR, 0);
		apic_write(APIC_ESR, 0);
		apic_write(APIC_ESR, 0);
	}
	if (!genapic->apic_id_registered())
		BUG();

	genapic->init_apic_ldr();

	unsigned int value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	apic_write_atomic(APIC_TASKPRI, value);

	// A vector a previous kernel left in service would block its priority
	// class for good: acknowledge every set in-service bit once.
	for (int i = APIC_ISR + 0x70; i >= APIC_ISR; i -= 0x10) {
		value = apic_read(i);
		for (int j = 31; j >= 0; j--)
			if (value & (1u << j))
				ack_APIC_irq();
	}

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value &= ~APIC_SPIV_FOCUS_DISABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write_atomic(APIC_SPIV, value);

	// Only the boot CPU keeps ExtINT: it is where the 8259A delivers.
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write_atomic(APIC_LVT0, value);

	value = cpu ? APIC_DM_NMI | APIC_LVT_MASKED : APIC_DM_NMI;
	if (!lapic_is_integrated())
		value |= APIC_LVT_LEVEL_TRIGGER;
	apic_write_atomic(APIC_LVT1, value);

	if (lapic_is_integrated() && !genapic->ESR_DISABLE) {
		int maxlvt = lapic_get_maxlvt();
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		unsigned int oldvalue = apic_read(APIC_ESR);
		apic_write_atomic(APIC_LVTERR, ERROR_APIC_VECTOR);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		value = apic_read(APIC_ESR);
		if (value != oldvalue)
			apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue,
				    value);
	} else if (genapic->ESR_DISABLE) {
		printk(KERN_INFO "Leaving ESR disabled.\n");
	} else {
		printk(KERN_INFO "No ESR for 82489DX.\n");
	}

	// The timer stays masked until its clock-event device is set up.
	apic_write_atomic(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);

	setup_apic_nmi_watchdog(nullptr);
	apic_pm_activate();
}

// ---- Detection and mapping ----

KAPI int detect_init_APIC(void)
{
	if (enable_local_apic < 0)
		return -1;

	bool supported = false;
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_AMD:
		supported = (boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model > 1) || boot_cpu_data.x86 == 15;
		break;
	case X86_VENDOR_INTEL:
		supported = boot_cpu_data.x86 == 6 || boot_cpu_data.x86 == 15 ||
			    (boot_cpu_data.x86 == 5 && cpu_has_apic);
		break;
	default:
		break;
	}
	if (!supported) {
		printk(KERN_INFO "No local APIC present or hardware disabled\n");
		return -1;
	}

	if (!cpu_has_apic) {
		if (enable_local_apic <= 0) {
			printk(KERN_INFO "Local APIC disabled by BIOS -- you can enable it with \"lapic\"\n");
			return -1;
		}
		u32 l, h;
		rdmsr(MSR_IA32_APICBASE, l, h);
		if (!(l & MSR_IA32_APICBASE_ENABLE)) {
			printk(KERN_INFO "Local APIC disabled by BIOS -- reenabling.\n");
			l &= ~MSR_IA32_APICBASE_BASE;
			l |= MSR_IA32_APICBASE_ENABLE | APIC_DEFAULT_PHYS_BASE;
			wrmsr(MSR_IA32_APICBASE, l, h);
			enabled_via_apicbase = 1;
		}
	}

	// The feature bit may have been off only because the BIOS disabled it.
	unsigned int eax, ebx, ecx, edx;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	if (!(edx & (1u << X86_FEATURE_APIC))) {
		printk(KERN_WARNING "Could not enable APIC!\n");
		return -1;
	}
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	u32 l, h;
	rdmsr(MSR_IA32_APICBASE, l, h);
	(void)h;
	if (l & MSR_IA32_APICBASE_ENABLE)
		mp_lapic_addr = l & MSR_IA32_APICBASE_BASE;

	if (nmi_watchdog != NMI_NONE && nmi_watchdog != NMI_DISABLED)
		nmi_watchdog = NMI_LOCAL_APIC;

	printk(KERN_INFO "Found and enabled local APIC!\n");
	apic_pm_activate();
	return 0;
}

// A page of ordinary memory standing in for missing hardware, so that
// register accesses through the mapping stay harmless.
static unsigned long __init fake_register_page(void)
{
	return __pa(alloc_bootmem_pages(PAGE_SIZE));
}

KAPI void __init init_apic_mappings(void)
{
	unsigned long apic_phys;
	if (!smp_found_config && detect_init_APIC())
		apic_phys = fake_register_page();
	else
		apic_phys = mp_lapic_addr;

	map_local_apic(apic_phys);
	printk(KERN_DEBUG "mapped APIC to %08lx (%08lx)\n", apic_fixmap_base(), apic_phys);

	if (boot_cpu_physical_apicid == -1)
		boot_cpu_physical_apicid = genapic->get_apic_id(apic_read(APIC_ID));

	for (int i = 0; i < nr_ioapics; i++) {
		unsigned long ioapic_phys;
		if (smp_found_config) {
			ioapic_phys = mp_ioapics[i].mpc_apicaddr;
			if (!ioapic_phys) {
				printk(KERN_ERR "WARNING: bogus zero IO-APIC address found in MPTABLE, "
						"disabling IO/APIC support!\n");
				smp_found_config = 0;
				skip_ioapic_setup = 1;
				ioapic_phys = fake_register_page();
			}
		} else {
			ioapic_phys = fake_register_page();
		}
		set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
		printk(KERN_DEBUG "mapped IOAPIC to %08lx (%08lx)\n",
		       fix_to_virt(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
	}
}

// ---- Uniprocessor bring-up ----

KAPI int __init APIC_init_uniprocessor(void)
{
	if (enable_local_apic < 0)
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	if (!smp_found_config && !cpu_has_apic)
		return -1;
	if (!cpu_has_apic && APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid])) {
		printk(KERN_ERR "BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		return -1;
	}

	verify_local_APIC();
	connect_bsp_APIC();
	boot_cpu_physical_apicid = genapic->get_apic_id(apic_read(APIC_ID));
	physids_clear(phys_cpu_present_map);
	physid_set(boot_cpu_physical_apicid, phys_cpu_present_map);

	setup_local_APIC();
	if (smp_found_config && !skip_ioapic_setup && nr_ioapics)
		setup_IO_APIC();
	pv_apic_ops.setup_boot_clock();
	return 0;
}

// ---- System vectors ----

KAPI void __init apic_intr_init(void)
{
	smp_intr_init();
	set_intr_gate(LOCAL_TIMER_VECTOR, (void *)apic_timer_interrupt);
	set_intr_gate(SPURIOUS_APIC_VECTOR, (void *)spurious_interrupt);
	set_intr_gate(ERROR_APIC_VECTOR, (void *)error_interrupt);
	set_intr_gate(THERMAL_APIC_VECTOR, (void *)thermal_interrupt);
}

KAPI void smp_spurious_interrupt(struct pt_regs *regs)
{
	irq_enter();
	// Only an interrupt the APIC really delivered is in service and
	// wants its acknowledge.
	if (apic_read(APIC_ISR + ((SPURIOUS_APIC_VECTOR & ~0x1f) >> 1)) & (1u << (SPURIOUS_APIC_VECTOR & 0x1f)))
		ack_APIC_irq();
	printk(KERN_INFO "spurious APIC interrupt on CPU#%d, should never happen.\n", smp_processor_id());
	irq_stat[smp_processor_id()].irq_spurious_count++;
	irq_exit();
}

// The 8259A's timer vector once the IO-APIC carries the timer and the
// 8259A's line feeds LINT0 as the watchdog's NMI. A controller that still
// answers the line with an acknowledge cycle hands this vector out instead
// of what the local APIC holds pending, and the pending vectors then wait
// until something makes the APIC look again. The tick itself comes through
// the IO-APIC: here the APIC is only made to re-evaluate (a write of the
// task priority it already has).
KAPI void smp_legacy_timer_interrupt(struct pt_regs *regs)
{
	apic_write(APIC_TASKPRI, apic_read(APIC_TASKPRI));
}

KAPI void smp_error_interrupt(struct pt_regs *regs)
{
	irq_enter();
	unsigned long v = apic_read(APIC_ESR);
	apic_write(APIC_ESR, 0);
	unsigned long v1 = apic_read(APIC_ESR);
	ack_APIC_irq();
	atomic_inc(&irq_err_count);
	printk(KERN_DEBUG "APIC error on CPU%d: %02lx(%02lx)\n", smp_processor_id(), v, v1);
	irq_exit();
}

// ---- Suspend and resume ----

static int lapic_suspend(struct sys_device *, pm_message_t)
{
	if (!apic_pm_state.active)
		return 0;
	int maxlvt = lapic_get_maxlvt();
	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);

	IrqSaveGuard irqs;
	disable_local_APIC();
	return 0;
}

static int lapic_resume(struct sys_device *)
{
	if (!apic_pm_state.active)
		return 0;
	int maxlvt = lapic_get_maxlvt();
	IrqSaveGuard irqs;

	u32 l, h;
	rdmsr(MSR_IA32_APICBASE, l, h);
	l &= ~MSR_IA32_APICBASE_BASE;
	l |= MSR_IA32_APICBASE_ENABLE | mp_lapic_addr;
	wrmsr(MSR_IA32_APICBASE, l, h);

	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
	return 0;
}

// One record serves the whole machine: suspend runs on one processor once
// the others are off line.
static struct sysdev_class lapic_sysclass = SYSDEV_CLASS_INIT("lapic");
static struct sys_device device_lapic = {.id = 0, .cls = &lapic_sysclass, .kobj = {}};

static int __init init_lapic_sysfs(void)
{
	if (!cpu_has_apic)
		return 0;
	lapic_sysclass.suspend = lapic_suspend;
	lapic_sysclass.resume = lapic_resume;
	int error = sysdev_class_register(&lapic_sysclass);
	if (!error)
		error = sysdev_register(&device_lapic);
	return error;
}
device_initcall(init_lapic_sysfs);
