// Bringing the other processors up: at boot the boot CPU wakes every listed
// processor one at a time with INIT/STARTUP through a real-mode trampoline;
// each reports in (call-in) and waits until cpu_up releases it, checks its
// time-stamp counter and goes online. Also each CPU's identification record,
// the sibling/core/cache topology maps, and taking a CPU down again.
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/mtrr.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/nmi.h>
#include <asm/hw_irq.h>
#include <asm/tsc.h>
#include <asm/alternative.h>
#include <asm/desc.h>
#include <asm/mc146818rtc.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/bug.h>
#include <kavix/bootmem.h>
#include <kavix/acpi.h>
#include <kavix/sched_rq.h>
#include <kavix/start_kernel.h>
#include <asm/ptrace.h>
#include <kavix/calibrate.h>
#include <kavix/completion.h>
#include <kavix/delay.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/irq.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/notifier.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/timer.h>
#include <kavix/workqueue.h>

cpumask_t cpu_callout_map;
cpumask_t cpu_callin_map;
cpumask_t smp_commenced_mask;
u8 x86_cpu_to_apicid[NR_CPUS] = {FILL32(BAD_APICID)};
int smp_b_stepping;
DEFINE_PER_CPU(int, cpu_state);
DEFINE_PER_CPU(cpumask_t, cpu_sibling_map);
DEFINE_PER_CPU(cpumask_t, cpu_core_map);
cpumask_t cpu_sibling_setup_map;

static int cpucount;
// Created on a CPU's first boot and reused when it comes back.
static struct task_struct *cpu_idle_tasks[NR_CPUS];
// INIT has been de-asserted: the woken CPU may report in.
static atomic_t init_deasserted;
static unsigned long trampoline_base;


// ---- Boot-time set-up ----

KAPI void __init smp_alloc_memory(void)
{
	trampoline_base = (unsigned long)alloc_bootmem_low_pages(PAGE_SIZE);
	// The STARTUP message carries a page number below 1 MB.
	BUG_ON(__pa(trampoline_base) >= 0x9F000);
}

static unsigned long setup_trampoline(void)
{
	memcpy((void *)trampoline_base, trampoline_data, trampoline_end - trampoline_data);
	return __pa(trampoline_base);
}

KAPI void __init native_smp_prepare_boot_cpu(void)
{
	int cpu = smp_processor_id();
	init_gdt(cpu);
	switch_to_new_gdt();
	cpu_set(cpu, cpu_online_map);
	cpu_set(cpu, cpu_callout_map);
	cpu_set(cpu, cpu_present_map);
	cpu_set(cpu, cpu_possible_map);
	per_cpu(cpu_state, cpu) = CPU_ONLINE;
}

// ---- Identification records and topology ----

KAPI void smp_store_cpu_info(int id)
{
	struct cpuinfo_x86 *c = &cpu_data(id);
	*c = boot_cpu_data;
	c->cpu_index = id;
	if (id != 0)
		identify_secondary_cpu(c);

	if (c->x86_vendor == X86_VENDOR_INTEL) {
		// B-stepping Pentiums (not MMX ones) have SMP errata.
		if (c->x86 == 5 && c->x86_mask >= 1 && c->x86_mask <= 4 && c->x86_model <= 3)
			smp_b_stepping = 1;
	} else if (c->x86_vendor == X86_VENDOR_AMD && c->x86 == 6 && num_possible_cpus() > 1) {
		// Athlons are fine for SMP only when marked MP-capable.
		bool valid = (c->x86_model == 6 && c->x86_mask <= 1) || (c->x86_model == 7 && c->x86_mask == 0);
		if (!valid && ((c->x86_model == 6 && c->x86_mask >= 2) || (c->x86_model == 7 && c->x86_mask >= 1) ||
			       c->x86_model > 7))
			valid = boot_cpu_has(1 * 32 + 19);
		if (!valid)
			add_taint(TAINT_UNSAFE_SMP);
	}
}

static inline void link_llc(int a, int b)
{
	cpu_data(a).llc_shared_map |= 1u << b;
	cpu_data(b).llc_shared_map |= 1u << a;
}

