// printf-style formatting with the C library, for fakes of kernel calls
// that take a format (request_module and the like). Include before hosted.h,
// which renames the library's vsnprintf.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string host_vformat(const char *fmt, va_list ap)
{
	char text[128];
	vsnprintf(text, sizeof(text), fmt, ap);
	return text;
}
