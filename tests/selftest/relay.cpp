// Relay channels from the init thread, with debugfs buffer files: records
// of 40 bytes in 64-byte sub-buffers, so every sub-buffer ends with 24
// bytes of padding a reader must never see. A reader that does not
// consume stops the producer once all four sub-buffers are full; read,
// poll, mmap and splice (non-blocking, and blocking until a producer
// thread's data arrives) on the files; relay_flush of a partial
// sub-buffer; a record too big for any sub-buffer.
#include <kavix/selftest.h>
#include <kavix/relay.h>
#include <kavix/debugfs.h>
#include <kavix/fs.h>
#include <kavix/mm_types.h>
#include <kavix/mm.h>
#include <kavix/poll.h>
#include <kavix/splice.h>
#include <kavix/kthread.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include "kfile.h"

namespace {

#define T __kt

constexpr size_t SUBBUF = 64, NSUB = 4, REC = 40;

int mapped;
struct dentry *create_file(const char *name, struct dentry *parent, int mode, struct rchan_buf *buf, int *is_global)
{
	*is_global = 1; // one file, whatever CPU the producer runs on
	return debugfs_create_file(name, (unsigned int)mode, parent, buf, &relay_file_operations);
}
int remove_file(struct dentry *d)
{
	debugfs_remove(d);
	return 0;
}
void buf_mapped(struct rchan_buf *, struct file *) { mapped++; }

struct rchan_callbacks callbacks = {
	.subbuf_start = nullptr,
	.buf_mapped = buf_mapped,
	.buf_unmapped = nullptr,
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

void record(struct rchan *chan, int n)
{
	char r[REC];
	memset(r, 'a' + n, sizeof(r));
	relay_write(chan, r, sizeof(r));
}

// Whether the bytes are exactly the records first, first + 1, ...
bool records_are(const char *p, long len, int first, int count)
{
	if (len != (long)REC * count)
		return false;
	for (long i = 0; i < len; i++)
		if (p[i] != 'a' + first + (int)(i / (long)REC))
			return false;
	return true;
}

char buf[1024];

struct producer_arg {
	struct rchan *chan;
	int n;
};
int producer(void *data)
{
	auto *a = (struct producer_arg *)data;
	schedule_timeout_uninterruptible(20);
	record(a->chan, a->n);
	relay_flush(a->chan);
	return 0;
}

} // namespace

KSELFTEST_THREADS(relay)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT(relay_open("rl", nullptr, 0, NSUB, &callbacks, nullptr) == nullptr);
	KT_EXPECT(relay_open("rl", nullptr, SUBBUF, 0, &callbacks, nullptr) == nullptr);
	KT_EXPECT(relay_open(nullptr, nullptr, SUBBUF, NSUB, &callbacks, nullptr) == nullptr);

	KT_EXPECT_EQ(sys_mkdir("/rl_dbg", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"debugfs", (char *)"/rl_dbg", (char *)"debugfs", 0, nullptr), 0);
	struct rchan *chan = relay_open("rl", nullptr, SUBBUF, NSUB, &callbacks, nullptr);
	KT_EXPECT(chan != nullptr);
	if (!chan) {
		set_fs(old_fs);
		return;
	}
	struct rchan_buf *rb = chan->buf[0];
	KT_EXPECT_EQ(chan->alloc_size, (size_t)PAGE_SIZE);
	long fd = sys_open("/rl_dbg/rl0", O_RDONLY | O_NONBLOCK, 0);
	KT_EXPECT(fd >= 0);
	struct file *f = fget((unsigned int)fd);

