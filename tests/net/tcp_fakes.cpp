// The kernel around the TCP engine in its unit tests: capabilities that
// a test grants, a module loader that records what it was asked for, the
// integer parameter handlers, and a seconds clock that follows jiffies.
#include <cstdarg>
#include <cstdio>
#include <string>
#include "hosted.h"
#include "tcp_fakes.h"
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/capability.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <net/sock.h>

namespace tcpfake {
bool privileged = true;
std::string module_requests;
} // namespace tcpfake

int capable(int) { return tcpfake::privileged; }

int request_module(const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	tcpfake::module_requests += std::string(name) + ";";
	return -ENOENT;
}

int param_set_int(const char *, const struct kernel_param *) { return 0; }
int param_get_int(char *, const struct kernel_param *) { return 0; }
unsigned long get_seconds(void) { return jiffies / HZ; }
int printk_ratelimit(void) { return 1; }
char *kstrdup(const char *s, gfp_t gfp)
{
	size_t n = strlen(s) + 1;
	char *p = static_cast<char *>(__kmalloc(n, gfp));
	if (p)
		memcpy(p, s, n);
	return p;
}
volatile unsigned long jiffies;
int sysctl_rmem_max = 131071;
