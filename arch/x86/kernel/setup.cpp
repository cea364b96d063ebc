// Machine set-up: the boot parameter page the entry code copied, and
// setup_arch, which runs the early options and hands back the command line.
// The memory map and paging parts of setup_arch arrive with memory management.
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/start_kernel.h>
#include <asm/setup.h>
#include <asm/page.h>

struct boot_params boot_params;
static char command_line[COMMAND_LINE_SIZE] __initdata;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;

KAPI void __init setup_arch(char **cmdline_p)
{
	// The loader's string need not end inside the copied 2048 bytes.
	boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	memcpy(&boot_cpu_data, &new_cpu_data, sizeof(new_cpu_data));

	if (boot_params.hdr.type_of_loader && boot_params.hdr.ramdisk_image) {
		initrd_start = (unsigned long)__va(boot_params.hdr.ramdisk_image);
		initrd_end = initrd_start + boot_params.hdr.ramdisk_size;
	}

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;
	parse_early_param();
}
