// The machine end of restart, halt and power-off: the operations table, the
// shutdown onto one processor, and the three ways to reset a PC: the
// keyboard controller's reset line followed by a forced triple fault, or a
// jump to the BIOS reset vector after a return to real mode.
#include <kavix/reboot.h>
#include <kavix/sched.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/delay.h>
#include <kavix/start_kernel.h>
#include <asm/io.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/paravirt.h>
#include <asm/irqflags.h>
#include <asm/mc146818rtc.h>
#include <asm/smp.h>
#include <asm/processor.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/hpet.h>

void (*pm_power_off)(void);
void (*pm_power_off_prepare)(void);

int reboot_mode;      // stored at 0x472 for the BIOS: 0x1234 warm, 0 cold
int reboot_thru_bios; // 1: through the BIOS reset vector
int reboot_cpu = -1;  // where the shutdown runs; -1 no choice

// "reboot=" words; only the first letter of each counts.
static int __init reboot_setup(char *str)
{
	for (;;) {
		switch (*str) {
		case 'w':
			reboot_mode = 0x1234;
			break;
		case 'c':
			reboot_mode = 0;
			break;
		case 'b':
			reboot_thru_bios = 1;
			break;
		case 'h':
			reboot_thru_bios = 0;
			break;
		case 's':
			if (str[1] >= '0' && str[1] <= '9') {
				reboot_cpu = str[1] - '0';
				if (str[2] >= '0' && str[2] <= '9')
					reboot_cpu = reboot_cpu * 10 + str[2] - '0';
			}
			break;
		}
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("reboot=", reboot_setup);

// ---- the reset methods ----------------------------------------------------------------

// Loading this as the interrupt table makes the next exception shut the
// processor down.
static const struct desc_ptr no_idt = {0, 0};

// Three descriptors for the way back to real mode: null; a 16-bit code
// segment at 0 (selector 0x08); a 16-bit data segment at 0x100 (0x10), the
// base the value 0x10 also gives in real mode.
static const unsigned long long real_mode_gdt_entries[3] = {
	0x0000000000000000ULL,
	0x00009a000000ffffULL,
	0x000092000100ffffULL,
};
static const struct desc_ptr real_mode_gdt = {sizeof(real_mode_gdt_entries) - 1,
					      (unsigned long)real_mode_gdt_entries};
static const struct desc_ptr real_mode_idt = {0x3ff, 0}; // the real-mode vector table

// 16-bit code: paging and protection off with the caches disabled (and
// flushed when the processor has those bits), then on into the code copied
// behind it.
static const unsigned char real_mode_switch[] = {
	0x66, 0x0f, 0x20, 0xc0,                   // movl %cr0, %eax
	0x66, 0x83, 0xe0, 0x11,                   // andl $0x00000011, %eax
	0x66, 0x0d, 0x00, 0x00, 0x00, 0x60,       // orl $0x60000000, %eax
	0x66, 0x0f, 0x22, 0xc0,                   // movl %eax, %cr0
	0x66, 0x0f, 0x22, 0xd8,                   // movl %eax, %cr3
	0x66, 0x0f, 0x20, 0xc3,                   // movl %cr0, %ebx
	0x66, 0x81, 0xe3, 0x00, 0x00, 0x00, 0x60, // andl $0x60000000, %ebx
	0x74, 0x02,                               // jz 1f
	0x0f, 0x09,                               // wbinvd
	0x24, 0x10,                               // 1: andb $0x10, %al
	0x66, 0x0f, 0x22, 0xc0,                   // movl %eax, %cr0
};
static_assert(sizeof(real_mode_switch) == 43);
static const unsigned char jump_to_bios[] = {0xea, 0x00, 0x00, 0xff, 0xff}; // ljmp $0xffff, $0x0000

KAPI void __noreturn machine_real_restart(const unsigned char *code, int length)
{
	local_irq_disable();

	// A shutdown status of 0 tells the BIOS to reset normally.
	spin_lock(&rtc_lock);
	CMOS_WRITE(0x00, 0x8f);
	spin_unlock(&rtc_lock);

	// Low virtual addresses map physical memory one to one as well, so
	// the code below still runs when paging goes off.
	memcpy(swapper_pg_dir, swapper_pg_dir + USER_PTRS_PER_PGD, sizeof(swapper_pg_dir[0]) * KERNEL_PGD_PTRS);
	write_cr3(__pa(swapper_pg_dir));

	// The warm-boot word of the BIOS data area; the empty asm keeps the
	// compiler from treating a fixed low address as an empty object.
	volatile unsigned short *warm_boot = (volatile unsigned short *)0x472;
	__asm__("" : "+r"(warm_boot));
	*warm_boot = reboot_mode;

	// The switch and the caller's code at the end of the first page,
	// behind the BIOS data.
	memcpy((void *)(0x1000 - sizeof(real_mode_switch) - 100), real_mode_switch, sizeof(real_mode_switch));
	memcpy((void *)(0x1000 - 100), code, length);

	load_idt(&real_mode_idt);
	load_gdt(&real_mode_gdt);
	__asm__ __volatile__("movl %0, %%ds\n\t"
			     "movl %0, %%es\n\t"
			     "movl %0, %%fs\n\t"
			     "movl %0, %%gs\n\t"
			     "movl %0, %%ss\n\t"
			     "ljmp $0x0008, %1"
			     :
			     : "r"(0x0010), "i"(0x1000 - sizeof(real_mode_switch) - 100));
	__builtin_unreachable();
}

// Board-specific fixes before a reset: none are needed here.
static void mach_reboot_fixups(void) {}

// Reads the controller's status until its input buffer is empty, at most
// 65,536 times.
static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		io_delay();
	}
}

