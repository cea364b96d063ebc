// ve_printk for the networking units: an environment's messages land in
// the one printk log (fake_printk.h) the tests read. Built with the C
// library's vsnprintf, so hosted.h must not be included here.
#include "fake_printk.h"
#include <cstdarg>
#include <cstdio>

extern "C" int ve_printk(int, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk_log() += buf;
	return n;
}
