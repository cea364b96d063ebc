// Power-off through the ACPI sleep state S5: the firmware's fixed table
// names the PM1 control ports and the DSDT's \_S5 object the sleep type to
// write there. Found once at start-up and installed as pm_power_off; a
// machine without it halts instead.
#include <kavix/reboot.h>
#include <kavix/acpi.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/irqflags.h>

namespace {

constexpr u16 SLP_EN = 1 << 13;

// Offsets in the fixed table (FACP).
constexpr unsigned FADT_DSDT = 40, FADT_PM1A_CNT = 64, FADT_PM1B_CNT = 68;

u32 pm1a_cnt, pm1b_cnt;
u16 slp_typa, slp_typb;

bool checksum_ok(const u8 *p, unsigned len)
{
	u8 sum = 0;
	for (unsigned i = 0; i < len; i++)
		sum += p[i];
	return sum == 0;
}

// "RSD PTR " on a 16-byte boundary, with a valid checksum of its first 20 bytes.
const u8 *scan_rsdp(unsigned long start, unsigned long len)
{
	for (unsigned long a = start; a + 20 <= start + len; a += 16) {
		const u8 *p = (const u8 *)__va(a);
		if (!memcmp(p, "RSD PTR ", 8) && checksum_ok(p, 20))
			return p;
	}
	return nullptr;
}

// A table mapped whole, or null.
const acpi_table_header *map_table(unsigned long phys)
{
	auto *h = (const acpi_table_header *)ioremap_nocache(phys, sizeof(acpi_table_header));
	if (!h)
		return nullptr;
	u32 len = h->length;
	iounmap((void *)h);
	if (len < sizeof(acpi_table_header) || len > (1u << 20))
		return nullptr;
	return (const acpi_table_header *)ioremap_nocache(phys, len);
}

// An AML integer: a byte, word or dword constant, or the Zero/One opcodes.
bool aml_integer(const u8 *&p, const u8 *end, u16 *value)
{
	if (p >= end)
		return false;
	switch (*p) {
	case 0x00: // ZeroOp
	case 0x01: // OneOp
		*value = *p++;
		return true;
	case 0x0a: // BytePrefix
		if (p + 2 > end)
			return false;
		*value = p[1];
		p += 2;
		return true;
	case 0x0b: // WordPrefix
	case 0x0c: // DWordPrefix
		if (p + 3 > end)
			return false;
		*value = p[1] | (p[2] << 8);
		p += *p == 0x0b ? 3 : 5;
		return true;
	default:
		return false;
	}
}

// Name(_S5, Package(n) {a, b, ...}): the first two elements are the sleep
// types for PM1a and PM1b.
bool find_s5(const acpi_table_header *dsdt)
{
	const u8 *aml = (const u8 *)dsdt + sizeof(*dsdt);
	const u8 *end = (const u8 *)dsdt + dsdt->length;
	for (const u8 *p = aml; p + 4 < end; p++) {
		if (memcmp(p, "_S5_", 4))
			continue;
		if (p == aml || (p[-1] != 0x08 && !(p - aml >= 2 && p[-2] == 0x08 && p[-1] == '\\')))
			continue; // a reference, not the NameOp that defines it
		const u8 *q = p + 4;
		if (q >= end || *q++ != 0x12) // PackageOp
			continue;
		if (q >= end)
			return false;
		q += 1 + (*q >> 6); // PkgLength: the lead byte says how many follow
		q++;                // NumElements
		return aml_integer(q, end, &slp_typa) && aml_integer(q, end, &slp_typb);
	}
	return false;
}

void acpi_power_off(void)
{
	local_irq_disable();
	outw(slp_typa << 10 | SLP_EN, pm1a_cnt);
	if (pm1b_cnt)
		outw(slp_typb << 10 | SLP_EN, pm1b_cnt);
}

} // namespace

static int __init acpi_poweroff_init(void)
{
	const u8 *rsdp = nullptr;
	unsigned long ebda = (unsigned long)*(const u16 *)__va(0x40e) << 4;
	if (ebda)
		rsdp = scan_rsdp(ebda, 1024);
	if (!rsdp)
		rsdp = scan_rsdp(0xe0000, 0x20000);
	if (!rsdp)
		return 0;

	const acpi_table_header *rsdt = map_table(*(const u32 *)(rsdp + 16));
	if (!rsdt)
		return 0;
	unsigned entries = (rsdt->length - sizeof(*rsdt)) / 4;
	const u32 *entry = (const u32 *)(rsdt + 1);
	for (unsigned i = 0; i < entries && !pm1a_cnt; i++) {
		const acpi_table_header *t = map_table(entry[i]);
		if (!t)
			continue;
		if (!memcmp(t->signature, "FACP", 4) && t->length >= FADT_PM1B_CNT + 4) {
			const u8 *f = (const u8 *)t;
			u32 cnt_a = *(const u32 *)(f + FADT_PM1A_CNT);
			const acpi_table_header *dsdt = map_table(*(const u32 *)(f + FADT_DSDT));
			if (dsdt && cnt_a && find_s5(dsdt)) {
				pm1a_cnt = cnt_a;
				pm1b_cnt = *(const u32 *)(f + FADT_PM1B_CNT);
			}
			if (dsdt)
				iounmap((void *)dsdt);
		}
		iounmap((void *)t);
	}
	iounmap((void *)rsdt);

	if (pm1a_cnt && !pm_power_off) {
		pm_power_off = acpi_power_off;
		printk(KERN_INFO "ACPI: power off through S5 at port %#x\n", pm1a_cnt);
	}
	return 0;
}
device_initcall(acpi_poweroff_init);
