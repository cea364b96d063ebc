// The ACPI tables the architecture reads itself before any interpreter runs:
// the MADT (processors, IO-APICs, interrupt overrides, NMI wiring) entered
// into the MP model, the FADT's PM timer, the HPET and Simple Boot Flag
// tables, MCFG for the PCI code; the "acpi" family of options and the machine
// blacklist; interrupt registration by GSI; early table mapping; the FACS
// global-lock primitives and the wake-up page.
#include <asm/setup.h>
#include <kavix/acpi.h>
#include <kavix/bootmem.h>
#include <kavix/dmi.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/ioport.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <asm/apic.h>
#include <asm/atomic.h>
#include <asm/genapic.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/smp.h>

// Turns the firmware's ACPI tables into kernel state by handing each one to a parser callback.
// Boot options and the machine blacklist first settle a few shared flags; acpi_boot_table_init
// then opens the tables, and acpi_boot_init feeds them to the parsers. The order matters: the FADT
// is copied before the MADT is walked, because the override parser compares against the FADT's SCI
// number. The outcome is left in globals such as acpi_irq_model, which later decides whether
// acpi_register_gsi programs the ELCR or the IO-APIC.
#define PREFIX "ACPI: "

// Read together with acpi_ht: disabled with acpi_ht clear skips the tables altogether, while
// disabled with acpi_ht set still reads them for the local APICs but stops before the IO-APICs.
int acpi_disabled;
int acpi_ht = 1;
int acpi_force;
int acpi_strict;
int acpi_noirq;
int acpi_pci_disabled;
// Stays at PIC until the local APIC and IO-APIC entries have both been entered without error;
// acpi_register_gsi picks its hardware path by it.
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
int acpi_lapic;
int acpi_ioapic;
// Replaced in two steps: a nonzero 32-bit address in the MADT header comes first, then a 64-bit
// address override entry wins over it.
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
// Uses the MADT flag layout, polarity in bits 0-1 and trigger in bits 2-3. A zero field means that
// the user gave no preference.
u8 acpi_sci_flags;
// Zero means the SCI has not been routed yet, which makes acpi_parse_madt_ioapic_entries set it up
// from the FADT.
int acpi_sci_override_gsi;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int sbf_port = -1;
u32 pmtmr_ioport;
unsigned long acpi_wakeup_address;
unsigned long acpi_realmode_flags;
struct acpi_mcfg_allocation *pci_mmcfg_config;
int pci_mmcfg_config_num;
// Filled while only boot memory is available and linked into the tree by hpet_insert_resource;
// null when no usable HPET was described.
static struct resource *hpet_res;

// Clears acpi_ht too, so a caller that wants only the processor tables must set it again
// afterwards, as "acpi=ht" and force_acpi_ht do.
static void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_ht = 0;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

// ---- Options ----

static int __init parse_acpi(char *arg)
{
	// An option given without a value arrives as null, which strcmp must not see.
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "off") == 0) {
		disable_acpi();
	} else if (strcmp(arg, "force") == 0) {
		// Besides undoing an earlier disable, this makes the blacklist callbacks and the check in
		// acpi_boot_table_init warn instead of switching ACPI off.
		acpi_force = 1;
		acpi_ht = 1;
		acpi_disabled = 0;
	} else if (strcmp(arg, "strict") == 0) {
		acpi_strict = 1;
	} else if (strcmp(arg, "ht") == 0) {
		// The tables stay readable for the processors and APICs.
		if (!acpi_force)
			disable_acpi();
		// Set after disable_acpi, which would otherwise clear it again.
		acpi_ht = 1;
	} else if (strcmp(arg, "noirq") == 0) {
		acpi_noirq = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

// Takes only the "noacpi" value; other values return 0 as well and change nothing here.
static int __init parse_pci(char *arg)
{
	if (arg && strcmp(arg, "noacpi") == 0) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

// Each use changes one field and keeps the other, so trigger and polarity are given as separate
// options: "level" followed by "low" leaves 3 << 2 | 3 = 0xF.
static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (1 << 2);
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (3 << 2);
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 1;
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 3;
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

static int __init parse_acpi_skip_timer_override(char *arg)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *arg)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

// ---- Machine blacklist ----

static int __init dmi_disable_acpi(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: acpi off\n", d->ident);
		disable_acpi();
	} else {
		printk(KERN_NOTICE "Warning: DMI blacklist says broken, but acpi forced\n");
	}
	return 0;
}

