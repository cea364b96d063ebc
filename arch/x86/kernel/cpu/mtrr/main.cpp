// Memory type range registers.
#include <asm/processor.h>

// Filled in when the MTRR core and its back-ends are built: until then the
// firmware's settings stay as they are on every CPU.
KAPI void mtrr_bp_init(void) {}
KAPI void mtrr_ap_init(void) {}
