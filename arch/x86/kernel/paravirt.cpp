// The paravirt operation tables with their native (bare-hardware) back-end:
// the description record, the six tables in their fixed slot order, the
// native operations, the per-CPU lazy mode and the call-site patch routines.
#include <asm/paravirt.h>
#include <asm/highmem.h>
#include <asm/hw_irq.h>
#include <asm/tsc.h>
#include <kavix/efi.h>
#include <asm/apic.h>
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/percpu.h>
#include <asm/bug.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/ioport.h>
#include <kavix/smp.h>
#include <kavix/sched.h>

// ---- Shared empty routine and the jump targets ----

// One `ret` under several typed names, so every no-op slot is initialised
// constantly with the same address (the patcher recognises it by that).
__asm__(".text\n"
	".globl _paravirt_nop\n"
	".type _paravirt_nop, @function\n"
	"_paravirt_nop:\n\tret\n"
	".size _paravirt_nop, . - _paravirt_nop\n"
	// Each typed name is a symbol of its own at that address, so no two
	// declarations of one symbol disagree on its type.
	".globl pv_nop_ptr, pv_nop_mm2, pv_nop_mm, pv_nop_mm_pfn, pv_nop_pfn, pv_nop_pfn4, pv_nop_pte_update, pv_nop_ipi\n"
	".set pv_nop_ptr, _paravirt_nop\n"
	".set pv_nop_mm2, _paravirt_nop\n"
	".set pv_nop_mm, _paravirt_nop\n"
	".set pv_nop_mm_pfn, _paravirt_nop\n"
	".set pv_nop_pfn, _paravirt_nop\n"
	".set pv_nop_pfn4, _paravirt_nop\n"
	".set pv_nop_pte_update, _paravirt_nop\n"
	".set pv_nop_ipi, _paravirt_nop\n"
	// Reached by a jump from the exit path, never called.
	".globl native_iret\n"
	".type native_iret, @function\n"
	"native_iret:\n\tiret\n"
	".size native_iret, . - native_iret\n"
	".globl native_irq_enable_sysexit\n"
	".type native_irq_enable_sysexit, @function\n"
	"native_irq_enable_sysexit:\n\tsti\n\tsysexit\n"
	".size native_irq_enable_sysexit, . - native_irq_enable_sysexit\n");

// All of these return void. The bare ret leaves the registers as they were, so a slot whose caller
// reads a result must not use one of these names.
extern "C" void pv_nop_ptr(void *) __pvregs;
extern "C" void pv_nop_mm2(struct mm_struct *, struct mm_struct *) __pvregs;
extern "C" void pv_nop_mm(struct mm_struct *) __pvregs;
extern "C" void pv_nop_mm_pfn(struct mm_struct *, u32) __pvregs;
extern "C" void pv_nop_pfn(u32) __pvregs;
extern "C" void pv_nop_pfn4(u32, u32, u32, u32) __pvregs;
extern "C" void pv_nop_pte_update(struct mm_struct *, unsigned long, pv_pteval_t *) __pvregs;
extern "C" void pv_nop_ipi(int, unsigned long, unsigned long) __pvregs;

// ---- Debug and control registers ----

unsigned long native_get_debugreg(int regno)
{
	// The register number is part of the instruction's encoding, so it cannot be passed as an
	// operand and each register needs a case of its own. Numbers 4 and 5 have no case and end in
	// BUG(), like anything above 7.
	unsigned long val = 0;
	switch (regno) {
	case 0: __asm__ __volatile__("movl %%db0, %0" : "=r"(val)); break;
	case 1: __asm__ __volatile__("movl %%db1, %0" : "=r"(val)); break;
	case 2: __asm__ __volatile__("movl %%db2, %0" : "=r"(val)); break;
	case 3: __asm__ __volatile__("movl %%db3, %0" : "=r"(val)); break;
	case 6: __asm__ __volatile__("movl %%db6, %0" : "=r"(val)); break;
	case 7: __asm__ __volatile__("movl %%db7, %0" : "=r"(val)); break;
	default: BUG();
	}
	return val;
}

