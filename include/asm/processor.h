// The processor: identification records, the vendor table, the task-state
// segment and per-thread processor state, and the CPUID, control- and
// debug-register helpers. Every privileged access goes through pv_cpu_ops.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/paravirt.h>
#include <asm/desc.h>
#include <kavix/cpumask.h>
#include <asm/io.h>

static inline void cpu_relax(void) { __asm__ __volatile__("rep; nop" ::: "memory"); }
static inline void rep_nop(void) { cpu_relax(); }

// The segment registers the kernel itself does not use (%gs: saved and
// loaded per task, cleared at processor set-up and when a task lets go of its
// address space). The hosted unit tests keep the C library's.
#define savesegment(seg, value) __asm__("mov %%" #seg ", %0" : "=r"(value) : : "memory")
#ifndef __KAVIX_HOSTED_TEST
#define loadsegment(seg, value) __asm__ __volatile__("movl %k0, %%" #seg : : "rm"(value))
// A selector from user space: one the processor refuses loads null instead.
#define loadsegment_safe(seg, value)                                       \
	__asm__ __volatile__("1: movl %k0, %%" #seg "\n"                  \
			     "2:\n"                                         \
			     ".section .fixup, \"ax\"\n"                    \
			     "3: pushl $0\n"                                \
			     " popl %%" #seg "\n"                            \
			     " jmp 2b\n"                                    \
			     ".previous\n"                                   \
			     ".pushsection __ex_table, \"a\"\n"               \
			     " .balign 4\n"                                 \
			     " .long 1b, 3b\n"                              \
			     ".popsection"                                  \
			     : : "r"((unsigned int)(value)))
#else
#define loadsegment(seg, value) ((void)(value))
#define loadsegment_safe(seg, value) ((void)(value))
#endif

// Per-processor identification record; the entry code fills the first fields
// of the boot processor's copy before anything else runs, so its layout is
// fixed (see asm-offsets.h).
struct cpuinfo_x86 {
	u8 x86;        // family
	u8 x86_vendor; // 255 = unknown
	u8 x86_model;
	u8 x86_mask;   // stepping
	char wp_works_ok;
	char hlt_works_ok;
	char hard_math;
	char rfu;
	int cpuid_level; // -1 when there is no CPUID
	u32 x86_capability[8];
	char x86_vendor_id[16];
	char x86_model_id[64];
	int x86_cache_size; // KB, -1 unknown
	int x86_cache_alignment;
	char fdiv_bug;
	char f00f_bug;
	char coma_bug;
	char pad0;
	u32 x86_power;
	unsigned long loops_per_jiffy;
	u32 llc_shared_map; // CPU mask of the CPUs sharing the last-level cache
	u8 x86_max_cores;
	u8 apicid;
	u16 x86_clflush_size;
	u8 booted_cores;
	u8 phys_proc_id;
	u8 cpu_core_id;
	u8 cpu_index;
};

#define X86_VENDOR_INTEL 0
#define X86_VENDOR_CYRIX 1
#define X86_VENDOR_AMD 2
#define X86_VENDOR_UMC 3
#define X86_VENDOR_NEXGEN 4
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC 8
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff

KAPI struct cpuinfo_x86 new_cpu_data;
KAPI struct cpuinfo_x86 boot_cpu_data;
KAPI unsigned long mmu_cr4_features;

// Each processor's own record.
DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);
#define cpu_data(cpu) per_cpu(cpu_info, cpu)
#define current_cpu_data __get_cpu_var(cpu_info)

// /proc/cpuinfo: the online processors in order, each record (a
// cpuinfo_x86) shown by show_cpuinfo.
struct seq_file;
struct seq_operations;
KAPI int show_cpuinfo(struct seq_file *m, void *v);
KAPI const struct seq_operations cpuinfo_op;

// ---- Vendor records ----
struct cpu_model_info {
	int vendor;
	int family;
	const char *model_names[16];
};

struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2]; // CPUID vendor strings
	struct cpu_model_info c_models[4];
	void (*c_init)(struct cpuinfo_x86 *c);
	void (*c_identify)(struct cpuinfo_x86 *c);
	unsigned int (*c_size_cache)(struct cpuinfo_x86 *c, unsigned int size);
};

