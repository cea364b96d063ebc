// Relay channels from the init thread, with debugfs buffer files: records
// of 40 bytes in 64-byte sub-buffers, so every sub-buffer ends with 24
// bytes of padding a reader must never see. A reader that does not
// consume stops the producer once all four sub-buffers are full; read,
// poll, mmap and splice (non-blocking, and blocking until a producer
// thread's data arrives) on the files; spliced data read after the
// channel closed, teed into a second pipe, and a splice the pipe takes
// only part of; relay_flush of a partial sub-buffer; a record too big
// for any sub-buffer. Opens that race the buffer's end: one whose path
// walk found the file just before the channel closed, and on two CPUs
// an opener against a channel opened and closed over and over.
#include <kavix/selftest.h>
#include <kavix/relay.h>
#include <kavix/debugfs.h>
#include <kavix/fs.h>
#include <kavix/mm_types.h>
#include <kavix/mm.h>
#include <kavix/poll.h>
#include <kavix/splice.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/gfp.h>
#include <kavix/kthread.h>
#include <kavix/dcache.h>
#include <kavix/cpumask.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <asm/processor.h>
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

// One file per CPU's buffer, as block tracing has them.
struct dentry *create_percpu_file(const char *name, struct dentry *parent, int mode, struct rchan_buf *rb, int *)
{
	return debugfs_create_file(name, (unsigned int)mode, parent, rb, &relay_file_operations);
}
struct rchan_callbacks percpu_callbacks = {
	.subbuf_start = nullptr,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = create_percpu_file,
	.remove_buf_file = remove_file,
};