void native_set_debugreg(int regno, unsigned long value)
{
	switch (regno) {
	case 0: __asm__ __volatile__("movl %0, %%db0" : : "r"(value)); break;
	case 1: __asm__ __volatile__("movl %0, %%db1" : : "r"(value)); break;
	case 2: __asm__ __volatile__("movl %0, %%db2" : : "r"(value)); break;
	case 3: __asm__ __volatile__("movl %0, %%db3" : : "r"(value)); break;
	case 6: __asm__ __volatile__("movl %0, %%db6" : : "r"(value)); break;
	case 7: __asm__ __volatile__("movl %0, %%db7" : : "r"(value)); break;
	default: BUG();
	}
}

// Clears the task-switched flag in CR0, after which FPU instructions no longer trap for it. The
// memory clobber keeps the compiler from moving memory accesses across the change.
void native_clts(void) { __asm__ __volatile__("clts" ::: "memory"); }

unsigned long native_read_cr0(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr0, %0" : "=r"(v));
	return v;
}
void native_write_cr0(unsigned long v) { __asm__ __volatile__("movl %0, %%cr0" : : "r"(v) : "memory"); }

unsigned long native_read_cr2(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr2, %0" : "=r"(v));
	return v;
}
void native_write_cr2(unsigned long v) { __asm__ __volatile__("movl %0, %%cr2" : : "r"(v) : "memory"); }

unsigned long native_read_cr3(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr3, %0" : "=r"(v));
	return v;
}
// Loading CR3, even with the value it already holds, drops this CPU's non-global TLB entries.
// native_flush_tlb relies on that side effect.
void native_write_cr3(unsigned long v) { __asm__ __volatile__("movl %0, %%cr3" : : "r"(v) : "memory"); }

unsigned long native_read_cr4(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr4, %0" : "=r"(v));
	return v;
}

// A 386 has no CR4: the read faults and the fix-up resumes after it with the
// preset 0.
unsigned long native_read_cr4_safe(void)
{
	// The "+r" constraint makes this 0 an input of the asm, so it sits in the register before the
	// read is tried. With a plain output the compiler could drop the assignment, and a fault would
	// return garbage.
	unsigned long v = 0;
	__asm__ __volatile__("1: movl %%cr4, %0\n"
			     "2:\n"
			     ".pushsection __ex_table, \"a\"\n"
			     " .balign 4\n"
			     " .long 1b, 2b\n"
			     ".popsection"
			     : "+r"(v));
	return v;
}
void native_write_cr4(unsigned long v) { __asm__ __volatile__("movl %0, %%cr4" : : "r"(v) : "memory"); }

// ---- Descriptor tables ----

void native_load_tr_desc(void) { __asm__ __volatile__("ltr %w0" : : "q"(GDT_ENTRY_TSS * 8)); }
void native_load_gdt(const struct desc_ptr *dtr) { __asm__ __volatile__("lgdt %0" : : "m"(*dtr)); }
void native_load_idt(const struct desc_ptr *dtr) { __asm__ __volatile__("lidt %0" : : "m"(*dtr)); }
void native_store_gdt(struct desc_ptr *dtr) { __asm__("sgdt %0" : "=m"(*dtr)); }
void native_store_idt(struct desc_ptr *dtr) { __asm__("sidt %0" : "=m"(*dtr)); }

unsigned long native_store_tr(void)
{
	unsigned long tr;
	__asm__("str %0" : "=r"(tr));
	// A selector has 16 bits; the mask drops whatever the upper half of the register holds.
	return tr & 0xffff;
}

