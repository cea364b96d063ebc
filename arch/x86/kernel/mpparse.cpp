// The MP configuration tables: the search for the floating pointer during
// boot-memory set-up, the configuration table (or one of the seven default
// configurations) read during architecture set-up, and the processor, bus,
// IO-APIC and interrupt-source tables filled from it. The ACPI MADT enters
// its processors and IO-APICs into the same tables through the mp_register_*
// operations at the end of this file. All of it runs once on the boot CPU.
#include <asm/setup.h>
#include <asm/mptable.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/io_apic.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/io.h>
#include <asm/page.h>
#include <kavix/acpi.h>
#include <kavix/bootmem.h>
#include <kavix/cmdline.h>
#include <kavix/init.h>
#include <kavix/irq.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>

int smp_found_config;
struct intel_mp_floating *mpf_found;
unsigned int num_processors;
unsigned int maxcpus = NR_CPUS;
int def_to_bigsmp;
int mpc_record;
int mp_bus_id_to_type[MAX_MP_BUSSES];
static_assert(MAX_MP_BUSSES == 260);
int mp_bus_id_to_pci_bus[MAX_MP_BUSSES] = {FILL256(-1), FILL4(-1)};
int mp_current_pci_id;
struct mpc_config_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
struct mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
static_assert(NR_CPUS == 32);
unsigned char bios_cpu_apicid[NR_CPUS] = {FILL32(BAD_APICID)};
struct mp_ioapic_routing mp_ioapic_routing[MAX_IO_APICS];

#define MP_ISA_BUS 0

// Also read by the start-up spine, which stops bringing CPUs up there.
static int __init parse_maxcpus(char *arg)
{
	if (arg)
		maxcpus = simple_strtoul(arg, nullptr, 0);
	return 0;
}
early_param("maxcpus", parse_maxcpus);

KAPI int mpf_checksum(const unsigned char *mp, int len)
{
	int sum = 0;
	while (len--)
		sum += *mp++;
	return sum & 0xff;
}

// ---- Registration of the table's entries ----

KAPI void MP_processor_info(struct mpc_config_processor *m)
{
	if (!(m->mpc_cpuflag & CPU_ENABLED))
		return;

	int apicid = genapic->mpc_apic_id(m, nullptr);
	if (m->mpc_cpuflag & CPU_BOOTPROCESSOR)
		boot_cpu_physical_apicid = m->mpc_apicid;

	int ver = m->mpc_apicver;
	if (ver == 0x0) {
		printk(KERN_WARNING "BIOS bug, APIC version is 0 for CPU#%d! fixing up to 0x10. (tell your hw vendor)\n",
		       m->mpc_apicid);
		ver = 0x10;
	}
	apic_version[m->mpc_apicid] = ver;

	// Present even when the limits below leave it unused.
	physid_mask_t tmp = genapic->apicid_to_cpu_present(apicid);
	physids_or(phys_cpu_present_map, phys_cpu_present_map, tmp);

	if (num_processors >= NR_CPUS) {
		printk(KERN_WARNING "WARNING: NR_CPUS limit of %i reached.  Processor ignored.\n", NR_CPUS);
		return;
	}
	if (num_processors >= maxcpus) {
		printk(KERN_WARNING "WARNING: maxcpus limit of %i reached. Processor ignored.\n", maxcpus);
		return;
	}

	cpu_set(num_processors, cpu_possible_map);
	num_processors++;

	// Flat logical addressing names eight CPUs: beyond that, xAPIC
	// machines need physical addressing.
	if (num_processors > 8) {
		switch (boot_cpu_data.x86_vendor) {
		case X86_VENDOR_INTEL:
			def_to_bigsmp = ver > 0x13;
			break;
		case X86_VENDOR_AMD:
			def_to_bigsmp = 1;
			break;
		default:
			break;
		}
	}
	bios_cpu_apicid[num_processors - 1] = m->mpc_apicid;
}

