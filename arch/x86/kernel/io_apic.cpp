// IO-APIC routing. Scaffolding: only the switch that "nosmp"/"maxcpus=0" set
// exists until the IO-APIC set-up is built.
#include <asm/smp.h>

int skip_ioapic_setup;