// One routine fills the LDT, GDT and IDT write slots, since an entry is eight bytes in two words
// in all three tables. The index counts entries, not bytes.
void write_dt_entry(struct desc_struct *dt, int entry, u32 entry_low, u32 entry_high)
{
	dt[entry].a = entry_low;
	dt[entry].b = entry_high;
}

void native_set_ldt(const void *addr, unsigned entries)
{
	// With no entries the null selector is loaded and the GDT is left alone; any later use of an
	// LDT selector then faults.
	if (likely(entries == 0)) {
		__asm__ __volatile__("lldt %w0" : : "q"(0));
		return;
	}
	// The descriptor goes into the GDT of the CPU that executes lldt, so the task must not move to
	// another CPU from here to the end.
	unsigned cpu = smp_processor_id();
	u32 a, b;
	// The limit is the offset of the last valid byte: 3 entries give 3 * 8 - 1 = 23. The GDT entry
	// has to be written before lldt, because that instruction reads the descriptor once and keeps
	// it cached in the CPU.
	pack_descriptor(&a, &b, (unsigned long)addr, entries * 8 - 1, DESCTYPE_LDT, 0);
	write_gdt_entry(get_cpu_gdt_table(cpu), GDT_ENTRY_LDT, a, b);
	__asm__ __volatile__("lldt %w0" : : "q"(GDT_ENTRY_LDT * 8));
}