KAPI void __init MP_bus_info(struct mpc_config_bus *m)
{
	char str[7];
	memcpy(str, m->mpc_bustype, 6);
	str[6] = 0;
	genapic->mpc_oem_bus_info(m, str, nullptr);

	if (strncmp(str, "ISA", 3) == 0) {
		mp_bus_id_to_type[m->mpc_busid] = MP_BUS_ISA;
	} else if (strncmp(str, "EISA", 4) == 0) {
		mp_bus_id_to_type[m->mpc_busid] = MP_BUS_EISA;
	} else if (strncmp(str, "PCI", 3) == 0) {
		genapic->mpc_oem_pci_bus(m, nullptr);
		mp_bus_id_to_type[m->mpc_busid] = MP_BUS_PCI;
		mp_bus_id_to_pci_bus[m->mpc_busid] = mp_current_pci_id;
		mp_current_pci_id++;
	} else if (strncmp(str, "MCA", 3) == 0) {
		mp_bus_id_to_type[m->mpc_busid] = MP_BUS_MCA;
	} else {
		printk(KERN_WARNING "Unknown bustype %s - ignoring\n", str);
	}
}

KAPI void __init MP_ioapic_info(struct mpc_config_ioapic *m)
{
	if (!(m->mpc_flags & MPC_APIC_USABLE))
		return;

	printk(KERN_INFO "I/O APIC #%d Version %d at 0x%X.\n", m->mpc_apicid, m->mpc_apicver, m->mpc_apicaddr);
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_CRIT "Max # of I/O APICs (%d) exceeded (found %d).\n", MAX_IO_APICS, nr_ioapics);
		panic("Recompile kernel with bigger MAX_IO_APICS!.\n");
	}
	if (!m->mpc_apicaddr) {
		printk(KERN_ERR "WARNING: bogus zero I/O APIC address found in MP table, skipping!\n");
		return;
	}
	mp_ioapics[nr_ioapics] = *m;
	nr_ioapics++;
}

