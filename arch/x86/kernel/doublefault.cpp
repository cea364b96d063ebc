// The double-fault task: vector 8 is a task gate, so a double fault (often a
// kernel stack overflow) switches to this hardware task and its own stack,
// reports what it can of the interrupted task and stops.
#include <kavix/kernel.h>
#include <asm/traps.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/page.h>
#include <asm/e820.h>
#include <asm/asm-offsets.h>

static unsigned long doublefault_stack[1024] __aligned(4096);

struct tss_struct doublefault_tss __aligned(64);

// Inside the direct mapping of low memory, below the vmalloc reserve.
static bool ptr_ok(unsigned long x)
{
	return x > PAGE_OFFSET && x < PAGE_OFFSET + (0x40000000UL - __VMALLOC_RESERVE);
}

KAPI void doublefault_fn(void)
{
	struct desc_ptr gdt_desc = {0, 0};

	store_gdt(&gdt_desc);
	unsigned long gdt = gdt_desc.address;
	printk(KERN_EMERG "PANIC: double fault, gdt at %08lx [%d bytes]\n", gdt, gdt_desc.size);

	if (ptr_ok(gdt)) {
		unsigned long tss = get_desc_base((const struct desc_struct *)gdt + GDT_ENTRY_TSS);
		printk(KERN_EMERG "double fault, tss at %08lx\n", tss);
		if (ptr_ok(tss)) {
			const struct i386_hw_tss *t = (const struct i386_hw_tss *)tss;
			printk(KERN_EMERG "eip = %08lx, esp = %08lx\n", t->eip, t->esp);
			printk(KERN_EMERG "eax = %08lx, ebx = %08lx, ecx = %08lx, edx = %08lx\n", t->eax, t->ebx,
			       t->ecx, t->edx);
			printk(KERN_EMERG "esi = %08lx, edi = %08lx\n", t->esi, t->edi);
		}
	}
	for (;;)
		cpu_relax();
}

// Filled at run time: the page directory's physical address and the entry
// point are link-time addresses the compiler would otherwise initialise with
// start-up code. Before trap_init installs the task gate.
KAPI void __init init_doublefault_tss(void)
{
	struct i386_hw_tss *t = &doublefault_tss.x86_tss;
	unsigned long stack_top = (unsigned long)doublefault_stack + sizeof(doublefault_stack);

	t->esp0 = stack_top;
	t->ss0 = __KERNEL_DS;
	t->ldt = 0;
	t->io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
	t->eip = (unsigned long)doublefault_fn;
	t->eflags = 0x82; // sign flag and the always-one bit; interrupts off
	t->esp = stack_top;
	t->es = __USER_DS;
	t->cs = __KERNEL_CS;
	t->ss = __KERNEL_DS;
	t->ds = __USER_DS;
	t->fs = __KERNEL_PERCPU;
	t->gs = 0;
	t->__cr3 = __pa(swapper_pg_dir);
}
