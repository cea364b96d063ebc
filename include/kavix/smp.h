// Processor numbering for the SMP kernel.
#pragma once

#include <asm/thread_info.h>

#define NR_CPUS 32

#define raw_smp_processor_id() (current_thread_info()->cpu)
#define smp_processor_id() raw_smp_processor_id()
