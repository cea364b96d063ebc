// The socket calls' user ABI: address families and socket types, socket
// addresses, message headers and their control messages, the level-1
// options and message flags, and the sub-call numbers of socketcall.
#pragma once

#include <kavix/types.h>
#include <kavix/uio.h>
#include <kavix/compiler.h>

// Address families (and protocol families, the same numbers).
#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_AX25 3
#define AF_IPX 4
#define AF_APPLETALK 5
#define AF_INET6 10
#define AF_KEY 15
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_MAX 34
#define NPROTO AF_MAX
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET

// Socket types.
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)

// Sub-calls of socketcall (system call 102).
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17

typedef unsigned short sa_family_t;
typedef u32 socklen_t;

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);

// The largest socket address the calls copy.
#define MAX_SOCK_ADDR 128

struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};
static_assert(sizeof(struct msghdr) == 28);

struct cmsghdr {
	size_t cmsg_len; // header included
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);

// Control messages are padded to a multiple of four.
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg) ((unsigned char *)((struct cmsghdr *)(cmsg) + 1))
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))

// Credentials as SCM_CREDENTIALS and SO_PEERCRED carry them.
struct ucred {
	u32 pid;
	u32 uid;
	u32 gid;
};
static_assert(sizeof(struct ucred) == 12);

struct linger {
	int l_onoff;
	int l_linger;
};

// Levels and control message types.
#define SOL_SOCKET 1
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_SECURITY 3

// The socket options of level 1.
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO 20
#define SO_SNDTIMEO 21
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SO_ACCEPTCONN 30
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS 35
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS

// Message flags.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_CMSG_CLOEXEC 0x40000000

// shutdown's how.
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

#ifndef __KAVIX_USER
// Kernel-side copies of socket addresses and control data.
KAPI [[nodiscard]] int move_addr_to_kernel(void *uaddr, int ulen, void *kaddr);
KAPI [[nodiscard]] int move_addr_to_user(void *kaddr, int klen, void *uaddr, int *ulen);
KAPI [[nodiscard]] int verify_iovec(struct msghdr *m, struct iovec *iov, char *address, int mode);
KAPI [[nodiscard]] int memcpy_toiovec(struct iovec *v, const unsigned char *kdata, int len);
KAPI [[nodiscard]] int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len);
KAPI [[nodiscard]] int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
KAPI [[nodiscard]] int csum_partial_copy_fromiovecend(unsigned char *kdata, struct iovec *iov, int offset,
						       unsigned int len, u32 *csump);
KAPI [[nodiscard]] int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);

// The first control message of a kernel copy of the control data, and the
// next one; none at the end.
static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, struct cmsghdr *cmsg)
{
	struct cmsghdr *ptr = (struct cmsghdr *)((unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len));
	if ((unsigned long)((char *)(ptr + 1) - (char *)ctl) > size)
		return nullptr;
	return ptr;
}
static inline struct cmsghdr *cmsg_nxthdr(struct msghdr *msg, struct cmsghdr *cmsg)
{
	return __cmsg_nxthdr(msg->msg_control, msg->msg_controllen, cmsg);
}
static inline struct cmsghdr *cmsg_firsthdr(struct msghdr *msg)
{
	return msg->msg_controllen >= sizeof(struct cmsghdr) ? (struct cmsghdr *)msg->msg_control : nullptr;
}
// Whether a control message's length, the sender's own and any value at
// all, covers its header and ends inside the control data. Measured
// against the room left after the message's start, so that a length near
// the top of the range cannot wrap the sum around and step the walk back
// onto the same message.
static inline bool cmsg_ok(const struct msghdr *msg, const struct cmsghdr *cmsg)
{
	size_t at = (size_t)((const char *)cmsg - (const char *)msg->msg_control);
	return cmsg->cmsg_len >= sizeof(struct cmsghdr) && cmsg->cmsg_len <= msg->msg_controllen - at;
}
#endif
