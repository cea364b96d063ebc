// The ACPI bus. Scaffolding: the start-up entry points below are empty
// until ACPI is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void acpi_early_init(void) {}
