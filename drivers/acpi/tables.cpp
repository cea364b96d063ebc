// The boot-time ACPI table manager: finds the root table through the RSDP,
// records the tables it lists, and hands single tables or MADT entries to
// their parsers after checking signatures, lengths and checksums. Only one
// table is mapped at a time (the early mapping slots are reused), so nothing
// here keeps a pointer to a table across calls.
#include <kavix/acpi.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>

// Keeps the physical addresses of the firmware's tables and maps a table afresh whenever one is
// wanted. acpi_table_init has to run first, as it fills the array that acpi_find_table searches by
// signature. Lookup reads only headers; map_checked_table verifies length and checksum when a
// parser asks for the table, so a recorded address is no promise that its table is usable.
#define PREFIX "ACPI: "
#define ACPI_MAX_TABLES 128

struct acpi_table_fadt acpi_gbl_FADT;

// Only the first acpi_table_count slots are in use; each holds a nonzero address below 4 GB.
static unsigned long acpi_tables[ACPI_MAX_TABLES];
static int acpi_table_count;
// Unknown MADT entries are reported once, on the first walk.
static bool madt_unknown_reported;

// The sum of all bytes modulo 256. An intact table adds up to 0, so callers take any other result
// as corruption.
KAPI u8 acpi_table_checksum(const u8 *buffer, u32 length)
{
	u8 sum = 0;
	while (length--)
		sum += *buffer++;
	return sum;
}

// The whole table at phys, checked, or null (with the reason printed).
static struct acpi_table_header *map_checked_table(unsigned long phys, const char *expect)
{
	// The header is mapped alone first, because the table's size is known only from its length
	// field.
	struct acpi_table_header *hdr = (struct acpi_table_header *)__acpi_map_table(phys, sizeof(*hdr));
	if (!hdr)
		return nullptr;
	if (expect && memcmp(hdr->signature, expect, 4))
		return nullptr;
	u32 length = hdr->length;
	// Copied before the second mapping, which reuses the slots under hdr. The fifth byte ends the
	// string, since signatures carry no terminator.
	char sig[5] = {hdr->signature[0], hdr->signature[1], hdr->signature[2], hdr->signature[3], 0};
	// Callers subtract the header size from the length, and a shorter table would make that wrap
	// to a huge value.
	if (length < sizeof(*hdr)) {
		printk(KERN_WARNING PREFIX "%s table at %08lx is truncated (%u bytes), skipped\n", sig, phys, length);
		return nullptr;
	}
	hdr = (struct acpi_table_header *)__acpi_map_table(phys, length);
	if (!hdr)
		return nullptr;
	if (acpi_table_checksum((const u8 *)hdr, length)) {
		printk(KERN_WARNING PREFIX "%s table at %08lx has a bad checksum, skipped\n", sig, phys);
		return nullptr;
	}
	return hdr;
}

// Records the entries of the RSDT (4-byte) or XSDT (8-byte).
static int __init read_root_table(unsigned long phys, bool xsdt)
{
	struct acpi_table_header *root = map_checked_table(phys, xsdt ? "XSDT" : "RSDT");
	if (!root)
		return -ENODEV;
	unsigned int entry_size = xsdt ? 8 : 4;
	// With the 36-byte header, an RSDT of 56 bytes has (56 - 36) / 4 = 5 entries. Leftover bytes
	// too few for an entry are ignored.
	unsigned int n = (root->length - sizeof(*root)) / entry_size;
	const u8 *entries = (const u8 *)(root + 1);
	acpi_table_count = 0;
	for (unsigned int i = 0; i < n && acpi_table_count < ACPI_MAX_TABLES; i++) {
		u64 addr = 0;
		// The entries follow a 36-byte header, so 8-byte ones are not aligned. A 4-byte entry
		// fills the low half of addr, and the zeroed upper half completes it.
		memcpy(&addr, entries + i * entry_size, entry_size);
		// Tables above 4 GB cannot be reached by this kernel.
		if (addr && addr < 0x100000000ULL)
			acpi_tables[acpi_table_count++] = (unsigned long)addr;
	}
	printk(KERN_INFO PREFIX "%s %08lx, %d tables\n", xsdt ? "XSDT" : "RSDT", phys, acpi_table_count);
	return 0;
}

KAPI int __init acpi_table_init(void)
{
	unsigned long rsdp_phys = acpi_find_rsdp();
	if (!rsdp_phys) {
		printk(KERN_INFO PREFIX "no RSDP found\n");
		return -ENODEV;
	}
	struct acpi_table_rsdp rsdp;
	const struct acpi_table_rsdp *map = (const struct acpi_table_rsdp *)__acpi_map_table(rsdp_phys, sizeof(rsdp));
	if (!map)
		return -ENODEV;
	// Copied out because reading the root table below reuses the mapping.
	rsdp = *map;

	// The first 20 bytes have a checksum of their own in every revision.
	if (acpi_table_checksum((const u8 *)&rsdp, 20)) {
		printk(KERN_WARNING PREFIX "RSDP at %08lx has a bad checksum\n", rsdp_phys);
		return -ENODEV;
	}
	// A bad checksum over the full structure does not end the search; it only rules out the XSDT,
	// leaving the RSDT to try.
	bool extended = rsdp.revision >= 2 && !acpi_table_checksum((const u8 *)&rsdp, sizeof(rsdp));
	printk(KERN_INFO PREFIX "RSDP %08lx (v%02d %6.6s)\n", rsdp_phys, rsdp.revision, rsdp.oem_id);

	// The XSDT is preferred, and if it cannot be read control falls through to the RSDT.
	if (extended && rsdp.xsdt_physical_address && rsdp.xsdt_physical_address < 0x100000000ULL &&
	    !read_root_table((unsigned long)rsdp.xsdt_physical_address, true))
		return 0;
	if (rsdp.rsdt_physical_address && !read_root_table(rsdp.rsdt_physical_address, false))
		return 0;
	printk(KERN_WARNING PREFIX "no usable root table\n");
	return -ENODEV;
}

