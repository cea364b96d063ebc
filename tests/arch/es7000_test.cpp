// The ES7000 platform on bytes: OEM table walks (well-formed, short, empty
// and unknown entries), the MP and ACPI checks that declare the platform,
// legacy interrupt renumbering per model, and the MIP conversation with a
// pretend MIP that answers, refuses or stays silent.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "stubs.h"
#include <asm/es7000.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include <kavix/acpi.h>
#include <kavix/delay.h>
#include <kavix/string.h>

struct cpuinfo_x86 boot_cpu_data;
int nr_ioapics;
int nr_ioapic_registers[MAX_IO_APICS];
int (*ioapic_renumber_irq)(int ioapic, int irq);
struct acpi_table_fadt acpi_gbl_FADT;

namespace {
// Physical memory as the early mapper shows it: blocks at their addresses.
std::map<unsigned long, std::vector<u8>> phys;
std::vector<unsigned long> oem1_tables;
int delays;
} // namespace

extern "C" {
char *__acpi_map_table(unsigned long addr, unsigned long size)
{
	for (auto &[base, bytes] : phys)
		if (addr >= base && addr + size <= base + bytes.size())
			return (char *)bytes.data() + (addr - base);
	return nullptr;
}
unsigned long acpi_find_table(const char *id, int instance)
{
	return !strcmp(id, "OEM1") && instance < (int)oem1_tables.size() ? oem1_tables[instance] : 0;
}
void __udelay(unsigned long) { ++delays; }
}

namespace {

constexpr unsigned long HOST = 0x1000100, MIP = 0x1000200;

// One entry: type, length, then bytes at their offsets.
std::vector<u8> entry(u8 type, u8 len, std::initializer_list<std::pair<int, u32>> words = {})
{
	std::vector<u8> e(len);
	if (len > 0)
		e[0] = type;
	if (len > 1)
		e[1] = len;
	for (auto [off, v] : words)
		memcpy(e.data() + off, &v, off + 4 <= len ? 4 : len - off);
	return e;
}
std::vector<u8> mip_entry() { return entry(1, 28, {{4, 0x510}, {16, HOST}, {24, MIP}}); }
std::vector<u8> psai_entry(u32 addr) { return entry(4, 16, {{8, addr}}); }
std::vector<u8> table(std::initializer_list<std::vector<u8>> entries)
{
	std::vector<u8> t = {'O', 'E', 'M', 'T', 0, 0, 0, 0};
	for (auto &e : entries)
		t.insert(t.end(), e.begin(), e.end());
	return t;
}

struct Es7000 : ::testing::Test {
	void SetUp() override
	{
		printk_log().clear();
		es7000_plat = 0;
		host_reg = mip_reg = nullptr;
		psai = nullptr;
		mip_port = 0;
		ioapic_renumber_irq = nullptr;
		boot_cpu_data = {};
		boot_cpu_data.x86 = 6;
		boot_cpu_data.x86_model = 3;
		phys.clear();
		oem1_tables.clear();
		acpi_gbl_FADT = {};
	}
};

} // namespace

TEST_F(Es7000, OemTableWalks)
{
	struct {
		const char *what;
		std::vector<u8> t;
		int plat;
		bool mip;
		size_t cut = 0; // bytes the table's length leaves out
	} cases[] = {
		{"MIP and start-up area", table({mip_entry(), psai_entry(0x9000)}), 2, true},
		{"unknown entries between", table({entry(9, 5), mip_entry(), entry(0x7f, 3), psai_entry(0)}), 2, true},
		{"MIP alone", table({mip_entry(), entry(9, 4)}), 0, true},
		{"a MIP entry too short to hold its areas", table({entry(1, 20, {{16, HOST}}), psai_entry(0)}), 0, false},
		{"a zero length ends the walk", table({psai_entry(0), {9, 0}, mip_entry()}), 0, false},
		{"an entry past the end", table({psai_entry(0), mip_entry()}), 0, false, 1},
		{"only the header", table({}), 0, false},
	};
	for (auto &k : cases) {
		SetUp();
		EXPECT_EQ(parse_unisys_oem(k.t.data(), k.t.size() - k.cut), k.plat) << k.what;
		EXPECT_EQ(host_reg != nullptr, k.mip) << k.what;
		EXPECT_EQ(ioapic_renumber_irq != nullptr, k.plat != 0) << k.what;
	}
	// What the walk records: the port and the areas seen from the kernel.
	SetUp();
	auto t = table({mip_entry(), psai_entry(0x9000)});
	ASSERT_EQ(parse_unisys_oem(t.data(), t.size()), 2);
	EXPECT_EQ(mip_port, 0x510);
	EXPECT_EQ((unsigned long)host_reg, HOST + 0xc0000000UL);
	EXPECT_EQ((unsigned long)mip_reg, MIP + 0xc0000000UL);
	EXPECT_EQ((unsigned long)psai, 0x9000 + 0xc0000000UL);
}

