// Firmware images fetched from user space by name: a temporary device of
// the class "firmware" announces the request and an agent writes the image
// into its "data" file between "1" and "0" written to "loading".
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct device;
struct module;

#define FIRMWARE_NAME_MAX 30

struct firmware {
	size_t size;
	u8 *data; // virtually contiguous
};

KAPI int request_firmware(const struct firmware **fw, const char *name, struct device *device) __must_check;
KAPI int request_firmware_nowait(struct module *module, int uevent, const char *name, struct device *device,
				 void *context, void (*cont)(const struct firmware *fw, void *context)) __must_check;
KAPI void release_firmware(const struct firmware *fw);
KAPI int firmware_class_init(void);
KAPI void firmware_class_exit(void);
