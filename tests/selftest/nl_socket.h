// Netlink sockets made by self-tests in the init thread, as a user
// program would make them: unit, type and groups given, port automatic.
#pragma once

#include <kavix/net.h>
#include <kavix/netlink_abi.h>

static inline struct socket *nl_user_socket(int unit, int type, u32 groups)
{
	struct socket *sock;
	if (sock_create(PF_NETLINK, type, unit, &sock))
		return nullptr;
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
	if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}