	// Nothing switched yet: nothing to read, poll or splice.
	KT_EXPECT_EQ(sys_read((unsigned int)fd, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);

	// Six records: four sub-buffers fill, the producer stops.
	for (int i = 0; i < 6; i++)
		record(chan, i);
	KT_EXPECT(relay_buf_full(rb));
	KT_EXPECT_EQ(rb->subbufs_produced, NSUB);
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	long n = sys_read((unsigned int)fd, buf, sizeof(buf));
	KT_EXPECT(records_are(buf, n, 0, 4));
	KT_EXPECT(!relay_buf_full(rb));

	// Room again: the next record goes in and can be read at once; after
	// relay_flush its sub-buffer's padding is never read.
	record(chan, 6);
	n = sys_read((unsigned int)fd, buf, sizeof(buf));
	KT_EXPECT(records_are(buf, n, 6, 1));
	relay_flush(chan);
	KT_EXPECT_EQ(sys_read((unsigned int)fd, buf, sizeof(buf)), 0);
	record(chan, 7);
	n = sys_read((unsigned int)fd, buf, sizeof(buf));
	KT_EXPECT(records_are(buf, n, 7, 1));

	// Splice, on a channel of its own (a reader uses one way or the
	// other): nothing while the sub-buffer is being written; two flushed
	// sub-buffers' records through the pipe, the padding consumed on the
	// way; then a blocking splice sleeps until a producer thread's record
	// is flushed.
	struct rchan *sc = relay_open("rs", nullptr, SUBBUF, NSUB, &callbacks, nullptr);
	KT_EXPECT(sc != nullptr);
	long sfd = sys_open("/rl_dbg/rs0", O_RDONLY, 0);
	KT_EXPECT(sfd >= 0);
	if (sc && sfd >= 0) {
		int pipefd[2];
		KT_EXPECT_EQ(sys_pipe(pipefd), 0);
		KT_EXPECT_EQ(sys_splice((int)sfd, nullptr, pipefd[1], nullptr, 4096, SPLICE_F_NONBLOCK), -EAGAIN);
		record(sc, 0);
		KT_EXPECT_EQ(sys_splice((int)sfd, nullptr, pipefd[1], nullptr, 4096, SPLICE_F_NONBLOCK), -EAGAIN);
		record(sc, 1);
		relay_flush(sc);
		long spliced = sys_splice((int)sfd, nullptr, pipefd[1], nullptr, 4096, SPLICE_F_NONBLOCK);
		KT_EXPECT_EQ(spliced, (long)(2 * REC));
		n = sys_read((unsigned int)pipefd[0], buf, sizeof(buf));
		KT_EXPECT(records_are(buf, n, 0, 2));
		struct rchan_buf *sb = sc->buf[0];
		KT_EXPECT(sb->subbufs_consumed == sb->subbufs_produced);
		KT_EXPECT_EQ(sys_splice((int)sfd, nullptr, pipefd[1], nullptr, 4096, SPLICE_F_NONBLOCK), -EAGAIN);

		struct producer_arg arg = {sc, 2};
		struct task_struct *p = kthread_run(producer, &arg, "relayprod");
		KT_EXPECT(!IS_ERR(p));
		spliced = sys_splice((int)sfd, nullptr, pipefd[1], nullptr, 4096, 0);
		KT_EXPECT_EQ(spliced, (long)REC);
		n = sys_read((unsigned int)pipefd[0], buf, sizeof(buf));
		KT_EXPECT(records_are(buf, n, 2, 1));
		sys_close((unsigned int)pipefd[0]);
		sys_close((unsigned int)pipefd[1]);
	}
	if (sfd >= 0)
		sys_close((unsigned int)sfd);
	relay_close(sc);
	KT_EXPECT(!kt_exists("/rl_dbg/rs0"));

	// mmap wants the whole buffer.
	struct vm_area_struct vma = {};
	vma.vm_start = 0x10000000;
	const struct {
		unsigned long len;
		int result;
	} maps[] = {{PAGE_SIZE * 2, -EINVAL}, {PAGE_SIZE / 2, -EINVAL}, {PAGE_SIZE, 0}};
	for (const auto &m : maps) {
		vma.vm_end = vma.vm_start + m.len;
		vma.vm_flags = 0;
		mapped = 0;
		KT_EXPECT_EQ(f->f_op->mmap(f, &vma), m.result);
		KT_EXPECT_EQ(mapped, m.result ? 0 : 1);
	}
	KT_EXPECT(vma.vm_flags & VM_DONTEXPAND);

	// A record bigger than a sub-buffer is refused, and reported at close.
	char big[SUBBUF + 1] = {};
	relay_write(chan, big, sizeof(big));
	KT_EXPECT_EQ(chan->last_toobig, sizeof(big));
	relay_close(chan);
	// The open file keeps the buffer: finalized, still readable.
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)POLLERR);
	fput(f);
	sys_close((unsigned int)fd);
	KT_EXPECT(!kt_exists("/rl_dbg/rl0"));
	KT_EXPECT_EQ(sys_umount((char *)"/rl_dbg", 0), 0);
	set_fs(old_fs);
}
