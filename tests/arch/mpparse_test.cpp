// The MP configuration table and the MADT's registrations as they reach the
// kernel's tables: processors, buses, IO-APICs and interrupt sources from a
// well-formed table; broken headers refused whole; walks that stop at an
// unknown or truncated entry; processor quirks and limits (version 0, the
// 32-CPU and maxcpus limits, the bigsmp hint); OEM checks that switch the
// APIC driver; the default configurations; and from the MADT, IO-APICs with
// overlapping interrupt ranges, legacy overrides and GSI numbering; and
// processors added from their _MAT entry and removed again.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include <asm/mptable.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <asm/fixmap.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>
#include <kavix/acpi.h>
#include <kavix/bootmem.h>
#include <kavix/dmi.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <cstdlib>

// ---- What the tables are read into, and the hardware they would touch ----

unsigned long __PAGE_KERNEL;
struct acpi_table_fadt acpi_gbl_FADT;
int acpi_lapic, acpi_ioapic;
int apic_version[MAX_APICS];
struct cpuinfo_x86 boot_cpu_data;
int boot_cpu_physical_apicid = -1;
cpumask_t cpu_online_map, cpu_possible_map, cpu_present_map;
unsigned long min_low_pfn, max_low_pfn, max_pfn;
unsigned long mp_lapic_addr;
physid_mask_t phys_cpu_present_map;
int pic_mode;
struct pv_apic_ops pv_apic_ops;
int timer_uses_ioapic_pin_0;
u8 x86_cpu_to_apicid[NR_CPUS];
int (*ioapic_renumber_irq)(int ioapic, int irq);
static struct thread_info ti;
struct thread_info *kt_current_thread_info = &ti;

namespace {
struct Routing {
	int ioapic, pin, irq, level, low;
	bool operator==(const Routing &o) const = default;
};
std::vector<Routing> routed;
} // namespace

extern "C" {
int dmi_check_system(const struct dmi_system_id *) { return 0; }
int get_physical_broadcast(void) { return 0xff; }
int io_apic_get_redir_entries(int) { return 23; }
int io_apic_get_unique_id(int, int id) { return id; }
int io_apic_get_version(int) { return 0x20; }
int io_apic_set_pci_routing(int ioapic, int pin, int irq, int level, int low)
{
	routed.push_back({ioapic, pin, irq, level, low});
	return 0;
}
// The interpreter: _MAT answers with mat_result's object, in a buffer the
// caller must free; mat_buffers counts those not given back.
union acpi_object *mat_result;
int mat_status, mat_buffers;
void kfree(const void *p)
{
	if (p)
		mat_buffers--;
	free((void *)p);
}
acpi_status acpi_evaluate_object(acpi_handle, const char *pathname, struct acpi_object_list *,
				 struct acpi_buffer *ret)
{
	if (strcmp(pathname, "_MAT") || mat_status || !mat_result)
		return mat_status ? (acpi_status)mat_status : 5 /* not found */;
	EXPECT_EQ(ret->length, ACPI_ALLOCATE_BUFFER);
	auto *copy = (union acpi_object *)malloc(sizeof(union acpi_object));
	mat_buffers++;
	*copy = *mat_result;
	ret->pointer = copy;
	return AE_OK;
}
void map_local_apic(unsigned long) {}
void mark_tsc_unstable(const char *) {}
void reserve_bootmem(unsigned long, unsigned long) {}
void __set_fixmap(enum fixed_addresses, unsigned long, pgprot_t) {}
void __send_IPI_shortcut(unsigned int, int) {}
void send_IPI_mask_bitmask(cpumask_t, int) {}
void send_IPI_mask_sequence(cpumask_t, int) {}
unsigned long copy_from_user(void *, const void *, unsigned long n) { return n; } // bitmap parsing, unused
}

namespace {

unsigned long apic_lvr = 0x50014;
unsigned long __pvregs fake_apic_read(unsigned long reg) { return reg == APIC_LVR ? apic_lvr : 0; }

// A configuration table built entry by entry; finish() fills in the length
// and the checksum.
struct MpTable {
	std::vector<u8> bytes = std::vector<u8>(sizeof(struct mp_config_table));