KAPI void set_cpu_sibling_map(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	cpu_set(cpu, cpu_sibling_setup_map);

	if (smp_num_siblings > 1) {
		int i;
		for_each_cpu_mask(i, cpu_sibling_setup_map)
		{
			if (cpu_data(cpu).phys_proc_id == cpu_data(i).phys_proc_id &&
			    cpu_data(cpu).cpu_core_id == cpu_data(i).cpu_core_id) {
				cpu_set(i, per_cpu(cpu_sibling_map, cpu));
				cpu_set(cpu, per_cpu(cpu_sibling_map, i));
				cpu_set(i, per_cpu(cpu_core_map, cpu));
				cpu_set(cpu, per_cpu(cpu_core_map, i));
				link_llc(cpu, i);
			}
		}
	} else {
		cpu_set(cpu, per_cpu(cpu_sibling_map, cpu));
	}

	c->llc_shared_map |= 1u << cpu;

	if (current_cpu_data.x86_max_cores == 1) {
		per_cpu(cpu_core_map, cpu) = per_cpu(cpu_sibling_map, cpu);
		c->booted_cores = 1;
		return;
	}

	int i;
	for_each_cpu_mask(i, cpu_sibling_setup_map)
	{
		if (per_cpu(cpu_llc_id, cpu) != BAD_APICID && per_cpu(cpu_llc_id, cpu) == per_cpu(cpu_llc_id, i))
			link_llc(cpu, i);
		if (c->phys_proc_id == cpu_data(i).phys_proc_id) {
			cpu_set(i, per_cpu(cpu_core_map, cpu));
			cpu_set(cpu, per_cpu(cpu_core_map, i));
			// Does this new CPU start a new core?
			if (cpus_weight(per_cpu(cpu_sibling_map, cpu)) == 1) {
				// For each core in the package, increment the
				// booted_cores of this new CPU.
				if (first_cpu(per_cpu(cpu_sibling_map, i)) == i)
					c->booted_cores++;
				// The new CPU is a core of i's package too.
				if (i != cpu)
					cpu_data(i).booted_cores++;
			} else if (i != cpu && !c->booted_cores) {
				c->booted_cores = cpu_data(i).booted_cores;
			}
		}
	}
}

static void remove_siblinginfo(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	int sibling;
	for_each_cpu_mask(sibling, per_cpu(cpu_core_map, cpu))
	{
		cpu_clear(cpu, per_cpu(cpu_core_map, sibling));
		// The last thread of a core takes the core away.
		if (cpus_weight(per_cpu(cpu_sibling_map, cpu)) == 1)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu_mask(sibling, per_cpu(cpu_sibling_map, cpu))
		cpu_clear(cpu, per_cpu(cpu_sibling_map, sibling));
	cpus_clear(per_cpu(cpu_sibling_map, cpu));
	cpus_clear(per_cpu(cpu_core_map, cpu));
	c->phys_proc_id = 0;
	c->cpu_core_id = 0;
	cpu_clear(cpu, cpu_sibling_setup_map);
}

KAPI cpumask_t cpu_coregroup_map(int cpu)
{
	if (sched_mc_power_savings || sched_smt_power_savings)
		return per_cpu(cpu_core_map, cpu);
	cpumask_t m = CPU_MASK_NONE;
	cpus_addr(m)[0] = cpu_data(cpu).llc_shared_map;
	return m;
}

static inline int logical_smp_processor_id(void) { return GET_APIC_LOGICAL_ID(apic_read(APIC_LDR)); }

static void map_cpu_to_logical_apicid(void)
{
	int cpu = smp_processor_id();
	int apicid = logical_smp_processor_id();
	(void)genapic->apicid_to_node(apicid);
	cpu_2_logical_apicid[cpu] = apicid;
}

static void unmap_cpu_to_logical_apicid(int cpu) { cpu_2_logical_apicid[cpu] = BAD_APICID; }

// ---- The new CPU ----

static void smp_callin(void)
{
	while (!atomic_read(&init_deasserted))
		cpu_relax();

	int phys_id = genapic->get_apic_id(apic_read(APIC_ID));
	int cpuid = smp_processor_id();
	if (cpu_isset(cpuid, cpu_callin_map)) {
		printk("huh, phys CPU#%d, CPU#%d already present??\n", phys_id, cpuid);
		BUG();
	}

	// The boot CPU sets our callout bit once it sees us run.
	unsigned long timeout = jiffies + 2 * HZ;
	while (time_before(jiffies, timeout)) {
		if (cpu_isset(cpuid, cpu_callout_map))
			break;
		cpu_relax();
	}
	if (!cpu_isset(cpuid, cpu_callout_map)) {
		printk("BUG: CPU%d started up but did not get a callout!\n", cpuid);
		BUG();
	}

	setup_local_APIC();
	map_cpu_to_logical_apicid();
	calibrate_delay();
	smp_store_cpu_info(cpuid);
	cpu_set(cpuid, cpu_callin_map);
}

// Entered on the idle task's stack from the secondary entry code.
static void start_secondary(void)
{
	cpu_init();
	smp_callin();
	while (!cpu_isset(smp_processor_id(), smp_commenced_mask))
		cpu_relax();

	check_tsc_sync_target();
	pv_apic_ops.setup_secondary_clock();
	if (nmi_watchdog == NMI_IO_APIC) {
		disable_8259A_irq(0);
		enable_NMI_through_LVT0(nullptr);
		enable_8259A_irq(0);
	}
	// The low identity mapping is gone by now.
	local_flush_tlb();
	set_cpu_sibling_map(smp_processor_id());

	// No call-function IPI may count this CPU half-way.
	smp_wmb();
	lock_ipi_call_lock();
	cpu_set(smp_processor_id(), cpu_online_map);
	unlock_ipi_call_lock();
	per_cpu(cpu_state, smp_processor_id()) = CPU_ONLINE;
	local_irq_enable();
	smp_wmb();
	cpu_idle();
}

KAPI void initialize_secondary(void)
{
	// Onto the idle task's own frame and into start_secondary.
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "jmp *%1"
			     :
			     : "r"(current->thread.esp), "r"(current->thread.eip));
}

