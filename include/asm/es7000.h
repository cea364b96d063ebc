// The Unisys ES7000 platform: recognised from its OEM table (reached from
// the MP table or an ACPI "OEM1" table), its management processor (the MIP)
// told to switch the machine to APIC mode, and the legacy interrupt numbers
// of older models moved above the IO-APIC pins.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct mp_config_table;

// One MIP command or reply: eight 64-bit words. Word 0 holds the command
// code and, in bits 48-55, the reply's status; word 7 the valid flag.
struct mip_reg {
	u64 off_0, off_8, off_10, off_18, off_20, off_28, off_30, off_38;
};
static_assert(sizeof(struct mip_reg) == 64);

#define MIP_VALID 0x0100000000000000ULL // bit 56 of word 7
#define MIP_SW_APIC 0x1020b

// 0 not an ES7000, 1 an older model, 2 a newer one.
KAPI int es7000_plat;
KAPI unsigned long host_addr, mip_addr;
KAPI struct mip_reg *host_reg, *mip_reg;
KAPI u16 mip_port;
KAPI unsigned long *psai;

// Walks a Unisys OEM table of len bytes; the platform's model, or 0.
KAPI int parse_unisys_oem(const u8 *oemptr, unsigned long len);
KAPI void setup_unisys(void);
KAPI int es7000_rename_gsi(int ioapic, int gsi);
// Sends one command: the reply's status, or -1 when the MIP did not answer.
KAPI int es7000_mip_write(struct mip_reg *command);
KAPI void es7000_sw_apic(void);
// The driver's OEM checks.
KAPI int es7000_mps_oem_check(struct mp_config_table *mpc, char *oem, char *productid);
KAPI int es7000_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
