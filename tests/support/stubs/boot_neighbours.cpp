// What the boot-time patching pass touches in other units: the NMI hold-off
// and the freeing of boot memory (nothing to free in a test).
#include "hosted.h"
#include <asm/traps.h>
#include <kavix/mm.h>

extern "C" {
void stop_nmi(void) {}
void restart_nmi(void) {}
void free_init_pages(const char *what, unsigned long begin, unsigned long end) {}
}
