// Processor numbering for the SMP kernel.
#pragma once

#include <asm/thread_info.h>

#define NR_CPUS 32

#define raw_smp_processor_id() (current_thread_info()->cpu)
#define smp_processor_id() raw_smp_processor_id()

#include <kavix/compiler.h>

// Calls on other processors, from the cross-processor call code.
KAPI int smp_call_function(void (*func)(void *info), void *info, int retry, int wait);
KAPI int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int nonatomic, int wait);
