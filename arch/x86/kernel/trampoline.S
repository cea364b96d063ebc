/*
 * The real-mode start of a secondary processor. The bring-up copies this
 * image to a page below 1 MB and names that page in the STARTUP message; the
 * CPU begins at its first byte with CS = the page's segment. It marks the
 * page (so a CPU that ran but never reported in can be told from one that
 * never ran), loads a GDT of its own with the boot code and data segments,
 * enters protected mode and jumps to the kernel's secondary entry point at
 * its physical address. The image stays after boot: CPUs brought back
 * online start here again.
 */
#include <asm/asm-offsets.h>

	.section .rodata, "a"
	.code16
	.balign 16
	.globl trampoline_data
trampoline_data:
r_base = .
	wbinvd
	mov %cs, %ax
	mov %ax, %ds
	cli
	movl $0xA5A5A5A5, trampoline_data - r_base

	/* The GDT's linear address: this page's plus the table's offset. */
	xorl %eax, %eax
	mov %cs, %ax
	shll $4, %eax
	addl $(tramp_gdt - r_base), %eax
	movl %eax, tramp_gdt_descr - r_base + 2

	lidtl tramp_idt_descr - r_base
	lgdtl tramp_gdt_descr - r_base

	xor %ax, %ax
	inc %ax			/* protected mode */
	lmsw %ax
	ljmpl $__BOOT_CS, $(startup_32_smp - __PAGE_OFFSET)

	.balign 4
tramp_idt_descr:
	.word 0			/* no interrupt may come before the kernel's table */
	.long 0
tramp_gdt_descr:
	.word 4 * 8 - 1
	.long 0			/* filled in above */

	/* Two null entries, then flat 4 GB code (0x10) and data (0x18). */
	.balign 8
tramp_gdt:
	.quad 0
	.quad 0
	.quad 0x00cf9a000000ffff
	.quad 0x00cf92000000ffff

	.globl trampoline_end
trampoline_end:
