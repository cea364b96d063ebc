// Machine-check reporting and the thermal-throttle interrupt: the vendor
// set-up routines identification calls, the registers they use, and the
// handlers' shared pieces.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct cpuinfo_x86;
struct pt_regs;

#define MSR_IA32_MCG_CAP 0x179
#define MSR_IA32_MCG_STATUS 0x17a
#define MSR_IA32_MCG_CTL 0x17b
#define MSR_IA32_MC0_CTL 0x400
#define MSR_IA32_MC0_STATUS 0x401
#define MSR_IA32_MC0_ADDR 0x402
#define MSR_IA32_MC0_MISC 0x403
#define MSR_IA32_MCG_EAX 0x180 // P4 extended state: EAX ... EIP, ten registers
#define MSR_IA32_THERM_INTERRUPT 0x19b
#define MSR_IA32_THERM_STATUS 0x19c

// MCG_CAP and MCG_STATUS bits.
#define MCG_CTL_P (1u << 8)
#define MCG_EXT_P (1u << 9)
#define MCG_STATUS_RIPV (1u << 0)
#define MCG_STATUS_MCIP (1u << 2)
// Bank STATUS bits, of its high word.
#define MCI_STATUS_VAL_HI (1u << 31)
#define MCI_STATUS_UC_HI (1u << 29)
#define MCI_STATUS_MISCV_HI (1u << 27)
#define MCI_STATUS_ADDRV_HI (1u << 26)
#define MCI_STATUS_PCC_HI (1u << 25)

// 0 default, 1 "nomce" (no set-up at all), -1 "mce" (the Pentium handler too).
KAPI int mce_disabled;
KAPI int nr_mce_banks;
KAPI int mce_num_extended_msrs;

KAPI void intel_p4_mcheck_init(struct cpuinfo_x86 *c);
KAPI void intel_p5_mcheck_init(struct cpuinfo_x86 *c);
KAPI void intel_p6_mcheck_init(struct cpuinfo_x86 *c);
KAPI void amd_mcheck_init(struct cpuinfo_x86 *c);
KAPI void winchip_mcheck_init(struct cpuinfo_x86 *c);

// The architectural set-up the P6, P4 and K7 variants share: the handler
// goes in, MCG_CTL is opened, bank_setup programs the banks and CR4.MCE is
// set.
KAPI void mce_mca_enable(void (*handler)(struct pt_regs *, long), void (*bank_setup)(void));
// The handler the three share. Banks from first_bank are printed; K7 clears
// each bank as it prints it, the others clear what is still valid once they
// know the machine can go on. A corrupt context or an error that cannot be
// restarted panics after every bank has been printed.
KAPI void mce_handle_banks(int first_bank, bool clear_as_printed);

// ---- Thermal throttling ----
KAPI void (*vendor_thermal_interrupt)(struct pt_regs *regs);
KAPI int therm_throt_en;
KAPI void smp_thermal_interrupt(struct pt_regs *regs);
KAPI void intel_thermal_interrupt(struct pt_regs *regs);
KAPI void intel_init_thermal(struct cpuinfo_x86 *c);
// Counts an event (when throttling now) and reports it at most once in five
// minutes; 1 when a message was printed.
KAPI int therm_throt_process(int curr);
KAPI unsigned long thermal_throttle_count_of(unsigned int cpu);
KAPI int thermal_throttle_init_device(void);
