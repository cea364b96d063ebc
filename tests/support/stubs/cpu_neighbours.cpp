// What processor identification touches in other units (the TSC, the idle
// routines, the double-fault task, the user-copy tuning, the address-space
// randomisation switch), for tests of identification alone.
#include "hosted.h"
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/uaccess.h>
#include <kavix/mm.h>

extern "C" {
unsigned int cpu_khz;
int tsc_disable;
void mark_tsc_unstable(const char *reason) {}
int force_mwait;
void select_idle_routine(const struct cpuinfo_x86 *c) {}
struct tss_struct doublefault_tss;
struct movsl_mask movsl_mask;
int randomize_va_space;
}
