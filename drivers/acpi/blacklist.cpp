// The firmware blacklist of the ACPI interpreter (tables from vendors and
// dates known to be broken). Scaffolding: filled in when the ACPI interpreter
// is built; until then no firmware is refused.
#include <kavix/acpi.h>

KAPI int acpi_blacklisted(void) { return 0; }