// ---- Waking a CPU ----

// The deassert's delivery status: nonzero if it never left.
static unsigned long send_init(int phys_apicid)
{
	apic_write_atomic(APIC_ICR2, SET_APIC_DEST_FIELD(phys_apicid));
	apic_write_atomic(APIC_ICR, APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT);
	(void)safe_apic_wait_icr_idle();
	mdelay(10);
	apic_write_atomic(APIC_ICR2, SET_APIC_DEST_FIELD(phys_apicid));
	apic_write_atomic(APIC_ICR, APIC_INT_LEVELTRIG | APIC_DM_INIT);
	return safe_apic_wait_icr_idle();
}

static int wakeup_secondary_cpu(int phys_apicid, unsigned long start_eip)
{
	int maxlvt = lapic_get_maxlvt();
	int integrated = APIC_INTEGRATED(apic_version[phys_apicid]);

	// Clear stale errors before the first message.
	if (integrated) {
		apic_write(APIC_ESR, 0);
		(void)apic_read(APIC_ESR);
	}

	unsigned long send_status = send_init(phys_apicid);

	atomic_set(&init_deasserted, 1);
	smp_mb();

	// An 82489DX starts on INIT alone.
	int num_starts = integrated ? 2 : 0;
	pv_apic_ops.startup_ipi_hook(phys_apicid, start_eip, stack_start.esp);

	unsigned long accept_status = 0;
	for (int j = 1; j <= num_starts; j++) {
		apic_write(APIC_ESR, 0);
		(void)apic_read(APIC_ESR);
		apic_write_atomic(APIC_ICR2, SET_APIC_DEST_FIELD(phys_apicid));
		apic_write_atomic(APIC_ICR, APIC_DM_STARTUP | (start_eip >> 12));
		udelay(300);
		send_status = safe_apic_wait_icr_idle();
		udelay(200);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xEF;
		if (send_status || accept_status)
			break;
	}

	if (send_status)
		printk("APIC never delivered???\n");
	if (accept_status)
		printk("APIC delivery error (%lx).\n", accept_status);
	return send_status | accept_status;
}

static void inquire_remote_apic(int apicid)
{
	static const unsigned regs[] = {APIC_ID >> 4, APIC_LVR >> 4, APIC_SPIV >> 4};
	static const char *const names[] = {"ID", "VERSION", "SPIV"};

	printk("Inquiring remote APIC #%d...\n", apicid);
	for (unsigned i = 0; i < ARRAY_SIZE(regs); i++) {
		printk("... APIC #%d %s: ", apicid, names[i]);
		if (safe_apic_wait_icr_idle())
			printk("a previous APIC delivery may have failed\n");
		apic_write_atomic(APIC_ICR2, SET_APIC_DEST_FIELD(apicid));
		apic_write_atomic(APIC_ICR, APIC_DM_REMRD | regs[i]);
		int timeout = 0;
		unsigned long status;
		do {
			udelay(100);
			status = apic_read(APIC_ICR) & APIC_ICR_RR_MASK;
		} while (status == APIC_ICR_RR_INPROG && timeout++ < 1000);
		if (status == APIC_ICR_RR_VALID)
			printk("%lx\n", (unsigned long)apic_read(APIC_RRR));
		else
			printk("failed\n");
	}
}

