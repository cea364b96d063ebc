// APIC addressing drivers: how logical destinations are programmed, which
// CPUs device interrupts go to, how CPU masks become destination fields and
// how IPIs are sent, for flat logical (default), physical (bigsmp), IBM
// Summit and Unisys ES7000 machines. One is selected at boot; every other
// APIC unit goes through `genapic`.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <asm/apic.h>

struct mp_config_table;
struct mpc_config_processor;
struct mpc_config_bus;
struct mpc_config_translation;

// The slot order is fixed (35 words).
struct genapic {
	const char *name;
	int (*probe)(void);
	int (*apic_id_registered)(void);
	cpumask_t (*target_cpus)(void);
	int int_delivery_mode;
	int int_dest_mode;
	int ESR_DISABLE;
	int apic_destination_logical;
	unsigned long (*check_apicid_used)(physid_mask_t bitmap, int apicid);
	unsigned long (*check_apicid_present)(int apicid);
	int no_balance_irq;
	int no_ioapic_check;
	void (*init_apic_ldr)(void);
	physid_mask_t (*ioapic_phys_id_map)(physid_mask_t map);
	void (*setup_apic_routing)(void);
	int (*multi_timer_check)(int apic, int irq);
	int (*apicid_to_node)(int logical_apicid);
	int (*cpu_to_logical_apicid)(int cpu);
	int (*cpu_present_to_apicid)(int mps_cpu);
	physid_mask_t (*apicid_to_cpu_present)(int phys_apicid);
	int (*mpc_apic_id)(struct mpc_config_processor *m, struct mpc_config_translation *t);
	void (*setup_portio_remap)(void);
	int (*check_phys_apicid_present)(int boot_cpu_physical_apicid);
	void (*enable_apic_mode)(void);
	u32 (*phys_pkg_id)(u32 cpuid_apic, int index_msb);
	void (*mpc_oem_bus_info)(struct mpc_config_bus *m, char *name, struct mpc_config_translation *t);
	void (*mpc_oem_pci_bus)(struct mpc_config_bus *m, struct mpc_config_translation *t);
	int (*mps_oem_check)(struct mp_config_table *mpc, char *oem, char *productid);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	unsigned int (*get_apic_id)(unsigned long x);
	unsigned long apic_id_mask;
	unsigned int (*cpu_mask_to_apicid)(cpumask_t cpumask);
	void (*send_IPI_mask)(cpumask_t mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
};
static_assert(sizeof(struct genapic) == 35 * sizeof(void *), "35 slots");

KAPI struct genapic *genapic;
KAPI struct genapic apic_default, apic_bigsmp, apic_summit, apic_es7000;
KAPI int cmdline_apic;
KAPI u8 cpu_2_logical_apicid[NR_CPUS];
KAPI u8 apicid_2_node[MAX_APICS];
KAPI int use_cyclone;
KAPI int no_broadcast;

KAPI unsigned int hard_smp_processor_id(void);
KAPI void generic_apic_probe(void);
KAPI int mps_oem_check(struct mp_config_table *mpc, char *oem, char *productid);
KAPI int acpi_madt_oem_check(char *oem_id, char *oem_table_id);
KAPI void generic_bigsmp_probe(void);

// The IPI senders of the drivers that address one CPU at a time.
KAPI void genapic_sequence_mask(cpumask_t mask, int vector);
KAPI void genapic_sequence_allbutself(int vector);
KAPI void genapic_sequence_all(int vector);

// Operations several drivers share.
KAPI void genapic_nothing(void);
KAPI int genapic_multi_timer_check_none(int apic, int irq);
KAPI int genapic_node_0(int logical_apicid);
KAPI u32 genapic_phys_pkg_id_shift(u32 cpuid_apic, int index_msb);
KAPI void genapic_no_oem_bus_info(struct mpc_config_bus *m, char *name, struct mpc_config_translation *t);
KAPI void genapic_no_oem_pci_bus(struct mpc_config_bus *m, struct mpc_config_translation *t);
KAPI int genapic_no_mps_oem(struct mp_config_table *mpc, char *oem, char *productid);
KAPI int genapic_no_madt_oem(char *oem_id, char *oem_table_id);
KAPI unsigned int genapic_get_apic_id_8bit(unsigned long x);
KAPI physid_mask_t genapic_apicid_to_cpu_present(int phys_apicid);
KAPI int genapic_apic_id_registered_always(void);
KAPI unsigned long genapic_apicid_never_used(physid_mask_t bitmap, int apicid);
KAPI unsigned long genapic_apicid_always_present(int apicid);
KAPI unsigned long genapic_apicid_in_present_map(int apicid);
KAPI int genapic_phys_apicid_always_present(int boot_apicid);
KAPI physid_mask_t genapic_ioapic_phys_id_map_8bit(physid_mask_t map);
KAPI int genapic_cpu_to_logical_apicid_table(int cpu);
KAPI int genapic_cpu_present_to_bios_apicid(int mps_cpu);

// Programs this CPU's destination format and logical id, keeping the LDR's
// reserved bits.
KAPI void genapic_set_ldr(unsigned long dfr, unsigned long logical_id);
// The routing message of the drivers that name their mode only.
KAPI void genapic_announce_routing(const char *mode);
// Clustered drivers: whether every CPU of the mask has its logical id in one
// cluster (the high nibble), with their ids OR-ed together and the last one.
KAPI bool genapic_one_cluster(cpumask_t mask, unsigned int *merged, unsigned int *last);

// What every driver's mpc_apic_id does: print the processor and give its id.
KAPI int generic_mpc_apic_id(struct mpc_config_processor *m, struct mpc_config_translation *t);

// The slots the bigsmp, Summit and ES7000 drivers share: 8-bit physical ids,
// fixed delivery, IPIs to one CPU after the other, no OEM hooks. Each driver
// starts from it and sets what it does differently, so its definition reads
// as its row of differences.
constexpr struct genapic genapic_one_by_one_base(void)
{
	struct genapic g{};
	g.apic_id_registered = genapic_apic_id_registered_always;
	g.int_delivery_mode = 0;
	g.int_dest_mode = 0;
	g.ESR_DISABLE = 1;
	g.apic_destination_logical = 0;
	g.check_apicid_used = genapic_apicid_never_used;
	g.check_apicid_present = genapic_apicid_always_present;
	g.no_balance_irq = 0;
	g.no_ioapic_check = 0;
	g.ioapic_phys_id_map = genapic_ioapic_phys_id_map_8bit;
	g.multi_timer_check = genapic_multi_timer_check_none;
	g.apicid_to_node = genapic_node_0;
	g.cpu_to_logical_apicid = genapic_cpu_to_logical_apicid_table;
	g.cpu_present_to_apicid = genapic_cpu_present_to_bios_apicid;
	g.apicid_to_cpu_present = genapic_apicid_to_cpu_present;
	g.mpc_apic_id = generic_mpc_apic_id;
	g.setup_portio_remap = genapic_nothing;
	g.check_phys_apicid_present = genapic_phys_apicid_always_present;
	g.enable_apic_mode = genapic_nothing;
	g.phys_pkg_id = genapic_phys_pkg_id_shift;
	g.mpc_oem_bus_info = genapic_no_oem_bus_info;
	g.mpc_oem_pci_bus = genapic_no_oem_pci_bus;
	g.mps_oem_check = genapic_no_mps_oem;
	g.acpi_madt_oem_check = genapic_no_madt_oem;
	g.get_apic_id = genapic_get_apic_id_8bit;
	g.apic_id_mask = 0xffUL << 24;
	g.send_IPI_mask = genapic_sequence_mask;
	g.send_IPI_allbutself = genapic_sequence_allbutself;
	g.send_IPI_all = genapic_sequence_all;
	return g;
}
