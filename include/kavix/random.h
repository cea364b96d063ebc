// Random bytes: the entropy pools behind get_random_bytes, /dev/random and
// /dev/urandom, and the timing samples that feed them.
#pragma once
#include <kavix/compiler.h>

struct file_operations;

KAPI void get_random_bytes(void *buf, int nbytes);
// A version-4 UUID.
KAPI void generate_random_uuid(unsigned char uuid_out[16]);
// The input pool's entropy estimate in bits.
KAPI int random_entropy_count(void);
// kernel.random/ of the sysctl tree.
struct ctl_table;
KAPI struct ctl_table random_table[];

// Timing samples of interrupts, input events.
KAPI void rand_initialize_irq(int irq);
KAPI void add_interrupt_randomness(int irq);
KAPI void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);

KAPI const struct file_operations random_fops;
KAPI const struct file_operations urandom_fops;