	MpTable(const char *oem = "QEMU    ", const char *product = "0.1         ")
	{
		auto *h = header();
		memcpy(h->mpc_signature, "PCMP", 4);
		h->mpc_version = 4;
		memcpy(h->mpc_oem, oem, 8);
		memcpy(h->mpc_productid, product, 12);
		h->mpc_lapic = 0xfee00000;
	}
	struct mp_config_table *header() { return (struct mp_config_table *)bytes.data(); }
	template <typename T> MpTable &add(const T &entry)
	{
		const u8 *p = (const u8 *)&entry;
		bytes.insert(bytes.end(), p, p + sizeof(T));
		return *this;
	}
	MpTable &cpu(int apicid, int ver = 0x14, int flags = CPU_ENABLED)
	{
		struct mpc_config_processor m = {};
		m.mpc_type = MP_PROCESSOR;
		m.mpc_apicid = apicid;
		m.mpc_apicver = ver;
		m.mpc_cpuflag = flags;
		m.mpc_cpufeature = 0x663;
		return add(m);
	}
	MpTable &bus(int id, const char *type)
	{
		struct mpc_config_bus m = {};
		m.mpc_type = MP_BUS;
		m.mpc_busid = id;
		memcpy(m.mpc_bustype, type, 6);
		return add(m);
	}
	MpTable &ioapic(int id, u32 addr, int flags = MPC_APIC_USABLE)
	{
		struct mpc_config_ioapic m = {MP_IOAPIC, (u8)id, 0x11, (u8)flags, addr};
		return add(m);
	}
	MpTable &intsrc(int type, int bus, int busirq, int apic, int pin)
	{
		struct mpc_config_intsrc m = {(u8)type, mp_INT, 0, (u8)bus, (u8)busirq, (u8)apic, (u8)pin};
		return add(m);
	}
	MpTable &raw(std::initializer_list<u8> b)
	{
		bytes.insert(bytes.end(), b);
		return *this;
	}
	struct mp_config_table *finish(int length = -1)
	{
		auto *h = header();
		h->mpc_length = length < 0 ? bytes.size() : length;
		h->mpc_checksum = 0;
		u8 sum = 0;
		for (size_t i = 0; i < h->mpc_length && i < bytes.size(); i++)
			sum += bytes[i];
		h->mpc_checksum = -sum;
		return h;
	}
};

class MpParse : public ::testing::Test {
protected:
	void SetUp() override
	{
		pv_apic_ops.apic_read = fake_apic_read;
		num_processors = 0;
		maxcpus = NR_CPUS;
		def_to_bigsmp = 0;
		cpus_clear(cpu_possible_map);
		physids_clear(phys_cpu_present_map);
		memset(bios_cpu_apicid, BAD_APICID, sizeof(bios_cpu_apicid));
		memset(apic_version, 0, sizeof(apic_version));
		memset(mp_bus_id_to_type, 0, sizeof(mp_bus_id_to_type));
		mp_current_pci_id = 0;
		nr_ioapics = 0;
		memset(mp_ioapic_routing, 0, sizeof(mp_ioapic_routing));
		mp_irq_entries = 0;
		mp_lapic_addr = 0;
		smp_found_config = 0;
		acpi_lapic = acpi_ioapic = 0;
		boot_cpu_physical_apicid = -1;
		boot_cpu_data = {};
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		genapic = &apic_default;
		cmdline_apic = 0;
		routed.clear();
		printk_log().clear();
	}
	bool logged(const char *text) { return printk_log().find(text) != std::string::npos; }
};

TEST_F(MpParse, ReadsProcessorsBusesIoApicsAndInterrupts)
{
	MpTable t;
	t.cpu(0, 0x14, CPU_ENABLED | CPU_BOOTPROCESSOR).cpu(1).bus(0, "ISA   ").bus(1, "PCI   ").bus(2, "XYZ   ");
	t.ioapic(2, 0xfec00000).intsrc(MP_INTSRC, 0, 0, 2, 2).intsrc(MP_INTSRC, 0, 1, 2, 1);
	t.intsrc(MP_INTSRC, 1, 12, 2, 16).intsrc(MP_LINTSRC, 0, 0, 0xff, 0);
	EXPECT_EQ(smp_read_mpc(t.finish()), 2);

	EXPECT_EQ(num_processors, 2u);
	EXPECT_EQ(cpus_weight(cpu_possible_map), 2);
	EXPECT_TRUE(cpu_isset(0, cpu_possible_map) && cpu_isset(1, cpu_possible_map));
	EXPECT_EQ(bios_cpu_apicid[0], 0);
	EXPECT_EQ(bios_cpu_apicid[1], 1);
	EXPECT_EQ(bios_cpu_apicid[2], BAD_APICID);
	EXPECT_EQ(boot_cpu_physical_apicid, 0);
	EXPECT_EQ(apic_version[1], 0x14);
	EXPECT_EQ(mp_lapic_addr, 0xfee00000ul);
	EXPECT_EQ(mp_bus_id_to_type[0], MP_BUS_ISA);
	EXPECT_EQ(mp_bus_id_to_type[1], MP_BUS_PCI);
	EXPECT_EQ(mp_bus_id_to_pci_bus[1], 0);
	EXPECT_EQ(mp_bus_id_to_type[2], MP_BUS_NONE);
	EXPECT_TRUE(logged("Unknown bustype XYZ"));
	ASSERT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mp_ioapics[0].mpc_apicid, 2);
	EXPECT_EQ(mp_ioapics[0].mpc_apicaddr, 0xfec00000u);
	ASSERT_EQ(mp_irq_entries, 3); // the local source is not recorded
	EXPECT_EQ(mp_irqs[2].mpc_srcbusirq, 12);
	EXPECT_EQ(mp_irqs[2].mpc_dstirq, 16);
	EXPECT_EQ(mpc_record, 10);
}