static int do_boot_cpu(int apicid, int cpu)
{
	// The newcomer copies the boot processor's current ranges.
	mtrr_save_state();
	struct task_struct *idle = cpu_idle_tasks[cpu];
	if (idle) {
		init_idle(idle, cpu);
		idle->thread.esp = (unsigned long)((struct pt_regs *)((char *)idle->stack + THREAD_SIZE - 8) - 1);
	} else {
		idle = fork_idle(cpu);
		if (IS_ERR(idle))
			panic("failed fork for CPU %d", cpu);
		cpu_idle_tasks[cpu] = idle;
	}

	init_gdt(cpu);
	early_gdt_descr.address = (unsigned long)get_cpu_gdt_table(cpu);
	idle->thread.eip = (unsigned long)start_secondary;
	idle->ve_task_info.sleep_cycles = 0;

	unsigned long start_eip = setup_trampoline();
	++cpucount;
	alternatives_smp_switch(1);
	printk("Booting processor %d/%d eip %lx\n", cpu, apicid, start_eip);

	stack_start.esp = idle->thread.esp;
	irq_ctx_init(cpu);
	x86_cpu_to_apicid[cpu] = apicid;
	atomic_set(&init_deasserted, 0);

	// Warm reset: a CPU that the firmware restarts goes to the trampoline.
	rtc_cmos_write(0xa, 0xf);
	local_flush_tlb();
	*((volatile unsigned short *)__va(0x469)) = start_eip >> 4;
	*((volatile unsigned short *)__va(0x467)) = start_eip & 0xf;

	int boot_error = wakeup_secondary_cpu(apicid, start_eip);
	if (!boot_error) {
		cpu_set(cpu, cpu_callout_map);
		// Five seconds for a processor to start; one that has started
		// (its cpu_init ran) but calibrates slowly, as a virtual CPU
		// starved by its host does, gets a minute in all to call in.
		for (int timeout = 0; timeout < 600000; timeout++) {
			if (cpu_isset(cpu, cpu_callin_map))
				break;
			if (timeout >= 50000 && !cpu_isset(cpu, cpu_initialized))
				break;
			udelay(100);
		}
		if (cpu_isset(cpu, cpu_callin_map)) {
			printk("CPU%d: ", cpu);
			print_cpu_info(&cpu_data(cpu));
			x86_cpu_to_apicid[cpu] = apicid;
			cpu_set(cpu, cpu_present_map);
		} else {
			boot_error = 1;
			// The trampoline marks its page when it runs.
			if (*((volatile unsigned char *)trampoline_base) == 0xA5)
				printk("Stuck ??\n");
			else
				printk("Not responding.\n");
			inquire_remote_apic(apicid);
			// One that ran but was too slow to call in (a starved
			// virtual CPU) would otherwise carry on later as the
			// number the next processor is given, on its stack.
			(void)send_init(apicid);
		}
	}
	if (boot_error) {
		unmap_cpu_to_logical_apicid(cpu);
		cpu_clear(cpu, cpu_callout_map);
		cpu_clear(cpu, cpu_initialized);
		cpucount--;
	}
	*((volatile unsigned long *)trampoline_base) = 0;
	return boot_error;
}

// The lowest possible CPU number no processor holds yet.
static int alloc_cpu_id(void)
{
	cpumask_t tmp;
	cpus_andnot(tmp, cpu_possible_map, cpu_present_map);
	int cpu = first_cpu(tmp);
	return cpu >= NR_CPUS ? -ENODEV : cpu;
}

static void smpboot_restore_warm_reset_vector(void)
{
	local_flush_tlb();
	rtc_cmos_write(0, 0xf);
	*((volatile u32 *)__va(0x467)) = 0;
}

static void __init smp_uniprocessor_maps(void)
{
	io_apic_irqs = 0;
	phys_cpu_present_map = physid_mask_of_physid(0);
	map_cpu_to_logical_apicid();
	cpu_set(0, per_cpu(cpu_sibling_map, 0));
	cpu_set(0, per_cpu(cpu_core_map, 0));
}

