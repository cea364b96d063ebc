// The boot-time ACPI tables as the table manager finds them in a fake
// physical memory: the RSDP and its checksums, the XSDT preferred to the
// RSDT and the RSDT used when the XSDT is broken, tables with bad checksums
// or too short skipped, and the MADT walk: entries of one type counted and
// capped, unknown types reported once, and a zero-length entry or a refusing
// handler ending the walk with an error.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include <kavix/acpi.h>
#include <kavix/errno.h>
#include <kavix/string.h>

namespace {

// Physical memory: regions placed at chosen addresses.
std::map<unsigned long, std::vector<u8>> memory;
unsigned long rsdp_at;

std::vector<u8> &place(unsigned long phys, std::vector<u8> bytes) { return memory[phys] = std::move(bytes); }

void fix_checksum(std::vector<u8> &t, size_t at, size_t len)
{
	t[at] = 0;
	u8 sum = 0;
	for (size_t i = 0; i < len; i++)
		sum += t[i];
	t[at] = -sum;
}

// A table: header with signature and checksum, then the body.
std::vector<u8> table(const char *sig, const std::vector<u8> &body, size_t header = sizeof(struct acpi_table_header))
{
	std::vector<u8> t(header);
	auto *h = (struct acpi_table_header *)t.data();
	memcpy(h->signature, sig, 4);
	memcpy(h->oem_id, "KAVIX ", 6);
	t.insert(t.end(), body.begin(), body.end());
	((struct acpi_table_header *)t.data())->length = t.size();
	fix_checksum(t, offsetof(struct acpi_table_header, checksum), t.size());
	return t;
}

template <typename T> void put(std::vector<u8> &v, const T &x)
{
	size_t at = v.size();
	v.resize(at + sizeof(T));
	memcpy(v.data() + at, &x, sizeof(T));
}

std::vector<u8> rsdp(int revision, u32 rsdt, u64 xsdt)
{
	struct acpi_table_rsdp r = {};
	memcpy(r.signature, "RSD PTR ", 8);
	memcpy(r.oem_id, "KAVIX ", 6);
	r.revision = revision;
	r.rsdt_physical_address = rsdt;
	r.length = sizeof(r);
	r.xsdt_physical_address = xsdt;
	std::vector<u8> v;
	put(v, r);
	fix_checksum(v, offsetof(struct acpi_table_rsdp, checksum), 20);
	fix_checksum(v, offsetof(struct acpi_table_rsdp, extended_checksum), sizeof(r));
	return v;
}

std::vector<u8> root(const std::vector<u64> &entries, bool xsdt)
{
	std::vector<u8> body;
	for (u64 e : entries) {
		if (xsdt)
			put(body, e);
		else
			put(body, (u32)e);
	}
	return table(xsdt ? "XSDT" : "RSDT", body);
}

std::vector<u8> lapic(int acpi_id, int id, bool enabled)
{
	struct acpi_madt_local_apic e = {{ACPI_MADT_TYPE_LOCAL_APIC, sizeof(e)}, (u8)acpi_id, (u8)id, enabled};
	std::vector<u8> v;
	put(v, e);
	return v;
}

std::vector<u8> madt(const std::vector<std::vector<u8>> &entries)
{
	std::vector<u8> body(sizeof(struct acpi_table_madt) - sizeof(struct acpi_table_header));
	for (auto &e : entries)
		body.insert(body.end(), e.begin(), e.end());
	return table("APIC", body);
}

std::vector<int> seen_ids;
int record_lapic(struct acpi_subtable_header *h, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_apic *)h;
	if (BAD_MADT_ENTRY(p, end))
		return -EINVAL;
	seen_ids.push_back(p->id);
	return 0;
}
int refuse(struct acpi_subtable_header *, const unsigned long) { return -EINVAL; }

struct acpi_table_header *parsed;
int record_table(struct acpi_table_header *t)
{
	parsed = t;
	return 0;
}

class AcpiTables : public ::testing::Test {
protected:
	void SetUp() override
	{
		memory.clear();
		printk_log().clear();
		seen_ids.clear();
		parsed = nullptr;
		rsdp_at = 0xe0000;
	}
	bool logged(const char *text) { return printk_log().find(text) != std::string::npos; }
	// The usual machine: RSDT at 0x1000 listing a FADT-like table and the
	// MADT at 0x3000.
	void machine(std::vector<u8> the_madt)
	{
		place(rsdp_at, rsdp(0, 0x1000, 0));
		place(0x1000, root({0x2000, 0x3000}, false));
		place(0x2000, table("FACP", std::vector<u8>(20)));
		place(0x3000, std::move(the_madt));
	}
};

} // namespace

extern "C" {
char *__acpi_map_table(unsigned long phys, unsigned long size)
{
	for (auto &[base, bytes] : memory)
		if (phys >= base && phys + size <= base + bytes.size())
			return (char *)bytes.data() + (phys - base);
	return nullptr;
}
unsigned long acpi_find_rsdp(void) { return memory.count(rsdp_at) ? rsdp_at : 0; }
}