TEST_F(MpParse, BrokenHeadersAreRefusedWhole)
{
	struct Case {
		const char *what;
		std::function<void(MpTable &)> spoil;
		int length;
		const char *message;
	};
	const Case cases[] = {
		{"signature", [](MpTable &t) { memcpy(t.header()->mpc_signature, "PCMQ", 4); }, -1, "bad signature"},
		{"version", [](MpTable &t) { t.header()->mpc_version = 2; }, -1, "bad table version (2)"},
		{"local APIC", [](MpTable &t) { t.header()->mpc_lapic = 0; }, -1, "null local APIC address"},
		{"length", [](MpTable &) {}, 40, "truncated table (40 bytes)"},
	};
	for (const Case &c : cases) {
		SetUp();
		MpTable t;
		t.cpu(0).cpu(1).ioapic(2, 0xfec00000);
		c.spoil(t);
		EXPECT_EQ(smp_read_mpc(t.finish(c.length)), 0) << c.what;
		EXPECT_EQ(num_processors, 0u) << c.what;
		EXPECT_EQ(nr_ioapics, 0) << c.what;
		EXPECT_TRUE(logged(c.message)) << c.what << ": " << printk_log();
	}
	// A checksum that is off by one.
	SetUp();
	MpTable t;
	t.cpu(0);
	t.finish()->mpc_checksum++;
	EXPECT_EQ(smp_read_mpc(t.header()), 0);
	EXPECT_TRUE(logged("checksum error"));
}

TEST_F(MpParse, WalkStopsAtUnknownOrTruncatedEntry)
{
	MpTable t;
	t.cpu(0).raw({9, 0, 0, 0, 0, 0, 0, 0}).cpu(1);
	EXPECT_EQ(smp_read_mpc(t.finish()), 1);
	EXPECT_EQ(mpc_record, 1);

	SetUp();
	MpTable u;
	u.cpu(0).cpu(1);
	EXPECT_EQ(smp_read_mpc(u.finish(u.bytes.size() - 4)), 1);
	EXPECT_TRUE(logged("truncated entry at offset 64"));

	SetUp();
	MpTable none;
	none.bus(0, "ISA   ");
	EXPECT_EQ(smp_read_mpc(none.finish()), 0);
	EXPECT_TRUE(logged("no processors registered"));
}

TEST_F(MpParse, ProcessorQuirks)
{
	MpTable t;
	t.cpu(0).cpu(1, 0x14, 0).cpu(5, 0);
	EXPECT_EQ(smp_read_mpc(t.finish()), 2);
	EXPECT_EQ(bios_cpu_apicid[1], 5); // the disabled one takes no number
	EXPECT_FALSE(physid_isset(1, phys_cpu_present_map));
	EXPECT_EQ(apic_version[5], 0x10);
	EXPECT_TRUE(logged("APIC version is 0 for CPU#5"));
}

