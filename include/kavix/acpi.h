// The ACPI tables the kernel reads before any interpreter runs: their
// layouts (root pointer, table header, MADT entries, FADT fields, HPET), the
// small table manager that finds, checks and walks them, and the boot-time
// switches and results of the architecture's ACPI set-up.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// ---- Layouts ----

struct __packed acpi_table_rsdp {
	char signature[8]; // "RSD PTR "
	u8 checksum;       // first 20 bytes
	char oem_id[6];
	u8 revision; // 0: ACPI 1.0 (20 bytes); 2: the extended fields follow
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum; // all 36 bytes
	u8 reserved[3];
};
static_assert(sizeof(struct acpi_table_rsdp) == 36);

struct __packed acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
};
static_assert(sizeof(struct acpi_table_header) == 36);

struct __packed acpi_table_madt {
	struct acpi_table_header header;
	u32 address; // local APIC
	u32 flags;
};
static_assert(sizeof(struct acpi_table_madt) == 44);

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
};

struct __packed acpi_subtable_header {
	u8 type;
	u8 length;
};

// What this code uses of the ACPI interpreter, which is not part of every
// image: a method is evaluated into a buffer the interpreter allocates
// (length ACPI_ALLOCATE_BUFFER; the caller kfrees it), holding an object
// that starts with its type.
typedef void *acpi_handle;
typedef u32 acpi_status;
typedef u32 acpi_size;
#define AE_OK 0u
#define ACPI_ALLOCATE_BUFFER ((acpi_size)-1)
#define ACPI_TYPE_BUFFER 3u

struct acpi_buffer {
	acpi_size length;
	void *pointer;
};

union acpi_object {
	u32 type;
	struct {
		u32 type;
		u32 length;
		u8 *pointer;
	} buffer;
};

struct acpi_object_list;
KAPI acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
				      struct acpi_buffer *ret) __attribute__((weak));

struct __packed acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags; // bit 0 enabled
};
static_assert(sizeof(struct acpi_madt_local_apic) == 8);

struct __packed acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
};
static_assert(sizeof(struct acpi_madt_io_apic) == 12);

struct __packed acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags; // bits 0-1 polarity, bits 2-3 trigger
};
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);

struct __packed acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
};
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);

struct __packed acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
};
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);

struct __packed acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
};
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);

#define ACPI_MADT_ENABLED 1
#define ACPI_MADT_POLARITY_MASK 3
#define ACPI_MADT_TRIGGER_MASK (3 << 2)

struct __packed acpi_generic_address {
	u8 space_id; // 0 memory, 1 I/O
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
};
static_assert(sizeof(struct acpi_generic_address) == 12);

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The FADT fields the boot code reads, at their offsets.
struct __packed acpi_table_fadt {
	struct acpi_table_header header; // revision at 8
	u8 fields_36_45[10];
	u16 sci_interrupt; // 46
	u8 fields_48_75[28];
	u32 pm_timer_block; // 76
	u8 fields_80_207[128];
	struct acpi_generic_address xpm_timer_block; // 208
};
static_assert(__builtin_offsetof(struct acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);

struct __packed acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address; // 40
	u8 sequence;                         // 52
	u16 minimum_tick;
	u8 flags;
};
static_assert(__builtin_offsetof(struct acpi_table_hpet, address) == 40);
static_assert(__builtin_offsetof(struct acpi_table_hpet, sequence) == 52);

struct __packed acpi_table_boot {
	struct acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
};

struct __packed acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
};
static_assert(sizeof(struct acpi_mcfg_allocation) == 16);

// ---- Table manager ----

typedef int (*acpi_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_madt_entry_handler)(struct acpi_subtable_header *header, const unsigned long end);

// Finds the root table and records the tables it lists; 0 or -ENODEV.
KAPI int acpi_table_init(void);
// Runs handler on the first valid table with this signature: 0 when found,
// -ENODEV when there is none, -EINVAL for a bad id.
KAPI int acpi_table_parse(const char *id, acpi_table_handler handler);
// Runs handler on each MADT entry of the type, at most max_entries of them
// (0: no limit): the number of entries found, -ENODEV without a MADT, or
// -EINVAL when an entry is malformed or a handler refused one.
KAPI int acpi_table_parse_madt(enum acpi_madt_type id, acpi_madt_entry_handler handler, unsigned int max_entries);
KAPI void acpi_table_print_madt_entry(struct acpi_subtable_header *header);
KAPI u8 acpi_table_checksum(const u8 *buffer, u32 length);
// The copy of the FADT the boot code and the interpreter read.
KAPI struct acpi_table_fadt acpi_gbl_FADT;

// An entry is usable when it lies inside the table and is at least as long
// as its record: what every MADT entry handler checks first.
#define BAD_MADT_ENTRY(entry, end) \
	(!(entry) || (unsigned long)(entry) + sizeof(*(entry)) > (end) || (entry)->header.length < sizeof(*(entry)))

// ---- Boot-time state ----
KAPI int acpi_disabled;
// How the S3 wake-up code restores the video state (kernel.acpi_video_flags).
KAPI unsigned long acpi_realmode_flags;
KAPI int acpi_ht;
KAPI int acpi_force;
KAPI int acpi_strict;
KAPI int acpi_noirq;
KAPI int acpi_pci_disabled;
KAPI int acpi_irq_model;
KAPI int acpi_lapic;
KAPI u64 acpi_lapic_addr;
KAPI u8 acpi_sci_flags;
KAPI int acpi_sci_override_gsi;
KAPI int acpi_skip_timer_override;
KAPI int acpi_use_timer_override;
KAPI int sbf_port;
KAPI u32 pmtmr_ioport;
KAPI unsigned long acpi_wakeup_address;
KAPI struct acpi_mcfg_allocation *pci_mmcfg_config;
KAPI int pci_mmcfg_config_num;

#define ACPI_IRQ_MODEL_PIC 0
#define ACPI_IRQ_MODEL_IOAPIC 1

KAPI int acpi_blacklisted(void);
KAPI int acpi_boot_table_init(void);
KAPI int acpi_boot_init(void);
KAPI char *__acpi_map_table(unsigned long phys, unsigned long size);
KAPI unsigned long acpi_find_rsdp(void);
KAPI unsigned long acpi_scan_rsdp(unsigned long start, unsigned long length);
KAPI int acpi_register_gsi(u32 gsi, int triggering, int polarity);
KAPI int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
KAPI int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base);
KAPI int acpi_unregister_ioapic(void *handle, u32 gsi_base);
// Processor hot-add from the device's _MAT local-APIC entry: 0 and the new
// logical CPU, or -EINVAL; removal forgets the CPU's APIC id and presence.
KAPI int acpi_map_lsapic(acpi_handle handle, int *pcpu);
KAPI int acpi_unmap_lsapic(int cpu);
KAPI int __acpi_acquire_global_lock(unsigned int *lock);
KAPI int __acpi_release_global_lock(unsigned int *lock);
KAPI void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
KAPI int acpi_parse_mcfg(struct acpi_table_header *header);

#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1
