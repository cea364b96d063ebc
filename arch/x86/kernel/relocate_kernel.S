/*
 * The last code of a kernel that starts another: machine_kexec copies this
 * page into the image's control page and calls the original here, with
 * interrupts off and the descriptor tables gone. It switches to page tables
 * that map only the control page (at this code's kernel address and at its
 * physical one), continues in the identity-mapped copy, turns paging off,
 * copies the image's pages as the entry list says and returns into the new
 * kernel with every general register 0 but the stack pointer.
 *
 * Entry (stack convention): 4(%esp) the list's head entry, 8(%esp) the page
 * list (machine_kexec.cpp: eight words), 12(%esp) the new kernel's entry
 * point, 16(%esp) non-zero when CR4 must be cleared (PAE).
 */
#define PTR(x) ((x) << 2)
#define PA_CONTROL_PAGE 0
#define VA_CONTROL_PAGE 1
#define PA_PGD 2
#define VA_PGD 3
#define PA_PTE_0 4
#define VA_PTE_0 5
#define PA_PTE_1 6
#define VA_PTE_1 7
#define PAGE_ATTR 0x63 /* present, writable, accessed, dirty */

#define IND_DESTINATION 0x1
#define IND_INDIRECTION 0x2
#define IND_DONE 0x4
#define IND_SOURCE 0x8

	.text
	.align 4096
	.globl relocate_kernel
	.type relocate_kernel, @function
relocate_kernel:
	movl 8(%esp), %ebp

	/* The control page at relocate_kernel's own kernel address. */
	movl PTR(VA_PGD)(%ebp), %edi
	movl PTR(VA_CONTROL_PAGE)(%ebp), %eax
	shrl $22, %eax
	movl PTR(PA_PTE_0)(%ebp), %edx
	orl $PAGE_ATTR, %edx
	movl %edx, (%edi, %eax, 4)
	movl PTR(VA_PTE_0)(%ebp), %edi
	movl PTR(VA_CONTROL_PAGE)(%ebp), %eax
	shrl $12, %eax
	andl $0x3ff, %eax
	movl PTR(PA_CONTROL_PAGE)(%ebp), %edx
	orl $PAGE_ATTR, %edx
	movl %edx, (%edi, %eax, 4)

	/* And at its physical address. */
	movl PTR(VA_PGD)(%ebp), %edi
	movl PTR(PA_CONTROL_PAGE)(%ebp), %eax
	shrl $22, %eax
	movl PTR(PA_PTE_1)(%ebp), %edx
	orl $PAGE_ATTR, %edx
	movl %edx, (%edi, %eax, 4)
	movl PTR(VA_PTE_1)(%ebp), %edi
	movl PTR(PA_CONTROL_PAGE)(%ebp), %eax
	shrl $12, %eax
	andl $0x3ff, %eax
	movl PTR(PA_CONTROL_PAGE)(%ebp), %edx
	orl $PAGE_ATTR, %edx
	movl %edx, (%edi, %eax, 4)

	/* Everything the rest needs goes into registers: the kernel's stack
	 * is not mapped once CR3 changes. */
	movl 4(%esp), %ebx		/* head */
	movl 12(%esp), %edx		/* start */
	movl 16(%esp), %ecx		/* has PAE */
	movl PTR(PA_CONTROL_PAGE)(%ebp), %edi
	movl PTR(PA_PGD)(%ebp), %eax
	pushl $0
	popfl
	movl %eax, %cr3
	leal 4096(%edi), %esp

	/* On into the identity-mapped copy. */
	leal (identity_mapped - relocate_kernel)(%edi), %eax
	pushl %ecx
	pushl %edx
	pushl %ebx
	pushl %eax
	ret

identity_mapped:
	popl %ebx			/* head */
	popl %edx			/* start */
	popl %ecx			/* has PAE */
	pushl %edx			/* what the final ret enters */

	/* Paging off: PG, AM, WP, TS and EM cleared, PE kept. */
	movl %cr0, %eax
	andl $~(0x80000000 | 0x00040000 | 0x00010000 | 0x00000008 | 0x00000004), %eax
	orl $0x00000001, %eax
	movl %eax, %cr0
	jmp 1f
1:
	testl %ecx, %ecx
	jz 1f
	xorl %eax, %eax
	movl %eax, %cr4
1:
	xorl %eax, %eax
	movl %eax, %cr3

	/* The entry list: ebx the entry, edi the destination, esi the next
	 * word of the current indirection page. The head is always an
	 * indirection or the done entry. */
	xorl %edi, %edi
	jmp 1f
0:
	movl (%esi), %ebx
	addl $4, %esi
1:
	testl $IND_DESTINATION, %ebx
	jz 2f
	movl %ebx, %edi
	andl $0xfffff000, %edi
	jmp 0b
2:
	testl $IND_INDIRECTION, %ebx
	jz 2f
	movl %ebx, %esi
	andl $0xfffff000, %esi
	jmp 0b
2:
	testl $IND_DONE, %ebx
	jnz 3f
	testl $IND_SOURCE, %ebx
	jz 0b
	movl %esi, %edx
	movl %ebx, %esi
	andl $0xfffff000, %esi
	movl $1024, %ecx
	rep movsl
	movl %edx, %esi
	jmp 0b
3:
	xorl %eax, %eax
	movl %eax, %cr3
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	xorl %edi, %edi
	xorl %ebp, %ebp
	ret
relocate_kernel_end:
	.size relocate_kernel, . - relocate_kernel

	/* It must fit in the one page the control page holds, below the
	 * stack at that page's top: the assembler refuses to move .org back. */
	.org relocate_kernel + 2048
