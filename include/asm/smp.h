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

KAPI int skip_ioapic_setup;
KAPI int cpu_up(unsigned int cpu);
