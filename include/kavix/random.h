// Random bytes for the kernel's own use.
#pragma once
#include <kavix/compiler.h>
KAPI void get_random_bytes(void *buf, int nbytes);

// The entropy pool's interrupt-timing input.
KAPI void rand_initialize_irq(int irq);
KAPI void add_interrupt_randomness(int irq);
