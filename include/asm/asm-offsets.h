// Offsets that assembly code uses into C++ records; each is checked against
// the record by a static_assert next to the record's definition.
#pragma once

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
