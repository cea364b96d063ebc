/*
 * Multiboot hand-over: QEMU's -kernel loader and GRUB enter a multiboot image
 * with paging off at its ELF entry point. This stub builds the x86 boot
 * parameter page the kernel's own entry expects and jumps to startup_32 with
 * ESI pointing at it, as a boot-protocol loader would.
 */
#include <asm/asm-offsets.h>

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003	/* page-aligned modules, memory map */

	/* The header must lie in the first 8 KB of the file: it sits right
	 * after the entry code at the start of the image's text. */
	.section .text.head.multiboot, "a"
	.align 4
multiboot_header:
	.long MULTIBOOT_MAGIC
	.long MULTIBOOT_FLAGS
	.long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	/* Linked and run at its physical address, like the loader sees it. */
	.section .handover.text, "ax"
	.globl multiboot_entry
multiboot_entry:
	cli
	cld
	movl $handover_stack + 4096, %esp
	pushl %ebx		/* multiboot information */
	pushl %eax		/* loader magic */
	call multiboot_handover
	movl %eax, %esi		/* -> boot parameter page */
	movl $(startup_32 - __PAGE_OFFSET), %eax
	jmp *%eax

	.section .handover.data, "aw"
	.align 16
handover_stack:
	.fill 4096, 1, 0