TEST_F(MpParse, ProcessorLimitsAndTheBigsmpHint)
{
	// More than 32: numbered up to the limit, all present, and physical
	// addressing asked for beyond eight xAPIC processors.
	MpTable t;
	for (int i = 0; i < 40; i++)
		t.cpu(i);
	EXPECT_EQ(smp_read_mpc(t.finish()), 32);
	EXPECT_TRUE(logged("NR_CPUS limit of 32 reached"));
	EXPECT_EQ(cpus_weight(cpu_possible_map), 32);
	EXPECT_TRUE(physid_isset(39, phys_cpu_present_map));
	EXPECT_EQ(def_to_bigsmp, 1);
	generic_bigsmp_probe();
	EXPECT_EQ(genapic, &apic_bigsmp);
	// The flat driver reads 4 bits of APIC id from an old APIC, 8 from an
	// xAPIC; the physical drivers always 8.
	apic_lvr = 0x50011;
	EXPECT_EQ(apic_default.get_apic_id(0x2a000000), 0xau);
	EXPECT_EQ(apic_bigsmp.get_apic_id(0x2a000000), 0x2au);
	apic_lvr = 0x50014;
	EXPECT_EQ(apic_default.get_apic_id(0x2a000000), 0x2au);

	// maxcpus= stops numbering earlier.
	SetUp();
	maxcpus = 3;
	MpTable m;
	for (int i = 0; i < 6; i++)
		m.cpu(i);
	EXPECT_EQ(smp_read_mpc(m.finish()), 3);
	EXPECT_TRUE(logged("maxcpus limit of 3 reached"));

	// Nine old local APICs need no physical addressing; AMD always does.
	struct {
		int vendor, ver, bigsmp;
	} const hints[] = {{X86_VENDOR_INTEL, 0x11, 0}, {X86_VENDOR_INTEL, 0x14, 1}, {X86_VENDOR_AMD, 0x10, 1}};
	for (auto &h : hints) {
		SetUp();
		boot_cpu_data.x86_vendor = h.vendor;
		MpTable n;
		for (int i = 0; i < 9; i++)
			n.cpu(i, h.ver);
		EXPECT_EQ(smp_read_mpc(n.finish()), 9);
		EXPECT_EQ(def_to_bigsmp, h.bigsmp) << h.vendor << " " << h.ver;
		generic_bigsmp_probe();
		EXPECT_EQ(genapic, h.bigsmp ? &apic_bigsmp : &apic_default);
	}
}

TEST_F(MpParse, IoApicsThatCannotBeUsed)
{
	MpTable t;
	t.cpu(0).ioapic(2, 0xfec00000, 0).ioapic(3, 0).ioapic(4, 0xfec01000);
	EXPECT_EQ(smp_read_mpc(t.finish()), 1);
	ASSERT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mp_ioapics[0].mpc_apicid, 4);
	EXPECT_TRUE(logged("bogus zero I/O APIC address"));
}

TEST_F(MpParse, OemTablesSwitchTheDriverUnlessOneWasChosen)
{
	MpTable t("IBM ENSW", "VIGIL SMP   ");
	t.cpu(0);
	EXPECT_EQ(smp_read_mpc(t.finish()), 1);
	EXPECT_EQ(genapic, &apic_summit);

	SetUp();
	cmdline_apic = 1;
	MpTable u("IBM ENSW", "EXA         ");
	u.cpu(0);
	EXPECT_EQ(smp_read_mpc(u.finish()), 1);
	EXPECT_EQ(genapic, &apic_default);
}

// The clustered drivers turn a CPU mask into one destination: Summit names
// all CPUs of a cluster at once, ES7000 the last one; a mask spanning
// clusters, or all CPUs, falls back (broadcast for Summit, CPU 0 for ES7000).
TEST_F(MpParse, ClusteredDriversTurnMasksIntoOneDestination)
{
	memset(cpu_2_logical_apicid, BAD_APICID, sizeof(cpu_2_logical_apicid));
	cpu_2_logical_apicid[0] = 0x11;
	cpu_2_logical_apicid[1] = 0x12;
	cpu_2_logical_apicid[2] = 0x14;
	cpu_2_logical_apicid[3] = 0x21;
	cpumask_t all;
	cpus_setall(all);
	struct Case {
		std::vector<int> cpus;
		unsigned int summit, es7000;
	} cases[] = {
		{{1}, 0x12, 0x12},
		{{1, 2}, 0x16, 0x14},
		{{0, 1, 2}, 0x17, 0x14},
		{{1, 3}, 0xff, 0x11},
		{{}, BAD_APICID, BAD_APICID},
	};
	for (const Case &c : cases) {
		cpumask_t mask;
		cpus_clear(mask);
		for (int cpu : c.cpus)
			cpu_set(cpu, mask);
		EXPECT_EQ(apic_summit.cpu_mask_to_apicid(mask), c.summit) << c.cpus.size() << " CPUs";
		EXPECT_EQ(apic_es7000.cpu_mask_to_apicid(mask), c.es7000) << c.cpus.size() << " CPUs";
	}
	EXPECT_EQ(apic_summit.cpu_mask_to_apicid(all), 0xffu);
	EXPECT_EQ(apic_es7000.cpu_mask_to_apicid(all), 0x11u);
	EXPECT_TRUE(logged("Not a valid mask!"));
}

