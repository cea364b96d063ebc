// Kernel-wide helpers: formatting and logging, consistency checks, panic and
// taint, and the small arithmetic helpers everyone uses.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>

#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
#define ALIGN(x, a) (((x) + (a) - 1) & ~((__typeof__(x))(a) - 1))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define LONG_MAX ((long)(~0UL >> 1))
#define INT_MAX __INT_MAX__
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))

KAPI void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;
KAPI const char *print_tainted(void);
KAPI void add_taint(unsigned flag);
KAPI int tainted;
KAPI int panic_timeout;
// Set once start-up has its own interrupt handlers in place and enables
// interrupts; before that only the early table would see them.
KAPI bool early_boot_irqs_enabled;
KAPI int panic_on_oops;
KAPI long (*panic_blink)(long time);
KAPI struct atomic_notifier_head panic_notifier_list;
KAPI int kernel_text_csum_broken;

#define TAINT_PROPRIETARY_MODULE (1 << 0)
#define TAINT_FORCED_MODULE (1 << 1)
#define TAINT_UNSAFE_SMP (1 << 2)
#define TAINT_FORCED_RMMOD (1 << 3)
#define TAINT_MACHINE_CHECK (1 << 4)
#define TAINT_BAD_PAGE (1 << 5)
#define TAINT_USER (1 << 6)
#define TAINT_DIE (1 << 7)

KAPI void oops_enter(void);
KAPI void oops_exit(void);
KAPI int oops_may_print(void);
KAPI int init_oops_id(void);
KAPI int pause_on_oops;

KAPI void bust_spinlocks(int yes);
KAPI int debug_locks;
KAPI int debug_locks_silent;
KAPI int debug_locks_off(void);
