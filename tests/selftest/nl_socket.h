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

// One message to the kernel's end of the unit, without waiting.
static inline long nl_send(struct socket *sock, const void *buf, size_t len)
{
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
	struct msghdr msg = {};
	msg.msg_name = &a;
	msg.msg_namelen = sizeof(a);
	msg.msg_flags = MSG_DONTWAIT;
	struct kvec v = {(void *)buf, len};
	return kernel_sendmsg(sock, &msg, &v, 1, len);
}

// The next queued message, without waiting (-EAGAIN when there is none).
static inline long nl_recv(struct socket *sock, void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec v = {buf, len};
	return kernel_recvmsg(sock, &msg, &v, 1, len, MSG_DONTWAIT);
}