// Each driver's fixed values and the answers of its table-only operations:
// the drivers share most slots, so a slot taken from the wrong driver shows
// here as one cell of the table.
TEST_F(MpParse, DriverRowsDifferOnlyWhereTheirAddressingDoes)
{
	physids_clear(phys_cpu_present_map);
	physid_set(3, phys_cpu_present_map);
	memset(cpu_2_logical_apicid, BAD_APICID, sizeof(cpu_2_logical_apicid));
	cpu_2_logical_apicid[2] = 0x24;
	bios_cpu_apicid[2] = 6;
	x86_cpu_to_apicid[2] = 9;
	physid_mask_t used;
	physids_clear(used);
	physid_set(5, used);
	struct Row {
		struct genapic *drv;
		int delivery, dest, esr, logical;
		unsigned long id_mask;
		unsigned long used5, present3, present4; // check_apicid_used(5), check_apicid_present(3 / 4)
		unsigned long ioapic_ids;                // ids an IO-APIC may not take
		int logical2, present2;                  // cpu_to_logical_apicid(2), cpu_present_to_apicid(2)
		int phys_present4;                       // check_phys_apicid_present(4)
		bool oem;                                // has its own OEM checks
	} rows[] = {
		{&apic_default, 1, 1, 0, APIC_DEST_LOGICAL, 0x0f000000, 1, 1, 0, 0x20, 1 << 2, 2, 0, false},
		{&apic_bigsmp, 0, 0, 1, 0, 0xff000000, 0, 1, 1, 0xff, 9, 6, 1, false},
		{&apic_summit, 1, 1, 1, APIC_DEST_LOGICAL, 0xff000000, 0, 1, 1, 0x0f, 0x24, 6, 1, true},
		{&apic_es7000, 0, 0, 1, 0, 0xff000000, 0, 1, 0, 0xff, 0x24, 6, -1, false},
	};
	for (const Row &r : rows) {
		const struct genapic &g = *r.drv;
		SCOPED_TRACE(g.name);
		EXPECT_EQ(g.int_delivery_mode, r.delivery);
		EXPECT_EQ(g.int_dest_mode, r.dest);
		EXPECT_EQ(g.ESR_DISABLE, r.esr);
		EXPECT_EQ(g.apic_destination_logical, r.logical);
		EXPECT_EQ(g.apic_id_mask, r.id_mask);
		EXPECT_EQ(g.no_balance_irq | g.no_ioapic_check, 0);
		EXPECT_EQ(g.check_apicid_used(used, 5), r.used5);
		EXPECT_EQ(g.check_apicid_present(3), r.present3);
		EXPECT_EQ(g.check_apicid_present(4), r.present4);
		physid_mask_t given;
		physids_clear(given);
		physid_set(5, given);
		EXPECT_EQ(g.ioapic_phys_id_map(given).mask[0], r.ioapic_ids);
		EXPECT_EQ(g.multi_timer_check(0, 0), 0);
		EXPECT_EQ(g.cpu_to_logical_apicid(2), r.logical2);
		EXPECT_EQ(g.cpu_to_logical_apicid(NR_CPUS), BAD_APICID);
		EXPECT_EQ(g.cpu_present_to_apicid(2), r.present2);
		if (r.phys_present4 >= 0)
			EXPECT_EQ(g.check_phys_apicid_present(4), r.phys_present4);
		if (&g != &apic_summit)
			EXPECT_EQ(g.phys_pkg_id(0x13, 2), 0x13u >> 2);
		char oem[] = "IBM ENSW", product[] = "EXA", madt_oem[] = "IBM", madt_table[] = "EXA";
		EXPECT_EQ(g.mps_oem_check(nullptr, oem, product) != 0, r.oem);
		EXPECT_EQ(g.acpi_madt_oem_check(madt_oem, madt_table) != 0, r.oem);
		EXPECT_EQ(g.mpc_apic_id, generic_mpc_apic_id);
	}
}

