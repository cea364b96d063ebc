// The FPU records of ptrace and core dumps: the classic x87 record and the
// FXSAVE image. Plain definitions, so user programs may include this header.
#pragma once

struct user_i387_struct {
	long cwd, swd, twd, fip, fcs, foo, fos;
	long st_space[20]; // eight 10-byte registers
};
static_assert(sizeof(struct user_i387_struct) == 108);

struct user_fxsr_struct {
	unsigned short cwd, swd, twd, fop;
	long fip, fcs, foo, fos, mxcsr, reserved;
	long st_space[32];
	long xmm_space[32];
	long padding[56];
};
static_assert(sizeof(struct user_fxsr_struct) == 512);
