// The Unisys ES7000 APIC driver: physical delivery to the calling CPU,
// clustered destinations, IPIs one CPU at a time. It is never probed: the
// platform's OEM checks select it, and its switch to APIC mode asks the MIP.
#include <asm/es7000.h>
#include <asm/genapic.h>
#include <asm/mptable.h>
#include <asm/smp.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

static int es7000_probe(void) { return 0; }
static cpumask_t es7000_target_cpus(void) { return cpumask_of_cpu(smp_processor_id()); }

static void es7000_init_apic_ldr(void)
{
	int cpu = smp_processor_id();
	apic_write_atomic(APIC_DFR, APIC_DFR_FLAT);
	apic_write_atomic(APIC_LDR, SET_APIC_LOGICAL_ID((unsigned long)bios_cpu_apicid[cpu]));
}

static void es7000_setup_apic_routing(void)
{
	int apic = bios_cpu_apicid[smp_processor_id()];
	printk("Enabling APIC mode:  %s.  Using %d I/O APICs, target cpus %lx\n",
	       apic_version[apic] == 0x14 ? "Physical Cluster" : "Logical Cluster", nr_ioapics,
	       cpus_addr(es7000_target_cpus())[0]);
}

static int es7000_cpu_present_to_apicid(int mps_cpu)
{
	if (!mps_cpu)
		return boot_cpu_physical_apicid;
	return genapic_cpu_present_to_bios_apicid(mps_cpu);
}

// Each call names the next CPU: the platform numbers its CPUs in order.
static physid_mask_t es7000_apicid_to_cpu_present(int phys_apicid)
{
	static int id = 0;
	physid_mask_t mask = physid_mask_of_physid(id);
	++id;
	return mask;
}

static int es7000_check_phys_apicid_present(int cpu_physical_apicid)
{
	boot_cpu_physical_apicid = genapic_get_apic_id_8bit(apic_read(APIC_ID));
	return 1;
}

// The last CPU of the mask is the destination; CPU 0 when the mask is all
// CPUs or spans clusters.
static unsigned int es7000_cpu_mask_to_apicid(cpumask_t cpumask)
{
	unsigned int merged, last;
	if (cpus_weight(cpumask) == NR_CPUS || !genapic_one_cluster(cpumask, &merged, &last))
		return genapic_cpu_to_logical_apicid_table(0);
	return last;
}

constinit struct genapic apic_es7000 = [] {
	struct genapic g = genapic_one_by_one_base();
	g.name = "es7000";
	g.probe = es7000_probe;
	g.target_cpus = es7000_target_cpus;
	g.check_apicid_present = genapic_apicid_in_present_map;
	g.init_apic_ldr = es7000_init_apic_ldr;
	g.setup_apic_routing = es7000_setup_apic_routing;
	g.cpu_present_to_apicid = es7000_cpu_present_to_apicid;
	g.apicid_to_cpu_present = es7000_apicid_to_cpu_present;
	g.check_phys_apicid_present = es7000_check_phys_apicid_present;
	g.cpu_mask_to_apicid = es7000_cpu_mask_to_apicid;
	g.enable_apic_mode = es7000_sw_apic;
	g.mps_oem_check = es7000_mps_oem_check;
	g.acpi_madt_oem_check = es7000_acpi_madt_oem_check;
	return g;
}();