static void pause(void) { udelay(50); }

// Pulse the reset line; failing that, rewrite the command byte with the
// system flag set and the keyboard off, and pulse again.
static void kbd_controller_reset(void)
{
	for (int i = 0; i < 10; i++) {
		kb_wait();
		pause();
		outb(0xfe, 0x64);
		pause();
	}
	for (int i = 0; i < 10; i++) {
		outb(0x20, 0x64);
		pause();
		kb_wait();
		pause();
		unsigned char cmd = inb(0x60);
		pause();
		kb_wait();
		pause();
		outb(0x60, 0x64);
		pause();
		kb_wait();
		pause();
		outb(cmd | 0x14, 0x60);
		pause();
		kb_wait();
		pause();
		outb(0xfe, 0x64);
		pause();
	}
}

// ---- the native operations ----------------------------------------------------------

static void native_machine_emergency_restart(void)
{
	if (reboot_thru_bios)
		machine_real_restart(jump_to_bios, sizeof(jump_to_bios));

	*((volatile unsigned short *)__va(0x472)) = reboot_mode;
	for (;;) {
		mach_reboot_fixups();
		kbd_controller_reset();
		load_idt(&no_idt);
		__asm__ __volatile__("int3");
	}
}

// Everything else stops; the shutdown runs on the chosen processor, and
// the interrupt controllers and HPET go back to how the firmware leaves
// them, which is what a kernel entered by kexec expects to find.
static void native_machine_shutdown(void)
{
	int cpu = 0;
	if (reboot_cpu != -1 && reboot_cpu < (int)NR_CPUS && cpu_online(reboot_cpu))
		cpu = reboot_cpu;
	if (!cpu_online(cpu))
		cpu = smp_processor_id();
	set_cpus_allowed(current, cpumask_of_cpu(cpu));
	smp_send_stop();
	lapic_shutdown();
	disable_IO_APIC();
	hpet_disable();
}

static void native_machine_restart(char *)
{
	machine_shutdown();
	machine_emergency_restart();
}

// The caller decides what follows a halt.
static void native_machine_halt(void) {}

static void native_machine_power_off(void)
{
	if (pm_power_off) {
		machine_shutdown();
		pm_power_off();
	}
}

static void native_machine_crash_shutdown(struct pt_regs *) {}

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

KAPI void machine_restart(char *cmd) { machine_ops.restart(cmd); }
KAPI void machine_halt(void) { machine_ops.halt(); }
KAPI void machine_power_off(void) { machine_ops.power_off(); }
KAPI void machine_shutdown(void) { machine_ops.shutdown(); }
KAPI void machine_emergency_restart(void) { machine_ops.emergency_restart(); }
