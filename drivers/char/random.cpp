// Random bytes. The least the kernel needs until the entropy pools are built:
// a xorshift generator seeded from the time-stamp counter. Not for keys.
#include <kavix/random.h>
#include <kavix/types.h>

static u64 random_state;

static u64 next_random(void)
{
	if (!random_state) {
		u32 lo, hi;
		__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
		random_state = (((u64)hi << 32) | lo) ^ 0x9E3779B97F4A7C15ULL;
	}
	random_state ^= random_state << 13;
	random_state ^= random_state >> 7;
	random_state ^= random_state << 17;
	return random_state;
}

KAPI void get_random_bytes(void *buf, int nbytes)
{
	u8 *p = (u8 *)buf;
	while (nbytes > 0) {
		u64 r = next_random();
		for (int i = 0; i < 8 && nbytes > 0; i++, nbytes--)
			*p++ = (u8)(r >> (8 * i));
	}
}

// Filled in when the entropy pools are built: until then interrupt timings
// feed nothing, so a line has no state to set up and no sample to add.
KAPI void rand_initialize_irq(int irq) {}
KAPI void add_interrupt_randomness(int irq) {}