TEST_F(MpParse, DefaultConfigurations)
{
	// Type 2: EISA, no timer and no FPU line; type 6: EISA and PCI.
	struct {
		int type, entries, buses;
	} const defaults[] = {{2, 14, 1}, {6, 16, 2}};
	for (auto &d : defaults) {
		SetUp();
		struct intel_mp_floating mpf = {};
		mpf.mpf_feature1 = d.type;
		mpf.mpf_feature2 = 0x80;
		mpf_found = &mpf;
		get_smp_config();
		EXPECT_EQ(num_processors, 2u) << d.type;
		EXPECT_EQ(pic_mode, 1);
		EXPECT_EQ(mp_lapic_addr, (unsigned long)APIC_DEFAULT_PHYS_BASE);
		ASSERT_EQ(nr_ioapics, 1);
		EXPECT_EQ(mp_ioapics[0].mpc_apicid, 2);
		EXPECT_EQ(mp_irq_entries, d.entries) << d.type;
		EXPECT_EQ(mp_irqs[mp_irq_entries - 1].mpc_irqtype, mp_ExtINT);
		EXPECT_EQ(mp_bus_id_to_type[0], MP_BUS_EISA);
		EXPECT_EQ(mp_bus_id_to_type[1], d.buses == 2 ? MP_BUS_PCI : MP_BUS_NONE);
		for (int i = 0; i < mp_irq_entries - 1; i++) {
			EXPECT_NE(mp_irqs[i].mpc_srcbusirq, 2);
			if (mp_irqs[i].mpc_srcbusirq == 0)
				EXPECT_EQ(mp_irqs[i].mpc_dstirq, 2); // the timer enters at pin 2
		}
	}

	// A pointer with neither a table nor a default type.
	SetUp();
	smp_found_config = 1;
	struct intel_mp_floating empty = {};
	mpf_found = &empty;
	get_smp_config();
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_TRUE(logged("MP table errors detected"));
}

TEST_F(MpParse, MadtIoApicsWithOverlappingRangesAreSkipped)
{
	mp_register_ioapic(1, 0xfec00000, 0);  // GSI 0-23
	mp_register_ioapic(2, 0xfec01000, 16); // overlaps
	mp_register_ioapic(3, 0, 48);          // no address
	mp_register_ioapic(4, 0xfec02000, 24); // GSI 24-47
	ASSERT_EQ(nr_ioapics, 2);
	EXPECT_EQ(mp_ioapics[1].mpc_apicid, 4);
	EXPECT_TRUE(logged("GSI 16-39 overlaps IOAPIC[0] (GSI 0-23)"));
	EXPECT_TRUE(logged("Bogus (zero) I/O APIC address"));
	EXPECT_EQ(mp_find_ioapic(23), 0);
	EXPECT_EQ(mp_find_ioapic(30), 1);
	EXPECT_EQ(mp_find_ioapic(48), -1);
}

