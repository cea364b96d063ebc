/*
 * The first code of the image: from the loader's hand-over (32-bit protected
 * mode, paging off, ESI -> boot parameter page) to start_kernel. Until paging
 * is on every kernel symbol is addressed at its link address minus PAGE_OFFSET.
 */
#include <asm/asm-offsets.h>

#define pa(X) ((X) - __PAGE_OFFSET)

/* Room mapped past the initial page tables: the boot allocator's bitmap and
 * the final kernel page tables for the largest low memory must fit in it. */
#define PTE_ATTR 0x007	/* present, writable, user */
#define PDE_ATTR 0x067	/* present, writable, user, accessed, dirty */

	.section .text.head, "ax"
	.globl startup_32
startup_32:
	/* Keep the loader's segments only when the protocol lets us. */
	cmpw $0x0207, 0x206(%esi)
	jb 1f
	testb $(1 << 6), 0x211(%esi)
	jnz 2f
1:	lgdt pa(boot_gdt_descr)
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
2:
	/* Zero the zero-initialised data. */
	cld
	xorl %eax, %eax
	movl $pa(__bss_start), %edi
	movl $pa(__bss_stop), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	rep stosl

	/* Copy the boot parameter page and the command line. */
	movl $pa(boot_params), %edi
	movl $(4096 / 4), %ecx
	cld
	rep movsl
	movl pa(boot_params) + 0x228, %esi
	andl %esi, %esi
	jz 1f
	movl $pa(boot_command_line), %edi
	movl $(2048 / 4), %ecx
	rep movsl
1:
	/* Choose the entry path by the hardware sub-architecture. */
	cmpw $0x0207, pa(boot_params) + 0x206
	jb default_entry
	movl pa(boot_params) + 0x23c, %eax
	cmpl $num_subarch_entries, %eax
	jae bad_subarch
	movl pa(subarch_entries)(, %eax, 4), %eax
	subl $__PAGE_OFFSET, %eax
	jmp *%eax

	/* No console exists yet: an unsupported platform can only stop. */
bad_subarch:
xen_entry:
1:	hlt
	jmp 1b

	/* A quelvo guest, at privilege level 1 on the host's page tables,
	 * whose first 32 entries map the low 128 MB at their own addresses:
	 * the same entries give the kernel's mapping, so the compiled code can
	 * run before the kernel has tables of its own. */
	.globl quelvo_entry
quelvo_entry:
	movl $1, %eax			/* initialise */
	movl $pa(quelvo_data), %edx
	int $0x1f
	movl pa(quelvo_data) + 1116, %esi	/* pgdir */
	leal (768 * 4)(%esi), %edi
	movl $32, %ecx
	cld
	rep movsl
	movl $(init_thread_union + THREAD_SIZE), %esp
	movl $quelvo_init, %eax
	jmp *%eax

	.section .init.data, "aw"
	.align 4
subarch_entries:
	.long default_entry
	.long quelvo_entry
	.long xen_entry
num_subarch_entries = (. - subarch_entries) / 4

	.section .text.head, "ax"
default_entry:
	/* Map low memory twice: identity (for the jump after paging is on) and
	 * at PAGE_OFFSET, one page table at a time, until the tables built so
	 * far plus INIT_MAP_BEYOND_END are covered. */
	movl $pa(pg0), %edi
	movl $pa(swapper_pg_dir), %edx
	movl $PTE_ATTR, %eax
10:
	leal PTE_ATTR(%edi), %ecx
	movl %ecx, (%edx)
	movl %ecx, 0xc00(%edx)
	addl $4, %edx
	movl $1024, %ecx
11:
	stosl
	addl $0x1000, %eax
	loop 11b
	leal (INIT_MAP_BEYOND_END + PTE_ATTR)(%edi), %ebp
	cmpl %ebp, %eax
	jb 10b
	movl %edi, pa(init_pg_tables_end)
	movl $pa(swapper_pg_pmd) + PDE_ATTR, pa(swapper_pg_dir) + 4092
	xorl %ebx, %ebx		/* boot processor */
	jmp 3f

	.globl startup_32_smp
startup_32_smp:
	cld
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl pa(mmu_cr4_features), %eax
	testl %eax, %eax
	jz 6f
	movl %cr4, %edx
	orl %eax, %edx
	movl %edx, %cr4
	btl $5, %edx		/* PAE: turn NX on when the processor has it */
	jnc 6f
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000000, %eax
	jbe 6f
	movl $0x80000001, %eax
	cpuid
	btl $20, %edx
	jnc 6f
	movl $0xc0000080, %ecx
	rdmsr
	btsl $11, %eax
	wrmsr
