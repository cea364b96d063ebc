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

struct genapic apic_bigsmp = {
	.name = "bigsmp",
	.probe = bigsmp_probe,
	.apic_id_registered = genapic_apic_id_registered_always,
	.target_cpus = bigsmp_target_cpus,
	.int_delivery_mode = 0,
	.int_dest_mode = 0,
	.ESR_DISABLE = 1,
	.apic_destination_logical = 0,
	.check_apicid_used = genapic_apicid_never_used,
	.check_apicid_present = genapic_apicid_always_present,
	.no_balance_irq = 0,
	.no_ioapic_check = 0,
	.init_apic_ldr = bigsmp_init_apic_ldr,
	.ioapic_phys_id_map = genapic_ioapic_phys_id_map_8bit,
	.setup_apic_routing = bigsmp_setup_apic_routing,
	.multi_timer_check = genapic_multi_timer_check_none,
	.apicid_to_node = genapic_node_0,
	.cpu_to_logical_apicid = bigsmp_cpu_to_logical_apicid,
	.cpu_present_to_apicid = genapic_cpu_present_to_bios_apicid,
	.apicid_to_cpu_present = genapic_apicid_to_cpu_present,
	.mpc_apic_id = generic_mpc_apic_id,
	.setup_portio_remap = genapic_nothing,
	.check_phys_apicid_present = genapic_phys_apicid_always_present,
	.enable_apic_mode = genapic_nothing,
	.phys_pkg_id = genapic_phys_pkg_id_shift,
	.mpc_oem_bus_info = genapic_no_oem_bus_info,
	.mpc_oem_pci_bus = genapic_no_oem_pci_bus,
	.mps_oem_check = genapic_no_mps_oem,
	.acpi_madt_oem_check = genapic_no_madt_oem,
	.get_apic_id = genapic_get_apic_id_8bit,
	.apic_id_mask = 0xffUL << 24,
	.cpu_mask_to_apicid = bigsmp_cpu_mask_to_apicid,
	.send_IPI_mask = genapic_sequence_mask,
	.send_IPI_allbutself = genapic_sequence_allbutself,
	.send_IPI_all = genapic_sequence_all,
};