TEST_F(MpParse, MadtLegacyOverridesAndInterruptNumbers)
{
	acpi_gbl_FADT.sci_interrupt = 9;
	mp_register_ioapic(1, 0xfec00000, 0);
	// The timer on pin 2, claimed level but kept edge.
	mp_override_legacy_irq(0, 0, 3, 2);
	EXPECT_EQ(mp_irqs[0].mpc_irqflag, 1 << 2);
	EXPECT_EQ(mp_irqs[0].mpc_dstirq, 2);
	mp_config_acpi_legacy_irqs();
	// Lines 0 and 2 are taken by the override, the other 14 map 1:1.
	ASSERT_EQ(mp_irq_entries, 15);
	for (int i = 1; i < 15; i++)
		EXPECT_EQ(mp_irqs[i].mpc_srcbusirq, mp_irqs[i].mpc_dstirq);

	// Level GSIs above the ISA range are numbered from 16; a second
	// registration of a pin gives the same number; edge keeps the GSI.
	EXPECT_EQ(mp_register_gsi(20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 16);
	EXPECT_EQ(mp_register_gsi(20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 16);
	EXPECT_EQ(mp_register_gsi(21, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 17);
	EXPECT_EQ(mp_register_gsi(5, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 5);
	EXPECT_EQ(mp_register_gsi(9, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 9); // the SCI
	const std::vector<Routing> want = {{0, 20, 16, 1, 1}, {0, 21, 17, 1, 1}, {0, 5, 5, 0, 0}};
	EXPECT_EQ(routed, want);
}

} // namespace

// A processor's _MAT entry registers it as the next logical CPU and makes
// it present; a missing or wrong entry, or one the limits refuse, adds
// nothing; removal forgets the id and the presence.
TEST_F(MpParse, ProcessorHotAddFromItsMatEntry)
{
	MpTable t;
	t.cpu(0, 0x14, CPU_ENABLED | CPU_BOOTPROCESSOR).cpu(1);
	ASSERT_EQ(smp_read_mpc(t.finish()), 2);
	cpus_clear(cpu_present_map);
	cpu_set(0, cpu_present_map);
	cpu_set(1, cpu_present_map);

	struct acpi_madt_local_apic entry = {{ACPI_MADT_TYPE_LOCAL_APIC, sizeof(entry)}, 2, 6, ACPI_MADT_ENABLED};
	union acpi_object obj = {};
	obj.buffer = {ACPI_TYPE_BUFFER, sizeof(entry), (u8 *)&entry};
	mat_result = &obj;
	mat_status = 0;
	int cpu = -1;
	EXPECT_EQ(acpi_map_lsapic(nullptr, &cpu), 0);
	EXPECT_EQ(cpu, 2);
	EXPECT_TRUE(cpu_isset(2, cpu_present_map) && cpu_isset(2, cpu_possible_map));
	EXPECT_EQ(bios_cpu_apicid[2], 6);
	EXPECT_EQ(num_processors, 3u);
	EXPECT_EQ(mat_buffers, 0);

	struct {
		const char *what;
		u32 type, length;
		u8 entry_type;
		u32 flags;
		int status;
	} const refused[] = {
		{"no _MAT", ACPI_TYPE_BUFFER, 8, ACPI_MADT_TYPE_LOCAL_APIC, ACPI_MADT_ENABLED, 5},
		{"not a buffer", 1, 8, ACPI_MADT_TYPE_LOCAL_APIC, ACPI_MADT_ENABLED, 0},
		{"short", ACPI_TYPE_BUFFER, 7, ACPI_MADT_TYPE_LOCAL_APIC, ACPI_MADT_ENABLED, 0},
		{"an IO-APIC", ACPI_TYPE_BUFFER, 8, ACPI_MADT_TYPE_IO_APIC, ACPI_MADT_ENABLED, 0},
		{"disabled", ACPI_TYPE_BUFFER, 8, ACPI_MADT_TYPE_LOCAL_APIC, 0, 0},
	};
	for (const auto &r : refused) {
		entry.header.type = r.entry_type;
		entry.lapic_flags = r.flags;
		obj.buffer = {r.type, r.length, (u8 *)&entry};
		mat_status = r.status;
		cpu = -1;
		EXPECT_EQ(acpi_map_lsapic(nullptr, &cpu), -EINVAL) << r.what;
		EXPECT_EQ(cpu, -1) << r.what;
		EXPECT_EQ(num_processors, 3u) << r.what;
		EXPECT_EQ(mat_buffers, 0) << r.what;
	}

	// Past maxcpus the registration numbers nothing: no CPU to map.
	entry.header.type = ACPI_MADT_TYPE_LOCAL_APIC;
	entry.lapic_flags = ACPI_MADT_ENABLED;
	obj.buffer = {ACPI_TYPE_BUFFER, sizeof(entry), (u8 *)&entry};
	mat_status = 0;
	maxcpus = 3;
	EXPECT_EQ(acpi_map_lsapic(nullptr, &cpu), -EINVAL);
	EXPECT_TRUE(logged("Unable to map lapic to logical cpu number\n"));
	EXPECT_FALSE(cpu_isset(3, cpu_present_map));

	EXPECT_EQ(acpi_unmap_lsapic(2), 0);
	EXPECT_FALSE(cpu_isset(2, cpu_present_map));
	EXPECT_EQ(x86_cpu_to_apicid[2], BAD_APICID);
	EXPECT_EQ(num_processors, 2u);
	// The removed number is the one the next processor gets.
	maxcpus = NR_CPUS;
	entry.id = 7;
	EXPECT_EQ(acpi_map_lsapic(nullptr, &cpu), 0);
	EXPECT_EQ(cpu, 2);
	EXPECT_EQ(bios_cpu_apicid[2], 7);
	mat_result = nullptr;
}
