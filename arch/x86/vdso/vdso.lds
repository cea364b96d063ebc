/*
 * Layout of the vDSO image "kavix-gate.so.1": one page, the ELF and dynamic
 * headers first, the code at 0x400 (__kernel_vsyscall), 0x500
 * (__kernel_sigreturn) and 0x600 (__kernel_rt_sigreturn). Linked at 0; the
 * kernel relocates the copy it maps.
 */
ENTRY(__kernel_vsyscall)

SECTIONS
{
	. = SIZEOF_HEADERS;
	.hash		: { *(.hash) }			:text
	.dynsym		: { *(.dynsym) }
	.dynstr		: { *(.dynstr) }
	.gnu.version	: { *(.gnu.version) }
	.gnu.version_d	: { *(.gnu.version_d) }
	.gnu.version_r	: { *(.gnu.version_r) }
	.dynamic	: { *(.dynamic) }		:text	:dynamic
	.eh_frame_hdr	: { *(.eh_frame_hdr) }		:text	:eh_frame_hdr
	.eh_frame	: { KEEP (*(.eh_frame)) }	:text
	.note		: { *(.note.*) }		:text	:note
	. = 0x400;
	.text		: { *(.text) }			:text	=0x90909090
	/DISCARD/	: { *(.data .data.* .bss .bss.* .comment .note.GNU-stack .got*) }
}

PHDRS
{
	text PT_LOAD FILEHDR PHDRS FLAGS(5);
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
	eh_frame_hdr 0x6474e550;
}

VERSION
{
	KAVIX_2.5 {
	global:
		__kernel_vsyscall;
		__kernel_sigreturn;
		__kernel_rt_sigreturn;
	local: *;
	};
}