KAPI void MP_intsrc_info(struct mpc_config_intsrc *m)
{
	mp_irqs[mp_irq_entries] = *m;
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

// Local interrupt sources are wired as the local APIC set-up assumes.
KAPI void MP_lintsrc_info(struct mpc_config_intsrc *m) {}

// ---- Reading a configuration table ----

static const int mp_entry_size[] = {
	[MP_PROCESSOR] = sizeof(struct mpc_config_processor),
	[MP_BUS] = sizeof(struct mpc_config_bus),
	[MP_IOAPIC] = sizeof(struct mpc_config_ioapic),
	[MP_INTSRC] = sizeof(struct mpc_config_intsrc),
	[MP_LINTSRC] = sizeof(struct mpc_config_intsrc),
};

KAPI int __init smp_read_mpc(struct mp_config_table *mpc)
{
	if (memcmp(mpc->mpc_signature, "PCMP", 4)) {
		u32 sig;
		memcpy(&sig, mpc->mpc_signature, 4);
		printk(KERN_ERR "SMP mptable: bad signature [0x%x]!\n", sig);
		return 0;
	}
	if (mpc->mpc_length < sizeof(*mpc)) {
		printk(KERN_ERR "SMP mptable: truncated table (%d bytes)!\n", mpc->mpc_length);
		return 0;
	}
	if (mpf_checksum((unsigned char *)mpc, mpc->mpc_length)) {
		printk(KERN_ERR "SMP mptable: checksum error!\n");
		return 0;
	}
	if (mpc->mpc_version != 0x01 && mpc->mpc_version != 0x04) {
		printk(KERN_ERR "SMP mptable: bad table version (%d)!!\n", mpc->mpc_version);
		return 0;
	}
	if (!mpc->mpc_lapic) {
		printk(KERN_ERR "SMP mptable: null local APIC address!\n");
		return 0;
	}

	char oem[10], str[16];
	memcpy(oem, mpc->mpc_oem, 8);
	oem[8] = 0;
	printk(KERN_INFO "OEM ID: %s ", oem);
	memcpy(str, mpc->mpc_productid, 12);
	str[12] = 0;
	printk("Product ID: %s ", str);
	(void)mps_oem_check(mpc, oem, str);
	printk("APIC at: 0x%X\n", mpc->mpc_lapic);
	// The MADT's address, when there is one, is the one that counts.
	if (!acpi_lapic)
		mp_lapic_addr = mpc->mpc_lapic;

	unsigned char *mpt = (unsigned char *)mpc + sizeof(*mpc);
	int count = sizeof(*mpc);
	mpc_record = 0;
	while (count < mpc->mpc_length) {
		unsigned type = *mpt;
		// An unknown entry ends the walk: its size is unknown too.
		if (type >= ARRAY_SIZE(mp_entry_size))
			break;
		int size = mp_entry_size[type];
		if (count + size > mpc->mpc_length) {
			printk(KERN_ERR "SMP mptable: truncated entry at offset %d!\n", count);
			break;
		}
		switch (type) {
		case MP_PROCESSOR:
			if (!acpi_lapic)
				MP_processor_info((struct mpc_config_processor *)mpt);
			break;
		case MP_BUS:
			MP_bus_info((struct mpc_config_bus *)mpt);
			break;
		case MP_IOAPIC:
			MP_ioapic_info((struct mpc_config_ioapic *)mpt);
			break;
		case MP_INTSRC:
			MP_intsrc_info((struct mpc_config_intsrc *)mpt);
			break;
		case MP_LINTSRC:
			MP_lintsrc_info((struct mpc_config_intsrc *)mpt);
			break;
		}
		mpt += size;
		count += size;
		++mpc_record;
	}
	genapic->setup_apic_routing();
	if (!num_processors)
		printk(KERN_ERR "SMP mptable: no processors registered!\n");
	return num_processors;
}

KAPI int ELCR_trigger(unsigned int irq)
{
	unsigned int port = 0x4d0 + (irq >> 3);
	return (inb(port) >> (irq & 7)) & 1;
}

KAPI void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	struct mpc_config_intsrc intsrc;
	int ELCR_fallback = 0;

	intsrc.mpc_type = MP_INTSRC;
	intsrc.mpc_irqflag = 0; // conforming
	intsrc.mpc_srcbus = 0;
	intsrc.mpc_dstapic = mp_ioapics[0].mpc_apicid;
	intsrc.mpc_irqtype = mp_INT;

	// ISA and PCI without interrupt information: the ELCR says which
	// lines PCI devices use, unless it marks lines that must be edge.
	if (mpc_default_type == 5) {
		printk(KERN_INFO "ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			printk(KERN_WARNING "ELCR contains invalid data... not using ELCR\n");
		} else {
			printk(KERN_INFO "Using ELCR to identify PCI interrupts\n");
			ELCR_fallback = 1;
		}
	}

	for (int i = 0; i < 16; i++) {
		// Line 2 is the cascade; type 2 has no timer and no FPU line.
		if (i == 2 || (mpc_default_type == 2 && (i == 0 || i == 13)))
			continue;
		if (ELCR_fallback)
			intsrc.mpc_irqflag = ELCR_trigger(i) ? 13 : 0; // level, active high
		intsrc.mpc_srcbusirq = i;
		intsrc.mpc_dstirq = i ? i : 2; // the timer enters at pin 2
		MP_intsrc_info(&intsrc);
	}

	intsrc.mpc_irqtype = mp_ExtINT;
	intsrc.mpc_srcbusirq = 0;
	intsrc.mpc_dstirq = 0;
	MP_intsrc_info(&intsrc);
}

KAPI void __init construct_default_ISA_mptable(int mpc_default_type)
{
	struct mpc_config_processor processor = {};
	struct mpc_config_bus bus = {};
	struct mpc_config_ioapic ioapic = {};

	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	processor.mpc_type = MP_PROCESSOR;
	// An integrated APIC with PCI, a discrete 82489DX otherwise.
	processor.mpc_apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	processor.mpc_cpuflag = CPU_ENABLED;
	processor.mpc_cpufeature = (boot_cpu_data.x86 << 8) | (boot_cpu_data.x86_model << 4) | boot_cpu_data.x86_mask;
	processor.mpc_featureflag = boot_cpu_data.x86_capability[0];
	for (int i = 0; i < 2; i++) {
		processor.mpc_apicid = i;
		MP_processor_info(&processor);
	}

	bus.mpc_type = MP_BUS;
	bus.mpc_busid = 0;
	const char *type;
	switch (mpc_default_type) {
	case 1:
	case 5:
		type = "ISA   ";
		break;
	case 2:
	case 3:
	case 6:
		type = "EISA  ";
		break;
	case 4:
	case 7:
		type = "MCA   ";
		break;
	default:
		printk("???\n");
		printk(KERN_ERR "Unknown standard configuration %d\n", mpc_default_type);
		type = "ISA   ";
		break;
	}
	memcpy(bus.mpc_bustype, type, 6);
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.mpc_busid = 1;
		memcpy(bus.mpc_bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	ioapic.mpc_type = MP_IOAPIC;
	ioapic.mpc_apicid = 2;
	ioapic.mpc_apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	ioapic.mpc_flags = MPC_APIC_USABLE;
	ioapic.mpc_apicaddr = 0xFEC00000;
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);
}

