// Where a processor sits: its package and core numbers and the processors
// that share its core (hyper-threads) or its package.
#pragma once

#include <asm/processor.h>
#include <asm/smp.h>

#define topology_physical_package_id(cpu) (cpu_data(cpu).phys_proc_id)
#define topology_core_id(cpu) (cpu_data(cpu).cpu_core_id)
#define topology_core_siblings(cpu) (per_cpu(cpu_core_map, cpu))
#define topology_thread_siblings(cpu) (per_cpu(cpu_sibling_map, cpu))
