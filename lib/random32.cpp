// Per-processor taus88 generators (L'Ecuyer's three-component Tausworthe
// generator). The state is used without a lock: a preempted update may
// repeat a value, which non-cryptographic callers accept.
#include <kavix/random32.h>
#include <kavix/random.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <asm/percpu.h>

static DEFINE_PER_CPU(struct rnd_state, net_rand_state);

KAPI u32 __random32(struct rnd_state *state)
{
#define TAUSWORTHE(s, a, b, c, d) (((s & c) << d) ^ (((s << a) ^ s) >> b))
	state->s1 = TAUSWORTHE(state->s1, 13, 19, 4294967294UL, 12);
	state->s2 = TAUSWORTHE(state->s2, 2, 25, 4294967288UL, 4);
	state->s3 = TAUSWORTHE(state->s3, 3, 11, 4294967280UL, 17);
#undef TAUSWORTHE
	return state->s1 ^ state->s2 ^ state->s3;
}

KAPI void __set_random32(struct rnd_state *state, unsigned long seed)
{
	if (seed == 0)
		seed = 1;
	state->s1 = 69069u * (u32)seed;
	state->s2 = 69069u * state->s1;
	state->s3 = 69069u * state->s2;
	for (int i = 0; i < 6; i++)
		__random32(state);
}

KAPI u32 random32(void) { return __random32(&__get_cpu_var(net_rand_state)); }

KAPI void srandom32(u32 entropy)
{
	struct rnd_state *state = &__get_cpu_var(net_rand_state);
	__set_random32(state, state->s1 ^ entropy);
}

KAPI int __init random32_init(void)
{
	for (int i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			__set_random32(&per_cpu(net_rand_state, i), i + jiffies);
	return 0;
}
core_initcall(random32_init);

// The entropy pool has had time to fill by the last level.
KAPI int __init random32_reseed(void)
{
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_possible(i))
			continue;
		u32 seed;
		get_random_bytes(&seed, sizeof(seed));
		__set_random32(&per_cpu(net_rand_state, i), seed);
	}
	return 0;
}
late_initcall(random32_reseed);
