// Matching the machine against tables of firmware (SMBIOS/DMI) strings, for
// quirks keyed on a system's vendor, product or BIOS.
#pragma once

#include <kavix/compiler.h>

enum dmi_field {
	DMI_NONE,
	DMI_BIOS_VENDOR,
	DMI_BIOS_VERSION,
	DMI_BIOS_DATE,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_PRODUCT_VERSION,
	DMI_PRODUCT_SERIAL,
	DMI_PRODUCT_UUID,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
	DMI_BOARD_VERSION,
	DMI_STRING_MAX,
};

struct dmi_strmatch {
	unsigned char slot;
	char substr[79];
};

// A row matches when every listed field contains its text; the callback
// returns nonzero to stop the walk.
struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) { a, b }

KAPI int dmi_check_system(const struct dmi_system_id *list);
KAPI const char *dmi_get_system_info(int field);
