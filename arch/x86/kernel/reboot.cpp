// Restarting the machine. Scaffolding until the reboot methods are built: the
// emergency restart pulses the keyboard controller's reset line and, should
// that fail, forces a triple fault.
#include <kavix/reboot.h>
#include <asm/io.h>

KAPI void machine_emergency_restart(void)
{
	for (int i = 0; i < 10; i++) {
		for (int j = 0; j < 0x10000; j++)
			if ((inb(0x64) & 0x02) == 0)
				break;
		outb(0xfe, 0x64);
	}
	static const struct __attribute__((packed)) {
		unsigned short limit;
		unsigned long base;
	} no_idt = {0, 0};
	__asm__ __volatile__("lidt %0; int3" : : "m"(no_idt));
}
