// The unit tests' printk (see fake_printk.h). Built with the C library's
// vsnprintf, so hosted.h must not be included here.
#include "fake_printk.h"
#include <cstdarg>
#include <cstdio>
#include <regex>

std::string &printk_log()
{
	static std::string log;
	return log;
}

extern "C" int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk_log() += buf;
	return n;
}

std::string printk_log_masked()
{
	static const std::regex line_no("(WARNING: at [^:\n]+):[0-9]+ ");
	return std::regex_replace(printk_log(), line_no, "$1:N ");
}
