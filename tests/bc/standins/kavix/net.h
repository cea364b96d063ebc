// Stand-in for the socket layer's file-level socket (see net/sock.h here).
#pragma once

#define SOCK_ASYNC_NOSPACE 0
#define SOCK_NOSPACE 2

struct sock;
struct socket {
	unsigned long flags;
	struct sock *sk;
};
