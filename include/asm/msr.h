// Model-specific registers, the time-stamp and performance counters. Every
// access goes through pv_cpu_ops; the "safe" forms report a fault of the
// instruction as -EFAULT instead of oopsing.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/paravirt.h>

#define MSR_IA32_P5_MC_ADDR 0x00000000
#define MSR_IA32_P5_MC_TYPE 0x00000001
#define MSR_IA32_TSC 0x00000010
#define MSR_IA32_PLATFORM_ID 0x00000017
#define MSR_IA32_APICBASE 0x0000001b
#define MSR_IA32_EBL_CR_POWERON 0x0000002a
#define MSR_IA32_BBL_CR_CTL 0x00000119 // bit 21 switches the serial number off
#define MSR_IA32_SYSENTER_CS 0x00000174
#define MSR_IA32_SYSENTER_ESP 0x00000175
#define MSR_IA32_SYSENTER_EIP 0x00000176
#define MSR_IA32_MISC_ENABLE 0x000001a0
#define MSR_IA32_DEBUGCTLMSR 0x000001d9
#define MSR_IDT_FCR1 0x00000107 // Centaur WinChip feature control
#define MSR_VIA_FCR 0x00001107
#define MSR_VIA_RNG 0x0000110b
#define MSR_K6_EFER 0xc0000080
#define MSR_K6_WHCR 0xc0000082
#define MSR_K7_HWCR 0xc0010015
#define MSR_K7_CLK_CTL 0xc001001b
#define MSR_K8_ENABLE_C1E 0xc0010055
#define MSR_TMTA_LONGRUN_FLAGS 0x80868011
#define MSR_TMTA_LRTI_READOUT 0x80868018
#define MSR_TMTA_LRTI_VOLT_MHZ 0x8086801a
#define MSR_TMTA_FEATURES 0x80860004 // writing ones exposes hidden CPUID bits

static inline u64 native_read_msr(unsigned int msr)
{
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}

static inline void native_write_msr(unsigned int msr, u32 lo, u32 hi)
{
	__asm__ __volatile__("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}

// Read into two 32-bit halves; a fault is ignored (the halves read as 0).
#define rdmsr(msr, val1, val2)                                        \
	do {                                                          \
		int _err;                                             \
		u64 _l = PVOP_CALL64(pv_cpu_ops.read_msr, (msr), &_err);           \
		(val1) = (u32)_l;                                     \
		(val2) = (u32)(_l >> 32);                             \
	} while (0)

#define wrmsr(msr, val1, val2) ((void)PVOP_CALL(int, pv_cpu_ops.write_msr, (msr), (val1), (val2)))

#define rdmsrl(msr, val)                                      \
	do {                                                  \
		int _err;                                     \
		(val) = PVOP_CALL64(pv_cpu_ops.read_msr, (msr), &_err);    \
	} while (0)

#define wrmsrl(msr, val) wrmsr((msr), (u32)((u64)(val)), (u32)((u64)(val) >> 32))

// 0 on success, -EFAULT when the register does not exist.
[[nodiscard]] static inline int wrmsr_safe(unsigned int msr, u32 low, u32 high)
{
	return PVOP_CALL(int, pv_cpu_ops.write_msr, msr, low, high);
}

[[nodiscard]] static inline int rdmsr_safe_u64(unsigned int msr, u64 *val)
{
	int err;
	*val = PVOP_CALL64(pv_cpu_ops.read_msr, msr, &err);
	return err;
}

#define rdmsr_safe(msr, a, b)                                        \
	({                                                           \
		int _err;                                            \
		u64 _l = PVOP_CALL64(pv_cpu_ops.read_msr, (msr), &_err);          \
		(*a) = (u32)_l;                                      \
		(*b) = (u32)(_l >> 32);                              \
		_err;                                                \
	})

// The time-stamp counter straight from the instruction, for the native
// back-end and for code that must not go through the paravirt table.
static __always_inline u64 __native_read_tsc(void)
{
	u64 v;
	__asm__ __volatile__("rdtsc" : "=A"(v));
	return v;
}

static inline u64 read_tsc(void) { return paravirt_read_tsc(); }
#define rdtscll(val) ((val) = paravirt_read_tsc())
#define rdtscl(low) ((low) = (u32)paravirt_read_tsc())
#define rdtsc(low, high)                              \
	do {                                          \
		u64 _l = paravirt_read_tsc();         \
		(low) = (u32)_l;                      \
		(high) = (u32)(_l >> 32);             \
	} while (0)

#define rdpmc(counter, low, high)                                 \
	do {                                                      \
		u64 _l = PVOP_CALL64(pv_cpu_ops.read_pmc);                   \
		(low) = (u32)_l;                                  \
		(high) = (u32)(_l >> 32);                         \
	} while (0)

// The same accesses on a chosen processor, waiting for completion. The
// "_safe" forms return the access's error; all return -ENXIO when the
// processor cannot be reached.
KAPI int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
KAPI int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
KAPI [[nodiscard]] int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
KAPI [[nodiscard]] int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
