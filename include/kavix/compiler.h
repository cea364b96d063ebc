// Compiler attributes and section placement shared by every unit.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define __used __attribute__((used))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
// An entry of a table the linker gathers from many units (start-up calls,
// options, parameters, suites): kept, and kept in the order of its unit on
// the link line even when the units are optimised together at link time,
// since start-up order and the grouping of a unit's entries depend on it.
#define __table_entry __attribute__((used, no_reorder))
// The C library's headers (in the hosted unit tests) define it the same way.
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __cold __attribute__((cold))
// Results a caller must look at: a dropped error leaves work half done.
#ifndef __must_check
#define __must_check __attribute__((warn_unused_result))
#endif

// An exported function with one or two hot callers in other units, which
// the link-time optimiser is to put in line there (the exported copy
// serves everyone else). GCC cannot vouch for the attribute within the
// defining unit, where the function is not inline, and says so: wrap the
// definitions in LINK_INLINE_BEGIN and LINK_INLINE_END, which turn that
// warning off.
#define __link_inline __attribute__((always_inline))
#define LINK_INLINE_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wattributes\"")
#define LINK_INLINE_END _Pragma("GCC diagnostic pop")

// The scheduler's text: a sleeping task's wait channel is the first return
// address outside it, found by walking its frame-pointer chain, so these
// functions keep frame pointers while the rest of the kernel does without.
#define __sched __attribute__((section(".sched.text"), optimize("no-omit-frame-pointer")))
// The two switching functions, which need every register, go without a
// frame pointer: schedule()'s switch pushes a link to the frame record its
// prologue leaves instead (switch_to_linked), and a task switched out by
// schedule_user_return() stays runnable, which the walk never follows.
#define __sched_no_frame __attribute__((section(".sched.text")))

// The probe machinery and the trap paths it runs from, which a kernel probe
// may not be placed on: a breakpoint there would trap again and again.
#ifndef __KAVIX_HOSTED_TEST
#define __kprobes __section(".kprobes.text")
#else
#define __kprobes
#endif

// Boot-only code and data: freed once start-up is over.
#ifndef __KAVIX_HOSTED_TEST
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#else
#define __init
#define __initdata
#define __initconst
#endif

#define barrier() __asm__ __volatile__("" ::: "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Initialisers of 4, 32 and 256 equal elements, for tables that start out
// all "none" rather than all zero.
#define FILL4(x) x, x, x, x
#define FILL32(x) FILL4(x), FILL4(x), FILL4(x), FILL4(x), FILL4(x), FILL4(x), FILL4(x), FILL4(x)
#define FILL256(x) FILL32(x), FILL32(x), FILL32(x), FILL32(x), FILL32(x), FILL32(x), FILL32(x), FILL32(x)

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

// Everything the kernel exports or the symbol table shows keeps its C name.
#define KAPI extern "C"

// The kernel passes the first three word arguments in EAX, EDX and ECX. A
// function that assembly calls with its arguments on the stack says so: the
// system-call handlers, whose arguments are the saved frame's words. Those
// words go back to user space, so such a function must never end in a
// sibling call, which would store the callee's arguments over its own. Unit
// tests are built with the stack convention throughout.
#ifdef __KAVIX_HOSTED_TEST
#define asmlinkage
#else
#define asmlinkage __attribute__((regparm(0), optimize("no-optimize-sibling-calls")))
#endif
