// Choosing the APIC addressing driver: the "apic=" option, the drivers'
// probes in a fixed order, the OEM checks of the MP table and the MADT, and
// the bigsmp override once many processors were counted.
#include <asm/genapic.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/sprintf.h>
#include <asm/apic.h>
#include <asm/smp.h>
#include <kavix/smp.h>

struct genapic *genapic = &apic_default;
int cmdline_apic;
u8 cpu_2_logical_apicid[NR_CPUS] = {FILL32(BAD_APICID)};
u8 apicid_2_node[MAX_APICS];
int use_cyclone;
// IPIs to all other CPUs go as one mask send unless "no_ipi_broadcast=0"
// allows the destination shorthand.
int no_broadcast = 1;

static struct genapic *const apic_probe[] = {&apic_summit, &apic_bigsmp, &apic_es7000, &apic_default, nullptr};

static int __init parse_apic(char *arg)
{
	if (!arg)
		return -EINVAL;
	for (int i = 0; apic_probe[i]; i++) {
		if (!strcmp(apic_probe[i]->name, arg)) {
			genapic = apic_probe[i];
			cmdline_apic = 1;
			return 0;
		}
	}
	// Other words ("debug", "verbose") are the verbosity option's.
	return 0;
}
early_param("apic", parse_apic);

static int __init parse_no_ipi_broadcast(char *arg)
{
	if (arg)
		no_broadcast = simple_strtoul(arg, nullptr, 0) != 0;
	return 1;
}
__setup("no_ipi_broadcast=", parse_no_ipi_broadcast);

KAPI unsigned int hard_smp_processor_id(void) { return genapic->get_apic_id(apic_read(APIC_ID)); }

KAPI void __init generic_apic_probe(void)
{
	if (!cmdline_apic) {
		int i;
		for (i = 0; apic_probe[i]; i++) {
			if (apic_probe[i]->probe()) {
				genapic = apic_probe[i];
				break;
			}
		}
		if (!apic_probe[i])
			panic("Didn't find an APIC driver");
	}
	printk(KERN_INFO "Using APIC driver %s\n", genapic->name);
}

KAPI int __init mps_oem_check(struct mp_config_table *mpc, char *oem, char *productid)
{
	for (int i = 0; apic_probe[i]; ++i) {
		if (apic_probe[i]->mps_oem_check(mpc, oem, productid)) {
			if (!cmdline_apic) {
				genapic = apic_probe[i];
				printk(KERN_INFO "Switched to APIC driver `%s'.\n", genapic->name);
			}
			return 1;
		}
	}
	return 0;
}

KAPI int __init acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (int i = 0; apic_probe[i]; ++i) {
		if (apic_probe[i]->acpi_madt_oem_check(oem_id, oem_table_id)) {
			if (!cmdline_apic) {
				genapic = apic_probe[i];
				printk(KERN_INFO "Switched to APIC driver `%s'.\n", genapic->name);
			}
			return 1;
		}
	}
	return 0;
}

KAPI void __init generic_bigsmp_probe(void)
{
	// Only the default flat driver, which cannot address more than eight
	// CPUs, is overridden, and never against the command line.
	if (!cmdline_apic && genapic == &apic_default && apic_bigsmp.probe()) {
		genapic = &apic_bigsmp;
		printk(KERN_INFO "Overriding APIC driver with %s\n", genapic->name);
	}
}

KAPI int generic_mpc_apic_id(struct mpc_config_processor *m, struct mpc_config_translation *t)
{
	printk(KERN_INFO "Processor #%d %ld:%ld APIC version %d\n", m->mpc_apicid,
	       (long)((m->mpc_cpufeature & 0xf00) >> 8), (long)((m->mpc_cpufeature & 0xf0) >> 4), m->mpc_apicver);
	return m->mpc_apicid;
}

KAPI void genapic_sequence_mask(cpumask_t mask, int vector) { send_IPI_mask_sequence(mask, vector); }

KAPI void genapic_sequence_allbutself(int vector)
{
	cpumask_t mask = cpu_online_map;
	cpu_clear(smp_processor_id(), mask);
	if (!cpus_empty(mask))
		send_IPI_mask_sequence(mask, vector);
}

KAPI void genapic_sequence_all(int vector) { send_IPI_mask_sequence(cpu_online_map, vector); }

KAPI void genapic_nothing(void) {}
KAPI int genapic_multi_timer_check_none(int apic, int irq) { return 0; }
KAPI int genapic_node_0(int logical_apicid) { return 0; }
KAPI u32 genapic_phys_pkg_id_shift(u32 cpuid_apic, int index_msb) { return cpuid_apic >> index_msb; }
KAPI void genapic_no_oem_bus_info(struct mpc_config_bus *m, char *name, struct mpc_config_translation *t) {}
KAPI void genapic_no_oem_pci_bus(struct mpc_config_bus *m, struct mpc_config_translation *t) {}
KAPI int genapic_no_mps_oem(struct mp_config_table *mpc, char *oem, char *productid) { return 0; }
KAPI int genapic_no_madt_oem(char *oem_id, char *oem_table_id) { return 0; }
KAPI unsigned int genapic_get_apic_id_8bit(unsigned long x) { return (x >> 24) & 0xff; }
KAPI physid_mask_t genapic_apicid_to_cpu_present(int phys_apicid) { return physid_mask_of_physid(phys_apicid); }
KAPI int genapic_apic_id_registered_always(void) { return 1; }
KAPI unsigned long genapic_apicid_never_used(physid_mask_t bitmap, int apicid) { return 0; }
KAPI unsigned long genapic_apicid_always_present(int apicid) { return 1; }
KAPI unsigned long genapic_apicid_in_present_map(int apicid) { return physid_isset(apicid, phys_cpu_present_map); }
KAPI int genapic_phys_apicid_always_present(int boot_apicid) { return 1; }

// Physical addressing: every 8-bit id may belong to a CPU.
KAPI physid_mask_t genapic_ioapic_phys_id_map_8bit(physid_mask_t map)
{
	physid_mask_t m;
	physids_promote(0xffUL, m);
	return m;
}

KAPI int genapic_cpu_to_logical_apicid_table(int cpu)
{
	if (cpu >= NR_CPUS)
		return BAD_APICID;
	return cpu_2_logical_apicid[cpu];
}

KAPI int genapic_cpu_present_to_bios_apicid(int mps_cpu)
{
	if (mps_cpu < NR_CPUS)
		return bios_cpu_apicid[mps_cpu];
	return BAD_APICID;
}

KAPI void genapic_set_ldr(unsigned long dfr, unsigned long logical_id)
{
	apic_write_atomic(APIC_DFR, dfr);
	unsigned long val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= SET_APIC_LOGICAL_ID(logical_id);
	apic_write_atomic(APIC_LDR, val);
}

KAPI void genapic_announce_routing(const char *mode)
{
	printk("Enabling APIC mode:  %s.  Using %d I/O APICs\n", mode, nr_ioapics);
}

// An empty mask gives BAD_APICID for both.
KAPI bool genapic_one_cluster(cpumask_t mask, unsigned int *merged, unsigned int *last)
{
	unsigned int first = genapic_cpu_to_logical_apicid_table(first_cpu(mask));
	*merged = *last = first;
	int cpu;
	for_each_cpu_mask(cpu, mask)
	{
		unsigned int id = genapic_cpu_to_logical_apicid_table(cpu);
		if ((id & 0xf0) != (first & 0xf0)) {
			printk("%s: Not a valid mask!\n", "cpu_mask_to_apicid");
			return false;
		}
		*merged |= id;
		*last = id;
	}
	return true;
}