static void __init smp_boot_cpus(unsigned int ncpus)
{
	// Identification read the APIC bit back from CPUID: "nolapic" wins.
	if (enable_local_apic < 0)
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	smp_store_cpu_info(0);
	printk("CPU%d: ", 0);
	print_cpu_info(&cpu_data(0));

	boot_cpu_physical_apicid = genapic->get_apic_id(apic_read(APIC_ID));
	boot_cpu_logical_apicid = logical_smp_processor_id();
	x86_cpu_to_apicid[0] = boot_cpu_physical_apicid;
	current_thread_info()->cpu = 0;
	set_cpu_sibling_map(0);

	if (!smp_found_config && !acpi_lapic) {
		printk(KERN_NOTICE "SMP motherboard not detected.\n");
		io_apic_irqs = 0;
		phys_cpu_present_map = physid_mask_of_physid(0);
		if (APIC_init_uniprocessor())
			printk(KERN_NOTICE "Local APIC not detected. Using dummy APIC emulation.\n");
		map_cpu_to_logical_apicid();
		cpu_set(0, per_cpu(cpu_sibling_map, 0));
		cpu_set(0, per_cpu(cpu_core_map, 0));
		return;
	}

	if (!genapic->check_phys_apicid_present(boot_cpu_physical_apicid)) {
		printk("weird, boot CPU (#%d) not listed by the BIOS.\n", boot_cpu_physical_apicid);
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}

	if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid]) && !cpu_has_apic) {
		printk(KERN_ERR "BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
		printk(KERN_ERR "... forcing use of dummy APIC emulation. (tell your hw vendor)\n");
		smp_uniprocessor_maps();
		return;
	}

	verify_local_APIC();

	if (!ncpus) {
		smp_found_config = 0;
		printk(KERN_INFO "SMP mode deactivated, forcing use of dummy APIC emulation.\n");
		if (nmi_watchdog == NMI_LOCAL_APIC) {
			printk(KERN_INFO "activating minimal APIC for NMI watchdog use.\n");
			connect_bsp_APIC();
			setup_local_APIC();
		}
		smp_uniprocessor_maps();
		return;
	}

	connect_bsp_APIC();
	setup_local_APIC();
	map_cpu_to_logical_apicid();
	genapic->setup_portio_remap();

	int kicked = 1;
	for (int bit = 0; kicked < NR_CPUS && bit < MAX_APICS; bit++) {
		int apicid = genapic->cpu_present_to_apicid(bit);
		if (apicid == boot_cpu_physical_apicid || apicid == (int)BAD_APICID)
			continue;
		if (!genapic->check_apicid_present(apicid))
			continue;
		if (ncpus <= (unsigned)cpucount + 1)
			continue;
		int cpu = alloc_cpu_id();
		if (cpu <= 0 || do_boot_cpu(apicid, cpu))
			printk("CPU #%d not responding - cannot use it.\n", apicid);
		else
			++kicked;
	}

	smpboot_restore_warm_reset_vector();

	unsigned long bogosum = 0;
	int cpu;
	for_each_cpu_mask(cpu, cpu_callout_map)
		bogosum += cpu_data(cpu).loops_per_jiffy;
	printk(KERN_INFO "Total of %d processors activated (%lu.%02lu BogoMIPS).\n", cpucount + 1,
	       bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);

	if (smp_b_stepping)
		printk(KERN_WARNING "WARNING: SMP operation may be unreliable with B stepping processors.\n");
	if (tainted & TAINT_UNSAFE_SMP) {
		if (cpucount)
			printk(KERN_INFO "WARNING: This combination of AMD processors is not suitable for SMP.\n");
		else
			tainted &= ~TAINT_UNSAFE_SMP;
	}

	// The secondary CPUs build their maps when they go online.
	for (int i = 0; i < NR_CPUS; i++) {
		cpus_clear(per_cpu(cpu_sibling_map, i));
		cpus_clear(per_cpu(cpu_core_map, i));
	}
	cpu_set(0, per_cpu(cpu_sibling_map, 0));
	cpu_set(0, per_cpu(cpu_core_map, 0));

	if (!skip_ioapic_setup && nr_ioapics)
		setup_IO_APIC();
	pv_apic_ops.setup_boot_clock();
}

