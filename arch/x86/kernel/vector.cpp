// Interrupt vectors for device interrupt numbers: 0x31 is the timer's (line
// 0) for good, the others are handed out from 0x39 upwards in steps of 8 so
// that consecutive interrupts land in different priority classes, wrapping
// to the next offset (0x32, 0x3a, ...) below the system vectors at 0xef.
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/bug.h>
#include <kavix/bitops.h>
#include <kavix/errno.h>
#include <kavix/spinlock.h>

#define NR_IRQ_VECTORS 1024

u8 irq_vector[NR_IRQ_VECTORS] = {FIRST_DEVICE_VECTOR, 0};
static DEFINE_SPINLOCK(vector_lock);

// Where the last search ended, and its offset within the step of 8.
static int current_vector = FIRST_DEVICE_VECTOR, current_offset;

KAPI int __assign_irq_vector(int irq)
{
	BUG_ON((unsigned)irq >= NR_IRQ_VECTORS);
	if (irq_vector[irq] > 0)
		return irq_vector[irq];

	int vector = current_vector, offset = current_offset;
	for (;;) {
		vector += 8;
		if (vector >= FIRST_SYSTEM_VECTOR) {
			offset = (offset + 1) % 8;
			vector = FIRST_DEVICE_VECTOR + offset;
		}
		if (vector == current_vector)
			return -ENOSPC;
		if (!test_and_set_bit(vector, used_vectors))
			break;
	}
	current_vector = vector;
	current_offset = offset;
	irq_vector[irq] = vector;
	return vector;
}

KAPI int assign_irq_vector(int irq)
{
	SpinIrqSaveGuard guard(&vector_lock);
	return __assign_irq_vector(irq);
}

// The timer keeps 0x31 and the system vectors are the APIC's: neither may
// ever be handed to a device.
KAPI void reserve_system_vectors(void)
{
	SpinIrqSaveGuard guard(&vector_lock);
	set_bit(FIRST_DEVICE_VECTOR, used_vectors);
	for (int i = FIRST_SYSTEM_VECTOR; i < 256; i++)
		set_bit(i, used_vectors);
}