// Keeps the tables in use for processor enumeration only: disable_acpi turns everything off, then
// acpi_ht is raised again, in that order.
static int __init force_acpi_ht(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of acpi=ht\n", d->ident);
		disable_acpi();
		acpi_ht = 1;
	} else {
		printk(KERN_NOTICE "Warning: acpi=force overrules DMI blacklist: acpi=ht\n");
	}
	return 0;
}

static int __init disable_acpi_irq(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of acpi=noirq\n", d->ident);
		acpi_noirq = 1;
	}
	return 0;
}

// Also sets acpi_noirq, so the IO-APIC part of the MADT is skipped on these machines along with
// ACPI's PCI support.
static int __init disable_acpi_pci(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of pci=noacpi\n", d->ident);
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}

// The callback in each entry sets how much is switched off: everything, everything but the
// processor tables, interrupt routing, or PCI and interrupt routing. The empty entry ends the
// table and must stay last.
static const struct dmi_system_id acpi_dmi_table[] __initconst = {
	{dmi_disable_acpi, "IBM Thinkpad", {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G")}},
	{force_acpi_ht,
	 "FSC Primergy T850",
	 {DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"), DMI_MATCH(DMI_PRODUCT_NAME, "PRIMERGY T850")}},
	{force_acpi_ht,
	 "HP VISUALIZE NT Workstation",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP VISUALIZE NT Workstation")}},
	{force_acpi_ht,
	 "Compaq Workstation W8000",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Compaq"), DMI_MATCH(DMI_PRODUCT_NAME, "Workstation W8000")}},
	{force_acpi_ht,
	 "ASUS P4B266",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "P4B266")}},
	{force_acpi_ht,
	 "ASUS P2B-DS",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "P2B-DS")}},
	{force_acpi_ht,
	 "ASUS CUR-DLS",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "CUR-DLS")}},
	{force_acpi_ht,
	 "ABIT i440BX-W83977",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ABIT <http://www.abit.com>"), DMI_MATCH(DMI_BOARD_NAME, "i440BX-W83977 (BP6)")}},
	{force_acpi_ht,
	 "IBM Bladecenter",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "IBM eServer BladeCenter HS20")}},
	{force_acpi_ht,
	 "IBM eServer xSeries 360",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "eServer xSeries 360")}},
	{force_acpi_ht,
	 "IBM eserver xSeries 330",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "eserver xSeries 330")}},
	{force_acpi_ht,
	 "IBM eserver xSeries 440",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "eserver xSeries 440")}},
	{disable_acpi_irq,
	 "ASUS A7V",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"), DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
	  DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007")}},
	{disable_acpi_irq,
	 "IBM Thinkpad 600 Series 2645",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645")}},
	{disable_acpi_irq,
	 "IBM Thinkpad 600 Series 2646",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646")}},
	{disable_acpi_pci,
	 "ASUS PR-DLS",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
	  DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"), DMI_MATCH(DMI_BIOS_DATE, "03/21/2003")}},
	{disable_acpi_pci,
	 "Acer TravelMate 36x Laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")}},
	{},
};

// ---- Early table mapping ----

// Below 8 MB the direct mapping serves; above, the four early slots, so
// only one such table is mapped at a time.
KAPI char *__acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	if (phys + size <= 0x7fffffUL)
		return (char *)__va(phys);

	// A table need not start on a page boundary, so the first slot covers only the rest of its
	// page. With 4 KB pages, offset 0xF00 and size 0x300 give 0x100 bytes at first, and a second
	// page is needed.
	unsigned long offset = phys & (PAGE_SIZE - 1);
	unsigned long mapped_size = PAGE_SIZE - offset;
	set_fixmap(FIX_ACPI_END, phys);
	unsigned long base = fix_to_virt(FIX_ACPI_END);
	int idx = FIX_ACPI_END;
	// Fixmap addresses fall as the index rises, so stepping the index down from FIX_ACPI_END
	// places the following pages at rising addresses and the table reads as one piece. A table
	// that needs more slots than there are yields null.
	while (mapped_size < size) {
		if (--idx < FIX_ACPI_BEGIN)
			return nullptr;
		phys += PAGE_SIZE;
		set_fixmap((enum fixed_addresses)idx, phys);
		mapped_size += PAGE_SIZE;
	}
	return (char *)base + offset;
}

