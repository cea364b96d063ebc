/*
 * Layout of the image: linked at 0xc0400000 and loaded at 0x400000 (a link
 * with --defsym=ORVANE_PHYS_START=... loads it elsewhere), except the
 * loader's entry at the image's start and the multiboot hand-over, which
 * are linked where they are loaded because they run before paging: the ELF
 * entry is then the address every loader jumps to, whether it translates
 * it through the program headers (QEMU, GRUB) or not (kexec-tools).
 * Boot-only code and data sit together so they can be freed.
 */
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(multiboot_check_memory)

LOAD_OFFSET = 0xC0000000;
PHYS_START = DEFINED(ORVANE_PHYS_START) ? ORVANE_PHYS_START : 0x400000;
jiffies = jiffies_64;

SECTIONS
{
	.text.entry PHYS_START : AT(PHYS_START) {
		KEEP(*(.text.head.multiboot))
	}
	/* Loaders that copy whole pages (kexec-tools) need every segment to
	 * start on a page. */
	. = ALIGN(ADDR(.text.entry) + SIZEOF(.text.entry), 4096) + LOAD_OFFSET;
	.text.head : AT(ADDR(.text.head) - LOAD_OFFSET) {
		/* The kernel's text proper: the entry's page before it is not
		 * needed once the kernel runs, and is not kept. */
		_text = .;
		KEEP(*(.text.head))
	}
	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		_stext = .;
		*(.text .text.* .gnu.linkonce.t.*)
		. = ALIGN(8);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		__kprobes_text_start = .;
		*(.kprobes.text)
		__kprobes_text_end = .;
		*(.fixup)
		_etext = .;
	}

	. = ALIGN(16);
	__ex_table : AT(ADDR(__ex_table) - LOAD_OFFSET) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}
	. = ALIGN(4);
	__bug_table : AT(ADDR(__bug_table) - LOAD_OFFSET) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	}

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		*(.rodata .rodata.* .gnu.linkonce.r.*)
		*(__markers_strings)
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(4);
		__start_kselftest = .;
		KEEP(*(.kselftest))
		__stop_kselftest = .;
		. = ALIGN(4);
		__start_kbench = .;
		KEEP(*(kbench))
		__stop_kbench = .;
	}

	/* The symbols modules link against, and their names. */
	. = ALIGN(4);
	__ksymtab : AT(ADDR(__ksymtab) - LOAD_OFFSET) {
		__start___ksymtab = .;
		KEEP(*(__ksymtab))
		__stop___ksymtab = .;
	}
	__ksymtab_unused : AT(ADDR(__ksymtab_unused) - LOAD_OFFSET) {
		__start___ksymtab_unused = .;
		KEEP(*(__ksymtab_unused))
		__stop___ksymtab_unused = .;
	}
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - LOAD_OFFSET) {
		KEEP(*(__ksymtab_strings))
	}

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		_sdata = .;
		/* Not .data.*: the page-aligned, init-task and per-CPU input
		 * sections have output sections of their own below. */
		*(.data .data.rel* .data.unlikely .data.once .gnu.linkonce.d.*)
		. = ALIGN(8);
		__start___markers = .;
		KEEP(*(__markers))
		__stop___markers = .;
		_edata = .;
	}

	. = ALIGN(4096);
	.data.page_aligned : AT(ADDR(.data.page_aligned) - LOAD_OFFSET) {
		*(.data.page_aligned)
	}
	. = ALIGN(4096);
	.data.init_task : AT(ADDR(.data.init_task) - LOAD_OFFSET) {
		*(.data.init_task)
	}

	/* LOCK-prefix sites: kept while processors may come and go, freed
	 * page-wise at boot when the choice is made once. */
	. = ALIGN(4096);
	.smp_locks : AT(ADDR(.smp_locks) - LOAD_OFFSET) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
		. = ALIGN(4096);
	}

	/* Everything from here to __init_end is boot-only. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text)
		_einittext = .;
	}
	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		*(.init.data)
		*(.init.rodata)
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcall0.init))
		KEEP(*(.initcall0s.init))
		KEEP(*(.initcall1.init))
		KEEP(*(.initcall1s.init))
		KEEP(*(.initcall2.init))
		KEEP(*(.initcall2s.init))
		KEEP(*(.initcall3.init))
		KEEP(*(.initcall3s.init))
		KEEP(*(.initcall4.init))
		KEEP(*(.initcall4s.init))
		KEEP(*(.initcall5.init))
		KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		KEEP(*(.initcall6.init))
		KEEP(*(.initcall6s.init))
		KEEP(*(.initcall7.init))
		KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		__security_initcall_start = .;
		KEEP(*(.security_initcall.init))
		__security_initcall_end = .;
	}
	/* The archive unpacked into rootfs at start-up. */
	. = ALIGN(4);
	.init.ramfs : AT(ADDR(.init.ramfs) - LOAD_OFFSET) {
		__initramfs_start = .;
		KEEP(*(.init.ramfs))
		__initramfs_end = .;
	}
	/* Self-patching records, consumed at boot. */
	. = ALIGN(4);
	.altinstructions : AT(ADDR(.altinstructions) - LOAD_OFFSET) {
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
	}
	.altinstr_replacement : AT(ADDR(.altinstr_replacement) - LOAD_OFFSET) {
		KEEP(*(.altinstr_replacement))
	}
	. = ALIGN(4);
	.parainstructions : AT(ADDR(.parainstructions) - LOAD_OFFSET) {
		__parainstructions = .;
		KEEP(*(.parainstructions))
		__parainstructions_end = .;
	}
	. = ALIGN(4096);
	.data.percpu : AT(ADDR(.data.percpu) - LOAD_OFFSET) {
		__per_cpu_start = .;
		*(.data.percpu)
		*(.data.percpu.shared_aligned)
		__per_cpu_end = .;
	}
	. = ALIGN(4096);
	__init_end = .;

	/* The multiboot hand-over runs with paging off: linked at its load address. */
	_handover_phys = . - LOAD_OFFSET;
	.handover _handover_phys : AT(_handover_phys) {
		*(.handover.text)
		*(.handover.data)
	}
	. = ADDR(.handover) + SIZEOF(.handover) + LOAD_OFFSET;

	. = ALIGN(4096);
	.bss : AT(ADDR(.bss) - LOAD_OFFSET) {
		__bss_start = .;
		*(.bss.page_aligned)
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	}
	. = ALIGN(4096);
	_end = .;
	/* The entry code builds the initial page tables from here on. */
	pg0 = .;

	/* Nothing runs global constructors: a record that needs one must be
	 * constant-initialised or set up by its subsystem's start-up code. */
	.init_array : {
		__ctors_start = .;
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
		__ctors_end = .;
	}
	ASSERT(__ctors_end == __ctors_start, "global constructors found (.init_array/.ctors): nothing would run them")

	/DISCARD/ : {
		*(.comment)
		*(.note*)
		*(.eh_frame*)
		*(.exit.text)
		*(.exit.data)
	}
}
