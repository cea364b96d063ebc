// A VMI ROM for the boot tests: the header fields the kernel checks, an
// initialisation entry, and a relocation lookup that hands out routines
// doing the native operation. Variants (cpp symbols) change one answer:
//   ROM_MAJOR=n         the API major version in the header
//   IODELAY_NOP         IODelay reported as a no-op
//   GETTR_TYPE=n        GetTR reported with relocation type n
//   TIMER               the timer calls: cycle counter and alarms
// QEMU's firmware runs option ROMs in real mode: offset 3 only returns.
// Everything else is 32-bit code the kernel calls at the ROM's address in
// its direct mapping, so the lookup works out addresses from where it runs.
#ifndef ROM_MAJOR
#define ROM_MAJOR 3
#endif
#ifndef GETTR_TYPE
#define GETTR_TYPE 1
#endif

	.text
	.code16
rom_start:
	.byte 0x55, 0xaa
	.byte 0 // size in 512-byte blocks: filled in by vmirom.py
	lret
	.org 8
	.long 0x696d5663 // VMI signature
	.byte 0, ROM_MAJOR // API minor, major
	.org 16
	.long 0xff800000 // hypervisor virtual top: 8 MB reserved
	.org 24
	.word pci_header - rom_start
	.word pnp_header - rom_start
	.code32
	.org 128
	jmp rom_init
	.org 136
	jmp rom_lookup
	.org 144

	.balign 16
pci_header:
	.ascii "PCIR"
	.word 0x15ad, 0x0801 // vendor, device
	.word 0, 24          // vital data, header length
	.byte 0, 0, 0, 0xff  // revision, class code (none)
	.word 0              // image length: filled in by vmirom.py
	.byte 2, 1           // ROM version 1.2: minor, major
	.byte 0, 0x80        // code type, last image
	.word 0

	.balign 16
pnp_header:
	.ascii "$PnP"
	.byte 1, 2           // revision, length in 16-byte units
	.word 0              // next header
	.byte 0, 0           // reserved, checksum: filled in by vmirom.py
	.long 0              // device id
	.word manufacturer - rom_start, product - rom_start
	.byte 0, 0, 0, 0     // device type, indicators
	.word 0, 0, 0, 0     // no boot vectors
	.word 0
manufacturer:
	.asciz "orvane"
product:
	.asciz "test hypervisor"

// ---- Entries ----

rom_init:
	xorl %eax, %eax
	ret

// EAX: call number. EDX:EAX: the relocation record (routine, type).
rom_lookup:
	pushl %ebx
	pushl %ecx
	call lk_base
lk_base:
	popl %ebx
	leal table - lk_base(%ebx), %ecx
1:	cmpl $-1, (%ecx)
	je 3f
	cmpl (%ecx), %eax
	je 2f
	addl $12, %ecx
	jmp 1b
2:	movl 4(%ecx), %edx
	movl 8(%ecx), %eax
	addl %ebx, %eax
	jmp 4f
3:	xorl %eax, %eax
	xorl %edx, %edx
4:	popl %ecx
	popl %ebx
	ret

#define CALL_REL 1
#define JUMP_REL 2
#define NOP 3
#define ENTRY(num, type, routine) .long num, type, routine - lk_base