// The signature is looked for at 16-byte steps, the alignment ACPI prescribes for it. The result
// is a physical address, with 0 for not found.
KAPI unsigned long acpi_scan_rsdp(unsigned long start, unsigned long length)
{
	for (unsigned long offset = 0; offset < length; offset += 16) {
		if (strncmp((char *)__va(start + offset), "RSD PTR ", 8))
			continue;
		return start + offset;
	}
	return 0;
}

// EFI machines hand the root pointer over with their system table, which
// joins with the EFI runtime; the legacy areas are searched here.
KAPI unsigned long acpi_find_rsdp(void)
{
	// The first kilobyte is tried before the BIOS area, which runs from 0xE0000 up to 0x100000.
	// Since 0 stands for failure, it leads on to the second search.
	unsigned long rsdp_phys = acpi_scan_rsdp(0, 0x400);
	if (!rsdp_phys)
		rsdp_phys = acpi_scan_rsdp(0xE0000, 0x20000);
	return rsdp_phys;
}

// ---- FADT, HPET, BOOT, MCFG ----

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	struct acpi_table_boot *sb = (struct acpi_table_boot *)table;
	if (!sb) {
		printk(KERN_WARNING PREFIX "Unable to map SBF\n");
		return -ENODEV;
	}
	sbf_port = sb->cmos_index;
	return 0;
}

