// panic for unit tests: a panic is always a failure, so the test program
// stops with the message.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include "hosted.h"
#include <kavix/kernel.h>

extern "C" void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("panic: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	abort();
}
