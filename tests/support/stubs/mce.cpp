// Machine-check set-up for units tested without it: nothing is switched on.
#include "hosted.h"
#include <asm/processor.h>

void mcheck_init(struct cpuinfo_x86 *c) {}
void stop_mce(void) {}
void restart_mce(void) {}
