// The vDSO page and the SYSENTER set-up as the rest of the kernel sees them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/fixmap.h>

struct linux_binprm;
struct page;

// The compatibility address of the vDSO: the fixmap slot just below the top.
#define VDSO_HIGH_BASE fix_to_virt(FIX_VDSO)
#define FIXADDR_USER_START VDSO_HIGH_BASE
#define FIXADDR_USER_END (VDSO_HIGH_BASE + PAGE_SIZE)
#define VDSO_ENTRY_OFFSET 0x400       // __kernel_vsyscall
#define VDSO_SYSENTER_RETURN 0x416    // where sysexit returns
#define VDSO_SIGRETURN_OFFSET 0x500   // __kernel_sigreturn
#define VDSO_RT_SIGRETURN_OFFSET 0x600 // __kernel_rt_sigreturn

// 0 no vDSO, 1 at a free address per process, 2 at VDSO_HIGH_BASE.
KAPI unsigned int vdso_enabled;
KAPI void *syscall_page;
KAPI struct page *syscall_pages[2];

// The two prebuilt images (arch/x86/vdso), linked into the image.
KAPI const char vsyscall_int80_start[], vsyscall_int80_end[];
KAPI const char vsyscall_sysenter_start[], vsyscall_sysenter_end[];

KAPI void sysenter_entry(void);
KAPI void sysenter_setup(void);
KAPI void enable_sep_cpu(void);
KAPI int arch_setup_additional_pages(struct linux_binprm *bprm, int exstack, unsigned long map_address);