void native_load_tls(struct thread_struct *t, unsigned int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	// This changes the GDT in memory only. A segment register that already holds one of these
	// selectors keeps its old cached descriptor until it is loaded again.
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

void native_load_esp0(struct tss_struct *tss, struct thread_struct *thread)
{
	// The CPU takes its stack pointer from this field when it enters ring 0 from a less privileged
	// ring, so it must be that of the thread about to run.
	tss->x86_tss.esp0 = thread->esp0;
	// The SYSENTER code segment is cached in ss1 so the MSR is only written
	// when it changes (vm86 tasks clear it).
	if (unlikely(tss->x86_tss.ss1 != thread->sysenter_cs)) {
		// The cached copy and the MSR must change together: if only one did, the next comparison
		// would skip a write that is needed.
		tss->x86_tss.ss1 = (unsigned short)thread->sysenter_cs;
		wrmsr(MSR_IA32_SYSENTER_CS, thread->sysenter_cs, 0);
	}
}

void native_set_iopl_mask(unsigned mask)
{
	unsigned long reg;
	// Replaces just the I/O privilege field of EFLAGS and puts the other flags back as read. The
	// mask must already be in position, so level 3 is 0x3000. Outside ring 0 popfl leaves the
	// field unchanged without faulting.
	__asm__ __volatile__("pushfl\n\t"
			     "popl %0\n\t"
			     "andl %1, %0\n\t"
			     "orl %2, %0\n\t"
			     "pushl %0\n\t"
			     "popfl"
			     : "=&r"(reg)
			     : "i"(~X86_EFLAGS_IOPL), "r"(mask)
			     : "cc");
}

void native_wbinvd(void) { __asm__ __volatile__("wbinvd" ::: "memory"); }
// The written value does not matter; the delay is the time that the bus cycle to port 0x80 takes.
void native_io_delay(void) { __asm__ __volatile__("outb %%al, $0x80" : : : "memory"); }

void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	// EAX and ECX are inputs as well as outputs. The caller must set *ecx too, because some leaves
	// use it to select a subleaf.
	__asm__ __volatile__("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx));
}

// ---- MSRs and counters ----

u64 native_read_msr_safe(unsigned int msr, int *err)
{
	u32 lo, hi;
	int e;
	// If rdmsr succeeds, the xorl after it sets the error to 0. If it faults, the exception table
	// leads to label 3, which stores -EFAULT, clears both halves and jumps back behind the xorl. A
	// failed read thus yields the value 0 and never stale register contents.
	__asm__ __volatile__("2: rdmsr; xorl %[e], %[e]\n"
			     "1:\n"
			     ".section .fixup, \"ax\"\n"
			     "3: movl %[fault], %[e]\n"
			     " xorl %%eax, %%eax\n"
			     " xorl %%edx, %%edx\n"
			     " jmp 1b\n"
			     ".previous\n"
			     ".pushsection __ex_table, \"a\"\n"
			     " .balign 4\n"
			     " .long 2b, 3b\n"
			     ".popsection"
			     : [e] "=r"(e), "=a"(lo), "=d"(hi)
			     : "c"(msr), [fault] "i"(-EFAULT));
	*err = e;
	// The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. Halves hi
	// = 1 and lo = 2 give 0x100000002.
	return ((u64)hi << 32) | lo;
}

int native_write_msr_safe(unsigned int msr, unsigned low, unsigned high)
{
	int err;
	// The error shares EAX with the low input word. That works because wrmsr has consumed the word
	// before either the xorl or the fix-up overwrites it. The result is 0 or -EFAULT.
	__asm__ __volatile__("2: wrmsr; xorl %[e], %[e]\n"
			     "1:\n"
			     ".section .fixup, \"ax\"\n"
			     "3: movl %[fault], %[e]\n"
			     " jmp 1b\n"
			     ".previous\n"
			     ".pushsection __ex_table, \"a\"\n"
			     " .balign 4\n"
			     " .long 2b, 3b\n"
			     ".popsection"
			     : [e] "=a"(err)
			     : "c"(msr), "0"(low), "d"(high), [fault] "i"(-EFAULT)
			     : "memory");
	return err;
}

u64 native_read_tsc(void) { return __native_read_tsc(); }

u64 native_read_pmc(void)
{
	u64 v;
	// ECX selects the counter, here always number 0. The "A" constraint joins EDX:EAX into one
	// 64-bit value on 32-bit x86.
	__asm__ __volatile__("rdpmc" : "=A"(v) : "c"(0));
	return v;
}

// ---- Interrupt flag ----

unsigned long native_save_fl(void)
{
	unsigned long f;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(f) : : "memory");
	return f;
}
// Puts back the whole saved word and does not simply enable interrupts. Save and restore pairs can
// therefore nest: an inner pair entered with interrupts off leaves them off.
void native_restore_fl(unsigned long f) { __asm__ __volatile__("pushl %0; popfl" : : "g"(f) : "memory", "cc"); }
void native_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
void native_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }
// sti takes effect after the next instruction, so no interrupt slips in
// between it and the hlt.
void native_safe_halt(void) { __asm__ __volatile__("sti; hlt" ::: "memory"); }
// Leaves the interrupt flag as it is. If interrupts are disabled, an ordinary one does not wake
// the CPU, though an NMI still does.
void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }

// ---- Local APIC ----

// Registers through the local APIC's fixed mapping (<asm/apic.h>).
unsigned long native_apic_read(unsigned long reg) { return *(volatile u32 *)(apic_fixmap_base() + reg); }
void native_apic_write(unsigned long reg, unsigned long v) { *(volatile u32 *)(apic_fixmap_base() + reg) = v; }
void native_apic_write_atomic(unsigned long reg, unsigned long v)
{
	// An xchg with memory is locked without a prefix, so the store is one atomic bus operation.
	// The old register contents land in val and are discarded.
	u32 val = v;
	__asm__ __volatile__("xchgl %0, %1" : "+r"(val), "+m"(*(volatile u32 *)(apic_fixmap_base() + reg)) : : "memory");
}

// ---- TLB and page tables ----

void native_flush_tlb(void) { native_write_cr3(native_read_cr3()); }

void native_flush_tlb_global(void)
{
	// A CR3 reload spares entries marked global, whereas changing the PGE bit drops those too.
	// Writing back the saved value restores the bit to what it was, also when it was clear to
	// begin with.
	unsigned long cr4 = native_read_cr4();
	native_write_cr4(cr4 & ~X86_CR4_PGE);
	native_write_cr3(native_read_cr3());
	native_write_cr4(cr4);
}

