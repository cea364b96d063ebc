// The machine's processors, buses, IO-APICs and interrupt wiring as the MP
// configuration table describes them (and as the ACPI MADT is translated into
// the same records): the firmware layouts, the tables built from them and the
// registration operations both firmware interfaces feed.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>

// ---- Firmware layouts ----

struct __packed intel_mp_floating {
	char mpf_signature[4]; // "_MP_"
	u32 mpf_physptr;       // configuration table, 0 = none
	u8 mpf_length;         // in 16-byte units: 1
	u8 mpf_version;  // 1 or 4
	u8 mpf_checksum;
	u8 mpf_feature1; // default configuration type, 0 = table present
	u8 mpf_feature2; // bit 7: IMCR present, PIC mode
	u8 mpf_feature3;
	u8 mpf_feature4;
	u8 mpf_feature5;
};
static_assert(sizeof(struct intel_mp_floating) == 16);

struct __packed mp_config_table {
	char mpc_signature[4]; // "PCMP"
	u16 mpc_length;        // base table, header included
	u8 mpc_version;
	u8 mpc_checksum;
	char mpc_oem[8];
	char mpc_productid[12];
	u32 mpc_oemptr;
	u16 mpc_oemsize;
	u16 mpc_oemcount;
	u32 mpc_lapic;
	u16 mpc_exttbl_length;
	u8 mpc_exttbl_checksum;
	u8 reserved;
};
static_assert(sizeof(struct mp_config_table) == 44);

enum mp_entry_type { MP_PROCESSOR = 0, MP_BUS = 1, MP_IOAPIC = 2, MP_INTSRC = 3, MP_LINTSRC = 4 };

#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2

struct __packed mpc_config_processor {
	u8 mpc_type;
	u8 mpc_apicid;
	u8 mpc_apicver;
	u8 mpc_cpuflag;
	u32 mpc_cpufeature; // signature: stepping 0-3, model 4-7, family 8-11
	u32 mpc_featureflag;
	u32 mpc_reserved[2];
};
static_assert(sizeof(struct mpc_config_processor) == 20);

struct __packed mpc_config_bus {
	u8 mpc_type;
	u8 mpc_busid;
	char mpc_bustype[6];
};
static_assert(sizeof(struct mpc_config_bus) == 8);

#define MPC_APIC_USABLE 0x01

struct __packed mpc_config_ioapic {
	u8 mpc_type;
	u8 mpc_apicid;
	u8 mpc_apicver;
	u8 mpc_flags;
	u32 mpc_apicaddr;
};
static_assert(sizeof(struct mpc_config_ioapic) == 8);

struct __packed mpc_config_intsrc {
	u8 mpc_type;
	u8 mpc_irqtype;
	u16 mpc_irqflag; // bits 0-1 polarity, bits 2-3 trigger
	u8 mpc_srcbus;
	u8 mpc_srcbusirq;
	u8 mpc_dstapic; // 0xff = all IO-APICs
	u8 mpc_dstirq;
};
static_assert(sizeof(struct mpc_config_intsrc) == 8);

enum mp_irq_source_types { mp_INT = 0, mp_NMI = 1, mp_SMI = 2, mp_ExtINT = 3 };
#define MP_APIC_ALL 0xff

enum mp_bustype { MP_BUS_NONE = 0, MP_BUS_ISA = 1, MP_BUS_EISA = 2, MP_BUS_PCI = 3, MP_BUS_MCA = 4 };

// ---- Tables ----
#define MAX_MP_BUSSES 260
#define MAX_IRQ_SOURCES 256
#define MAX_IO_APICS 64

KAPI int smp_found_config;
KAPI struct intel_mp_floating *mpf_found;
KAPI unsigned int num_processors;
KAPI unsigned int maxcpus;
KAPI int def_to_bigsmp;
KAPI int mpc_record;
KAPI int mp_bus_id_to_type[MAX_MP_BUSSES];
KAPI int mp_bus_id_to_pci_bus[MAX_MP_BUSSES];
KAPI int mp_current_pci_id;
KAPI struct mpc_config_ioapic mp_ioapics[MAX_IO_APICS];
KAPI int nr_ioapics;
KAPI struct mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
KAPI int mp_irq_entries;
KAPI unsigned char bios_cpu_apicid[NR_CPUS];

// ---- Operations ----
KAPI int smp_scan_config(unsigned long base, unsigned long length);
KAPI void get_smp_config(void);
KAPI int smp_read_mpc(struct mp_config_table *mpc);
KAPI void MP_processor_info(struct mpc_config_processor *m);
KAPI void MP_bus_info(struct mpc_config_bus *m);
KAPI void MP_ioapic_info(struct mpc_config_ioapic *m);
KAPI void MP_intsrc_info(struct mpc_config_intsrc *m);
KAPI void MP_lintsrc_info(struct mpc_config_intsrc *m);
KAPI void construct_default_ioirq_mptable(int mpc_default_type);
KAPI void construct_default_ISA_mptable(int mpc_default_type);
KAPI int ELCR_trigger(unsigned int irq);
KAPI int mpf_checksum(const unsigned char *mp, int len);

// ---- Registration from the ACPI MADT ----
KAPI void mp_register_lapic_address(u64 address);
KAPI void mp_register_lapic(u8 id, u8 enabled);
KAPI void mp_register_ioapic(u8 id, u32 address, u32 gsi_base);
KAPI int mp_find_ioapic(int gsi);
KAPI void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
KAPI void mp_config_acpi_legacy_irqs(void);
KAPI int mp_register_gsi(u32 gsi, int triggering, int polarity);

// The GSI range and the programmed pins of each IO-APIC registered from the MADT.
struct mp_ioapic_routing {
	int apic_id;
	int gsi_base;
	int gsi_end;
	u32 pin_programmed[4];
};
KAPI struct mp_ioapic_routing mp_ioapic_routing[MAX_IO_APICS];
