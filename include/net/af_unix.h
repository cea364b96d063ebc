// Local (family 1) sockets: the family's sock, the address record shared by
// a listener and its connections, the control data every buffer carries
// (sender's credentials, passed files), and the in-flight accounting the
// collector of descriptor cycles keeps. net/unix/af_unix.cpp and
// net/unix/garbage.cpp.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/un.h>
#include <kavix/mutex.h>
#include <net/sock.h>
#include <net/scm.h>

struct dentry;
struct vfsmount;
struct file;

struct unix_address {
	atomic_t refcount;
	int len; // bytes of the socket address: family field and name
	unsigned hash; // bucket index; 256 for a path name
	struct sockaddr_un name[];
};

// What every buffer of a local socket carries in its control block.
struct unix_skb_parms {
	struct ucred creds;
	struct passed_file_list *fp; // passed files, in flight; or none
};
static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->control_block));
static inline struct unix_skb_parms &UNIXCB(struct sk_buff *skb)
{
	return *reinterpret_cast<struct unix_skb_parms *>(skb->control_block);
}

struct unix_sock : sock {
	struct unix_address *bound_addr;
	struct dentry *path_dentry; // a path-bound socket's node, referenced
	struct vfsmount *path_mount;
	struct mutex read_mutex; // serialises readers, and binding
	struct sock *peer;	 // referenced
	struct list_head gc_link;
	atomic_t inflight;   // in-flight references to the socket's file
	bool gc_candidate;   // selected by the running collection
	bool gc_maybe_cycle; // a candidate not yet found alive
	spinlock_t state_lock; // guards peer, sk_state, the shut bits and the address
	wait_queue_head_t peer_wait_queue;
};

static inline struct unix_sock *unix_sk(struct sock *sk) { return static_cast<struct unix_sock *>(sk); }

// The sock of a collector list link (the offset as list_range takes it).
static inline struct unix_sock *unix_sock_of(struct list_head *link)
{
	auto off = reinterpret_cast<size_t>(&(static_cast<struct unix_sock *>(nullptr)->gc_link));
	return reinterpret_cast<struct unix_sock *>(reinterpret_cast<char *>(link) - off);
}

// 256 chains of bound sockets and one of unbound ones, under unix_table_lock.
#define UNIX_HASH_SIZE 256

KAPI atomic_t unix_nr_socks;
KAPI atomic_t unix_tot_inflight;
KAPI int sysctl_unix_max_dgram_qlen;

// The collector (garbage.cpp).
KAPI struct sock *unix_get_socket(struct file *filp);
KAPI void unix_inflight(struct file *fp);
KAPI void unix_notinflight(struct file *fp);
KAPI void unix_attach_fds(struct control_cookie *scm, struct sk_buff *skb);
KAPI void unix_detach_fds(struct control_cookie *scm, struct sk_buff *skb);
KAPI void unix_peek_fds(struct control_cookie *scm, struct sk_buff *skb);
KAPI void unix_destruct_fds(struct sk_buff *skb);
KAPI void unix_gc(void);

KAPI void unix_sysctl_register(void);
