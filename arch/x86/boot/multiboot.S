/*
 * Multiboot hand-over: QEMU's -kernel loader and GRUB enter a multiboot image
 * with paging off at its ELF entry point. This stub builds the x86 boot
 * parameter page the kernel's own entry expects and jumps to startup_32 with
 * ESI pointing at it, as a boot-protocol loader would.
 */
#include <asm/asm-offsets.h>

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003	/* page-aligned modules, memory map */

#define MULTIBOOT_LOADER_MAGIC 0x2BADB002
#define MB_INFO_MEMORY 0x1
#define pa(x) ((x) - __PAGE_OFFSET)

	/* The header must lie in the first 8 KB of the file: it opens the
	 * image, with the entry code after it. */
	.section .text.head.multiboot, "ax"
	.align 4
multiboot_header:
	.long MULTIBOOT_MAGIC
	.long MULTIBOOT_FLAGS
	.long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

/* The loader's entry point, linked at its load address. It sits at the
 * start of the image, so it runs however little memory the machine has:
 * when the loader's memory size says the image and the first page tables
 * built after it cannot fit, nothing further can run and this says why.
 * Paging is off: the image's other data is reached at physical addresses. */
	.globl multiboot_check_memory
multiboot_check_memory:
	cli
	cld
	cmpl $MULTIBOOT_LOADER_MAGIC, %eax
	jne 1f
	testl $MB_INFO_MEMORY, (%ebx)
	jz 1f
	/* Needed: the image, then a page table for each 4 MB it maps beyond
	 * (the mapping reaches INIT_MAP_BEYOND_END past the tables) and the
	 * page directory's share; in KB above the first megabyte, which is
	 * what the loader's mem_upper counts. */
	movl $pa(_end), %ecx
	leal INIT_MAP_BEYOND_END(%ecx), %edx
	shrl $10, %edx
	leal 8192(%ecx,%edx), %ecx
	shrl $10, %ecx
	subl $1024, %ecx
	cmpl 8(%ebx), %ecx
	jbe 1f
	movl $too_little_memory, %esi
	jmp say_and_halt
1:	movl $multiboot_entry, %ecx
	jmp *%ecx

/* Says what ESI (a physical address) holds on the first serial port (set to
 * 115200 8N1, as the early console would) and at the top of the text
 * screen, then stops for good. */
	.globl say_and_halt
say_and_halt:
	movw $0x3fb, %dx
	movb $0x80, %al		/* divisor latch on */
	outb %al, %dx
	movw $0x3f8, %dx
	movb $1, %al		/* 115200 baud */
	outb %al, %dx
	incw %dx
	xorb %al, %al
	outb %al, %dx
	movw $0x3fb, %dx
	movb $3, %al		/* 8 bits, no parity, one stop bit */
	outb %al, %dx
	movl $0xb8000, %edi
1:	movb (%esi), %bl
	testb %bl, %bl
	jz 4f
	movw $0x3fd, %dx
	movl $0xffff, %ecx	/* no port, or a stuck one, must not hang here */
2:	inb %dx, %al
	testb $0x20, %al	/* transmitter ready */
	jnz 3f
	loop 2b
3:	movw $0x3f8, %dx
	movb %bl, %al
	outb %al, %dx
	cmpb $0x20, %bl		/* only printable characters go on the screen */
	jb 5f
	movb %bl, (%edi)
	movb $0x07, 1(%edi)
	addl $2, %edi
5:	incl %esi
	jmp 1b
4:	cli
	hlt
	jmp 4b

too_little_memory:
	.asciz "This machine's memory is too small to hold the kernel image: halting.\r\n"

	/* Linked and run at its physical address, like the loader sees it. */
	.section .handover.text, "ax"
multiboot_entry:
	movl $handover_stack + 4096, %esp

	/* The kernel is built for the 686 class and uses CMOV from its first
	 * printk on; an older processor would fault with no handler able to
	 * say why, so check here, before any compiled code runs. CPUID exists
	 * when the ID flag (EFLAGS bit 21) can be toggled; CMOV is bit 15 of
	 * leaf 1's EDX. EAX and EBX hold the loader's magic and information. */
	movl %eax, %esi
	movl %ebx, %edi
	pushfl
	popl %ecx
	movl %ecx, %edx
	xorl $0x200000, %ecx
	pushl %ecx
	popfl
	pushfl
	popl %ecx
	pushl %edx
	popfl
	xorl %edx, %ecx
	testl $0x200000, %ecx
	jz not_686
	xorl %eax, %eax
	cpuid
	testl %eax, %eax
	jz not_686
	movl $1, %eax
	cpuid
	btl $15, %edx
	jnc not_686
	movl %esi, %eax
	movl %edi, %ebx

	pushl %ebx		/* multiboot information */
	pushl %eax		/* loader magic */
	movl %ebx, %edx
	call multiboot_handover
	movl %eax, %esi		/* -> boot parameter page */
	movl $(startup_32 - __PAGE_OFFSET), %eax
	jmp *%eax

not_686:
	movl $not_686_message, %esi
	movl $say_and_halt, %ecx
	jmp *%ecx

	.section .handover.data, "aw"
not_686_message:
	.asciz "This kernel needs a 686-class processor (one with CMOV). This one is not: halting.\r\n"

	.align 16
handover_stack:
	.fill 4096, 1, 0
