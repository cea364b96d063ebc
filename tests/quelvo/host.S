/*
 * The quelvo test host's entry and trap stubs. QEMU's multiboot loader puts
 * the flat image at its physical address; the entry builds the page tables
 * (the low memory at its own addresses, the host in the top 4 MB) and runs
 * host_main there. Every trap and interrupt enters host_trap with the frame
 * below; the guest is entered and resumed by iret.
 */
#define HOST_VIRT 0xffc00000
#define HOST_PHYS 0x08000000
#define PA(x) ((x) - HOST_VIRT + HOST_PHYS)

	.section .multiboot, "ax"
	.align 4
mb_header:
	.long 0x1badb002
	.long 0x00010000		/* the load addresses below */
	.long -(0x1badb002 + 0x00010000)
	.long PA(mb_header)
	.long HOST_PHYS
	.long PA(host_load_end)
	.long PA(host_bss_end)
	.long PA(host_start)

	.globl host_start
host_start:
	cli
	cld
	movl %eax, %ebp			/* loader magic */
	movl %ebx, %esi			/* multiboot information */
	movl $PA(host_load_end), %edi
	movl $PA(host_bss_end), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl

	/* Low 1 GB in 4 MB pages, as loaded; the host and the local APIC in
	 * the top table. */
	movl $PA(host_pgdir), %edi
	movl $0x83, %eax
	movl $256, %ecx
1:	stosl
	addl $0x400000, %eax
	loop 1b
	movl $(PA(host_pt) + 3), PA(host_pgdir) + 1023 * 4
	movl $PA(host_pt), %edi
	movl $(HOST_PHYS + 3), %eax
	movl $1023, %ecx
1:	stosl
	addl $0x1000, %eax
	loop 1b
	movl $0xfee00013, %eax
	stosl

	movl %cr4, %eax
	orl $0x90, %eax			/* large and global pages */
	movl %eax, %cr4
	movl $PA(host_pgdir), %eax
	movl %eax, %cr3
	movl %cr0, %eax
	orl $0x80010000, %eax		/* paging, write protection */
	movl %eax, %cr0
	movl $1f, %eax
	jmp *%eax
1:	movl $host_stack_top, %esp
	pushl %esi
	pushl %ebp
	call host_main
2:	hlt
	jmp 2b

/* void host_enter_guest(u32 eip, u32 esp, u32 esi): privilege level 1,
 * flat data at 0x69, interrupts on. */
	.text
	.globl host_enter_guest
host_enter_guest:
	movl 4(%esp), %ecx
	movl 8(%esp), %edx
	movl 12(%esp), %esi
	movl $0x69, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	pushl $0x69
	pushl %edx
	pushl $0x202
	pushl $0x61
	pushl %ecx
	xorl %eax, %eax
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %edi, %edi
	xorl %ebp, %ebp
	iret

/* One stub per vector: those without an error code push 0 for one. */
	.globl host_stubs
	.section .rodata
	.align 4
host_stubs:
	.text
	.set vec, 0
	.rept 256
	.text
1:	.if (vec == 8) || (vec >= 10 && vec <= 14) || (vec == 17)
	.else
	pushl $0
	.endif
	pushl $vec
	jmp host_common
	.section .rodata
	.long 1b
	.set vec, vec + 1
	.endr

	.text
host_common:
	pushl %ds
	pushl %es
	pushl %fs
	pushl %gs
	pushal
	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	pushl %esp
	call host_trap
	addl $4, %esp
	popal
	popl %gs
	popl %fs
	popl %es
	popl %ds
	addl $8, %esp
	iret

	.bss
	.align 4096
	.globl host_pgdir, host_pt
host_pgdir:
	.fill 4096, 1, 0
host_pt:
	.fill 4096, 1, 0
	.align 16
	.fill 16384, 1, 0
	.globl host_stack_top
host_stack_top:
	.section .note.GNU-stack, "", @progbits