6:
	movl $1, %ebx		/* secondary processor */

3:	/* Common to all processors: paging on, then run at the link address. */
	movl $pa(swapper_pg_dir), %eax
	movl %eax, %cr3
	movl %cr0, %eax
	orl $0x80000000, %eax
	movl %eax, %cr0
	ljmp $(__BOOT_CS), $1f
1:
	lss stack_start, %esp
	pushl $0
	popfl
	testl %ebx, %ebx
	jnz checkCPUtype
	call setup_idt

checkCPUtype:
	movl $-1, new_cpu_data + CPUINFO_cpuid_level
	movb $3, new_cpu_data + CPUINFO_x86
	/* AC can be toggled from the 486 on, ID only where CPUID exists. */
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $0x240000, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	pushl %ecx
	popfl
	testl $0x40000, %eax
	jz is386
	movb $4, new_cpu_data + CPUINFO_x86
	testl $0x200000, %eax
	jz is486

	xorl %eax, %eax
	cpuid
	movl %eax, new_cpu_data + CPUINFO_cpuid_level
	movl %ebx, new_cpu_data + CPUINFO_x86_vendor_id
	movl %edx, new_cpu_data + CPUINFO_x86_vendor_id + 4
	movl %ecx, new_cpu_data + CPUINFO_x86_vendor_id + 8
	orl %eax, %eax
	jz is486
	movl $1, %eax
	cpuid
	movb %al, %cl
	andb $0x0f, %ah
	movb %ah, new_cpu_data + CPUINFO_x86
	andb $0xf0, %al
	shrb $4, %al
	movb %al, new_cpu_data + CPUINFO_x86_model
	andb $0x0f, %cl
	movb %cl, new_cpu_data + CPUINFO_x86_mask
	movl %edx, new_cpu_data + CPUINFO_x86_capability
is486:
	movl $0x50022, %ecx	/* AM, WP, NE, MP */
	jmp 2f
is386:
	movl $2, %ecx		/* MP */
2:
	movl %cr0, %eax
	andl $0x80000011, %eax	/* keep PG, ET, PE */
	orl %ecx, %eax
	movl %eax, %cr0

	call check_x87

	lgdt early_gdt_descr
	lidt idt_descr
	ljmp $(__KERNEL_CS), $1f