KAPI struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
KAPI struct cpu_dev *this_cpu;
KAPI int cachesize_override;
KAPI int disable_x86_fxsr;
KAPI int disable_x86_sep;
KAPI int disable_x86_serial_nr;
KAPI int disable_pse;
KAPI int tsc_disable;
KAPI int smp_num_siblings;
KAPI cpumask_t cpu_initialized; // processors whose cpu_init has run
KAPI unsigned int cpu_khz;

#ifdef __KAVIX_HOSTED_TEST
// Unit tests decide which EFLAGS bits their pretend processor can toggle.
KAPI int kt_flag_is_changeable(u32 flag);
#endif

KAPI void early_cpu_init(void);
KAPI void cpu_detect(struct cpuinfo_x86 *c);
KAPI void identify_boot_cpu(void);
KAPI void identify_secondary_cpu(struct cpuinfo_x86 *c);
KAPI void identify_cpu(struct cpuinfo_x86 *c);
KAPI void print_cpu_info(struct cpuinfo_x86 *c);
KAPI void detect_ht(struct cpuinfo_x86 *c);
KAPI void display_cacheinfo(struct cpuinfo_x86 *c);
KAPI int get_model_name(struct cpuinfo_x86 *c);
KAPI void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
KAPI void cpu_init(void);
KAPI void cpu_uninit(void);
KAPI void switch_to_new_gdt(void);
struct pt_regs;
KAPI void idle_regs(struct pt_regs *regs);
struct task_struct;
// The idle routines and the switch that keeps the processor out of HLT.
KAPI void select_idle_routine(const struct cpuinfo_x86 *c);
KAPI void disable_hlt(void);
KAPI void enable_hlt(void);
KAPI void default_idle(void);
KAPI void poll_idle(void);
KAPI void mwait_idle_with_hints(unsigned long eax, unsigned long ecx);
KAPI void mwait_idle(void);
// The idle routine the idle loops call; none means default_idle. After
// changing it, cpu_idle_wait returns once every online processor has been
// through its idle loop since, so that none still runs the old routine.
KAPI void (*pm_idle)(void);
KAPI void cpu_idle_wait(void);
KAPI unsigned long thread_saved_pc(struct task_struct *tsk);
KAPI int force_mwait;
KAPI int amd_apic_timer_broken(void);
KAPI unsigned short num_cache_leaves;
KAPI unsigned char Cx86_dir0_msb;
KAPI void init_gdt(int cpu);
KAPI int ppro_with_ram_bug(void);
KAPI unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
// Cache sizes from CPUID leaf 2 descriptors: sums[] collects L1i, L1d, L2, L3,
// trace cache and the prefetch size in KB.
KAPI void cache_descriptor_add(u8 des, unsigned int sums[6]);
KAPI void cache_descriptors_decode(const unsigned int regs[4], unsigned int sums[6]);

// Set-up steps of the machine-check unit (the MTRR unit's: asm/mtrr.h).
KAPI void mcheck_init(struct cpuinfo_x86 *c);
KAPI void stop_mce(void);
KAPI void restart_mce(void);

// The vendor units' registration routines.
KAPI int intel_cpu_init(void);
KAPI int cyrix_init_cpu(void);
KAPI int nsc_init_cpu(void);
KAPI int amd_init_cpu(void);
KAPI int centaur_init_cpu(void);
KAPI int transmeta_init_cpu(void);
KAPI int nexgen_init_cpu(void);
KAPI int umc_init_cpu(void);

// ---- Task-state segment and thread state ----
struct i386_hw_tss {
	unsigned short back_link, __blh;
	unsigned long esp0;
	unsigned short ss0, __ss0h;
	unsigned long esp1;
	unsigned short ss1, __ss1h; // ss1 caches the SYSENTER code segment
	unsigned long esp2;
	unsigned short ss2, __ss2h;
	unsigned long __cr3;
	unsigned long eip;
	unsigned long eflags;
	unsigned long eax, ecx, edx, ebx;
	unsigned long esp;
	unsigned long ebp;
	unsigned long esi;
	unsigned long edi;
	unsigned short es, __esh;
	unsigned short cs, __csh;
	unsigned short ss, __ssh;
	unsigned short ds, __dsh;
	unsigned short fs, __fsh;
	unsigned short gs, __gsh;
	unsigned short ldt, __ldth;
	unsigned short trace, io_bitmap_base;
} __packed;
static_assert(sizeof(struct i386_hw_tss) == 104);

