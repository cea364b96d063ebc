// Port I/O for unit tests: see stubs.h.
#include "hosted.h"
#include "stubs.h"
#include <asm/io.h>

namespace stubs {
u8 (*port_read)(u16 port);
void (*port_write)(u8 v, u16 port);
} // namespace stubs

extern "C" void kt_outb(u8 v, u16 port)
{
	if (stubs::port_write)
		stubs::port_write(v, port);
}

extern "C" u8 kt_inb(u16 port) { return stubs::port_read ? stubs::port_read(port) : 0xff; }
