// The user-side socket: the object behind a socket file, the per-family
// operations (proto_ops) it reaches its protocol through, the family
// registry, and the socket layer's calls for the kernel's own use.
// net/socket.cpp owns them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/wait.h>
#include <kavix/socket.h>
#include <asm/atomic.h>

// Declares the contract between the socket layer and the protocol families. A family announces
// itself with a net_proto_family; creating a socket reaches its create callback, and later
// requests go through the proto_ops table that the socket's ops field points to. The sock_ and
// kernel_ calls are the callers' side of the same operations. Creation calls return a status and
// hand the socket back through res.
struct poll_table_struct;
struct inode;
struct file;
struct kiocb;
struct sock;
struct module;
struct page;
struct vm_area_struct;
struct net;
struct fasync_struct;

// SS_FREE is 0, so a zero-filled socket already reads as free.
typedef enum {
	SS_FREE = 0,
	SS_UNCONNECTED,
	SS_CONNECTING,
	SS_CONNECTED,
	SS_DISCONNECTING,
} socket_state;

// Bits of socket::flags.
#define SOCK_ASYNC_NOSPACE 0
#define SOCK_ASYNC_WAITDATA 1
#define SOCK_NOSPACE 2
// A bit number for set_bit and test_bit, not a mask: the mask is 1 << 3 = 8. Testing flags &
// SOCK_PASSCRED would look at bits 0 and 1, the two SOCK_ASYNC_ bits.
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4

// There is no reference count in here. The memory goes away with the inode it shares an object
// with, so it must not be freed on its own.
struct socket {
	socket_state state;
	unsigned long flags;
	const struct proto_ops *ops;
	struct fasync_struct *fasync_list;
	struct file *file;
	struct sock *sk;
	wait_queue_head_t wait;
	// Narrower than the int type of the creation calls; only values that fit a short survive being
	// stored.
	short type;
};

struct proto_ops {
	int family;
	// The module holding these functions; its code must stay loaded while a socket's ops points
	// here.
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	// newsock is a socket the caller has already made; kernel_accept instead hands a socket back
	// through a double pointer.
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	// One operation for both ends: a non-zero peer asks for the remote address, zero for the local
	// one.
	int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	int (*setsockopt)(struct socket *sock, int level, int optname, char *optval, int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char *optval, int *optlen);
	int (*compat_setsockopt)(struct socket *sock, int level, int optname, char *optval, int optlen);
	int (*compat_getsockopt)(struct socket *sock, int level, int optname, char *optval, int *optlen);
	int (*sendmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
};

struct net_proto_family {
	int family;
	// The socket type is not a parameter, so it has to be in sock->type before this is called.
	int (*create)(struct net *net, struct socket *sock, int protocol);
	struct module *owner;
};

// A socket and its inode are one object of the cache "sock_inode_cache".
KAPI struct socket *SOCKET_I(struct inode *inode);
// Valid only for a socket that lives in such a joint object; one placed on the stack has no inode
// around it.
KAPI struct inode *SOCK_INODE(struct socket *socket);

KAPI [[nodiscard]] int sock_register(const struct net_proto_family *fam);
// Takes just the number, so call it only for a family whose own sock_register succeeded.
KAPI void sock_unregister(int family);
KAPI int sock_wake_async(struct socket *sock, int how, int band);

KAPI [[nodiscard]] int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res,
				    int kern);
KAPI [[nodiscard]] int sock_create(int family, int type, int protocol, struct socket **res);
KAPI [[nodiscard]] int sock_create_kern(int family, int type, int protocol, struct socket **res);
KAPI [[nodiscard]] int sock_create_lite(int family, int type, int protocol, struct socket **res);
KAPI struct socket *sock_alloc(void);
KAPI void sock_release(struct socket *sock);
KAPI int sock_map_fd(struct socket *sock);
KAPI struct socket *sock_from_file(struct file *file, int *err);
KAPI struct socket *sockfd_lookup(int fd, int *err);
KAPI int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
KAPI int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
// num counts the entries of vec and len the bytes in them: two entries of 100 and 28 bytes give
// num 2 and len 128.
KAPI int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
KAPI int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len,
			int flags);
KAPI int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
KAPI int kernel_listen(struct socket *sock, int backlog);
KAPI int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
KAPI int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
KAPI int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
KAPI int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
KAPI int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
KAPI int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen);
KAPI int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
KAPI int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
KAPI int kernel_sock_shutdown(struct socket *sock, int how);

// The ioctl hooks of the bridge, VLAN and DLCI modules.
KAPI void brioctl_set(int (*hook)(struct net *, unsigned int, void *));
KAPI void vlan_ioctl_set(int (*hook)(struct net *, void *));
KAPI void dlci_ioctl_set(int (*hook)(unsigned int, void *));

// sockets_in_use as the sockstat file of /proc/net prints it.
struct seq_file;
KAPI void socket_seq_show(struct seq_file *seq);

// The container check of creation: outside the host only the families
// 0, 1, 2, 10, 16 and 17, and for the Internet family the protocols 0, 6,
// 17 and 255; -EAFNOSUPPORT otherwise.
KAPI int qz_security_family_check(int family);
// The family is not passed in, so the caller must ask only for Internet sockets: protocol 15 of
// another family would be refused here.
KAPI int qz_security_protocol_check(int protocol);

// A socket node in a directory: opening it gives -ENXIO.
struct file_operations;
KAPI const struct file_operations bad_sock_fops;

KAPI int sock_init(void);
