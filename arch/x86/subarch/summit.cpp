// The IBM Summit APIC driver: clustered logical addressing, at most four
// CPUs per cluster of 16 APIC ids, device interrupts to CPU 0, IPIs one CPU
// at a time. Chosen by the MP table's or the MADT's OEM identification.
#include <asm/genapic.h>
#include <asm/mptable.h>
#include <asm/smp.h>
#include <asm/tsc.h>
#include <asm/bug.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/smp.h>

static int summit_probe(void) { return 0; }
static cpumask_t summit_target_cpus(void) { return cpumask_of_cpu(0); }

#define SUMMIT_APIC_DFR_VALUE APIC_DFR_CLUSTER
#define XAPIC_DEST_CPUS_SHIFT 4
#define XAPIC_DEST_CPUS_MASK ((1u << XAPIC_DEST_CPUS_SHIFT) - 1)
#define XAPIC_DEST_CLUSTER_MASK (XAPIC_DEST_CPUS_MASK << XAPIC_DEST_CPUS_SHIFT)

static void summit_init_apic_ldr(void)
{
	unsigned long my_id = hard_smp_processor_id();
	unsigned long my_cluster = my_id & XAPIC_DEST_CLUSTER_MASK;
	int count = 0;
	for (int i = 0; i < NR_CPUS; i++) {
		if (cpu_2_logical_apicid[i] == BAD_APICID)
			continue;
		if ((cpu_2_logical_apicid[i] & XAPIC_DEST_CLUSTER_MASK) == my_cluster)
			++count;
	}
	// A cluster addresses four CPUs.
	BUG_ON(count > 3);
	genapic_set_ldr(SUMMIT_APIC_DFR_VALUE, my_cluster | (1UL << count));
}

static physid_mask_t summit_ioapic_phys_id_map(physid_mask_t phys_map)
{
	physid_mask_t m;
	physids_promote(0x0fUL, m);
	return m;
}

static void summit_setup_apic_routing(void) { genapic_announce_routing("Summit"); }

static int summit_apicid_to_node(int logical_apicid) { return apicid_2_node[hard_smp_processor_id()]; }

static physid_mask_t summit_apicid_to_cpu_present(int apicid) { return physid_mask_of_physid(0); }
static u32 summit_phys_pkg_id(u32 cpuid_apic, int index_msb) { return hard_smp_processor_id() >> index_msb; }

// All the CPUs of one cluster at once; the broadcast id when the mask is all
// CPUs or spans clusters.
static unsigned int summit_cpu_mask_to_apicid(cpumask_t cpumask)
{
	unsigned int merged, last;
	if (cpus_weight(cpumask) == NR_CPUS || !genapic_one_cluster(cpumask, &merged, &last))
		return 0xff;
	return merged;
}

// IBM's Summit chipsets drift their counters apart and bring a Cyclone timer.
static void mark_summit(void)
{
	mark_tsc_unstable("Summit based system");
	use_cyclone = 1;
}

static int summit_mps_oem_check(struct mp_config_table *mpc, char *oem, char *productid)
{
	if (!strncmp(oem, "IBM ENSW", 8) && (!strncmp(productid, "VIGIL SMP", 9) || !strncmp(productid, "EXA", 3) ||
					     !strncmp(productid, "RUTHLESS SMP", 12))) {
		mark_summit();
		return 1;
	}
	return 0;
}

static int summit_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	if (!strncmp(oem_id, "IBM", 3) && (!strncmp(oem_table_id, "SERVIGIL", 8) || !strncmp(oem_table_id, "EXA", 3))) {
		mark_summit();
		return 1;
	}
	return 0;
}

constinit struct genapic apic_summit = [] {
	struct genapic g = genapic_one_by_one_base();
	g.name = "summit";
	g.probe = summit_probe;
	g.target_cpus = summit_target_cpus;
	g.int_delivery_mode = 1;
	g.int_dest_mode = 1;
	g.apic_destination_logical = APIC_DEST_LOGICAL;
	g.init_apic_ldr = summit_init_apic_ldr;
	g.ioapic_phys_id_map = summit_ioapic_phys_id_map;
	g.setup_apic_routing = summit_setup_apic_routing;
	g.apicid_to_node = summit_apicid_to_node;
	g.apicid_to_cpu_present = summit_apicid_to_cpu_present;
	g.phys_pkg_id = summit_phys_pkg_id;
	g.mps_oem_check = summit_mps_oem_check;
	g.acpi_madt_oem_check = summit_acpi_madt_oem_check;
	g.cpu_mask_to_apicid = summit_cpu_mask_to_apicid;
	return g;
}();