// Drops the entry for the page containing addr on this CPU only, even if that entry is global.
void native_flush_tlb_single(unsigned long addr) { __asm__ __volatile__("invlpg (%0)" : : "r"(addr) : "memory"); }

// Native page tables need no work at these two points. Being ordinary functions and not
// _paravirt_nop, they are patched by paravirt_patch_default as direct calls and not as no-ops.
void native_pagetable_setup_start(void *base) {}
void native_pagetable_setup_done(void *base) {}
// The volatile access keeps the compiler from dropping or merging the store, as the CPU's page
// walker reads the entry too. No TLB entry is flushed here, so replacing a present mapping needs a
// separate flush.
void native_set_pte(pv_pteval_t *ptep, pv_pteval_t v) { *(volatile pv_pteval_t *)ptep = v; }
void native_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t v)
{
	*(volatile pv_pteval_t *)ptep = v;
}
void native_set_pmd(pv_pteval_t *pmdp, pv_pteval_t v) { *(volatile pv_pteval_t *)pmdp = v; }
// The four conversions are identities because the native tables hold exactly the values that the
// kernel computes.
unsigned long native_pte_val(pv_pteval_t pte) { return pte; }
unsigned long native_pgd_val(pv_pteval_t pgd) { return pgd; }
pv_pteval_t native_make_pte(unsigned long val) { return val; }
pv_pteval_t native_make_pgd(unsigned long val) { return val; }

// The cross-processor flush and the atomic kmap keep the plain convention in
// their own units; these adapters give their slots the table's convention.
static void native_flush_tlb_others_slot(const void *cpumask, struct mm_struct *mm, unsigned long va) __pvregs;
static void native_flush_tlb_others_slot(const void *cpumask, struct mm_struct *mm, unsigned long va)
{
	native_flush_tlb_others(cpumask, mm, va);
}
static void *kmap_atomic_slot(struct page *page, int type) __pvregs;
static void *kmap_atomic_slot(struct page *page, int type) { return kmap_atomic(page, type); }

// ---- Wall clock (CMOS) ----

static u8 cmos_read(u8 reg)
{
	// Port 0x70 selects the register and port 0x71 transfers its data. Another write to the index
	// port between the two would redirect the second access to a different register.
	outb(reg, 0x70);
	return inb(0x71);
}

static void cmos_write(u8 val, u8 reg)
{
	outb(reg, 0x70);
	outb(val, 0x71);
}

// Each decimal digit takes four bits: 0x59 becomes 9 + 5 * 10 = 59, and bin2bcd turns 59 back into
// 0x59. Only values from 0 to 99 fit in the byte.
static unsigned bcd2bin(unsigned v) { return (v & 15) + (v >> 4) * 10; }
static u8 bin2bcd(unsigned v) { return (u8)(((v / 10) << 4) | (v % 10)); }

