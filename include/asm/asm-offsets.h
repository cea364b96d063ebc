// Offsets that assembly code uses into C++ records, and the constants it
// shares with C++ (which takes them from here); each is checked by a
// static_assert (arch/x86/kernel/asm-offsets.cpp, or next to the record).
#pragma once

#define THREAD_SIZE 4096
#define NR_IRQS 224
// The thread flags the exit path treats as work: all but the system-call
// tracing ones.
#define _TIF_WORK_MASK 0xff1e
// The entry code maps low memory up to this far past its initial page
// tables; the multiboot hand-over keeps the initial RAM disk above that.
#define INIT_MAP_BEYOND_END 0x424000

#define CPUINFO_x86 0
#define CPUINFO_x86_vendor 1
#define CPUINFO_x86_model 2
#define CPUINFO_x86_mask 3
#define CPUINFO_hard_math 6
#define CPUINFO_cpuid_level 8
#define CPUINFO_x86_capability 12
#define CPUINFO_x86_vendor_id 44

#define TI_task 0
#define TI_flags 8
#define TI_cpu 16
#define TI_preempt_count 20

#define __PAGE_OFFSET 0xC0000000
#define __KERNEL_CS 0x60
#define __KERNEL_DS 0x68
#define __USER_CS 0x73
#define __USER_DS 0x7b
#define __KERNEL_PERCPU 0xd8
#define __BOOT_CS 0x10
#define __BOOT_DS 0x18