#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS (IO_BITMAP_BYTES / sizeof(long))
#define INVALID_IO_BITMAP_OFFSET 0x8000
#define IO_BITMAP_OFFSET 0x68         // the TSS's own bitmap is valid
#define LAZY_IO_BITMAP_OFFSET 0x9000  // stale: the next port access copies it in

struct tss_struct {
	struct i386_hw_tss x86_tss;
	// One bit per port, plus a terminating all-ones long.
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
	unsigned long io_bitmap_max;
	struct thread_struct *io_bitmap_owner;
	unsigned long __cacheline_filler[35];
	unsigned long stack[64]; // the double-fault handler's stack lives past here
} __aligned(64);
// The TSS descriptor's limit covers the hardware part and the I/O bitmap.
static_assert(__builtin_offsetof(struct tss_struct, __cacheline_filler) - 1 == TSS_DESC_LIMIT);

// The FPU save area in its two processor formats: the classic x87 image
// (fnsave) and the FXSAVE image.
struct i387_fsave_struct {
	long cwd, swd, twd, fip, fcs, foo, fos;
	long st_space[20]; // eight 10-byte registers
	long status;       // software status information
};
static_assert(sizeof(struct i387_fsave_struct) == 112);

struct i387_fxsave_struct {
	unsigned short cwd, swd, twd, fop;
	long fip, fcs, foo, fos;
	long mxcsr, mxcsr_mask;
	long st_space[32];  // eight 16-byte slots
	long xmm_space[32]; // eight 16-byte registers
	long padding[56];
} __aligned(16);
static_assert(sizeof(struct i387_fxsave_struct) == 512);

union i387_union {
	struct i387_fsave_struct fsave;
	struct i387_fxsave_struct fxsave;
};

// The processor state of a thread that the process switch saves and loads.
struct thread_struct {
	struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
	unsigned long esp0;
	unsigned long sysenter_cs;
	unsigned long eip;
	unsigned long esp;
	unsigned long fs;
	unsigned long gs;
	unsigned long debugreg[8]; // 0-3 addresses, 6 status, 7 control
	unsigned long cr2, trap_no, error_code;
	union i387_union i387; // FPU state, saved lazily
	// Virtual-8086 mode: the caller's record, the screen pages touched,
	// the emulated flags, and what the vm86 call replaced (non-zero
	// saved_esp0 while in vm86 mode).
	struct vm86_struct *vm86_info;
	unsigned long screen_bitmap;
	unsigned long v86flags, v86mask, saved_esp0;
	unsigned int saved_fs, saved_gs;
	unsigned long iopl;
	unsigned long *io_bitmap_ptr;
	unsigned long io_bitmap_max;
	// Names the contents of tls_array: a new value from
	// tls_array_changed with every change, copied along with the array.
	u64 tls_gen;
};

struct vm86_struct;
struct pt_regs;
struct task_struct;
// The frame at the top of a task's kernel stack, 8 bytes below its end.
#define task_pt_regs(task) ((struct pt_regs *)((char *)(task)->stack + THREAD_SIZE - 8) - 1)
KAPI void start_thread(struct pt_regs *regs, unsigned long new_eip, unsigned long new_esp);
// What a new program must not inherit of the thread: TLS, debug registers,
// the FPU state.
KAPI void flush_thread(void);
// The time-stamp counter read faults in user mode for the caller from now on.
KAPI void disable_TSC(void);
// The initial stack pointer, aligned for the program's ABI.
KAPI unsigned long arch_align_stack(unsigned long sp);
#define STACK_TOP_MAX TASK_SIZE

KAPI struct tss_struct per_cpu__init_tss;
KAPI struct tss_struct doublefault_tss;
KAPI void io_bitmap_disown(struct thread_struct *t);

static inline void load_esp0(struct tss_struct *tss, struct thread_struct *thread)
{
	PVOP_VCALL(pv_cpu_ops.load_esp0, tss, thread);
}

// ---- CPUID ----
static inline void __cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	PVOP_VCALL(pv_cpu_ops.cpuid, eax, ebx, ecx, edx);
}

static inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	*eax = op;
	*ecx = 0;
	__cpuid(eax, ebx, ecx, edx);
}

