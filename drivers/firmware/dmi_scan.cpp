// The firmware's machine identification strings. Scaffolding: the SMBIOS
// table scan is filled in when the DMI scan of the firmware interfaces is
// built; until then no string is known and no quirk table matches.
#include <kavix/dmi.h>

KAPI const char *dmi_get_system_info(int field) { return nullptr; }

KAPI int dmi_check_system(const struct dmi_system_id *list) { return 0; }
