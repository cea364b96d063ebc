// The Unisys ES7000 platform: its OEM table names the management processor
// (the MIP) and the processor start-up word; older models number legacy
// interrupts above all IO-APIC pins; and the MIP switches the machine to
// APIC mode on request. The MIP is firmware we cannot trust to answer, so
// every wait on it is bounded in time and the boot goes on without it.
#include <asm/es7000.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include <kavix/acpi.h>
#include <kavix/delay.h>
#include <kavix/printk.h>
#include <kavix/string.h>

int es7000_plat;
unsigned long host_addr, mip_addr;
struct mip_reg *host_reg, *mip_reg;
u16 mip_port;
unsigned long *psai;

namespace {

constexpr int OEM_ENTRIES = 7;
constexpr int OEM_HEADER = 8;
constexpr u8 OEM_MIP = 1, OEM_PSAI = 4;
// What each entry type reads: the bytes it must hold.
constexpr u8 MIP_ENTRY_LEN = 28, PSAI_ENTRY_LEN = 16;

// Each wait on the MIP: 100 ms in 10 us polls. A command is tried this many
// times before the boot goes on without it.
constexpr int MIP_POLLS = 10000, MIP_POLL_US = 10;
constexpr int SW_APIC_TRIES = 5;

inline void *phys_to_kernel(unsigned long phys) { return (void *)(phys + 0xc0000000UL); }

inline u32 get32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

// The valid flag sits in the high half of word 7, which the MIP writes
// behind our back.
inline volatile u32 *valid_word(struct mip_reg *b) { return (volatile u32 *)&b->off_38 + 1; }
constexpr u32 VALID_HIGH = (u32)(MIP_VALID >> 32);

// The valid flag of block b reaching want (true: set), in bounded time.
bool wait_valid(struct mip_reg *b, bool want)
{
	for (int i = 0; i < MIP_POLLS; i++) {
		if (!!(*valid_word(b) & VALID_HIGH) == want)
			return true;
		udelay(MIP_POLL_US);
	}
	return false;
}

int total_pins;

} // namespace

KAPI int es7000_rename_gsi(int ioapic, int gsi)
{
	if (es7000_plat == 2)
		return gsi;
	if (!total_pins) {
		for (int i = 0; i < nr_ioapics; i++)
			total_pins += nr_ioapic_registers[i];
	}
	if (!ioapic && gsi < 16)
		gsi += total_pins;
	return gsi;
}

KAPI void setup_unisys(void)
{
	es7000_plat = (boot_cpu_data.x86 > 15 || boot_cpu_data.x86_model > 2) ? 2 : 1;
	ioapic_renumber_irq = es7000_rename_gsi;
}

// Entries that would run past the table, or claim a length of 0, end the
// walk; one too short for what its type reads is skipped.
KAPI int parse_unisys_oem(const u8 *oemptr, unsigned long len)
{
	int success = 0;
	unsigned long off = OEM_HEADER;
	for (int i = 0; i < OEM_ENTRIES && off + 2 <= len; i++) {
		const u8 *e = oemptr + off;
		u8 elen = e[1];
		if (!elen || off + elen > len)
			break;
		if (e[0] == OEM_MIP && elen >= MIP_ENTRY_LEN) {
			u16 port;
			memcpy(&port, e + 4, 2);
			mip_port = port;
			host_addr = get32(e + 16);
			mip_addr = get32(e + 24);
			host_reg = (struct mip_reg *)phys_to_kernel(host_addr);
			mip_reg = (struct mip_reg *)phys_to_kernel(mip_addr);
			success++;
		} else if (e[0] == OEM_PSAI && elen >= PSAI_ENTRY_LEN) {
			unsigned long addr = get32(e + 8);
			psai = addr ? (unsigned long *)phys_to_kernel(addr) : nullptr;
			success++;
		}
		off += elen;
	}
	if (success < 2)
		es7000_plat = 0;
	else
		setup_unisys();
	return es7000_plat;
}

KAPI int es7000_mps_oem_check(struct mp_config_table *mpc, char *oem, char *productid)
{
	if (strncmp(oem, "UNISYS", 6) || !mpc->mpc_oemptr)
		return 0;
	const u8 *table = (const u8 *)__acpi_map_table(mpc->mpc_oemptr, mpc->mpc_oemsize);
	return table ? parse_unisys_oem(table, mpc->mpc_oemsize) : 0;
}

KAPI int es7000_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	unsigned long oem_addr = 0, oem_len = 0;
	for (int instance = 0;; instance++) {
		unsigned long phys = acpi_find_table("OEM1", instance);
		if (!phys)
			return 0;
		auto *hdr = (const struct acpi_table_header *)__acpi_map_table(phys, sizeof(struct acpi_table_header) + 8);
		if (!hdr || strncmp(hdr->oem_id, "UNISYS", 6) || hdr->length < sizeof(*hdr) + 8)
			continue;
		oem_addr = get32((const u8 *)hdr + 36);
		oem_len = get32((const u8 *)hdr + 40);
		break;
	}
	// One early mapping at a time: the DSDT's header is read before the
	// OEM table is mapped.
	bool vendor_dsdt = false;
	if (acpi_gbl_FADT.dsdt) {
		auto *dsdt = (const struct acpi_table_header *)__acpi_map_table(acpi_gbl_FADT.dsdt, sizeof(struct acpi_table_header));
		vendor_dsdt = dsdt && !strncmp(dsdt->oem_id, "UNISYS", 6);
	}
	if (vendor_dsdt) {
		const u8 *table = (const u8 *)__acpi_map_table(oem_addr, oem_len);
		return table ? parse_unisys_oem(table, oem_len) : 0;
	}
	// The platform, but without the vendor's tables: no MIP is known.
	setup_unisys();
	return 1;
}

KAPI int es7000_mip_write(struct mip_reg *command)
{
	if (!wait_valid(host_reg, false)) {
		printk("es7000_mip_write: Timeout waiting for Host Valid Flag\n");
		return -1;
	}
	memcpy(host_reg, command, sizeof(*command));
	outb(1, mip_port);
	// The reply comes in the MIP's own register area.
	if (!wait_valid(mip_reg, true)) {
		printk("es7000_mip_write: Timeout waiting for MIP Valid Flag\n");
		return -1;
	}
	int status = ((volatile u8 *)&mip_reg->off_0)[6];
	*valid_word(mip_reg) = *valid_word(mip_reg) & ~VALID_HIGH;
	return status;
}

KAPI void es7000_sw_apic(void)
{
	if (!es7000_plat)
		return;
	// An ES7000 declared from tables not the vendor's has no MIP to ask.
	if (!host_reg || !mip_reg) {
		printk(KERN_INFO "ES7000: no MIP known, APIC mode left as the firmware set it\n");
		return;
	}
	printk("ES7000: Enabling APIC mode.\n");
	struct mip_reg es7000_mip_reg = {};
	es7000_mip_reg.off_0 = MIP_SW_APIC;
	es7000_mip_reg.off_38 = MIP_VALID;
	for (int i = 0; i < SW_APIC_TRIES; i++) {
		int status = es7000_mip_write(&es7000_mip_reg);
		if (!status)
			return;
		printk("es7000_sw_apic: command failed, status = %x\n", status);
	}
	printk(KERN_WARNING "ES7000: the MIP did not confirm APIC mode, booting on\n");
}
