// Control messages: parsing a sender's control data into its cookie (passed
// descriptors and presented credentials, checked against the sender's own),
// writing control messages into a receiver's buffer, and installing passed
// files as the receiver's descriptors. A cookie's file list is private to
// one send until the family queues it with the message.
#include <net/scm.h>
#include <kavix/fs.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// The sender may present its own process, user and group ids, or others
// with the environment-administrator, set-uid and set-gid capabilities.
static int scm_check_creds(const struct ucred *creds)
{
	struct task_struct *p = current;
	if ((creds->pid == (u32)task_tgid_vnr(p) || creds->pid == (u32)p->tgid || capable(CAP_VE_ADMIN)) &&
	    (creds->uid == p->uid || creds->uid == p->euid || creds->uid == p->suid || capable(CAP_SETUID)) &&
	    (creds->gid == p->gid || creds->gid == p->egid || creds->gid == p->sgid || capable(CAP_SETGID)))
		return 0;
	return -EPERM;
}

static int scm_fp_copy(struct cmsghdr *cmsg, struct passed_file_list **fplp)
{
	int num = (int)((cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	struct passed_file_list *fpl = *fplp;
	if (!fpl) {
		fpl = (struct passed_file_list *)kmalloc(sizeof(*fpl), GFP_KERNEL_UBC);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
	}
	if (fpl->count + num > SCM_MAX_FD)
		return -EINVAL;
	const int *fdp = (const int *)CMSG_DATA(cmsg);
	for (int i = 0; i < num; i++) {
		struct file *file;
		if (fdp[i] < 0 || !(file = fget((unsigned)fdp[i])))
			return -EBADF;
		fpl->fp[fpl->count++] = file;
	}
	return num;
}

KAPI int __scm_send(struct socket *, struct msghdr *msg, struct control_cookie *p)
{
	int err;
	for (struct cmsghdr *cmsg = cmsg_firsthdr(msg); cmsg; cmsg = cmsg_nxthdr(msg, cmsg)) {
		err = -EINVAL;
		// A header that is too short, or data past the buffer.
		if (!cmsg_ok(msg, cmsg))
			goto error;
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			err = scm_fp_copy(cmsg, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS:
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
				goto error;
			memcpy(&p->creds, CMSG_DATA(cmsg), sizeof(struct ucred));
			err = scm_check_creds(&p->creds);
			if (err)
				goto error;
			break;
		default:
			goto error;
		}
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
error:
	scm_destroy(p);
	return err;
}

KAPI void __scm_destroy(struct control_cookie *scm)
{
	struct passed_file_list *fpl = scm->fp;
	if (!fpl)
		return;
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	kfree(fpl);
}

KAPI struct passed_file_list *scm_fp_dup(struct passed_file_list *fpl)
{
	if (!fpl)
		return nullptr;
	struct passed_file_list *new_fpl = (struct passed_file_list *)kmalloc(sizeof(*fpl), GFP_KERNEL);
	if (new_fpl) {
		for (int i = fpl->count - 1; i >= 0; i--)
			get_file(fpl->fp[i]);
		memcpy(new_fpl, fpl, sizeof(*fpl));
	}
	return new_fpl;
}

KAPI int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	struct cmsghdr *cm = (struct cmsghdr *)msg->msg_control;
	if (!cm || msg->msg_controllen < sizeof(*cm)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	size_t cmlen = CMSG_LEN((size_t)len);
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	struct cmsghdr cmhdr = {cmlen, level, type};
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)) || copy_to_user(CMSG_DATA(cm), data, cmlen - sizeof(cmhdr)))
		return -EFAULT;
	cmlen = CMSG_SPACE((size_t)len);
	if (msg->msg_controllen < cmlen)
		cmlen = msg->msg_controllen;
	msg->msg_control = (char *)msg->msg_control + cmlen;
	msg->msg_controllen -= cmlen;
	return 0;
}

KAPI void scm_detach_fds(struct msghdr *msg, struct control_cookie *scm)
{
	struct cmsghdr *cm = (struct cmsghdr *)msg->msg_control;
	int fdnum = scm->fp->count;
	int fdmax = msg->msg_controllen > sizeof(struct cmsghdr)
			    ? (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int))
			    : 0;
	if (fdnum < fdmax)
		fdmax = fdnum;
	int *cmfptr = (int *)CMSG_DATA(cm);
	int i;
	for (i = 0; i < fdmax; i++, cmfptr++) {
		int new_fd = get_unused_fd_flags((msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0);
		if (new_fd < 0)
			break;
		if (put_user_val(new_fd, cmfptr)) {
			put_unused_fd((unsigned)new_fd);
			break;
		}
		get_file(scm->fp->fp[i]);
		fd_install((unsigned)new_fd, scm->fp->fp[i]);
	}
	if (i > 0) {
		struct cmsghdr hdr = {CMSG_LEN(i * sizeof(int)), SOL_SOCKET, SCM_RIGHTS};
		if (!copy_to_user(cm, &hdr, sizeof(hdr))) {
			size_t cmlen = CMSG_SPACE(i * sizeof(int));
			msg->msg_control = (char *)msg->msg_control + cmlen;
			msg->msg_controllen -= cmlen;
		}
	}
	// Files without a descriptor are closed with the list.
	if (i < fdnum)
		msg->msg_flags |= MSG_CTRUNC;
	__scm_destroy(scm);
}
