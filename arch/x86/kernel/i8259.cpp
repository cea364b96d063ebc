// The 8259A interrupt controllers and the interrupt vectors. Scaffolding:
// the controllers are left as the firmware set them (all lines masked by the
// loader) until interrupt handling is built.
#include <kavix/compiler.h>

KAPI void native_init_IRQ(void) {}
