// What the shared stand-ins in tests/support/stubs/ let a test observe.
// Include after hosted.h.
#pragma once

#include <kavix/types.h>

struct sysdev_class;
struct sys_device;

namespace stubs {
// dump_stack calls so far; a test may reset it.
extern int dump_stack_calls;
// Byte port accesses (STUBS ports): no device answers, reads give all
// ones, unless a test's fake processor hooks them.
extern u8 (*port_read)(u16 port);
extern void (*port_write)(u8 v, u16 port);
// The last system-device class and device registered (STUBS sysdev).
extern struct sysdev_class *last_sysdev_class;
extern struct sys_device *last_sysdev;
} // namespace stubs