table:
	ENTRY(0, CALL_REL, r_cpuid)
	ENTRY(3, CALL_REL, r_set_gdt)
	ENTRY(4, CALL_REL, r_set_ldt)
	ENTRY(5, CALL_REL, r_set_idt)
	ENTRY(6, CALL_REL, r_set_tr)
	ENTRY(7, CALL_REL, r_get_gdt)
	ENTRY(9, CALL_REL, r_get_idt)
	ENTRY(10, GETTR_TYPE, r_get_tr)
	ENTRY(11, CALL_REL, r_write_dt_entry)
	ENTRY(12, CALL_REL, r_write_dt_entry)
	ENTRY(13, CALL_REL, r_write_dt_entry)
	ENTRY(14, CALL_REL, r_ret)            // UpdateKernelStack: the TSS is the kernel's
	ENTRY(15, CALL_REL, r_set_cr0)
	ENTRY(16, CALL_REL, r_set_cr2)
	ENTRY(17, CALL_REL, r_set_cr3)
	ENTRY(18, CALL_REL, r_set_cr4)
	ENTRY(19, CALL_REL, r_get_cr0)
	ENTRY(20, CALL_REL, r_get_cr2)
	ENTRY(21, CALL_REL, r_get_cr3)
	ENTRY(22, CALL_REL, r_get_cr4)
	ENTRY(23, CALL_REL, r_wbinvd)
	ENTRY(27, CALL_REL, r_rdtsc)
	ENTRY(28, CALL_REL, r_clts)
	ENTRY(29, CALL_REL, r_sti)
	ENTRY(30, CALL_REL, r_cli)
	ENTRY(31, CALL_REL, r_get_mask)
	ENTRY(32, CALL_REL, r_set_mask)
	ENTRY(33, JUMP_REL, r_iret)
	ENTRY(34, JUMP_REL, r_sysexit)
	ENTRY(35, CALL_REL, r_halt)
	ENTRY(38, CALL_REL, r_set_pxe)
	ENTRY(40, CALL_REL, r_ret)            // UpdatePxE: nothing shadows the tables
	ENTRY(44, CALL_REL, r_ret)            // AllocatePage
	ENTRY(45, CALL_REL, r_ret)            // ReleasePage
	ENTRY(46, CALL_REL, r_inval_page)
	ENTRY(47, CALL_REL, r_flush_tlb)
	ENTRY(48, CALL_REL, r_ret)            // SetLinearMapping
	ENTRY(61, CALL_REL, r_set_iopl_mask)
#ifdef IODELAY_NOP
	ENTRY(65, NOP, r_ret)
#else
	ENTRY(65, CALL_REL, r_io_delay)
#endif
	ENTRY(73, CALL_REL, r_ret)            // SetLazyMode
#ifdef TIMER
	ENTRY(66, CALL_REL, r_cycle_frequency)
	ENTRY(67, CALL_REL, r_rdtsc)          // GetCycleCounter: the TSC for both counters
	ENTRY(68, CALL_REL, r_set_alarm)
	ENTRY(69, CALL_REL, r_cancel_alarm)
	ENTRY(70, CALL_REL, r_wallclock)
	ENTRY(71, CALL_REL, r_wallclock_updated)
#endif
	.long -1

// ---- Routines: arguments in EAX, EDX, ECX, then the stack; all other
// registers kept, as the patched call sites expect ----

r_ret:
	ret
r_cpuid:
	cpuid
	ret
r_set_gdt:
	lgdt (%eax)
	ret
r_set_idt:
	lidt (%eax)
	ret
r_get_gdt:
	sgdt (%eax)
	ret
r_get_idt:
	sidt (%eax)
	ret
r_set_ldt:
	lldt %ax
	ret
r_set_tr:
	ltr %ax
	ret
r_get_tr:
	xorl %eax, %eax
	str %ax
	ret
// (table, entry, low, high on the stack)
r_write_dt_entry:
	movl %ecx, (%eax,%edx,8)
	movl 4(%esp), %ecx
	movl %ecx, 4(%eax,%edx,8)
	ret
r_set_cr0:
	movl %eax, %cr0
	ret
r_set_cr2:
	movl %eax, %cr2
	ret
r_set_cr3:
	movl %eax, %cr3
	ret
r_set_cr4:
	movl %eax, %cr4
	ret
r_get_cr0:
	movl %cr0, %eax
	ret
r_get_cr2:
	movl %cr2, %eax
	ret
r_get_cr3:
	movl %cr3, %eax
	ret
r_get_cr4:
	movl %cr4, %eax
	ret
r_wbinvd:
	wbinvd
	ret
r_rdtsc:
	rdtsc
	ret
r_clts:
	clts
	ret
r_sti:
	sti
	ret
r_cli:
	cli
	ret
r_get_mask:
	pushfl
	popl %eax
	ret
r_set_mask:
	pushl %eax
	popfl
	ret
r_iret:
	iret
r_sysexit:
	sti
	sysexit
r_halt:
	sti
	hlt
	ret
// (value, pointer, flags)
r_set_pxe:
	movl %eax, (%edx)
	ret
r_inval_page:
	invlpg (%eax)
	ret
