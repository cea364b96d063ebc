// Message records of System V and POSIX message queues: the text in parts
// of at most a page each, charged to the current beancounter, filled from
// and drained to user memory (or, for checkpoint modules, anywhere else).
#include <kavix/msg.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Accepts a partly built chain, as sysv_msg_load leaves it on failure. Each link is read before
// the block holding it is freed.
KAPI void free_msg(struct msg_msg *msg)
{
	struct msg_msgseg *seg = msg->next;
	kfree(msg);
	while (seg) {
		struct msg_msgseg *next = seg->next;
		kfree(seg);
		seg = next;
	}
}

// Header and first part share one allocation; later parts hang off msg->next. Failure gives an
// ERR_PTR, never null, with everything freed. m_type is not set here, so the caller must fill it
// in.
KAPI struct msg_msg *sysv_msg_load(msg_fill_t fill, int len, void *arg)
{
	unsigned long alen = len < (int)DATALEN_MSG ? (unsigned long)len : DATALEN_MSG;
	struct msg_msg *msg = (struct msg_msg *)kmalloc(sizeof(*msg) + alen, GFP_KERNEL_UBC);
	if (!msg)
		return (struct msg_msg *)ERR_PTR(-ENOMEM);
	msg->next = nullptr;
	msg->security = nullptr;
	msg->m_ts = len;
	if (fill(msg + 1, alen, 0, arg)) {
		free_msg(msg);
		return (struct msg_msg *)ERR_PTR(-EFAULT);
	}
	// If DATALEN_MSG were 4000 and DATALEN_SEG 4080, a text of 9000 bytes would split into 4000,
	// 4080 and 920, at offsets 0, 4000 and 8080.
	unsigned long offset = alen;
	struct msg_msgseg **pseg = &msg->next;
	while (offset < (unsigned long)len) {
		alen = (unsigned long)len - offset;
		if (alen > DATALEN_SEG)
			alen = DATALEN_SEG;
		struct msg_msgseg *seg = (struct msg_msgseg *)kmalloc(sizeof(*seg) + alen, GFP_KERNEL_UBC);
		if (!seg) {
			free_msg(msg);
			return (struct msg_msg *)ERR_PTR(-ENOMEM);
		}
		// Terminated before it is linked: a failing fill makes free_msg walk the chain at once.
		seg->next = nullptr;
		*pseg = seg;
		pseg = &seg->next;
		if (fill(seg + 1, alen, offset, arg)) {
			free_msg(msg);
			return (struct msg_msg *)ERR_PTR(-EFAULT);
		}
		offset += alen;
	}
	return msg;
}

// A len below m_ts copies just the start of the text. It must not exceed m_ts, since the first
// drain is sized from len alone. Failure is -1, not an errno.
KAPI int sysv_msg_store(struct msg_msg *msg, msg_drain_t drain, int len, void *arg)
{
	unsigned long alen = len < (int)DATALEN_MSG ? (unsigned long)len : DATALEN_MSG;
	if (drain(msg + 1, alen, 0, arg))
		return -1;
	unsigned long offset = alen;
	for (struct msg_msgseg *seg = msg->next; seg && offset < (unsigned long)len; seg = seg->next) {
		alen = (unsigned long)len - offset;
		if (alen > DATALEN_SEG)
			alen = DATALEN_SEG;
		if (drain(seg + 1, alen, offset, arg))
			return -1;
		offset += alen;
	}
	return 0;
}

static int fill_from_user(void *dst, unsigned long len, unsigned long offset, void *arg)
{
	// copy_from_user returns the number of bytes left uncopied, so a partial copy also fails.
	return copy_from_user(dst, (const char *)arg + offset, len) ? -EFAULT : 0;
}

static int drain_to_user(const void *src, unsigned long len, unsigned long offset, void *arg)
{
	return copy_to_user((char *)arg + offset, src, len) ? -EFAULT : 0;
}

KAPI struct msg_msg *load_msg(const void *src, int len)
{
	return sysv_msg_load(fill_from_user, len, const_cast<void *>(src));
}

KAPI int store_msg(void *dest, struct msg_msg *msg, int len) { return sysv_msg_store(msg, drain_to_user, len, dest); }