// The configuration table must lie in low memory, which is mapped.
static struct mp_config_table *__init map_mpc(unsigned long phys)
{
	unsigned long end = max_low_pfn << PAGE_SHIFT;
	if (phys >= end || end - phys < sizeof(struct mp_config_table))
		return nullptr;
	struct mp_config_table *mpc = (struct mp_config_table *)__va(phys);
	if (end - phys < mpc->mpc_length)
		return nullptr;
	return mpc;
}

static void __init mp_table_unusable(void)
{
	smp_found_config = 0;
	printk(KERN_ERR "BIOS bug, MP table errors detected!...\n");
	printk(KERN_ERR "... disabling SMP support. (tell your hw vendor)\n");
}

KAPI void __init get_smp_config(void)
{
	struct intel_mp_floating *mpf = mpf_found;

	if (acpi_lapic && acpi_ioapic) {
		printk(KERN_INFO "Using ACPI (MADT) for SMP configuration information\n");
		return;
	}
	if (acpi_lapic)
		printk(KERN_INFO "Using ACPI for processor (LAPIC) configuration information\n");

	printk(KERN_INFO "Intel MultiProcessor table v1.%d\n", mpf->mpf_version);
	if (mpf->mpf_feature2 & (1 << 7)) {
		printk(KERN_INFO "    IMCR and PIC compatibility mode.\n");
		pic_mode = 1;
	} else {
		printk(KERN_INFO "    Virtual Wire compatibility mode.\n");
		pic_mode = 0;
	}

	if (mpf->mpf_feature1 != 0) {
		printk(KERN_INFO "Default MP configuration #%d\n", mpf->mpf_feature1);
		construct_default_ISA_mptable(mpf->mpf_feature1);
	} else {
		// A pointer with neither a table nor a default type, or a table
		// outside low memory, is as unusable as a broken one.
		struct mp_config_table *mpc = mpf->mpf_physptr ? map_mpc(mpf->mpf_physptr) : nullptr;
		if (!mpc || !smp_read_mpc(mpc)) {
			mp_table_unusable();
			return;
		}
		if (!mp_irq_entries) {
			struct mpc_config_bus bus = {};
			printk(KERN_ERR "BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
			bus.mpc_type = MP_BUS;
			bus.mpc_busid = 0;
			memcpy(bus.mpc_bustype, "ISA   ", 6);
			MP_bus_info(&bus);
			construct_default_ioirq_mptable(0);
		}
	}

	// The MADT path asks for physical addressing once its processors are
	// counted; a machine described by the MP table alone needs the same,
	// or its CPUs beyond the eighth could never be addressed.
	if (!acpi_lapic)
		generic_bigsmp_probe();

	printk(KERN_INFO "Processors: %d\n", num_processors);
}

// ---- Finding the floating pointer ----

KAPI int __init smp_scan_config(unsigned long base, unsigned long length)
{
	unsigned long *bp = (unsigned long *)__va(base);
	while (length > 0) {
		struct intel_mp_floating *mpf = (struct intel_mp_floating *)bp;
		if (!memcmp(mpf->mpf_signature, "_MP_", 4) && mpf->mpf_length == 1 &&
		    !mpf_checksum((unsigned char *)bp, 16) &&
		    (mpf->mpf_version == 1 || mpf->mpf_version == 4)) {
			smp_found_config = 1;
			printk(KERN_INFO "found SMP MP-table at %08lx\n", __pa(mpf));
			reserve_bootmem(__pa(mpf), PAGE_SIZE);
			if (mpf->mpf_physptr) {
				unsigned long size = PAGE_SIZE;
				unsigned long end = max_low_pfn * PAGE_SIZE;
				if (mpf->mpf_physptr < end) {
					if (mpf->mpf_physptr + size > end)
						size = end - mpf->mpf_physptr;
					reserve_bootmem(mpf->mpf_physptr, size);
				}
			}
			mpf_found = mpf;
			return 1;
		}
		bp += 4;
		length -= 16;
	}
	return 0;
}

KAPI void __init find_smp_config(void)
{
	// The bottom kilobyte, the top kilobyte of 639 KB of base memory, the
	// BIOS area, then the extended BIOS data area.
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) || smp_scan_config(0xF0000, 0x10000))
		return;
	unsigned long address = *(unsigned short *)__va(0x40E);
	address <<= 4;
	if (address)
		smp_scan_config(address, 0x400);
}