// (how): bit 1 also drops global entries.
r_flush_tlb:
	pushl %edx
	testl $2, %eax
	jz 1f
	movl %cr4, %edx
	testl $0x80, %edx
	jz 1f
	andl $~0x80, %edx
	movl %edx, %cr4
	orl $0x80, %edx
	movl %edx, %cr4
	jmp 2f
1:	movl %cr3, %edx
	movl %edx, %cr3
2:	popl %edx
	ret
r_set_iopl_mask:
	pushl %edx
	pushfl
	popl %edx
	andl $~0x3000, %edx
	orl %eax, %edx
	pushl %edx
	popfl
	popl %edx
	ret
r_io_delay:
	pushl %eax
	outb %al, $0x80
	popl %eax
	ret

// ---- The timer. The cycle counter is the TSC, which under QEMU's
// instruction counting runs at 1 GHz, as does the APIC timer undivided:
// the timer boots run with -icount. ----

r_cycle_frequency:
	movl $1000000000, %eax
	xorl %edx, %edx
	ret
// The test hypervisor's wall clock stands at the epoch.
r_wallclock:
	xorl %eax, %eax
	xorl %edx, %edx
	ret
r_wallclock_updated:
	xorl %eax, %eax
	ret

// The local APIC (0xfee00000) through a 4 MB page in the hypervisor's top
// of the address space: 0xff800000 maps 0xfec00000. The page goes into the
// current page directory when missing. Out: EDI the APIC's registers.
apic_page:
	pushl %eax
	movl %cr4, %eax
	testl $0x10, %eax // PSE
	jnz 1f
	orl $0x10, %eax
	movl %eax, %cr4
1:	movl %cr3, %eax
	andl $0xfffff000, %eax
	addl $0xc0000000, %eax // the kernel's direct mapping
	cmpl $0, 4088(%eax)    // entry 1022
	jne 2f
	movl $0xfec0009b, 4088(%eax) // present, writable, uncached, 4 MB
2:	movl $0xffa00000, %edi
	popl %eax
	ret

// (flags, expiry in EDX:ECX, period on the stack). Flag 0x100 periodic;
// 0x10000 wired to the APIC timer, else to IRQ 0 (the PIT).
r_set_alarm:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl %eax, %ebx
	movl %edx, %esi
	movl %ecx, %edi
	testl $0x100, %ebx
	jz 1f
	movl 16(%esp), %eax // periodic: the period (below 4 s)
	jmp 4f
1:	rdtsc // one-shot: expiry - now, at least 1
	subl %eax, %esi
	sbbl %edx, %edi
	js 2f
	jnz 3f
	movl %esi, %eax
	testl %eax, %eax
	jnz 4f
2:	movl $1, %eax
	jmp 4f
3:	movl $0xffffffff, %eax
4:	testl $0x10000, %ebx
	jz 6f
	call apic_page
	movl $0xb, 0x3e0(%edi) // divide by 1
	movl 0x320(%edi), %edx
	andl $~0x20000, %edx
	testl $0x100, %ebx
	jz 5f
	orl $0x20000, %edx // periodic mode
5:	movl %edx, 0x320(%edi)
	movl %eax, 0x380(%edi)
	jmp 10f
6:	movl $1193182, %edx // ns to PIT ticks, 1 to 0xffff
	mull %edx
	movl $1000000000, %ecx
	cmpl %ecx, %edx
	jae 7f
	divl %ecx
	cmpl $0xffff, %eax
	jbe 8f
7:	movl $0xffff, %eax
8:	testl %eax, %eax
	jnz 9f
	movl $1, %eax
9:	movl %eax, %ecx
	movb $0x30, %al // one-shot: mode 0
	testl $0x100, %ebx
	jz 11f
	movb $0x34, %al // periodic: mode 2
11:	outb %al, $0x43
	movb %cl, %al
	outb %al, $0x40
	movb %ch, %al
	outb %al, $0x40
10:	popl %edi
	popl %esi
	popl %ebx
	ret

// (flags)
r_cancel_alarm:
	testl $0x10000, %eax
	jz 1f
	pushl %edi
	call apic_page
	movl $0, 0x380(%edi)
	popl %edi
	ret
1:	movb $0x3a, %al // PIT mode 5: no more interrupts
	outb %al, $0x43
	ret
