// The bigsmp APIC driver: physical addressing, for machines with more CPUs
// than flat logical mode can name. Device interrupts go to one online CPU
// at a time, round robin; IPIs are sent to one CPU after the other.
#include <asm/genapic.h>
#include <asm/mptable.h>
#include <asm/smp.h>
#include <kavix/dmi.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

static int __init hp_ht_bigsmp(const struct dmi_system_id *d)
{
	printk(KERN_NOTICE "%s detected: force use of apic=bigsmp\n", d->ident);
	return 1;
}

static const struct dmi_system_id bigsmp_dmi_table[] = {
	{hp_ht_bigsmp, "HP ProLiant DL760 G2", {DMI_MATCH(DMI_BIOS_VENDOR, "HP"), DMI_MATCH(DMI_BIOS_VERSION, "P44-")}},
	{hp_ht_bigsmp, "HP ProLiant DL740", {DMI_MATCH(DMI_BIOS_VENDOR, "HP"), DMI_MATCH(DMI_BIOS_VERSION, "P47-")}},
	{},
};

static int bigsmp_probe(void)
{
	if (def_to_bigsmp)
		return 1;
	return dmi_check_system(bigsmp_dmi_table) > 0;
}

static cpumask_t bigsmp_target_cpus(void)
{
	static int cpu = -1;
	cpu = next_cpu(cpu, cpu_online_map);
	if (cpu >= NR_CPUS)
		cpu = first_cpu(cpu_online_map);
	return cpumask_of_cpu(cpu);
}

static void bigsmp_init_apic_ldr(void)
{
	genapic_set_ldr(APIC_DFR_FLAT, (unsigned long)bios_cpu_apicid[smp_processor_id()]);
}

static void bigsmp_setup_apic_routing(void) { genapic_announce_routing("Physflat"); }

static int bigsmp_cpu_to_logical_apicid(int cpu)
{
	if (cpu >= NR_CPUS)
		return BAD_APICID;
	return x86_cpu_to_apicid[cpu];
}

static unsigned int bigsmp_cpu_mask_to_apicid(cpumask_t cpumask)
{
	int cpu = first_cpu(cpumask);
	if (cpu < NR_CPUS)
		return bigsmp_cpu_to_logical_apicid(cpu);
	return BAD_APICID;
}

constinit struct genapic apic_bigsmp = [] {
	struct genapic g = genapic_one_by_one_base();
	g.name = "bigsmp";
	g.probe = bigsmp_probe;
	g.target_cpus = bigsmp_target_cpus;
	g.init_apic_ldr = bigsmp_init_apic_ldr;
	g.setup_apic_routing = bigsmp_setup_apic_routing;
	g.cpu_to_logical_apicid = bigsmp_cpu_to_logical_apicid;
	g.cpu_mask_to_apicid = bigsmp_cpu_mask_to_apicid;
	return g;
}();
