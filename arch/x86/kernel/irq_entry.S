/*
 * Hardware-interrupt entry: one stub per interrupt number (0-223) and the
 * common path that saves the frame and calls do_IRQ. The local-APIC system
 * vectors get their own stubs with the APIC code that handles them.
 */
#include <asm/asm-offsets.h>
#include <asm/entry_macros.h>


/*
 * interrupt[i] is the address of stub i. Stub i pushes ~i into the orig_eax
 * slot (negative, so it is never taken for a system-call number to restart)
 * and joins common_interrupt. Stubs 0-127 fit a one-byte immediate (8 bytes
 * padded), the others need four (12 bytes).
 */
	.section .data
	.p2align 2
	.globl interrupt
interrupt:
	.text
	.p2align 4
	.globl irq_entries_start
irq_entries_start:
	vector = 0
	.rept NR_IRQS
	.p2align 2
1:	pushl $~vector
	jmp common_interrupt
	.pushsection .data
	.long 1b
	.popsection
	vector = vector + 1
	.endr

/*
 * Stack on entry: ~irq | eip cs eflags [esp ss]. After SAVE_ALL the stack
 * pointer is the struct pt_regs that do_IRQ gets as its only argument.
 */
	.p2align 4
	.globl common_interrupt
common_interrupt:
	SAVE_ALL
	movl %esp, %eax
	pushl %eax
	call do_IRQ
	addl $4, %esp
	jmp ret_from_intr

/*
 * The local APIC's system vectors: each stub pushes the complement of its
 * vector into the orig_eax slot, saves the frame and calls its handler with
 * the frame as only argument; the handler acknowledges the APIC itself.
 */
.macro BUILD_INTERRUPT name, nr, handler
	.p2align 4
	.globl \name
\name:
	pushl $~(\nr)
	SAVE_ALL
	movl %esp, %eax
	pushl %eax
	call \handler
	addl $4, %esp
	jmp ret_from_intr
.endm

	BUILD_INTERRUPT reschedule_interrupt, 0xfc, smp_reschedule_interrupt
	BUILD_INTERRUPT invalidate_interrupt, 0xfd, smp_invalidate_interrupt
	BUILD_INTERRUPT call_function_interrupt, 0xfb, smp_call_function_interrupt
	BUILD_INTERRUPT apic_timer_interrupt, 0xef, smp_apic_timer_interrupt
	BUILD_INTERRUPT error_interrupt, 0xfe, smp_error_interrupt
	BUILD_INTERRUPT spurious_interrupt, 0xff, smp_spurious_interrupt
	BUILD_INTERRUPT thermal_interrupt, 0xf0, smp_thermal_interrupt
	BUILD_INTERRUPT legacy_timer_interrupt, 0x20, smp_legacy_timer_interrupt