KAPI unsigned long acpi_find_table(const char *id, int instance)
{
	for (int i = 0; i < acpi_table_count; i++) {
		struct acpi_table_header *hdr =
			(struct acpi_table_header *)__acpi_map_table(acpi_tables[i], sizeof(*hdr));
		// The signature test comes first, so instance counts down on matches only: for instance 1
		// the first match lowers it to 0 and the second is returned. The result 0 means not found,
		// as no recorded address is 0.
		if (hdr && !memcmp(hdr->signature, id, 4) && instance-- == 0)
			return acpi_tables[i];
	}
	return 0;
}

// Returns 0 once the table is listed, even if the handler was given null, so handlers must accept
// a null table.
KAPI int acpi_table_parse(const char *id, acpi_table_handler handler)
{
	if (!id || !handler)
		return -EINVAL;
	unsigned long phys = acpi_find_table(id, 0);
	if (!phys)
		return -ENODEV;
	// A table that is there but unusable still counts as found: its
	// parser reports what it cannot map.
	handler(map_checked_table(phys, id));
	return 0;
}

KAPI void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	// Both arrays are indexed by two-bit fields of inti_flags, polarity in bits 0-1 and trigger in
	// bits 2-3: flags 0x0d read as "high" and "level".
	static const char *const polarity[] = {"dfl", "high", "res", "low"};
	static const char *const trigger[] = {"dfl", "edge", "res", "level"};

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = (struct acpi_madt_local_apic *)header;
		printk(KERN_INFO PREFIX "LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
		       (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = (struct acpi_madt_io_apic *)header;
		printk(KERN_INFO PREFIX "IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
		       p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = (struct acpi_madt_interrupt_override *)header;
		printk(KERN_INFO PREFIX "INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus, p->source_irq,
		       p->global_irq, polarity[p->inti_flags & ACPI_MADT_POLARITY_MASK],
		       trigger[(p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2]);
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = (struct acpi_madt_nmi_source *)header;
		printk(KERN_INFO PREFIX "NMI_SRC (%s %s global_irq %d)\n", polarity[p->inti_flags & ACPI_MADT_POLARITY_MASK],
		       trigger[(p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2], p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = (struct acpi_madt_local_apic_nmi *)header;
		printk(KERN_INFO PREFIX "LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
		       polarity[p->inti_flags & ACPI_MADT_POLARITY_MASK],
		       trigger[(p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2], p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = (struct acpi_madt_local_apic_override *)header;
		printk(KERN_INFO PREFIX "LAPIC_ADDR_OVR (address[0x%llx])\n", (unsigned long long)p->address);
		break;
	}
	default:
		printk(KERN_WARNING PREFIX "Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

// Returns the number of entries of this type, including those beyond max_entries, or a negative
// error. A max_entries of 0 means no limit.
KAPI int acpi_table_parse_madt(enum acpi_madt_type id, acpi_madt_entry_handler handler, unsigned int max_entries)
{
	unsigned long phys = acpi_find_table("APIC", 0);
	if (!phys)
		return -ENODEV;
	struct acpi_table_header *madt = map_checked_table(phys, "APIC");
	if (!madt || madt->length < sizeof(struct acpi_table_madt))
		return -ENODEV;

	unsigned long table_end = (unsigned long)madt + madt->length;
	auto *entry = (struct acpi_subtable_header *)((unsigned long)madt + sizeof(struct acpi_table_madt));
	unsigned int count = 0;
	// Only the entry's two-byte header is known to fit in the table here; handlers get table_end
	// to check the rest of their entry.
	while ((unsigned long)entry + sizeof(*entry) <= table_end) {
		// A zero-length entry would never end the walk.
		if (entry->length < sizeof(*entry)) {
			printk(KERN_ERR PREFIX "MADT entry at offset %lu has length %d\n",
			       (unsigned long)entry - (unsigned long)madt, entry->length);
			return -EINVAL;
		}
		if (entry->type > ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE && !madt_unknown_reported)
			acpi_table_print_madt_entry(entry);
		if (entry->type == id) {
			count++;
			// With a limit of 2 and three matches, the handler runs twice and the count is still
			// 3. The handler must not map another table, as that would replace the MADT under this
			// walk; a nonzero result from it ends the walk.
			if ((!max_entries || count <= max_entries) && handler(entry, table_end))
				return -EINVAL;
		}
		entry = (struct acpi_subtable_header *)((unsigned long)entry + entry->length);
	}
	// Set only after a complete walk, so one cut short by an error leaves the report on for the
	// next.
	madt_unknown_reported = true;
	if (max_entries && count > max_entries)
		printk(KERN_WARNING PREFIX "[%4.4s:0x%02x] ignored %i entries of %i found\n", "APIC", id,
		       count - max_entries, count);
	return count;
}
