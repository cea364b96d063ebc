// The default APIC driver: flat logical addressing, one destination bit per
// CPU, so at most eight CPUs; lowest-priority delivery to all online CPUs and
// the destination shorthands for IPIs when broadcasting is allowed.
#include <asm/genapic.h>
#include <asm/mptable.h>
#include <asm/smp.h>
#include <kavix/printk.h>
#include <kavix/smp.h>

static int default_probe(void) { return 1; }

static int default_apic_id_registered(void)
{
	return physid_isset(genapic->get_apic_id(apic_read(APIC_ID)), phys_cpu_present_map);
}

static cpumask_t default_target_cpus(void) { return cpu_online_map; }

static unsigned long default_check_apicid_used(physid_mask_t bitmap, int apicid)
{
	return physid_isset(apicid, bitmap);
}

static void default_init_apic_ldr(void) { genapic_set_ldr(APIC_DFR_FLAT, 1UL << smp_processor_id()); }

static physid_mask_t default_ioapic_phys_id_map(physid_mask_t map) { return map; }

static void default_setup_apic_routing(void) { genapic_announce_routing("Flat"); }

static int default_cpu_to_logical_apicid(int cpu)
{
	if (cpu >= NR_CPUS)
		return BAD_APICID;
	return 1 << cpu;
}

static int default_cpu_present_to_apicid(int mps_cpu)
{
	return mps_cpu < get_physical_broadcast() ? mps_cpu : BAD_APICID;
}

static int default_check_phys_apicid_present(int apicid) { return genapic_apicid_in_present_map(apicid); }

// An xAPIC (version 0x14 and up) has 8-bit ids, older APICs 4-bit ones.
static unsigned int default_get_apic_id(unsigned long x)
{
	unsigned int ver = GET_APIC_VERSION(apic_read(APIC_LVR));
	return (x >> 24) & (ver >= 0x14 ? 0xff : 0x0f);
}

static unsigned int default_cpu_mask_to_apicid(cpumask_t cpumask) { return cpus_addr(cpumask)[0]; }

static void default_send_IPI_mask(cpumask_t mask, int vector) { send_IPI_mask_bitmask(mask, vector); }

static void default_send_IPI_allbutself(int vector)
{
	// With a single CPU online there is nobody to send to, and a
	// shorthand would still raise the vector on an absent APIC.
	if (num_online_cpus() <= 1)
		return;
	if (no_broadcast || vector == NMI_VECTOR) {
		cpumask_t mask = cpu_online_map;
		cpu_clear(smp_processor_id(), mask);
		send_IPI_mask_bitmask(mask, vector);
	} else {
		__send_IPI_shortcut(APIC_DEST_ALLBUT, vector);
	}
}

static void default_send_IPI_all(int vector)
{
	if (no_broadcast || vector == NMI_VECTOR)
		send_IPI_mask_bitmask(cpu_online_map, vector);
	else
		__send_IPI_shortcut(APIC_DEST_ALLINC, vector);
}

// Flat logical mode differs from the physical drivers in most of its rows.
constinit struct genapic apic_default = [] {
	struct genapic g = genapic_one_by_one_base();
	g.name = "default";
	g.probe = default_probe;
	g.apic_id_registered = default_apic_id_registered;
	g.target_cpus = default_target_cpus;
	g.int_delivery_mode = 1;
	g.int_dest_mode = 1;
	g.ESR_DISABLE = 0;
	g.apic_destination_logical = APIC_DEST_LOGICAL;
	g.check_apicid_used = default_check_apicid_used;
	g.check_apicid_present = genapic_apicid_in_present_map;
	g.init_apic_ldr = default_init_apic_ldr;
	g.ioapic_phys_id_map = default_ioapic_phys_id_map;
	g.setup_apic_routing = default_setup_apic_routing;
	g.cpu_to_logical_apicid = default_cpu_to_logical_apicid;
	g.cpu_present_to_apicid = default_cpu_present_to_apicid;
	g.check_phys_apicid_present = default_check_phys_apicid_present;
	g.get_apic_id = default_get_apic_id;
	g.apic_id_mask = 0x0fUL << 24;
	g.cpu_mask_to_apicid = default_cpu_mask_to_apicid;
	g.send_IPI_mask = default_send_IPI_mask;
	g.send_IPI_allbutself = default_send_IPI_allbutself;
	g.send_IPI_all = default_send_IPI_all;
	return g;
}();
