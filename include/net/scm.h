// Control messages of one send: the credentials to present to the receiver
// and the list of passed files (net/core/scm.cpp), and the helpers that
// fill them from the caller and hand them to the receiver.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/socket.h>
#include <kavix/net.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/bitops.h>

struct file;

// A rights message passes at most this many files.
#define SCM_MAX_FD 255

// The passed files; each holds one reference. Allocated with room for 256
// words, charged to the sender's beancounter.
struct passed_file_list {
	int count;
	struct file *fp[SCM_MAX_FD];
};
static_assert(sizeof(struct passed_file_list) == 256 * sizeof(long));

struct control_cookie {
	struct ucred creds;
	struct passed_file_list *fp;
};

KAPI [[nodiscard]] int __scm_send(struct socket *sock, struct msghdr *msg, struct control_cookie *scm);
KAPI void __scm_destroy(struct control_cookie *scm);
KAPI struct passed_file_list *scm_fp_dup(struct passed_file_list *fpl);
KAPI void scm_detach_fds(struct msghdr *msg, struct control_cookie *scm);

static inline void scm_destroy(struct control_cookie *scm)
{
	if (scm->fp)
		__scm_destroy(scm);
}

// The sender's own credentials, then what its control messages ask for.
static inline int scm_send(struct socket *sock, struct msghdr *msg, struct control_cookie *scm)
{
	struct task_struct *p = current;
	scm->creds = {(u32)task_tgid_vnr(p), p->uid, p->gid};
	scm->fp = nullptr;
	if (msg->msg_controllen <= 0)
		return 0;
	return __scm_send(sock, msg, scm);
}

// Credentials (when the receiver passes them) and passed files into the
// receiver's control buffer; without one, only the truncation flag says
// something was there.
static inline void scm_recv(struct socket *sock, struct msghdr *msg, struct control_cookie *scm, int)
{
	bool passcred = test_bit(SOCK_PASSCRED, &sock->flags);
	if (!msg->msg_control) {
		if (passcred || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	if (passcred)
		(void)put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(scm->creds), &scm->creds);
	if (scm->fp)
		scm_detach_fds(msg, scm);
}