KAPI void __init native_smp_prepare_cpus(unsigned int ncpus)
{
	smp_commenced_mask = cpumask_of_cpu(0);
	cpu_callin_map = cpumask_of_cpu(0);
	smp_mb();
	smp_boot_cpus(ncpus);
}

KAPI void __init native_smp_cpus_done(unsigned int ncpus)
{
	setup_ioapic_dest();
	zap_low_mappings();
}

// ---- Bringing a CPU online, and back after hot-unplug ----

struct warm_boot_cpu_info {
	struct completion *complete;
	struct work_struct task;
	int apicid;
	int cpu;
};

static void do_warm_boot_cpu(struct work_struct *work)
{
	struct warm_boot_cpu_info *info = container_of(work, struct warm_boot_cpu_info, task);
	(void)do_boot_cpu(info->apicid, info->cpu);
	complete(info->complete);
}

// A CPU that is not running is woken again through a work item (a clean
// context to create or reuse its idle task in), with low memory
// identity-mapped for the trampoline meanwhile.
KAPI int __smp_prepare_cpu(int cpu)
{
	int apicid = x86_cpu_to_apicid[cpu];
	if (apicid == (int)BAD_APICID)
		return -ENODEV;

	DECLARE_COMPLETION_ONSTACK(done);
	struct warm_boot_cpu_info info;
	info.complete = &done;
	info.apicid = apicid;
	info.cpu = cpu;
	INIT_WORK(&info.task, do_warm_boot_cpu);

	memcpy(swapper_pg_dir, swapper_pg_dir + USER_PTRS_PER_PGD, USER_PTRS_PER_PGD * sizeof(pgd_t));
	flush_tlb_all();
	schedule_work(&info.task);
	wait_for_completion(&done);
	zap_low_mappings();
	return 0;
}

KAPI int native_cpu_up(unsigned int cpu)
{
	if (!cpu_isset(cpu, cpu_callin_map) && __smp_prepare_cpu(cpu))
		return -EIO;
	if (!cpu_isset(cpu, cpu_callin_map)) {
		printk(KERN_DEBUG "skipping cpu%d, didn't come online\n", cpu);
		return -EIO;
	}

	per_cpu(cpu_state, cpu) = CPU_UP_PREPARE;
	cpu_set(cpu, smp_commenced_mask);

	{
		IrqSaveGuard irqs;
		check_tsc_sync_source(cpu);
	}
	while (!cpu_online(cpu)) {
		cpu_relax();
		touch_nmi_watchdog();
	}
	return 0;
}

// ---- Taking a CPU down ----

// On the CPU going down, inside the stop-machine step, interrupts off.
KAPI int __cpu_disable(void)
{
	int cpu = smp_processor_id();
	// The boot CPU keeps the legacy timer and the ISA interrupts.
	if (cpu == 0)
		return -EBUSY;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		stop_apic_nmi_watchdog(nullptr);
	clear_local_APIC();
	// A timer interrupt already queued is served before the APIC is quiet.
	local_irq_enable();
	mdelay(1);
	local_irq_disable();

	remove_siblinginfo(cpu);
	cpumask_t map = cpu_online_map;
	cpu_clear(cpu, map);
	fixup_irqs(map);
	cpu_clear(cpu, cpu_online_map);
	return 0;
}

KAPI void __cpu_die(unsigned int cpu)
{
	for (int i = 0; i < 10; i++) {
		if (per_cpu(cpu_state, cpu) == CPU_DEAD) {
			printk("CPU %d is now offline\n", cpu);
			if (num_online_cpus() == 1)
				alternatives_smp_switch(0);
			return;
		}
		msleep(100);
	}
	printk(KERN_ERR "CPU %u didn't die...\n", cpu);
}

KAPI void cpu_exit_clear(void)
{
	int cpu = smp_processor_id();
	idle_task_exit();
	cpucount--;
	cpu_uninit();
	irq_ctx_exit(cpu);
	cpu_clear(cpu, cpu_callout_map);
	cpu_clear(cpu, cpu_callin_map);
	cpu_clear(cpu, smp_commenced_mask);
	unmap_cpu_to_logical_apicid(cpu);
}

// The idle loop's end on a CPU that went offline: it halts until an INIT
// brings it back through the trampoline.
KAPI void play_dead(void)
{
	cpu_exit_clear();
	wbinvd();
	smp_mb();
	per_cpu(cpu_state, smp_processor_id()) = CPU_DEAD;
	local_irq_disable();
	for (;;)
		halt();
}
