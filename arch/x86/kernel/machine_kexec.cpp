// The machine half of kexec: the crash kernel's memory.
#include <asm/setup.h>

// Filled in when the machine half of kexec is built: until then no crash
// kernel can be loaded, so no memory is set aside for one.
KAPI void reserve_crashkernel(void) {}