// The MP path wants the vendor's OEM id and an OEM table pointer; the ACPI
// path an "OEM1" of the vendor, and parses only under the vendor's DSDT.
TEST_F(Es7000, TableChecks)
{
	auto t = table({mip_entry(), psai_entry(0)});
	phys[0x2000] = t;
	struct mp_config_table mpc = {};
	mpc.mpc_oemptr = 0x2000;
	mpc.mpc_oemsize = (u16)t.size();
	EXPECT_EQ(es7000_mps_oem_check(&mpc, (char *)"BOCHSCPU", (char *)""), 0);
	EXPECT_EQ(es7000_mps_oem_check(&mpc, (char *)"UNISYS", (char *)""), 2);
	SetUp();
	phys[0x2000] = t;
	mpc.mpc_oemptr = 0;
	EXPECT_EQ(es7000_mps_oem_check(&mpc, (char *)"UNISYS", (char *)""), 0);
	// An OEM size short of the entries: not the platform.
	mpc.mpc_oemptr = 0x2000;
	mpc.mpc_oemsize = 20;
	EXPECT_EQ(es7000_mps_oem_check(&mpc, (char *)"UNISYS", (char *)""), 0);

	auto oem1 = [](const char *oem_id, u32 length, u32 addr, u32 len) {
		std::vector<u8> b(44);
		auto *h = (struct acpi_table_header *)b.data();
		memcpy(h->signature, "OEM1", 4);
		h->length = length;
		memcpy(h->oem_id, oem_id, 6);
		memcpy(b.data() + 36, &addr, 4);
		memcpy(b.data() + 40, &len, 4);
		return b;
	};
	auto dsdt = [](const char *oem_id) {
		std::vector<u8> b(36);
		memcpy(((struct acpi_table_header *)b.data())->oem_id, oem_id, 6);
		return b;
	};
	struct {
		const char *what;
		std::vector<std::vector<u8>> tables;
		const char *dsdt_oem;
		int result, plat;
		bool mip;
	} cases[] = {
		{"no OEM1", {}, "UNISYS", 0, 0, false},
		{"another vendor's OEM1", {oem1("BOCHS ", 44, 0x2000, (u32)t.size())}, "UNISYS", 0, 0, false},
		{"a short OEM1", {oem1("UNISYS", 40, 0x2000, (u32)t.size())}, "UNISYS", 0, 0, false},
		{"the second OEM1 is the vendor's",
		 {oem1("BOCHS ", 44, 0, 0), oem1("UNISYS", 44, 0x2000, (u32)t.size())}, "UNISYS", 2, 2, true},
		{"another vendor's DSDT", {oem1("UNISYS", 44, 0x2000, (u32)t.size())}, "BOCHS ", 1, 2, false},
	};
	for (auto &k : cases) {
		SetUp();
		phys[0x2000] = t;
		unsigned long at = 0x3000;
		for (auto &b : k.tables) {
			phys[at] = b;
			oem1_tables.push_back(at);
			at += 0x100;
		}
		phys[0x4000] = dsdt(k.dsdt_oem);
		acpi_gbl_FADT.dsdt = 0x4000;
		EXPECT_EQ(es7000_acpi_madt_oem_check((char *)"", (char *)""), k.result) << k.what;
		EXPECT_EQ(es7000_plat, k.plat) << k.what;
		EXPECT_EQ(host_reg != nullptr, k.mip) << k.what;
	}
}

