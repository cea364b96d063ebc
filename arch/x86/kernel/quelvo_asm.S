/*
 * The quelvo guest's assembly: the hypercall itself, the page shared with the
 * host, the iret that re-enables interrupts, and the one-instruction forms
 * the interrupt-flag sites are patched to.
 */
#include <asm/asm-offsets.h>

#define QUELVO_IRQ_ENABLED 0

	.text
/* unsigned long quelvo_hcall(call, arg1, arg2, arg3): EAX, EDX, ECX and the
 * stack in (the kernel's register convention), EAX, EDX, EBX, ECX out to
 * the host. */
	.globl quelvo_hcall
quelvo_hcall:
	pushl %ebx
	movl %ecx, %ebx
	movl 8(%esp), %ecx
	int $0x1f
	popl %ebx
	ret

/* Jumped to with the interrupt frame on the stack and every register
 * restored. Once irq_enabled says "on", an interrupt delivered before the
 * iret would nest on a frame already unwound: the host delivers none while
 * EIP is in the range below. SS, since DS may already be the task's. */
	.globl quelvo_iret
quelvo_iret:
	pushl %eax
	movl 12(%esp), %eax
	andl $0x200, %eax
	.globl quelvo_noirq_start
quelvo_noirq_start:
	movl %eax, %ss:quelvo_data + QUELVO_IRQ_ENABLED
	popl %eax
	iret
	.globl quelvo_noirq_end
quelvo_noirq_end:

	.pushsection __ex_table, "a"
	.align 4
	.long quelvo_noirq_end - 1, iret_exc
	.popsection

/* Templates copied over the interrupt-flag sites. */
	.section .rodata, "a"
	.globl quelvo_irq_disable_start, quelvo_irq_disable_end
quelvo_irq_disable_start:
	movl $0, quelvo_data + QUELVO_IRQ_ENABLED
quelvo_irq_disable_end:
	.globl quelvo_irq_enable_start, quelvo_irq_enable_end
quelvo_irq_enable_start:
	movl $0x200, quelvo_data + QUELVO_IRQ_ENABLED
quelvo_irq_enable_end:
	.globl quelvo_restore_fl_start, quelvo_restore_fl_end
quelvo_restore_fl_start:
	movl %eax, quelvo_data + QUELVO_IRQ_ENABLED
quelvo_restore_fl_end:
	.globl quelvo_save_fl_start, quelvo_save_fl_end
quelvo_save_fl_start:
	movl quelvo_data + QUELVO_IRQ_ENABLED, %eax
quelvo_save_fl_end:

/* The shared page: its own page, as the host maps it by frame. */
	.section .data.page_aligned, "aw"
	.align 4096
	.globl quelvo_data
quelvo_data:
	.long 0			/* irq_enabled: off */
	.long 1			/* blocked_interrupts: the timer line */
	.long 0			/* cr2 */
	.long 0, 0		/* time */
	.fill 64, 1, 0xff	/* hcall_status: every slot free */
	.fill 64 * 16, 1, 0	/* hcalls */
	.long 0			/* reserve_mem */
	.long 0			/* tsc_khz */
	.long 0			/* pgdir */
	.long quelvo_noirq_start
	.long quelvo_noirq_end
	.long __PAGE_OFFSET	/* kernel_address */
	.long 0x80		/* syscall_vec */
	.fill 4096 - 1136, 1, 0
