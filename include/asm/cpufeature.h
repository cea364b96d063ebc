// Feature bits of the processor identification record: bit number =
// word * 32 + bit across the eight capability words of cpuinfo_x86.
#pragma once

#include <asm/processor.h>

#define NCAPINTS 8

// Word 0: CPUID leaf 1, EDX.
#define X86_FEATURE_FPU 0
#define X86_FEATURE_VME 1
#define X86_FEATURE_DE 2
#define X86_FEATURE_PSE 3
#define X86_FEATURE_TSC 4
#define X86_FEATURE_MSR 5
#define X86_FEATURE_PAE 6
#define X86_FEATURE_MCE 7
#define X86_FEATURE_CX8 8
#define X86_FEATURE_APIC 9
#define X86_FEATURE_SEP 11
#define X86_FEATURE_MTRR 12
#define X86_FEATURE_PGE 13
#define X86_FEATURE_MCA 14
#define X86_FEATURE_CMOV 15
#define X86_FEATURE_PAT 16
#define X86_FEATURE_PSE36 17
#define X86_FEATURE_PN 18
#define X86_FEATURE_CLFLSH 19
#define X86_FEATURE_DTES 21
#define X86_FEATURE_ACPI 22
#define X86_FEATURE_MMX 23
#define X86_FEATURE_FXSR 24
#define X86_FEATURE_XMM 25
#define X86_FEATURE_XMM2 26
#define X86_FEATURE_SELFSNOOP 27
#define X86_FEATURE_HT 28
#define X86_FEATURE_ACC 29
#define X86_FEATURE_IA64 30
// Word 1: CPUID 0x80000001, EDX.
#define X86_FEATURE_SYSCALL 43
#define X86_FEATURE_MP 51
#define X86_FEATURE_NX 52
#define X86_FEATURE_MMXEXT 54
#define X86_FEATURE_RDTSCP 59
#define X86_FEATURE_LM 61
#define X86_FEATURE_3DNOWEXT 62
#define X86_FEATURE_3DNOW 63
// Word 2: Transmeta 0x80860001, EDX.
#define X86_FEATURE_RECOVERY 64
#define X86_FEATURE_LONGRUN 65
#define X86_FEATURE_LRTI 67
// Word 3: kernel-defined.
#define X86_FEATURE_CXMMX 96
#define X86_FEATURE_K6_MTRR 97
#define X86_FEATURE_CYRIX_ARR 98
#define X86_FEATURE_CENTAUR_MCR 99
#define X86_FEATURE_K8 100
#define X86_FEATURE_K7 101
#define X86_FEATURE_P3 102
#define X86_FEATURE_P4 103
#define X86_FEATURE_CONSTANT_TSC 104
#define X86_FEATURE_UP 105
#define X86_FEATURE_FXSAVE_LEAK 106
#define X86_FEATURE_ARCH_PERFMON 107
#define X86_FEATURE_PEBS 108
#define X86_FEATURE_BTS 109
#define X86_FEATURE_SYNC_RDTSC 111
#define X86_FEATURE_REP_GOOD 112
// Word 4: CPUID leaf 1, ECX.
#define X86_FEATURE_XMM3 128
#define X86_FEATURE_MWAIT 131
#define X86_FEATURE_DSCPL 132
#define X86_FEATURE_EST 135
#define X86_FEATURE_TM2 136
#define X86_FEATURE_CID 138
#define X86_FEATURE_CX16 141
#define X86_FEATURE_XTPR 142
#define X86_FEATURE_DCA 146
// Word 5: VIA/Centaur 0xC0000001, EDX.
#define X86_FEATURE_XSTORE 162
#define X86_FEATURE_XSTORE_EN 163
#define X86_FEATURE_XCRYPT 166
#define X86_FEATURE_XCRYPT_EN 167
// Word 6: CPUID 0x80000001, ECX.
#define X86_FEATURE_LAHF_LM 192
#define X86_FEATURE_CMP_LEGACY 193
// Word 7: scattered leaves.
#define X86_FEATURE_IDA 224

KAPI const char *const x86_cap_flags[NCAPINTS * 32];
KAPI const char *const x86_power_flags[32];

static inline bool test_cap(const u32 *caps, int bit) { return (caps[bit >> 5] >> (bit & 31)) & 1; }
static inline void set_cap(u32 *caps, int bit) { caps[bit >> 5] |= 1u << (bit & 31); }
static inline void clear_cap(u32 *caps, int bit) { caps[bit >> 5] &= ~(1u << (bit & 31)); }

#define cpu_has(c, bit) test_cap((c)->x86_capability, (bit))
#define boot_cpu_has(bit) cpu_has(&boot_cpu_data, (bit))
#define set_cpu_cap(c, bit) set_cap((c)->x86_capability, (bit))
#define clear_cpu_cap(c, bit) clear_cap((c)->x86_capability, (bit))

#define cpu_has_vme boot_cpu_has(X86_FEATURE_VME)
#define cpu_has_de boot_cpu_has(X86_FEATURE_DE)
#define cpu_has_pse boot_cpu_has(X86_FEATURE_PSE)
#define cpu_has_tsc boot_cpu_has(X86_FEATURE_TSC)
#define cpu_has_pge boot_cpu_has(X86_FEATURE_PGE)
#define cpu_has_apic boot_cpu_has(X86_FEATURE_APIC)
#define cpu_has_sep boot_cpu_has(X86_FEATURE_SEP)
#define cpu_has_mtrr boot_cpu_has(X86_FEATURE_MTRR)
#define cpu_has_mmx boot_cpu_has(X86_FEATURE_MMX)
#define cpu_has_fxsr boot_cpu_has(X86_FEATURE_FXSR)
#define cpu_has_xmm boot_cpu_has(X86_FEATURE_XMM)
#define cpu_has_xmm2 boot_cpu_has(X86_FEATURE_XMM2)
#define cpu_has_ht boot_cpu_has(X86_FEATURE_HT)
#define cpu_has_pae boot_cpu_has(X86_FEATURE_PAE)
#define cpu_has_nx boot_cpu_has(X86_FEATURE_NX)
#define cpu_has_clflush boot_cpu_has(X86_FEATURE_CLFLSH)
#define cpu_has_ds boot_cpu_has(X86_FEATURE_DTES)
