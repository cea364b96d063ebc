// IPv4 socket helpers shared by the programs that test TCP and UDP: an
// address from host-order parts, bind and connect to one, the port a
// socket got, and integer options.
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