TEST_F(AcpiTables, RootTablesAndTheirChecksums)
{
	EXPECT_EQ(acpi_table_init(), -ENODEV); // nothing at all
	EXPECT_TRUE(logged("no RSDP found"));

	// A first-checksum error refuses the RSDP.
	machine(madt({lapic(0, 0, true)}));
	memory[rsdp_at][8]++;
	EXPECT_EQ(acpi_table_init(), -ENODEV);
	EXPECT_TRUE(logged("bad checksum"));

	// Version 2: the XSDT is used; its entries above 4 GB are dropped.
	SetUp();
	machine(madt({lapic(0, 0, true)}));
	place(rsdp_at, rsdp(2, 0x1000, 0x5000));
	place(0x5000, root({0x3000, 0x100000000ULL}, true));
	EXPECT_EQ(acpi_table_init(), 0);
	EXPECT_TRUE(logged("XSDT 00005000, 1 tables"));
	EXPECT_EQ(acpi_table_parse("FACP", record_table), -ENODEV); // only in the RSDT
	EXPECT_EQ(acpi_table_parse("APIC", record_table), 0);

	// A broken XSDT: the RSDT instead.
	SetUp();
	machine(madt({lapic(0, 0, true)}));
	place(rsdp_at, rsdp(2, 0x1000, 0x5000));
	place(0x5000, root({0x3000}, true))[20]++;
	EXPECT_EQ(acpi_table_init(), 0);
	EXPECT_TRUE(logged("XSDT table at 00005000 has a bad checksum, skipped"));
	EXPECT_TRUE(logged("RSDT 00001000, 2 tables"));
	EXPECT_EQ(acpi_table_parse("FACP", record_table), 0);
	EXPECT_TRUE(parsed && !memcmp(parsed->signature, "FACP", 4));

	// Neither root table usable.
	SetUp();
	place(rsdp_at, rsdp(0, 0x1000, 0));
	place(0x1000, root({0x3000}, false))[9]++;
	EXPECT_EQ(acpi_table_init(), -ENODEV);
	EXPECT_TRUE(logged("no usable root table"));
}

TEST_F(AcpiTables, TablesThatCannotBeTrusted)
{
	// Bad checksum: found, but handed over as unusable.
	machine(madt({lapic(0, 0, true)}));
	memory[0x3000][40]++;
	ASSERT_EQ(acpi_table_init(), 0);
	parsed = (struct acpi_table_header *)1;
	EXPECT_EQ(acpi_table_parse("APIC", record_table), 0);
	EXPECT_EQ(parsed, nullptr);
	EXPECT_TRUE(logged("APIC table at 00003000 has a bad checksum, skipped"));
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_lapic, 0), -ENODEV);
	EXPECT_TRUE(seen_ids.empty());

	// Shorter than a header.
	SetUp();
	auto t = madt({});
	((struct acpi_table_header *)t.data())->length = 20;
	fix_checksum(t, offsetof(struct acpi_table_header, checksum), 20);
	machine(t);
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_lapic, 0), -ENODEV);
	EXPECT_TRUE(logged("APIC table at 00003000 is truncated (20 bytes), skipped"));

	EXPECT_EQ(acpi_table_parse(nullptr, record_table), -EINVAL);
	EXPECT_EQ(acpi_table_parse("HPET", record_table), -ENODEV);
}

TEST_F(AcpiTables, MadtWalk)
{
	struct acpi_madt_io_apic io = {{ACPI_MADT_TYPE_IO_APIC, sizeof(io)}, 2, 0, 0xfec00000, 0};
	std::vector<u8> ioapic;
	put(ioapic, io);
	std::vector<u8> unknown = {0x20, 4, 0, 0};
	machine(madt({lapic(0, 0, true), unknown, ioapic, lapic(1, 1, true), lapic(2, 5, false)}));
	ASSERT_EQ(acpi_table_init(), 0);

	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_lapic, 0), 3);
	EXPECT_EQ(seen_ids, (std::vector<int>{0, 1, 5}));
	EXPECT_TRUE(logged("Found unsupported MADT entry (type = 0x20)"));

	// Capped: the rest counted and reported; the unknown entry only once.
	printk_log().clear();
	seen_ids.clear();
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_lapic, 2), 3);
	EXPECT_EQ(seen_ids, (std::vector<int>{0, 1}));
	EXPECT_TRUE(logged("[APIC:0x00] ignored 1 entries of 3 found"));
	EXPECT_FALSE(logged("unsupported"));

	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, refuse, 0), -EINVAL);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, record_lapic, 0), 0);
}

TEST_F(AcpiTables, MadtEntryOfLengthZeroEndsTheWalk)
{
	std::vector<u8> broken = {ACPI_MADT_TYPE_LOCAL_APIC, 0, 0, 0, 0, 0, 0, 0};
	machine(madt({lapic(0, 0, true), broken, lapic(1, 1, true)}));
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_lapic, 0), -EINVAL);
	EXPECT_EQ(seen_ids, (std::vector<int>{0}));
	EXPECT_TRUE(logged("MADT entry at offset 52 has length 0"));

	// An entry running past the table's end is the handler's to refuse.
	SetUp();
	auto t = madt({lapic(0, 0, true), lapic(1, 1, true)});
	t.resize(t.size() - 4);
	((struct acpi_table_header *)t.data())->length = t.size();
	fix_checksum(t, offsetof(struct acpi_table_header, checksum), t.size());
	machine(t);
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_lapic, 0), -EINVAL);
	EXPECT_EQ(seen_ids, (std::vector<int>{0}));
}
