// The ISA bus: cards that cannot be enumerated. A driver says how many it
// could drive; each candidate device is kept only if the driver's match
// finds a card for it.
#pragma once

#include <kavix/compiler.h>
#include <kavix/device.h>

struct isa_driver {
	int (*match)(struct device *, unsigned int);
	int (*probe)(struct device *, unsigned int);
	int (*remove)(struct device *, unsigned int);
	void (*shutdown)(struct device *, unsigned int);
	int (*suspend)(struct device *, unsigned int, pm_message_t);
	int (*resume)(struct device *, unsigned int);
	struct device_driver driver;
	struct device *devices; // kept candidates, newest first
};

KAPI struct bus_type isa_bus_type;
KAPI int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev) __must_check;
KAPI void isa_unregister_driver(struct isa_driver *isa_driver);
KAPI int isa_bus_init(void);