static inline void cpuid_count(unsigned int op, int count, unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
			       unsigned int *edx)
{
	*eax = op;
	*ecx = count;
	__cpuid(eax, ebx, ecx, edx);
}

static inline unsigned int cpuid_eax(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}
static inline unsigned int cpuid_ebx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return b;
}
static inline unsigned int cpuid_ecx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return c;
}
static inline unsigned int cpuid_edx(unsigned int op)
{
	unsigned int a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}

// ---- Control and debug registers ----
#define X86_CR0_PE 0x00000001
#define X86_CR0_MP 0x00000002
#define X86_CR0_EM 0x00000004
#define X86_CR0_TS 0x00000008
#define X86_CR0_NE 0x00000020
#define X86_CR0_WP 0x00010000
#define X86_CR0_NW 0x20000000
#define X86_CR0_CD 0x40000000
#define X86_CR0_PG 0x80000000

#define X86_CR4_VME 0x0001
#define X86_CR4_PVI 0x0002
#define X86_CR4_TSD 0x0004
#define X86_CR4_DE 0x0008
#define X86_CR4_PSE 0x0010
#define X86_CR4_PAE 0x0020
#define X86_CR4_MCE 0x0040
#define X86_CR4_PGE 0x0080
#define X86_CR4_PCE 0x0100
#define X86_CR4_OSFXSR 0x0200
#define X86_CR4_OSXMMEXCPT 0x0400

#define X86_EFLAGS_AC 0x00040000
#define X86_EFLAGS_ID 0x00200000
#define X86_EFLAGS_IOPL 0x00003000

static inline unsigned long read_cr0(void) { return PVOP_CALL(unsigned long, pv_cpu_ops.read_cr0); }
static inline void write_cr0(unsigned long x) { PVOP_VCALL(pv_cpu_ops.write_cr0, x); }
static inline unsigned long read_cr2(void) { return paravirt_read_cr2(); }
static inline void write_cr2(unsigned long x) { PVOP_VCALL(pv_mmu_ops.write_cr2, x); }
static inline unsigned long read_cr3(void) { return paravirt_read_cr3(); }
static inline void write_cr3(unsigned long x) { paravirt_write_cr3(x); }
static inline unsigned long read_cr4(void) { return PVOP_CALL(unsigned long, pv_cpu_ops.read_cr4); }
static inline unsigned long read_cr4_safe(void) { return PVOP_CALL(unsigned long, pv_cpu_ops.read_cr4_safe); }
static inline void write_cr4(unsigned long x) { PVOP_VCALL(pv_cpu_ops.write_cr4, x); }
static inline void clts(void) { paravirt_clts(); }
static inline void stts(void) { write_cr0(read_cr0() | X86_CR0_TS); }

#define get_debugreg(var, reg) ((var) = PVOP_CALL(unsigned long, pv_cpu_ops.get_debugreg, reg))
#define set_debugreg(val, reg) PVOP_VCALL(pv_cpu_ops.set_debugreg, reg, val)

// Bits of CR4 that every processor sets, kept for the secondary start.
static inline void set_in_cr4(unsigned long mask)
{
	mmu_cr4_features |= mask;
	write_cr4(read_cr4() | mask);
}

static inline void clear_in_cr4(unsigned long mask)
{
	mmu_cr4_features &= ~mask;
	write_cr4(read_cr4() & ~mask);
}

// Cyrix configuration registers: an index at port 0x22, data at port 0x23.
#define CX86_PCR0 0x20
#define CX86_GCR 0xb8
#define CX86_CCR0 0xc0
#define CX86_CCR1 0xc1
#define CX86_CCR2 0xc2
#define CX86_CCR3 0xc3
#define CX86_CCR4 0xe8
#define CX86_CCR5 0xe9
#define CX86_CCR6 0xea
#define CX86_CCR7 0xeb
#define CX86_PCR1 0xf0
#define CX86_DIR0 0xfe
#define CX86_DIR1 0xff
#define CX86_ARR_BASE 0xc4
#define CX86_RCR_BASE 0xdc

static inline u8 getCx86(u8 reg)
{
	outb(reg, 0x22);
	return inb(0x23);
}

static inline void setCx86(u8 reg, u8 data)
{
	outb(reg, 0x22);
	outb(data, 0x23);
}