// Seconds since 1970-01-01 00:00:00 of a Gregorian date (Gauss's method with
// March as the first month, so the leap day ends the year).
static unsigned long cmos_mktime(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min,
				 unsigned sec)
{
	// March becomes month 1, while January and February become 11 and 12 of the year before. The
	// subtraction wraps for January, and the cast to int makes that show up as -1.
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	// The constant makes the epoch come out as zero. For 1970-01-01 the year is now 1969 and the
	// month 11: 492 - 19 + 4 + 336 + 1 = 814, plus 1969 * 365 = 718685, is 719499. The integer
	// division 367 * mon / 12 supplies the uneven month lengths.
	return ((((unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + year * 365 -
		  719499) * 24 + hour) * 60 + min) * 60 + sec;
}

unsigned long native_get_wallclock(void)
{
	if (efi_enabled)
		return efi_get_time();

	unsigned sec, min, hour, day, mon, year;
	// Read until the seconds did not move under us.
	do {
		// If the clock steps from 10:59:59 to 11:00:00 during these reads, the seconds no longer
		// match at the end and the whole set is read again. This avoids mixing the old hour with
		// the new minute. The comparison uses raw register values, so decoding waits until after
		// the loop.
		sec = cmos_read(0);
		min = cmos_read(2);
		hour = cmos_read(4);
		day = cmos_read(7);
		mon = cmos_read(8);
		year = cmos_read(9);
		(void)cmos_read(11);
	} while (sec != cmos_read(0));

	sec = bcd2bin(sec);
	min = bcd2bin(min);
	hour = bcd2bin(hour);
	day = bcd2bin(day);
	mon = bcd2bin(mon);
	// The clock's year has two digits: 70 to 99 mean 1970 to 1999, and 0 to 69 mean 2000 to 2069.
	// For example 26 first gives 1926 and then 2026.
	year = bcd2bin(year) + 1900;
	if (year < 1970)
		year += 100;
	return cmos_mktime(year, mon, day, hour, min, sec);
}

int native_set_wallclock(unsigned long nowtime)
{
	// With EFI the firmware does the update and the CMOS registers are not touched. The path below
	// sets minutes and seconds only and leaves the hour and the date as they are.
	if (efi_enabled)
		return efi_set_rtc_mmss(nowtime);

	int retval = 0;
	// Both control registers are saved before they are changed, and both the success and the
	// failure path run through the restore at the end.
	u8 save_control = cmos_read(11);
	cmos_write(save_control | 0x80, 11); // hold the update cycle
	u8 save_freq_select = cmos_read(10);
	cmos_write(save_freq_select | 0x70, 10); // reset the divider

	int cmos_minutes = (int)bcd2bin(cmos_read(2));
	int real_seconds = (int)(nowtime % 60);
	int real_minutes = (int)(nowtime / 60);
	// real_minutes still counts from the epoch here, so the difference includes whole hours. An
	// odd number of half hours means that the clock runs in a zone offset by 30 minutes. With 605
	// against a CMOS minute of 35 the difference is 570, (570 + 15) / 30 = 19 is odd, and 635 % 60
	// gives 35.
	int diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (((diff + 15) / 30) & 1)
		real_minutes += 30; // half-hour time zones
	real_minutes %= 60;

	// Both values now lie within one hour. Since the hour is not written, a large gap is refused:
	// with the CMOS at 58 and the time at 2 the difference is 56, and storing 2 would set the
	// clock back by almost an hour. The caller gets -1.
	diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (diff < 30) {
		cmos_write(bin2bcd(real_seconds), 0);
		cmos_write(bin2bcd(real_minutes), 2);
	} else {
		printk(KERN_WARNING "set_rtc_mmss: can't update from %d to %d\n", cmos_minutes, real_minutes);
		retval = -1;
	}

	// Control first, then the divider: restarts the oscillator cleanly.
	cmos_write(save_control, 11);
	cmos_write(save_freq_select, 10);
	return retval;
}

// ---- The tables ----

struct pv_info pv_info = {
	.kernel_rpl = 0,
	.shared_kernel_pmd = 1,
	.paravirt_enabled = 0,
	.name = "bare hardware",
};

// native_patch picks its templates by slot type without looking at the slot's contents. A back-end
// that replaces a templated operation, such as read_cr2, therefore needs its own patch routine as
// well. The null post_allocator_init must be tested before a call; paravirt_patch_default would
// turn a patched site into ud2.
struct pv_init_ops pv_init_ops = {
	.patch = native_patch,
	.arch_setup = _paravirt_nop,
	.memory_setup = machine_specific_memory_setup,
	.post_allocator_init = nullptr,
	.banner = default_banner,
};

struct pv_time_ops pv_time_ops = {
	.time_init = hpet_time_init,
	.get_wallclock = native_get_wallclock,
	.set_wallclock = native_set_wallclock,
	.sched_clock = native_sched_clock,
	.get_cpu_khz = native_calculate_cpu_khz,
};

// The MSR slots hold the fault-tolerant versions, so an access to a missing register reports an
// error instead of crashing. The iret and irq_enable_sysexit slots are jump targets that never
// return, and paravirt_patch_default gives them a jump where other slots get a call.
struct pv_cpu_ops pv_cpu_ops = {
	.get_debugreg = native_get_debugreg,
	.set_debugreg = native_set_debugreg,
	.clts = native_clts,
	.read_cr0 = native_read_cr0,
	.write_cr0 = native_write_cr0,
	.read_cr4_safe = native_read_cr4_safe,
	.read_cr4 = native_read_cr4,
	.write_cr4 = native_write_cr4,
	.load_tr_desc = native_load_tr_desc,
	.load_gdt = native_load_gdt,
	.load_idt = native_load_idt,
	.store_gdt = native_store_gdt,
	.store_idt = native_store_idt,
	.set_ldt = native_set_ldt,
	.store_tr = native_store_tr,
	.load_tls = native_load_tls,
	.write_ldt_entry = write_dt_entry,
	.write_gdt_entry = write_dt_entry,
	.write_idt_entry = write_dt_entry,
	.load_esp0 = native_load_esp0,
	.set_iopl_mask = native_set_iopl_mask,
	.wbinvd = native_wbinvd,
	.io_delay = native_io_delay,
	.cpuid = native_cpuid,
	.read_msr = native_read_msr_safe,
	.write_msr = native_write_msr_safe,
	.read_tsc = native_read_tsc,
	.read_pmc = native_read_pmc,
	.irq_enable_sysexit = native_irq_enable_sysexit,
	.iret = native_iret,
	.lazy_mode = {.enter = _paravirt_nop, .leave = _paravirt_nop},
};

struct pv_irq_ops pv_irq_ops = {
	.init_IRQ = native_init_IRQ,
	.save_fl = native_save_fl,
	.restore_fl = native_restore_fl,
	.irq_disable = native_irq_disable,
	.irq_enable = native_irq_enable,
	.safe_halt = native_safe_halt,
	.halt = native_halt,
};

struct pv_apic_ops pv_apic_ops = {
	.apic_write = native_apic_write,
	.apic_write_atomic = native_apic_write_atomic,
	.apic_read = native_apic_read,
	.setup_boot_clock = setup_boot_APIC_clock,
	.setup_secondary_clock = setup_secondary_APIC_clock,
	.startup_ipi_hook = pv_nop_ipi,
};

// User flushes only reload CR3, while kernel flushes also toggle PGE, since kernel mappings may be
// global. The allocation, release and update hooks are no-ops because the hardware reads the page
// tables directly and nobody else has to be told of a change.
struct pv_mmu_ops pv_mmu_ops = {
	.pagetable_setup_start = native_pagetable_setup_start,
	.pagetable_setup_done = native_pagetable_setup_done,
	.read_cr2 = native_read_cr2,
	.write_cr2 = native_write_cr2,
	.read_cr3 = native_read_cr3,
	.write_cr3 = native_write_cr3,
	.activate_mm = pv_nop_mm2,
	.dup_mmap = pv_nop_mm2,
	.exit_mmap = pv_nop_mm,
	.flush_tlb_user = native_flush_tlb,
	.flush_tlb_kernel = native_flush_tlb_global,
	.flush_tlb_single = native_flush_tlb_single,
	.flush_tlb_others = native_flush_tlb_others_slot,
	.alloc_pt = pv_nop_mm_pfn,
	.alloc_pd = pv_nop_pfn,
	.alloc_pd_clone = pv_nop_pfn4,
	.release_pt = pv_nop_pfn,
	.release_pd = pv_nop_pfn,
	.set_pte = native_set_pte,
	.set_pte_at = native_set_pte_at,
	.set_pmd = native_set_pmd,
	.pte_update = pv_nop_pte_update,
	.pte_update_defer = pv_nop_pte_update,
	.pte_val = native_pte_val,
	.pgd_val = native_pgd_val,
	.make_pte = native_make_pte,
	.make_pgd = native_make_pgd,
	.kmap_atomic_pte = kmap_atomic_slot,
	.lazy_mode = {.enter = _paravirt_nop, .leave = _paravirt_nop},
};

// ---- Lazy mode ----

static DEFINE_PER_CPU(enum paravirt_lazy_mode, paravirt_lazy_mode) = PARAVIRT_LAZY_NONE;

// Lazy modes do not nest: entering either one while this CPU is already in one trips the BUG_ON.
// The state belongs to the CPU, so the task must stay on it until it leaves the mode.
static void enter_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(x86_read_percpu(paravirt_lazy_mode) != PARAVIRT_LAZY_NONE);
	x86_write_percpu(paravirt_lazy_mode, mode);
}