// Older models move IO-APIC 0's legacy numbers above all pins.
TEST_F(Es7000, LegacyRenumbering)
{
	nr_ioapics = 2;
	nr_ioapic_registers[0] = 24;
	nr_ioapic_registers[1] = 16;
	struct {
		int model, ioapic, gsi, renamed;
	} cases[] = {
		{2, 0, 4, 44}, {2, 0, 15, 55}, {2, 0, 16, 16}, {2, 1, 4, 4}, {3, 0, 4, 4},
	};
	for (auto &k : cases) {
		boot_cpu_data.x86_model = k.model;
		setup_unisys();
		ASSERT_EQ(ioapic_renumber_irq, es7000_rename_gsi);
		EXPECT_EQ(ioapic_renumber_irq(k.ioapic, k.gsi), k.renamed) << k.model << " " << k.ioapic << " " << k.gsi;
	}
	boot_cpu_data.x86_model = 1;
	boot_cpu_data.x86 = 16;
	setup_unisys();
	EXPECT_EQ(es7000_plat, 2) << "family above 15 is newer";
}

namespace {
// The pretend MIP: on a knock at its port it takes the host's command and
// answers in its own area with the next status, or not at all.
struct mip_reg host_area, mip_area;
std::vector<int> answers;
std::vector<u64> commands;
void mip_knock(u8 v, u16 port)
{
	if (port != 0x510 || v != 1 || answers.empty())
		return;
	commands.push_back(host_area.off_0);
	host_area.off_38 &= ~MIP_VALID;
	mip_area.off_0 = (u64)answers.front() << 48;
	mip_area.off_38 = MIP_VALID;
	answers.erase(answers.begin());
}
} // namespace

TEST_F(Es7000, SwitchToApicMode)
{
	struct {
		const char *what;
		std::vector<int> answers;
		size_t commands;
		const char *message;
	} cases[] = {
		{"answered", {0}, 1, "ES7000: Enabling APIC mode.\n"},
		{"refused once", {3, 0}, 2, "es7000_sw_apic: command failed, status = 3\n"},
		{"refused always", {3, 3, 3, 3, 3, 3}, 5, "ES7000: the MIP did not confirm APIC mode, booting on\n"},
		{"silent", {}, 0, "es7000_mip_write: Timeout waiting for MIP Valid Flag"},
	};
	stubs::port_write = mip_knock;
	for (auto &k : cases) {
		host_area = mip_area = {};
		commands.clear();
		answers = k.answers;
		delays = 0;
		printk_log().clear();
		es7000_plat = 2;
		host_reg = &host_area;
		mip_reg = &mip_area;
		mip_port = 0x510;
		es7000_sw_apic();
		EXPECT_EQ(commands.size(), k.commands) << k.what;
		for (u64 c : commands)
			EXPECT_EQ(c, (u64)MIP_SW_APIC) << k.what;
		EXPECT_NE(printk_log().find(k.message), std::string::npos) << k.what << ": " << printk_log();
		EXPECT_EQ(mip_area.off_38 & MIP_VALID, 0u) << k.what << ": the reply is taken";
	}
	// A silent MIP leaves its command pending: later tries time out on the
	// host flag, each wait bounded.
	EXPECT_NE(printk_log().find("es7000_mip_write: Timeout waiting for Host Valid Flag"), std::string::npos);
	EXPECT_LE(delays * 10, 1000000) << "10 us polls: a silent MIP costs at most a second";

	// Declared without the vendor's tables: no MIP to talk to.
	host_reg = mip_reg = nullptr;
	commands.clear();
	printk_log().clear();
	es7000_sw_apic();
	EXPECT_TRUE(commands.empty());
	EXPECT_EQ(printk_log().find("Enabling APIC mode"), std::string::npos);
	stubs::port_write = nullptr;
}
