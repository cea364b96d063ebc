// Processor bring-up and cross-processor operations, replaceable as a table.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned max_cpus);
	int (*cpu_up)(unsigned cpu);
	void (*smp_cpus_done)(unsigned max_cpus);
	void (*smp_send_stop)(void);
	void (*smp_send_reschedule)(int cpu);
};

KAPI struct smp_ops smp_ops;

static inline void smp_send_stop(void) { smp_ops.smp_send_stop(); }

// Which processors share a package; set by the bring-up code, which may
// not be in the image (one core per package then).
#include <kavix/cpumask.h>
KAPI __weak cpumask_t cpu_core_map[NR_CPUS];

KAPI int skip_ioapic_setup;
KAPI int cpu_up(unsigned int cpu);
// Where the entry code sends a secondary processor.
KAPI void initialize_secondary(void);
