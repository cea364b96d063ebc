// IPv4 socket helpers shared by the programs that test TCP and UDP: an
// address from host-order parts, bind and connect to one, the port a
// socket got, integer options, and the counters of /proc/net.
#pragma once

#include "ulib.h"
#include <kavix/socket.h>
#include <kavix/in.h>

constexpr u32 LOOP = 0x7f000001;

static inline sockaddr_in addr(u32 a, u16 port)
{
	sockaddr_in s;
	umemset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_port = htons(port);
	s.sin_addr.s_addr = htonl(a);
	return s;
}
static inline long sbind(long fd, u32 a, u16 port)
{
	sockaddr_in s = addr(a, port);
	return usock(SYS_BIND, fd, (long)&s, sizeof(s));
}
static inline long sconnect(long fd, u32 a, u16 port)
{
	sockaddr_in s = addr(a, port);
	return usock(SYS_CONNECT, fd, (long)&s, sizeof(s));
}
// The socket's local port in host order, 0 when it has no name.
static inline u16 local_port(long fd)
{
	sockaddr_in s;
	int len = sizeof(s);
	if (usock(SYS_GETSOCKNAME, fd, (long)&s, (long)&len))
		return 0;
	return ntohs(s.sin_port);
}
static inline long ssetopt(long fd, long level, long name, int v)
{
	return usock(SYS_SETSOCKOPT, fd, level, name, (long)&v, sizeof(v));
}
static inline long sgetopt(long fd, long level, long name, int *v)
{
	int len = sizeof(*v);
	return usock(SYS_GETSOCKOPT, fd, level, name, (long)v, (long)&len);
}

// A value of a /proc/net statistics file (snmp, netstat) by its group
// ("Udp") and name, the labels line followed by the values line; LONG_MIN
// when it is not there.
constexpr long MISSING = -0x7fffffff - 1;
static inline long stat_value(const char *path, const char *group, const char *name)
{
	static char buf[8192];
	long n = uslurp(path, buf, sizeof(buf) - 1);
	if (n < 0)
		return MISSING;
	buf[n] = 0;
	unsigned long glen = ustrlen(group), nlen = ustrlen(name);
	for (char *line = buf; *line;) {
		char *next = line;
		while (*next && *next != '\n')
			next++;
		if (*next)
			next++;
		if (!umemcmp(line, group, glen) && line[glen] == ':') {
			// The labels: find the name's position.
			int index = 0;
			for (char *p = line + glen + 1; *p && *p != '\n'; index++) {
				while (*p == ' ')
					p++;
				char *start = p;
				while (*p && *p != ' ' && *p != '\n')
					p++;
				if ((unsigned long)(p - start) == nlen && !umemcmp(start, name, nlen)) {
					char *v = next + glen + 1;
					for (int i = 0; i <= index; i++) {
						while (*v == ' ')
							v++;
						if (i < index)
							while (*v && *v != ' ' && *v != '\n')
								v++;
					}
					bool neg = *v == '-';
					long val = 0;
					for (v += neg; *v >= '0' && *v <= '9'; v++)
						val = val * 10 + (*v - '0');
					return neg ? -val : val;
				}
			}
			// The values line follows; try the next pair.
			line = next;
			while (*line && *line != '\n')
				line++;
			if (*line)
				line++;
			continue;
		}
		line = next;
	}
	return MISSING;
}