1:	movl $(__KERNEL_DS), %eax
	movl %eax, %ss
	movl %eax, %fs
	movl $(__USER_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	xorl %eax, %eax
	movl %eax, %gs
	lldt %ax
	cld
	pushl $0		/* no return address: stack traces end here */

	movb ready, %cl
	movb $1, ready
	cmpb $0, %cl
	je 1f
	movl $(__KERNEL_PERCPU), %eax
	movl %eax, %fs
	jmp initialize_secondary
1:
	jmp start_kernel

/* Is there a coprocessor? An FPU answers FNINIT with a clear status word. */
check_x87:
	movb $0, new_cpu_data + CPUINFO_hard_math
	clts
	fninit
	fstsw %ax
	cmpb $0, %al
	je 1f
	movl %cr0, %eax
	xorl $4, %eax		/* set EM */
	movl %eax, %cr0
	ret
	.align 4
1:	movb $1, new_cpu_data + CPUINFO_hard_math
	.byte 0xDB, 0xE4	/* fsetpm for the 287, ignored by later coprocessors */
	ret

/*
 * The early interrupt table: every vector reports through ignore_int, the four
 * faults that can happen during start-up through early_fault, until the real
 * table replaces it.
 */
setup_idt:
	lea ignore_int, %edx
	movl $(__KERNEL_CS << 16), %eax
	movw %dx, %ax		/* selector 0x60, offset low */
	movw $0x8E00, %dx	/* interrupt gate, present, DPL 0 */
	lea idt_table, %edi
	mov $256, %ecx
1:	movl %eax, (%edi)
	movl %edx, 4(%edi)
	addl $8, %edi
	dec %ecx
	jne 1b

.macro set_early_handler handler, trapno
	lea \handler, %edx
	movl $(__KERNEL_CS << 16), %eax
	movw %dx, %ax
	movw $0x8E00, %dx
	lea idt_table, %edi
	movl %eax, 8 * \trapno(%edi)
	movl %edx, 8 * \trapno + 4(%edi)
.endm

	set_early_handler handler=early_divide_err, trapno=0
	set_early_handler handler=early_illegal_opcode, trapno=6
	set_early_handler handler=early_protection_fault, trapno=13
	set_early_handler handler=early_page_fault, trapno=14
	ret

early_divide_err:
	pushl $0		/* no error code from the processor */
	pushl $0
	jmp early_fault

early_illegal_opcode:
	pushl $0
	pushl $6
	jmp early_fault

early_protection_fault:
	pushl $13
	jmp early_fault

early_page_fault:
	pushl $14

	/* Frame now: vector, error code, EIP, CS, EFLAGS, stack words... */
early_fault:
	cld
	pushl %eax
	pushl %ecx
	pushl %edx
	pushl %ebx
	pushl %esp		/* the ESP the report prints: the frame's address */
	pushl %ebp
	pushl %esi
	pushl %edi
	movl $(__KERNEL_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	cmpl $2, early_recursion_flag
	je hlt_loop
	incl early_recursion_flag
	/* Arguments, last first: 24 stack words, EFLAGS, CS, EIP, error code,
	 * EAX ECX EDX EBX ESP EBP ESI EDI as saved, CR2, vector, format. */
	movl %esp, %ebp
	movl $24, %ecx
	leal (8 * 4 + 5 * 4 + 23 * 4)(%ebp), %esi
1:	pushl (%esi)
	subl $4, %esi
	loop 1b
	pushl 48(%ebp)		/* EFLAGS */
	pushl 44(%ebp)		/* CS */
	pushl 40(%ebp)		/* EIP */
	pushl 36(%ebp)		/* error code */
	pushl 28(%ebp)		/* EAX */
	pushl 24(%ebp)		/* ECX */
	pushl 20(%ebp)		/* EDX */
	pushl 16(%ebp)		/* EBX */
	pushl 12(%ebp)		/* ESP */
	pushl 8(%ebp)		/* EBP */
	pushl 4(%ebp)		/* ESI */
	pushl 0(%ebp)		/* EDI */
	movl %cr2, %eax
	pushl %eax
	pushl 32(%ebp)		/* vector */
	pushl $fault_msg
	call early_printk
hlt_loop:
	hlt
	jmp hlt_loop

/* Any other interrupt or fault: report it and carry on. */
	.align 4
ignore_int:
	cld
	pushl %eax
	pushl %ecx
	pushl %edx
	pushl %es
	pushl %ds
	movl $(__KERNEL_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	cmpl $2, early_recursion_flag
	je hlt_loop
	incl early_recursion_flag
	/* Printed last word first: EFLAGS, CS, EIP. */
	pushl 20(%esp)		/* EIP */
	pushl 28(%esp)		/* CS */
	pushl 36(%esp)		/* EFLAGS */
	pushl $int_msg
	call early_printk
	addl $(4 * 4), %esp
	popl %ds
	popl %es
	popl %edx
	popl %ecx
	popl %eax
	iret

	.section .rodata
fault_msg:
	.ascii "BUG: Int %d: CR2 %p\n"
	.ascii "     EDI %p  ESI %p  EBP %p  ESP %p\n"
	.ascii "     EBX %p  EDX %p  ECX %p  EAX %p\n"
	.ascii "     err %p  EIP %p   CS %p  flg %p\n"
	.ascii "Stack: %p %p %p %p %p %p %p %p\n"
	.ascii "       %p %p %p %p %p %p %p %p\n"
	.asciz "       %p %p %p %p %p %p %p %p\n"
int_msg:
	.asciz "Unknown interrupt or fault at EIP %p %p %p\n"

	.data
	.align 4
	.globl stack_start
stack_start:
	.long init_thread_union + 4096
	.long __BOOT_DS

	.globl ready
ready:	.byte 0
	.align 4
	.globl early_recursion_flag
early_recursion_flag:
	.long 0
	.globl init_pg_tables_end
init_pg_tables_end:
	.long 0

	.align 4
	.word 0
	.globl idt_descr
idt_descr:
	.word 256 * 8 - 1
	.long idt_table

	.word 0
	.globl early_gdt_descr
early_gdt_descr:
	.word 32 * 8 - 1
	.long gdt_page

	.word 0
boot_gdt_descr:
	.word __BOOT_DS + 7
	.long pa(boot_gdt)

	.section .data.page_aligned, "aw"
	.align 4096
	.globl swapper_pg_dir
swapper_pg_dir:
	.fill 1024, 4, 0
	.globl swapper_pg_pmd
swapper_pg_pmd:
	.fill 1024, 4, 0
	.globl empty_zero_page
empty_zero_page:
	.fill 4096, 1, 0
	.globl idt_table
idt_table:
	.fill 256, 8, 0

	.section .init.data, "aw"
	.align 8
	/* Two null entries, then flat 4 GB code (0x10) and data (0x18). */
boot_gdt:
	.fill 2, 8, 0
	.quad 0x00cf9a000000ffff
	.quad 0x00cf92000000ffff
