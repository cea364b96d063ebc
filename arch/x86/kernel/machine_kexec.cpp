// The machine half of kexec: the memory kept for a crash kernel, and the
// jump into a loaded image. machine_kexec copies the relocation code
// (relocate_kernel.S) into the image's control page and calls it with the
// tables it needs; from there the machine runs with paging off, copies the
// image into place and enters it.
#include <kavix/kexec.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/bootmem.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/desc.h>
#include <asm/asm-offsets.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

// The relocation code's own page tables: its control page at the kernel
// address of relocate_kernel and at its physical address, nothing else.
static u32 kexec_pgd[1024] __aligned(PAGE_SIZE);
static u32 kexec_pte0[1024] __aligned(PAGE_SIZE);
static u32 kexec_pte1[1024] __aligned(PAGE_SIZE);

// The page list relocate_kernel reads before paging goes (its offsets are
// the assembly's too).
enum {
	PA_CONTROL_PAGE,
	VA_CONTROL_PAGE,
	PA_PGD,
	VA_PGD,
	PA_PTE_0,
	VA_PTE_0,
	PA_PTE_1,
	VA_PTE_1,
	PAGES_NR
};

KAPI int machine_kexec_prepare(struct kimage *) { return 0; }
KAPI void machine_kexec_cleanup(struct kimage *) {}
KAPI void arch_crash_save_vmcoreinfo(void) {}

// Every segment register is loaded afresh from the kernel's flat
// descriptors: the per-CPU one has a base of its own, and nothing may
// depend on the descriptor tables once they are gone.
static void load_segments(void)
{
	__asm__ __volatile__("ljmp %0, $1f\n1:\n\t"
			     "movl %1, %%eax\n\t"
			     "movl %%eax, %%ds\n\t"
			     "movl %%eax, %%es\n\t"
			     "movl %%eax, %%fs\n\t"
			     "movl %%eax, %%gs\n\t"
			     "movl %%eax, %%ss\n\t"
			     :
			     : "i"(__KERNEL_CS), "i"(__KERNEL_DS)
			     : "eax", "memory");
}

KAPI void machine_kexec(struct kimage *image)
{
	unsigned long page_list[PAGES_NR];
	local_irq_disable();

	void *control_page = page_address(image->control_code_page);
	memcpy(control_page, (const void *)relocate_kernel, KEXEC_CONTROL_CODE_SIZE);

	page_list[PA_CONTROL_PAGE] = __pa(control_page);
	page_list[VA_CONTROL_PAGE] = (unsigned long)relocate_kernel;
	page_list[PA_PGD] = __pa(kexec_pgd);
	page_list[VA_PGD] = (unsigned long)kexec_pgd;
	page_list[PA_PTE_0] = __pa(kexec_pte0);
	page_list[VA_PTE_0] = (unsigned long)kexec_pte0;
	page_list[PA_PTE_1] = __pa(kexec_pte1);
	page_list[VA_PTE_1] = (unsigned long)kexec_pte1;

	load_segments();
	// From here any exception shuts the processor down: there is no
	// table left to take it.
	static const struct desc_ptr none = {0, 0xc0000000UL};
	__asm__ __volatile__("lgdt %0" : : "m"(none));
	__asm__ __volatile__("lidt %0" : : "m"(none));

	relocate_kernel(image->head, (unsigned long)page_list, image->start, cpu_has_pae);
}

// "crashkernel=size@base": the memory is taken out of the boot allocator
// here, before anything else can claim it, and shows in /proc/iomem.
KAPI void __init reserve_crashkernel(void)
{
	unsigned long long total_mem =
		((unsigned long long)(max_low_pfn - min_low_pfn) + (highend_pfn - highstart_pfn)) << PAGE_SHIFT;
	unsigned long long crash_size, crash_base;
	if (parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base) != 0 || crash_size == 0)
		return;
	if (crash_base == 0) {
		printk(KERN_INFO "crashkernel reservation failed - you have to specify a base address\n");
		return;
	}
	printk(KERN_INFO "Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
	       (long)(crash_size >> 20), (long)(crash_base >> 20), (long)(total_mem >> 20));
	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	reserve_bootmem((unsigned long)crash_base, (unsigned long)crash_size);
}