static int __init acpi_parse_fadt(struct acpi_table_header *table)
{
	if (!table)
		return -ENODEV;
	// Firmware tables differ in length by revision. Copying the smaller of the two sizes over a
	// cleared structure leaves fields that an older table lacks at zero and cuts off what a newer
	// one adds.
	u32 len = table->length < sizeof(acpi_gbl_FADT) ? table->length : sizeof(acpi_gbl_FADT);
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	memcpy(&acpi_gbl_FADT, table, len);

	// The extended address is used only if the revision promises it and the whole structure was
	// really copied; otherwise the older 32-bit field serves.
	if (acpi_gbl_FADT.header.revision >= 3 && len >= sizeof(acpi_gbl_FADT)) {
		// The extended block, when it is in I/O space.
		if (acpi_gbl_FADT.xpm_timer_block.space_id == ACPI_ADR_SPACE_SYSTEM_IO) {
			pmtmr_ioport = (u32)acpi_gbl_FADT.xpm_timer_block.address;
			// An extended block with address 0 falls back to the older field. One outside I/O
			// space leaves pmtmr_ioport as it was, since it has no port number to offer.
			if (!pmtmr_ioport)
				pmtmr_ioport = acpi_gbl_FADT.pm_timer_block;
		}
	} else {
		pmtmr_ioport = acpi_gbl_FADT.pm_timer_block;
	}
	if (pmtmr_ioport)
		printk(KERN_INFO PREFIX "PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

static int __init acpi_parse_hpet(struct acpi_table_header *table)
{
	struct acpi_table_hpet *hpet_tbl = (struct acpi_table_hpet *)table;
	if (!hpet_tbl) {
		printk(KERN_WARNING PREFIX "Unable to map HPET\n");
		return -ENODEV;
	}
	if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		printk(KERN_WARNING PREFIX "HPET timers must be located in memory.\n");
		return -1;
	}
	hpet_address = (unsigned long)hpet_tbl->address.address;
	if (!hpet_address) {
		printk(KERN_WARNING PREFIX "HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id, hpet_address);
		return 0;
	}
	printk(KERN_INFO PREFIX "HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

	// The resource and its name in one block, taken from boot memory: the
	// I/O-memory tree gets it from a later initcall, once it can be linked.
	constexpr unsigned HPET_RESOURCE_NAME_SIZE = 9;
	// The name needs the same lifetime as the resource that points to it, so it sits directly
	// behind it. Nine bytes hold "HPET 255" and its terminator.
	hpet_res = (struct resource *)__alloc_bootmem(sizeof(*hpet_res) + HPET_RESOURCE_NAME_SIZE, 128, 0x1000000UL);
	memset(hpet_res, 0, sizeof(*hpet_res));
	char *name = (char *)(hpet_res + 1);
	snprintf(name, HPET_RESOURCE_NAME_SIZE, "HPET %u", hpet_tbl->sequence);
	hpet_res->name = name;
	hpet_res->flags = IORESOURCE_MEM;
	hpet_res->start = hpet_address;
	// The end address is inclusive: a base of 0xFED00000 with 1024 bytes ends at 0xFED003FF.
	hpet_res->end = hpet_address + (1 * 1024) - 1;
	return 0;
}

static int __init hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

KAPI int acpi_parse_mcfg(struct acpi_table_header *header)
{
	if (!header)
		return -EINVAL;
	constexpr unsigned MCFG_HEADER = 44;
	// The entries follow a fixed 44-byte header, and the division drops a partial entry at the
	// end. With 16-byte entries, a length of 76 gives 32 / 16 = 2. The comparison first keeps a
	// short length from wrapping in the unsigned subtraction.
	unsigned long i = header->length > MCFG_HEADER ? (header->length - MCFG_HEADER) / sizeof(struct acpi_mcfg_allocation) : 0;
	pci_mmcfg_config_num = (int)i;
	if (!pci_mmcfg_config_num) {
		printk(KERN_ERR PREFIX "MMCONFIG has no entries\n");
		return -ENODEV;
	}
	pci_mmcfg_config = (struct acpi_mcfg_allocation *)kmalloc(pci_mmcfg_config_num * sizeof(*pci_mmcfg_config),
								   GFP_KERNEL);
	if (!pci_mmcfg_config) {
		printk(KERN_WARNING PREFIX "No memory for MCFG config tables\n");
		return -ENOMEM;
	}
	memcpy(pci_mmcfg_config, (u8 *)header + MCFG_HEADER, pci_mmcfg_config_num * sizeof(*pci_mmcfg_config));
	for (i = 0; i < (unsigned long)pci_mmcfg_config_num; ++i) {
		// One base address at or above 4 GB rejects the whole table, not just that entry: the
		// array is freed and the count goes back to 0.
		if (pci_mmcfg_config[i].address >> 32) {
			printk(KERN_ERR PREFIX "MMCONFIG not in low 4GB of memory\n");
			kfree(pci_mmcfg_config);
			pci_mmcfg_config_num = 0;
			return -ENODEV;
		}
	}
	return 0;
}

// ---- MADT ----

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	if (!cpu_has_apic)
		return -EINVAL;
	struct acpi_table_madt *madt = (struct acpi_table_madt *)table;
	if (!madt) {
		printk(KERN_WARNING PREFIX "Unable to map MADT\n");
		return -ENODEV;
	}
	if (madt->address) {
		acpi_lapic_addr = (u64)madt->address;
		printk(KERN_DEBUG PREFIX "Local APIC address 0x%08x\n", madt->address);
	}
	// The table's ID fields are 6 and 8 bytes with no terminator of their own, so they are copied
	// into buffers one byte longer and closed before being used as strings.
	char oem_id[7], oem_table_id[9];
	memcpy(oem_id, madt->header.oem_id, 6);
	oem_id[6] = 0;
	memcpy(oem_table_id, madt->header.oem_table_id, 8);
	oem_table_id[8] = 0;
	(void)acpi_madt_oem_check(oem_id, oem_table_id);
	return 0;
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = (struct acpi_madt_local_apic *)header;
	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// Processors the firmware marks as disabled are passed on too, with a zero second argument.
	mp_register_lapic(processor->id, processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *lapic_addr_ovr = (struct acpi_madt_local_apic_override *)header;
	if (BAD_MADT_ENTRY(lapic_addr_ovr, end))
		return -EINVAL;
	acpi_lapic_addr = lapic_addr_ovr->address;
	return 0;
}

static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *lapic_nmi = (struct acpi_madt_local_apic_nmi *)header;
	if (BAD_MADT_ENTRY(lapic_nmi, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	if (lapic_nmi->lint != 1)
		printk(KERN_WARNING PREFIX "NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *ioapic = (struct acpi_madt_io_apic *)header;
	if (BAD_MADT_ENTRY(ioapic, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	mp_register_ioapic(ioapic->id, ioapic->address, ioapic->global_irq_base);
	return 0;
}

// The SCI is level-triggered and active low unless the firmware or the
// "acpi_sci" option says otherwise.
static void __init acpi_sci_ioapic_setup(u32 gsi, u16 polarity, u16 trigger)
{
	// A zero field means "conforms to the bus". For the SCI that is read as 3, level-triggered or
	// active low. The acpi_sci option is applied afterwards and so overrides both the firmware's
	// value and this default.
	if (trigger == 0)
		trigger = 3;
	if (polarity == 0)
		polarity = 3;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;
	mp_override_legacy_irq((u8)gsi, (u8)polarity, (u8)trigger, gsi);
	acpi_sci_override_gsi = gsi;
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *intsrc = (struct acpi_madt_interrupt_override *)header;
	if (BAD_MADT_ENTRY(intsrc, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	// Both fields are brought down to 0-3. Flags of 0xD, binary 1101, give polarity 1 (active
	// high) and trigger 3 (level).
	u16 polarity = intsrc->inti_flags & ACPI_MADT_POLARITY_MASK;
	u16 trigger = (intsrc->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	// The SCI takes its own path so that its defaults and the user's option apply. The FADT must
	// have been parsed by now for this comparison to work.
	if (intsrc->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(intsrc->global_irq, polarity, trigger);
		return 0;
	}
	// Only the exact override from IRQ 0 to pin 2 is dropped; a timer override to another pin is
	// still entered.
	if (acpi_skip_timer_override && intsrc->source_irq == 0 && intsrc->global_irq == 2) {
		printk(PREFIX "BIOS IRQ0 pin2 override ignored.\n");
		return 0;
	}
	mp_override_legacy_irq(intsrc->source_irq, (u8)polarity, (u8)trigger, intsrc->global_irq);
	return 0;
}

static int __init acpi_parse_nmi_src(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *nmi_src = (struct acpi_madt_nmi_source *)header;
	if (BAD_MADT_ENTRY(nmi_src, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

static int __init acpi_parse_madt_lapic_entries(void)
{
	if (!cpu_has_apic)
		return -ENODEV;

	// Address overrides are parsed before the address is registered, so that the registered one is
	// final. Having no such entry is normal, and only a negative count is an error.
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC address override entry\n");
		return count;
	}
	mp_register_lapic_address(acpi_lapic_addr);

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, MAX_APICS);
	if (!count) {
		printk(KERN_ERR PREFIX "No LAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC entry\n");
		return count;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing LAPIC NMI entry\n");
		return count;
	}
	return 0;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
	// This is where "acpi=ht" parts from full ACPI: the local APICs have been entered already, but
	// acpi_disabled is still set. Returning -ENODEV rather than -EINVAL keeps acpi_process_madt
	// from treating the table as malformed.
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!cpu_has_apic)
		return -ENODEV;
	if (skip_ioapic_setup) {
		printk(KERN_INFO PREFIX "Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}

	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		printk(KERN_ERR PREFIX "No IOAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing IOAPIC entry\n");
		return count;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, 1024);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing interrupt source overrides entry\n");
		return count;
	}
	// No override named the SCI, so it is routed from the FADT's interrupt number, and zero flags
	// select level-triggered, active low.
	if (!acpi_sci_override_gsi)
		acpi_sci_ioapic_setup(acpi_gbl_FADT.sci_interrupt, 0, 0);

	// Runs after the overrides and the SCI have been entered, so the legacy interrupts are
	// completed with those already known.
	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, 1024);
	if (count < 0) {
		printk(KERN_ERR PREFIX "Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static void __init acpi_process_madt(void)
{
	if (acpi_table_parse("APIC", acpi_parse_madt))
		return;

	int error = acpi_parse_madt_lapic_entries();
	if (!error) {
		// Set before the IO-APIC entries are tried: if that part is missing or switched off, the
		// processors found here still count, while the interrupt model stays at PIC.
		acpi_lapic = 1;
		generic_bigsmp_probe();
		error = acpi_parse_madt_ioapic_entries();
		if (!error) {
			acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
			acpi_ioapic = 1;
			smp_found_config = 1;
			genapic->setup_apic_routing();
		}
	}
	// A malformed MADT is not to be trusted for anything else either;
	// missing parts are left to the MP table.
	if (error == -EINVAL) {
		printk(KERN_ERR PREFIX "Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
	}
}

// ---- Boot sequence ----

KAPI int __init acpi_boot_table_init(void)
{
	dmi_check_system(acpi_dmi_table);
	// A return of 1 means ACPI is wholly off. With acpi_ht set the function goes on even though
	// acpi_disabled is set.
	if (acpi_disabled && !acpi_ht)
		return 1;

	int error = acpi_table_init();
	if (error) {
		// Clearing acpi_ht as well makes the later acpi_boot_init return at once instead of
		// parsing tables that could not be opened.
		disable_acpi();
		return error;
	}
	acpi_table_parse("BOOT", acpi_parse_sbf);

	error = acpi_blacklisted();
	if (error) {
		if (acpi_force) {
			printk(KERN_WARNING PREFIX "acpi=force override\n");
		} else {
			printk(KERN_WARNING PREFIX "Disabling ACPI support\n");
			disable_acpi();
			return error;
		}
	}
	return 0;
}

KAPI int __init acpi_boot_init(void)
{
	if (acpi_disabled && !acpi_ht)
		return 1;
	acpi_table_parse("BOOT", acpi_parse_sbf);
	// Must come before acpi_process_madt, which relies on the SCI number in acpi_gbl_FADT.
	acpi_table_parse("FACP", acpi_parse_fadt);
	acpi_process_madt();
	acpi_table_parse("HPET", acpi_parse_hpet);
	return 0;
}

// The page the S3 wake-up code is copied to must be below 1 MB. The wake-up
// code itself comes with ACPI sleep support; the page is kept for it.
KAPI void __init acpi_reserve_bootmem(void)
{
	acpi_wakeup_address = (unsigned long)alloc_bootmem_low(PAGE_SIZE);
	if (!acpi_wakeup_address)
		printk(KERN_ERR PREFIX "Cannot allocate lowmem, S3 disabled.\n");
}

// ---- Interrupt registration ----

// The legacy lines' trigger modes live in the ELCR while the 8259A routes.
static void elcr_set_level(unsigned int irq)
{
	if (irq >= 16)
		return;
	// One register covers eight lines: IRQ 11 is bit 3 of port 0x4d1, mask 0x08. The port is
	// written only if the bit is still clear.
	unsigned int port = 0x4d0 + (irq >> 3);
	unsigned char mask = 1 << (irq & 7);
	unsigned char val = inb(port);
	if (!(val & mask))
		outb(val | mask, port);
}

KAPI int acpi_gsi_to_irq(u32 gsi, unsigned int *irq)
{
	*irq = gsi;
	return 0;
}

// Under the PIC model only level triggering needs work here, and polarity is ignored. Under the
// IO-APIC model the number may change, so the result of mp_register_gsi is what gets returned.
KAPI int acpi_register_gsi(u32 gsi, int triggering, int polarity)
{
	unsigned int plat_gsi = gsi;
	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		if (triggering == ACPI_LEVEL_SENSITIVE)
			elcr_set_level(gsi);
	} else if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC) {
		plat_gsi = mp_register_gsi(gsi, triggering, polarity);
	}
	unsigned int irq;
	acpi_gsi_to_irq(plat_gsi, &irq);
	return irq;
}

KAPI int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base) { return -EINVAL; }
KAPI int acpi_unregister_ioapic(void *handle, u32 gsi_base) { return -EINVAL; }

KAPI void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int mask = 1u << irq;
	// Both ports are joined into one 16-bit mask, with IRQ 8-15 in the high byte. With 0x0C00 read
	// and IRQ 9 set to level, the new value is 0x0200, or 0x0E00 if acpi_noirq keeps the
	// firmware's bits.
	unsigned int old = inb(0x4d0) | (inb(0x4d1) << 8);
	// Device interrupts will set their own bits as the links come up.
	unsigned int new_ = acpi_noirq ? old : 0;
	switch (trigger) {
	case 1:
		new_ &= ~mask;
		break;
	case 3:
		new_ |= mask;
		break;
	}
	if (old == new_)
		return;
	printk(PREFIX "setting ELCR to %04x (from %04x)\n", new_, old);
	outb(new_ & 0xff, 0x4d0);
	outb(new_ >> 8, 0x4d1);
}

// ---- The FACS global lock: bit 0 pending, bit 1 owned ----

KAPI int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old, new_;
	do {
		old = *lock;
		// Sets the owned bit, and sets pending only if the lock was owned already: 0 becomes 2,
		// while 2 becomes 3. The exchange is retried if the firmware changed the word after it was
		// read.
		new_ = (old & ~3u) | 2u | ((old >> 1) & 1u);
	} while (cmpxchg(lock, old, new_) != old);
	// Returns -1 when the lock was free and is now held, and 0 when the caller has to wait for the
	// firmware to release it.
	return (old & 2u) ? 0 : -1;
}

KAPI int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old, new_;
	do {
		old = *lock;
		new_ = old & ~3u;
	} while (cmpxchg(lock, old, new_) != old);
	// Nonzero when the other side asked for the lock in the meantime, so the caller knows it must
	// signal the release.
	return old & 1u;
}
