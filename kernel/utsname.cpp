// The system's names as uname reports them.
#include <asm/processor.h>

// Filled in when UTS namespaces are built: until then the host's machine
// name is the only one held; the boot processor's checks put its family in
// the digit ("i686").
static char init_machine[] = "i386";

KAPI char *init_utsname_machine(void) { return init_machine; }