// ---- Entries from the ACPI MADT ----

KAPI void __init mp_register_lapic_address(u64 address)
{
	mp_lapic_addr = (unsigned long)address;
	map_local_apic(mp_lapic_addr);
	if (boot_cpu_physical_apicid == -1)
		boot_cpu_physical_apicid = genapic->get_apic_id(apic_read(APIC_ID));
}

KAPI void mp_register_lapic(u8 id, u8 enabled)
{
	struct mpc_config_processor processor = {};
	processor.mpc_type = MP_PROCESSOR;
	processor.mpc_apicid = id;
	processor.mpc_apicver = GET_APIC_VERSION(apic_read(APIC_LVR));
	processor.mpc_cpuflag = enabled ? CPU_ENABLED : 0;
	if (id == boot_cpu_physical_apicid)
		processor.mpc_cpuflag |= CPU_BOOTPROCESSOR;
	processor.mpc_cpufeature = (boot_cpu_data.x86 << 8) | (boot_cpu_data.x86_model << 4) | boot_cpu_data.x86_mask;
	processor.mpc_featureflag = boot_cpu_data.x86_capability[0];
	MP_processor_info(&processor);
}

KAPI void __init mp_register_ioapic(u8 id, u32 address, u32 gsi_base)
{
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_ERR "ERROR: Max # of I/O APICs (%d) exceeded (found %d)\n", MAX_IO_APICS, nr_ioapics);
		panic("Recompile kernel with bigger MAX_IO_APICS!\n");
	}
	if (!address) {
		printk(KERN_ERR "WARNING: Bogus (zero) I/O APIC address found in MADT table, skipping!\n");
		return;
	}

	int idx = nr_ioapics++;
	mp_ioapics[idx].mpc_type = MP_IOAPIC;
	mp_ioapics[idx].mpc_flags = MPC_APIC_USABLE;
	mp_ioapics[idx].mpc_apicaddr = address;
	set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address);

	// Old APIC buses need unique ids across CPUs and IO-APICs.
	int tmpid = id;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && apic_version[boot_cpu_physical_apicid] <= 0x13)
		tmpid = io_apic_get_unique_id(idx, id);
	if (tmpid == -1) {
		nr_ioapics--;
		return;
	}
	mp_ioapics[idx].mpc_apicid = tmpid;
	mp_ioapics[idx].mpc_apicver = io_apic_get_version(idx);

	// Two IO-APICs claiming the same GSI would make the routing of that
	// interrupt depend on the order of the table: the later one goes.
	int gsi_end = gsi_base + io_apic_get_redir_entries(idx);
	for (int i = 0; i < idx; i++) {
		if ((int)gsi_base <= mp_ioapic_routing[i].gsi_end && gsi_end >= mp_ioapic_routing[i].gsi_base) {
			printk(KERN_ERR "IOAPIC[%d]: GSI %d-%d overlaps IOAPIC[%d] (GSI %d-%d), skipping!\n", idx,
			       gsi_base, gsi_end, i, mp_ioapic_routing[i].gsi_base, mp_ioapic_routing[i].gsi_end);
			nr_ioapics--;
			return;
		}
	}
	mp_ioapic_routing[idx].apic_id = tmpid;
	mp_ioapic_routing[idx].gsi_base = gsi_base;
	mp_ioapic_routing[idx].gsi_end = gsi_end;
	printk("IOAPIC[%d]: apic_id %d, version %d, address 0x%lx, GSI %d-%d\n", idx, mp_ioapics[idx].mpc_apicid,
	       mp_ioapics[idx].mpc_apicver, (unsigned long)mp_ioapics[idx].mpc_apicaddr, mp_ioapic_routing[idx].gsi_base,
	       mp_ioapic_routing[idx].gsi_end);
}

KAPI int mp_find_ioapic(int gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= mp_ioapic_routing[i].gsi_base && gsi <= mp_ioapic_routing[i].gsi_end)
			return i;
	printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

