// Virtual-8086 mode: the records of the vm86 and vm86old calls as user
// programs see them, and what the entry code, the trap handlers and the
// process code call. The records are plain definitions, so user programs
// may include this header as well.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// Flags the vm86 code may change, and those it is shown.
#define SAFE_MASK 0xDD5
#define RETURN_MASK 0xDFF

#define VM86_TYPE(retval) ((retval) & 0xff)
#define VM86_ARG(retval) ((retval) >> 8)
// Why vm86 mode returned to the 32-bit caller (low byte of eax).
#define VM86_SIGNAL 0
#define VM86_UNKNOWN 1
#define VM86_INTx 2
#define VM86_STI 3
#define VM86_PICRETURN 4
#define VM86_TRAP 6

// The vm86 subfunctions.
#define VM86_PLUS_INSTALL_CHECK 0
#define VM86_ENTER 1
#define VM86_ENTER_NO_BYPASS 2
#define VM86_REQUEST_IRQ 3
#define VM86_FREE_IRQ 4
#define VM86_GET_IRQ_BITS 5
#define VM86_GET_AND_RESET_IRQ 6

#define VM86_SCREEN_BITMAP 0x0001
#define CPU_086 0
#define CPU_186 1
#define CPU_286 2
#define CPU_386 3
#define CPU_486 4
#define CPU_586 5

struct vm86_regs {
	long ebx, ecx, edx, esi, edi, ebp, eax;
	long __null_ds, __null_es, __null_fs, __null_gs;
	long orig_eax, eip;
	unsigned short cs, __csh;
	long eflags, esp;
	unsigned short ss, __ssh;
	unsigned short es, __esh;
	unsigned short ds, __dsh;
	unsigned short fs, __fsh;
	unsigned short gs, __gsh;
};
static_assert(sizeof(struct vm86_regs) == 84, "vm86_regs is 84 bytes");

struct revectored_struct {
	unsigned long __map[8]; // 256 bits
};

struct vm86_struct {
	struct vm86_regs regs;
	unsigned long flags;
	unsigned long screen_bitmap;
	unsigned long cpu_type;
	struct revectored_struct int_revectored;
	struct revectored_struct int21_revectored;
};
static_assert(sizeof(struct vm86_struct) == 160, "vm86_struct is 160 bytes");

struct vm86plus_info_struct {
	unsigned long force_return_for_pic : 1;
	unsigned long vm86dbg_active : 1;
	unsigned long vm86dbg_TFpendig : 1;
	unsigned long unused : 28;
	unsigned long is_vm86pus : 1;
	unsigned char vm86dbg_intxxtab[32];
};

struct vm86plus_struct {
	struct vm86_regs regs;
	unsigned long flags;
	unsigned long screen_bitmap;
	unsigned long cpu_type;
	struct revectored_struct int_revectored;
	struct revectored_struct int21_revectored;
	struct vm86plus_info_struct vm86plus;
};
static_assert(sizeof(struct vm86plus_struct) == 196, "vm86plus_struct is 196 bytes");

struct pt_regs;
struct task_struct;
struct kernel_vm86_regs;

// Leaves vm86 mode: gives the 32-bit frame of the vm86 call to go on with.
KAPI struct pt_regs *save_v86_state(struct kernel_vm86_regs *regs);
// 0 handled, 1 the caller's.
KAPI int handle_vm86_trap(struct kernel_vm86_regs *regs, long error_code, int trapno);
KAPI void handle_vm86_fault(struct kernel_vm86_regs *regs, long error_code);
KAPI void release_vm86_irqs(struct task_struct *task);