// What the racing opener saw: opens that worked, the file missing, the
// buffer gone between the walk and the open, anything else. Its loop
// pauses: QEMU under -icount, which runs its processors in turn, can
// leave a halted processor that follows one that never pauses unwoken,
// its interrupts pending, for seconds; each close's TLB flush waits for
// every processor, and the grace periods that free the opener's files
// and dentries as long.
struct open_counts {
	long opened, missing, gone, other;
};
int racing_opener(void *data)
{
	auto *c = (struct open_counts *)data;
	static char rd[256];
	set_fs(KERNEL_DS);
	while (!kthread_should_stop()) {
		long fd = sys_open("/rl_dbg/rr0", O_RDONLY | O_NONBLOCK, 0);
		if (fd >= 0) {
			c->opened++;
			(void)sys_read((unsigned int)fd, rd, sizeof(rd));
			sys_close((unsigned int)fd);
		} else if (fd == -ENOENT) {
			c->missing++;
		} else if (fd == -ENODEV) {
			c->gone++;
		} else {
			c->other++;
		}
		cpu_relax();
	}
	return 0;
}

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
	// A walk that holds the file's dentry while the channel closes: the
	// open that follows must find no buffer, not the freed one.
	struct rchan *gc = relay_open("rg", nullptr, SUBBUF, NSUB, &percpu_callbacks, nullptr);
	KT_EXPECT(gc != nullptr);
	if (gc) {
		struct dentry *held = dget(gc->buf[0]->dentry);
		struct inode *inode = held->d_inode;
		relay_close(gc);
		KT_EXPECT(!kt_exists("/rl_dbg/rg0"));
		struct file late = {};
		KT_EXPECT_EQ(relay_file_operations.open(inode, &late), -ENODEV);
		KT_EXPECT(late.private_data == nullptr);
		dput(held);
	}

	// The same race on two CPUs: an opener on one, the channel opened
	// and closed on the other.
	if (num_online_cpus() >= 2) {
		struct open_counts counts = {};
		struct task_struct *opener = kthread_create(racing_opener, &counts, "relayopen");
		KT_EXPECT(!IS_ERR(opener));
		if (!IS_ERR(opener)) {
			kthread_bind(opener, 1);
			wake_up_process(opener);
			set_cpus_allowed(current, cpumask_of_cpu(0));
			for (int round = 0; round < 1500; round++) {
				// The file the opener may still hold went with the
				// last channel: its name is free.
				struct rchan *rc = relay_open("rr", nullptr, SUBBUF, NSUB, &percpu_callbacks, nullptr);
				KT_EXPECT(rc != nullptr);
				if (!rc)
					break;
				record(rc, round % 8);
				relay_flush(rc);
				// A short life, then a long one, so the opener meets
				// both the file and its absence.
				if (round & 1) {
					schedule();
					// A loaded host may keep the opener's CPU
					// away through every life: until the opener
					// has met the file once, a life waits for it
					// (a bounded while).
					for (int w = 0; !ACCESS_ONCE(counts.opened) && w < 100; w++)
						schedule_timeout_uninterruptible(1);
				}
				relay_close(rc);
			}
			set_cpus_allowed(current, CPU_MASK_ALL);
			kthread_stop(opener);
			KT_EXPECT(counts.opened > 0);
			KT_EXPECT_EQ(counts.other, 0);
			printk(KERN_INFO "relay: racing opener: %ld opened, %ld missing, %ld gone\n", counts.opened,
			       counts.missing, counts.gone);
		}
	}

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

	// Spliced data outlives the channel: with the file closed and the
	// channel gone (its file with it), the pipe's buffers keep the relay
	// buffer until they are read, and the pages handed out meanwhile,
	// which would be the ring's own were they freed, do not show in the
	// pipe.
	struct rchan *pc = relay_open("rp", nullptr, SUBBUF, NSUB, &callbacks, nullptr);
	const long pfd = pc ? sys_open("/rl_dbg/rp0", O_RDONLY, 0) : -ENOENT;
	KT_EXPECT(pfd >= 0);
	int pipefd[2] = {-1, -1};
	KT_EXPECT_EQ(sys_pipe(pipefd), 0);
	if (pc && pfd >= 0 && pipefd[0] >= 0) {
		// A page freed here comes back first to this processor.
		set_cpus_allowed(current, cpumask_of_cpu(0));
		record(pc, 3);
		record(pc, 4);
		relay_flush(pc);
		KT_EXPECT_EQ(sys_splice((int)pfd, nullptr, pipefd[1], nullptr, 4096, SPLICE_F_NONBLOCK), (long)(2 * REC));
		sys_close((unsigned int)pfd);
		relay_close(pc);
		KT_EXPECT(!kt_exists("/rl_dbg/rp0"));
		struct page *fresh[8];
		for (auto &pg : fresh)
			if ((pg = alloc_page(GFP_KERNEL)))
				memset(page_address(pg), 0x5a, PAGE_SIZE);
		n = sys_read((unsigned int)pipefd[0], buf, sizeof(buf));
		KT_EXPECT(records_are(buf, n, 3, 2));
		for (auto *pg : fresh)
			if (pg)
				__free_page(pg);
		KT_EXPECT(!kt_exists("/rl_dbg/rp0"));
		set_cpus_allowed(current, CPU_MASK_ALL);
	} else if (pc) {
		if (pfd >= 0)
			sys_close((unsigned int)pfd);
		relay_close(pc);
	}

	// A splice teed into a second pipe: its sub-buffers count as consumed
	// once, and only when the last copy is read (until then the producer
	// must not have them back); those not spliced are still there.
	struct rchan *tc = relay_open("rt", nullptr, SUBBUF, NSUB, &callbacks, nullptr);
	const long tfd = tc ? sys_open("/rl_dbg/rt0", O_RDONLY, 0) : -ENOENT;
	int tee_a[2] = {-1, -1}, tee_b[2] = {-1, -1};
	KT_EXPECT(tfd >= 0);
	KT_EXPECT_EQ(sys_pipe(tee_a), 0);
	KT_EXPECT_EQ(sys_pipe(tee_b), 0);
	if (tc && tfd >= 0 && tee_a[0] >= 0 && tee_b[0] >= 0) {
		struct rchan_buf *tb = tc->buf[0];
		for (int i = 0; i < (int)NSUB; i++)
			record(tc, i);
		relay_flush(tc);
		KT_EXPECT_EQ(sys_splice((int)tfd, nullptr, tee_a[1], nullptr, 2 * REC, SPLICE_F_NONBLOCK),
			     (long)(2 * REC));
		KT_EXPECT_EQ(sys_tee(tee_a[0], tee_b[1], 2 * REC, SPLICE_F_NONBLOCK), (long)(2 * REC));
		n = sys_read((unsigned int)tee_a[0], buf, sizeof(buf));
		KT_EXPECT(records_are(buf, n, 0, 2));
		KT_EXPECT_EQ(tb->subbufs_consumed, (size_t)0);
		n = sys_read((unsigned int)tee_b[0], buf, sizeof(buf));
		KT_EXPECT(records_are(buf, n, 0, 2));
		KT_EXPECT_EQ(tb->subbufs_consumed, (size_t)2);
		const long rest = sys_splice((int)tfd, nullptr, tee_a[1], nullptr, 4096, SPLICE_F_NONBLOCK);
		KT_EXPECT_EQ(rest, (long)(2 * REC));
		n = rest > 0 ? sys_read((unsigned int)tee_a[0], buf, sizeof(buf)) : 0;
		KT_EXPECT(records_are(buf, n, 2, 2));
		KT_EXPECT_EQ(tb->subbufs_consumed, (size_t)NSUB);
	}
	for (int end = 0; end < 2; end++) {
		if (tee_a[end] >= 0)
			sys_close((unsigned int)tee_a[end]);
		if (tee_b[end] >= 0)
			sys_close((unsigned int)tee_b[end]);
	}
	if (tfd >= 0)
		sys_close((unsigned int)tfd);
	relay_close(tc);

	// A sub-buffer over two pages spliced into a pipe with room for one:
	// the page the pipe did not take is still the ring's.
	constexpr size_t BIG_SUBBUF = 2 * PAGE_SIZE, BIG_REC = PAGE_SIZE + 1904;
	struct rchan *bc = relay_open("rb", nullptr, BIG_SUBBUF, 2, &callbacks, nullptr);
	const long bfd = bc ? sys_open("/rl_dbg/rb0", O_RDONLY, 0) : -ENOENT;
	kt_scratch big_rec(BIG_REC);
	KT_EXPECT(bfd >= 0 && big_rec.p);
	if (bc && bfd >= 0 && big_rec.p && pipefd[0] >= 0) {
		memset(big_rec.p, 'r', BIG_REC);
		relay_write(bc, big_rec.p, BIG_REC);
		relay_flush(bc);
		for (int i = 0; i < PIPE_BUFFERS - 1; i++)
			KT_EXPECT_EQ(sys_write((unsigned int)pipefd[1], big_rec.p, PAGE_SIZE), (long)PAGE_SIZE);
		KT_EXPECT_EQ(sys_splice((int)bfd, nullptr, pipefd[1], nullptr, BIG_REC, SPLICE_F_NONBLOCK),
			     (long)PAGE_SIZE);
		struct page **ring = bc->buf[0]->page_array;
		KT_EXPECT_EQ(page_count(ring[0]), 2); // the ring's and the pipe's
		KT_EXPECT_EQ(page_count(ring[1]), 1);
	}
	if (pipefd[0] >= 0) {
		sys_close((unsigned int)pipefd[0]);
		sys_close((unsigned int)pipefd[1]);
	}
	if (bfd >= 0)
		sys_close((unsigned int)bfd);
	relay_close(bc);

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
	// The open file keeps the buffer, finalized, but not its name.
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)POLLERR);
	KT_EXPECT(!kt_exists("/rl_dbg/rl0"));
	fput(f);
	sys_close((unsigned int)fd);
	KT_EXPECT(!kt_exists("/rl_dbg/rl0"));
	KT_EXPECT_EQ(sys_umount((char *)"/rl_dbg", 0), 0);
	set_fs(old_fs);
}