// The mode must be the one that was entered, so leaving the CPU mode while in the MMU mode is
// caught here.
void paravirt_leave_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(x86_read_percpu(paravirt_lazy_mode) != mode);
	x86_write_percpu(paravirt_lazy_mode, PARAVIRT_LAZY_NONE);
}

// These four only record the mode. The native tables use _paravirt_nop for entering and leaving,
// so with them the recorded mode stays PARAVIRT_LAZY_NONE.
void paravirt_enter_lazy_mmu(void) { enter_lazy(PARAVIRT_LAZY_MMU); }
void paravirt_leave_lazy_mmu(void) { paravirt_leave_lazy(PARAVIRT_LAZY_MMU); }
void paravirt_enter_lazy_cpu(void) { enter_lazy(PARAVIRT_LAZY_CPU); }
void paravirt_leave_lazy_cpu(void) { paravirt_leave_lazy(PARAVIRT_LAZY_CPU); }

enum paravirt_lazy_mode paravirt_get_lazy_mode(void) { return x86_read_percpu(paravirt_lazy_mode); }

// ---- Banner and thin entry points ----

void default_banner(void) { printk(KERN_INFO "Booting paravirtualized kernel on %s\n", pv_info.name); }

char *memory_setup(void) { return PVOP_CALL(char *, pv_init_ops.memory_setup); }

