// The MTRR core for units tested without it: the registers stay as they are.
#include "hosted.h"
#include <asm/processor.h>
#include <asm/mtrr.h>

void mtrr_bp_init(void) {}
void mtrr_ap_init(void) {}
