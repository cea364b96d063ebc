// The unit tests' printk (see fake_printk.h). Built with the C library's
// vsnprintf, so hosted.h must not be included here.
#include "fake_printk.h"
#include <cstdarg>
#include <cstdio>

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

// By hand rather than with <regex>, which alone made this file take seconds
// to compile. A report's file name runs to the first colon or newline; only
// a colon, digits and a space after it make a line number.
std::string printk_log_masked()
{
	static const std::string tag = "WARNING: at ";
	const std::string &log = printk_log();
	std::string out;
	size_t pos = 0, at;
	while ((at = log.find(tag, pos)) != std::string::npos) {
		size_t file = at + tag.size();
		size_t colon = log.find_first_of(":\n", file);
		if (colon != std::string::npos && colon > file && log[colon] == ':') {
			size_t end = colon + 1;
			while (end < log.size() && log[end] >= '0' && log[end] <= '9')
				end++;
			if (end > colon + 1 && end < log.size() && log[end] == ' ') {
				out.append(log, pos, colon + 1 - pos);
				out += "N ";
				pos = end + 1;
				continue;
			}
		}
		out.append(log, pos, file - pos);
		pos = file;
	}
	out.append(log, pos, std::string::npos);
	return out;
}