static void add_intsrc(u8 irqflag_polarity_trigger, u8 bus_irq, int ioapic, int pin)
{
	struct mpc_config_intsrc intsrc;
	intsrc.mpc_type = MP_INTSRC;
	intsrc.mpc_irqtype = mp_INT;
	intsrc.mpc_irqflag = irqflag_polarity_trigger;
	intsrc.mpc_srcbus = MP_ISA_BUS;
	intsrc.mpc_srcbusirq = bus_irq;
	intsrc.mpc_dstapic = mp_ioapics[ioapic].mpc_apicid;
	intsrc.mpc_dstirq = pin;
	mp_irqs[mp_irq_entries] = intsrc;
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!\n");
}

KAPI void __init mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return;
	int pin = gsi - mp_ioapic_routing[ioapic].gsi_base;
	// The timer is edge-triggered whatever the firmware claims.
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	add_intsrc((trigger << 2) | polarity, bus_irq, ioapic, pin);
}

KAPI void __init mp_config_acpi_legacy_irqs(void)
{
	mp_bus_id_to_type[MP_ISA_BUS] = MP_BUS_ISA;

	int ioapic = mp_find_ioapic(0);
	if (ioapic < 0)
		return;

	// Identity-map the ISA lines the overrides did not take.
	for (int i = 0; i < 16; i++) {
		int idx;
		for (idx = 0; idx < mp_irq_entries; idx++) {
			struct mpc_config_intsrc *irq = mp_irqs + idx;
			if (irq->mpc_srcbus == MP_ISA_BUS && irq->mpc_srcbusirq == i)
				break;
			if (irq->mpc_dstapic == mp_ioapics[ioapic].mpc_apicid && irq->mpc_dstirq == i)
				break;
		}
		if (idx != mp_irq_entries) {
			printk(KERN_DEBUG "ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		add_intsrc(0, i, ioapic, i);
	}
}

#define MAX_GSI_NUM 4096
#define MP_MAX_IOAPIC_PIN 127

static int gsi_to_irq[MAX_GSI_NUM];
// Level-triggered GSIs above the ISA range are numbered densely from 16 on.
static int pci_irq = 16;

KAPI int mp_register_gsi(u32 gsi, int triggering, int polarity)
{
	// The SCI was registered as a legacy override already.
	if (gsi == acpi_gbl_FADT.sci_interrupt)
		return gsi;

	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		printk(KERN_WARNING "No IOAPIC for GSI %u\n", gsi);
		return gsi;
	}
	int ioapic_pin = gsi - mp_ioapic_routing[ioapic].gsi_base;
	u32 orig_gsi = gsi;
	if (ioapic_renumber_irq)
		gsi = ioapic_renumber_irq(ioapic, gsi);

	if (ioapic_pin > MP_MAX_IOAPIC_PIN) {
		printk(KERN_ERR "Invalid reference to IOAPIC pin %d-%d\n", mp_ioapic_routing[ioapic].apic_id, ioapic_pin);
		return gsi;
	}

	int idx = ioapic_pin / 32, bit = ioapic_pin % 32;
	if (mp_ioapic_routing[ioapic].pin_programmed[idx] & (1u << bit))
		return orig_gsi < MAX_GSI_NUM ? gsi_to_irq[orig_gsi] : (int)gsi;
	mp_ioapic_routing[ioapic].pin_programmed[idx] |= 1u << bit;

	if (triggering == ACPI_LEVEL_SENSITIVE) {
		if (orig_gsi >= MAX_GSI_NUM) {
			printk(KERN_ERR "GSI %u is too high\n", gsi);
			return gsi;
		}
		if (gsi > 15 || (gsi == 0 && !timer_uses_ioapic_pin_0)) {
			gsi = pci_irq++;
			if (gsi == acpi_gbl_FADT.sci_interrupt)
				gsi = pci_irq++;
		}
	}
	if (orig_gsi < MAX_GSI_NUM)
		gsi_to_irq[orig_gsi] = gsi;

	(void)io_apic_set_pci_routing(ioapic, ioapic_pin, gsi, triggering == ACPI_EDGE_SENSITIVE ? 0 : 1,
				      polarity == ACPI_ACTIVE_HIGH ? 0 : 1);
	return gsi;
}