static int __init print_banner(void)
{
	// The call goes through the slot so that a back-end can print a banner of its own.
	PVOP_VCALL(pv_init_ops.banner);
	return 0;
}
core_initcall(print_banner);

// ---- A guest without hardware of its own ----

static struct resource reserve_ioports = {
	.start = 0, .end = IO_SPACE_LIMIT, .name = "paravirt-ioport", .flags = IORESOURCE_IO | IORESOURCE_BUSY,
	.parent = nullptr, .sibling = nullptr, .child = nullptr,
};
// Converting -1 to the unsigned resource type gives its highest address, whatever its width.
static struct resource reserve_iomem = {
	.start = 0, .end = (resource_size_t)-1, .name = "paravirt-iomem", .flags = IORESOURCE_MEM | IORESOURCE_BUSY,
	.parent = nullptr, .sibling = nullptr, .child = nullptr,
};

// Claims every port and every address, so no driver probes for devices the
// guest does not have.
int paravirt_disable_iospace(void)
{
	// The request covers the whole range, so it fails if anything is already registered there.
	// This has to run before drivers claim their regions.
	int ret = request_resource(&ioport_resource, &reserve_ioports);
	if (ret == 0) {
		// Both ranges are claimed or neither is: if the memory request fails, the ports are
		// released again and the error is returned.
		ret = request_resource(&iomem_resource, &reserve_iomem);
		if (ret)
			(void)release_resource(&reserve_ioports);
	}
	return ret;
}
