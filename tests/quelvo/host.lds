/* The test host runs from the top 4 MB of every address space it shares
 * with the guest, and is loaded 4 MB-aligned just above the guest's
 * memory. */
HOST_VIRT = 0xffc00000;
HOST_PHYS = 0x08000000;
ENTRY(host_start)
SECTIONS
{
	. = HOST_VIRT;
	.text : AT(HOST_PHYS) { *(.multiboot) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	host_load_end = .;
	.bss : { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(4096);
	host_bss_end = .;
	/DISCARD/ : { *(.eh_frame) *(.comment) *(.note*) }
}
