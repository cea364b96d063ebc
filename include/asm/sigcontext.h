// The FPU state in a signal frame as user programs see it: the classic x87
// record, then (magic 0) the processor's FXSAVE image. Plain definitions, so
// user programs may include this header as well.
#pragma once

struct _fpreg {
	unsigned short significand[4];
	unsigned short exponent;
};
struct _fpxreg {
	unsigned short significand[4];
	unsigned short exponent;
	unsigned short padding[3];
};
struct _xmmreg {
	unsigned long element[4];
};

struct _fpstate {
	// The classic environment and registers.
	unsigned long cw, sw, tag, ipoff, cssel, dataoff, datasel;
	struct _fpreg _st[8];
	unsigned short status;
	unsigned short magic; // 0xffff: classic state only
	// The FXSAVE image.
	unsigned long _fxsr_env[6];
	unsigned long mxcsr;
	unsigned long reserved;
	struct _fpxreg _fxsr_st[8];
	struct _xmmreg _xmm[8];
	unsigned long padding[56];
};
static_assert(sizeof(struct _fpstate) == 624, "the signal-frame FPU state is 624 bytes");
static_assert(__builtin_offsetof(struct _fpstate, status) == 108);
static_assert(__builtin_offsetof(struct _fpstate, _fxsr_env) == 112);
static_assert(__builtin_offsetof(struct _fpstate, mxcsr) == 136);

#define X86_FXSR_MAGIC 0x0000

// The registers a signal frame saves and sigreturn restores: each selector
// a 16-bit value in a 32-bit word, the FPU state's user address (0 when the
// task had none), and the first word of the mask to restore.
struct sigcontext {
	unsigned short gs, __gsh;
	unsigned short fs, __fsh;
	unsigned short es, __esh;
	unsigned short ds, __dsh;
	unsigned long edi, esi, ebp, esp, ebx, edx, ecx, eax;
	unsigned long trapno, err, eip;
	unsigned short cs, __csh;
	unsigned long eflags, esp_at_signal;
	unsigned short ss, __ssh;
	struct _fpstate *fpstate;
	unsigned long oldmask, cr2;
};
static_assert(sizeof(struct sigcontext) == 88, "the signal context is 88 bytes");
static_assert(__builtin_offsetof(struct sigcontext, eax) == 44);
static_assert(__builtin_offsetof(struct sigcontext, eip) == 56);
static_assert(__builtin_offsetof(struct sigcontext, fpstate) == 76);
static_assert(__builtin_offsetof(struct sigcontext, cr2) == 84);
