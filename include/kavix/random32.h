// Cheap per-processor pseudo-random numbers (the three-component Tausworthe
// generator taus88) for back-off, port choice and the like; not for secrets.
#pragma once
#include <kavix/types.h>
#include <kavix/compiler.h>

struct rnd_state {
	u32 s1, s2, s3;
};

KAPI u32 random32(void);
KAPI u32 __random32(struct rnd_state *state);
KAPI void srandom32(u32 entropy);
KAPI void __set_random32(struct rnd_state *state, unsigned long seed);
KAPI int random32_init(void);
KAPI int random32_reseed(void);
