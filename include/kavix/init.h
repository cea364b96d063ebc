// Start-up plumbing: the initialisation-call levels, the option table of
// named and early command-line options, and the boot-only section markers.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#define __define_initcall(level, fn, id) \
	static initcall_t __initcall_##fn##id __table_entry __section(".initcall" level ".init") = fn

#define pure_initcall(fn) __define_initcall("0", fn, 0)
#define core_initcall(fn) __define_initcall("1", fn, 1)
#define postcore_initcall(fn) __define_initcall("2", fn, 2)
#define arch_initcall(fn) __define_initcall("3", fn, 3)
#define subsys_initcall(fn) __define_initcall("4", fn, 4)
#define fs_initcall(fn) __define_initcall("5", fn, 5)
#define rootfs_initcall(fn) __define_initcall("rootfs", fn, rootfs)
#define device_initcall(fn) __define_initcall("6", fn, 6)
#define late_initcall(fn) __define_initcall("7", fn, 7)
#define late_initcall_sync(fn) __define_initcall("7s", fn, 7s)
#define __initcall(fn) device_initcall(fn)
#ifndef MODULE
// A built-in unit starts at the device level and never ends.
#define module_init(fn) __initcall(fn)
#define module_exit(fn)
#else
// A loadable module's start and end are the functions its record names.
#define module_init(fn)                   \
	extern "C" int init_module(void); \
	extern "C" int __init init_module(void) { return fn(); }
#define module_exit(fn)                       \
	extern "C" void cleanup_module(void); \
	extern "C" void cleanup_module(void) { fn(); }
#endif

#define console_initcall(fn) \
	static initcall_t __initcall_##fn __table_entry __section(".con_initcall.init") = fn

// One entry of the option table: name ("root=" takes a value, "nosmp" not),
// handler, and whether it runs among the early options.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};
static_assert(sizeof(struct obs_kernel_param) == 12, "option table entries are three words");

#define __setup_param(str, unique_id, fn, early)                                          \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;        \
	static struct obs_kernel_param __setup_##unique_id __table_entry __section(".init.setup") \
		__aligned(sizeof(long)) = { __setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" const struct obs_kernel_param __setup_start[], __setup_end[];
extern "C" initcall_t __initcall_start[], __initcall_end[];
extern "C" initcall_t __con_initcall_start[], __con_initcall_end[];
extern "C" char __init_begin[], __init_end[];

#define COMMAND_LINE_SIZE 2048

KAPI char boot_command_line[COMMAND_LINE_SIZE];
KAPI char *saved_command_line;
KAPI unsigned int reset_devices;
KAPI int initcall_debug;

#define SYSTEM_BOOTING 0
#define SYSTEM_RUNNING 1
#define SYSTEM_HALT 2
#define SYSTEM_POWER_OFF 3
#define SYSTEM_RESTART 4
KAPI int system_state;

KAPI void parse_early_param(void);
KAPI const char kavix_banner[];
KAPI const char kavix_proc_banner[];
KAPI void __noreturn start_kernel(void);
