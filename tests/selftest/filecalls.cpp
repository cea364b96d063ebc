// The file calls' kernel-side paths that user programs cannot steer: a
// page-cache splice read whose pages are truncated under it (each pass
// moves nothing while the size says there is more) ends instead of
// repeating forever; the direct splice between two files; a vector write
// holds the inode's mutex for all its segments; lock records hold one
// "numflock" unit each, a split
// lock one more, and every unit comes back when the locks go; a signalled
// event counter stops at its ceiling instead of wrapping; inotify watches
// end with IN_UNMOUNT then IN_IGNORED when their inodes go with the super
// block (a watch added by inode alone at unmount, a user's watches when the
// inodes are dropped under a mount, as when a device goes away).
#include <kavix/selftest.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/splice.h>
#include <kavix/pagemap.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/locks.h>
#include <kavix/beancounter.h>
#include <kavix/sched.h>
#include <kavix/eventfd.h>
#include <kavix/inotify.h>
#include <kavix/namei.h>
#include <kavix/dcache.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/kthread.h>
#include <kavix/uio.h>
#include <asm/uaccess.h>
#include "ktask.h"
#include "kfile.h"

namespace {

int truncated_reads;

// Plays a truncation racing with the reader: the page leaves the cache
// before it is read, the size stays.
int truncating_readpage(struct file *, struct page *page)
{
	truncated_reads++;
	remove_mapping(page->mapping, page);
	unlock_page(page);
	return AOP_TRUNCATED_PAGE;
}

void splice_read_of_truncated_pages(struct selftest_ctx *__kt)
{
	long fd = sys_open("/splice-trunc", O_CREAT | O_RDWR, 0600);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	KT_EXPECT_EQ(sys_ftruncate((unsigned)fd, 8192), 0);
	struct file *file = fget((unsigned)fd);
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *saved = mapping->a_ops;
	struct address_space_operations racing = *saved;
	racing.readpage = truncating_readpage;
	mapping->a_ops = &racing;

	struct pipe_inode_info *pipe = alloc_pipe_info(nullptr);
	pipe->readers = 1;
	loff_t pos = 0;
	truncated_reads = 0;
	KT_EXPECT_EQ(generic_file_splice_read(file, &pos, pipe, 4096, 0), 0);
	KT_EXPECT_EQ(pipe->nrbufs, 0u);
	KT_EXPECT_EQ(pos, 0);
	KT_EXPECT(truncated_reads > 1 && truncated_reads < 100);
	// Non-blocking: the first empty pass is the answer.
	truncated_reads = 0;
	KT_EXPECT_EQ(generic_file_splice_read(file, &pos, pipe, 4096, SPLICE_F_NONBLOCK), -EAGAIN);
	KT_EXPECT_EQ(truncated_reads, 1);

	// With the real operations the same read moves the (zero) page.
	mapping->a_ops = saved;
	KT_EXPECT_EQ(generic_file_splice_read(file, &pos, pipe, 4096, 0), 4096);
	KT_EXPECT_EQ(pipe->nrbufs, 1u);
	__free_pipe_info(pipe);
	fput(file);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(sys_unlink("/splice-trunc"), 0);
}

// The direct splice sendfile runs on (no file takes sendpage until sockets
// do): file pages through the task's private pipe into another file (on
// tmpfs, which takes splices in) at its own position, the source position
// advanced, a short source ending the transfer early, the pipe kept for the
// next call, and no pipe as source.
void splice_direct_between_files(struct selftest_ctx *__kt)
{
	constexpr size_t NP = 10000, NB = 9000;
	kt_scratch pat(NP), bk(NB);
	char *pattern = pat.p, *back = bk.p;
	KT_EXPECT(pattern && back);
	if (!pattern || !back)
		return;
	for (size_t i = 0; i < NP; i++)
		pattern[i] = (char)('a' + i % 23);
	KT_EXPECT_EQ(sys_mkdir("/kt-sd", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/kt-sd", (char *)"tmpfs", 0, nullptr), 0);
	long src = sys_open("/kt-sd-src", O_CREAT | O_RDWR, 0600);
	long dst = sys_open("/kt-sd/dst", O_CREAT | O_RDWR, 0600);
	KT_EXPECT(src >= 0 && dst >= 0);
	if (src < 0 || dst < 0)
		return;
	KT_EXPECT_EQ(sys_write((unsigned)src, pattern, NP), (long)NP);
	KT_EXPECT_EQ(sys_write((unsigned)dst, "head", 4), 4);
	struct file *in = fget((unsigned)src), *out = fget((unsigned)dst);

	loff_t pos = 100;
	KT_EXPECT_EQ(do_splice_direct(in, &pos, out, 9000, 0), 9000);
	KT_EXPECT_EQ(pos, 9100);
	KT_EXPECT_EQ(out->f_pos, 9004);
	KT_EXPECT(current->splice_pipe != nullptr);
	struct pipe_inode_info *kept = current->splice_pipe;
	KT_EXPECT_EQ(sys_pread64((unsigned)dst, back, 4, 0), 4);
	KT_EXPECT(!memcmp(back, "head", 4));
	KT_EXPECT_EQ(sys_pread64((unsigned)dst, back, NB, 4), (long)NB);
	KT_EXPECT(!memcmp(back, pattern + 100, NB));

	// 900 bytes are left in the source.
	KT_EXPECT_EQ(do_splice_direct(in, &pos, out, 5000, 0), 900);
	KT_EXPECT_EQ(pos, 10000);
	KT_EXPECT_EQ(out->f_pos, 9904);
	KT_EXPECT(current->splice_pipe == kept);
	KT_EXPECT_EQ(kept->nrbufs, 0u);
	KT_EXPECT_EQ(sys_pread64((unsigned)dst, back, 900, 9004), 900);
	KT_EXPECT(!memcmp(back, pattern + 9100, 900));
	KT_EXPECT_EQ(do_splice_direct(in, &pos, out, 5000, 0), 0);

	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	struct file *pf = fget((unsigned)p[0]);
	pos = 0;
	KT_EXPECT_EQ(do_splice_direct(pf, &pos, out, 10, 0), -EINVAL);
	fput(pf);
	sys_close((unsigned)p[0]);
	sys_close((unsigned)p[1]);
	fput(in);
	fput(out);
	sys_close((unsigned)src);
	sys_close((unsigned)dst);
	sys_unlink("/kt-sd-src");
	sys_unlink("/kt-sd/dst");
	KT_EXPECT_EQ(sys_umount((char *)"/kt-sd", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kt-sd"), 0);
}

// A vector write to a page-cache file holds the inode's mutex for the whole
// vector: a task that queues for the mutex during the first segment is not
// let in (woken) before the last one.
struct {
	struct inode *inode;
	const struct address_space_operations *real;
	struct task_struct *waiter;
	int pieces;
	bool woken_between;
} vw;

int queue_for_inode(void *)
{
	mutex_lock(&vw.inode->i_mutex);
	mutex_unlock(&vw.inode->i_mutex);
	return 0;
}

int watching_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			 struct page **pagep, void **fsdata)
{
	if (vw.pieces++ && vw.waiter && vw.waiter->state == TASK_RUNNING)
		vw.woken_between = true;
	return vw.real->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int queueing_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		       struct page *page, void *fsdata)
{
	int ret = vw.real->write_end(file, mapping, pos, len, copied, page, fsdata);
	if (vw.pieces == 1) {
		vw.waiter = kthread_run(queue_for_inode, nullptr, "kt-vwait");
		get_task_struct(vw.waiter);
		(void)wait_until([] { return !list_empty(&vw.inode->i_mutex.wait_list); });
	}
	return ret;
}

void vector_write_holds_the_inode(struct selftest_ctx *__kt)
{
	kt_scratch pages(3 * PAGE_SIZE);
	KT_EXPECT(pages.p != nullptr);
	if (!pages.p)
		return;
	long fd = sys_open("/kt-vw", O_CREAT | O_RDWR, 0600);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	struct file *file = fget((unsigned)fd);
	struct address_space *mapping = file->f_mapping;
	vw = {};
	vw.inode = mapping->host;
	vw.real = mapping->a_ops;
	struct address_space_operations watching = *vw.real;
	watching.write_begin = watching_write_begin;
	watching.write_end = queueing_write_end;
	mapping->a_ops = &watching;
	// A page a segment: the write steps through one page at a time, and
	// would take a short vector's segments in one step.
	memset(pages.p, 'v', 3 * PAGE_SIZE);
	struct iovec v[3] = {{pages.p, PAGE_SIZE}, {pages.p + PAGE_SIZE, PAGE_SIZE}, {pages.p + 2 * PAGE_SIZE, PAGE_SIZE}};
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_writev((unsigned long)fd, v, 3), (long)(3 * PAGE_SIZE));
	set_fs(old_fs);
	KT_EXPECT_EQ(vw.pieces, 3);
	KT_EXPECT(vw.waiter != nullptr);
	KT_EXPECT(!vw.woken_between);
	mapping->a_ops = vw.real;
	if (vw.waiter) {
		KT_EXPECT(wait_until([] { return vw.waiter->exit_state != 0; }));
		put_task_struct(vw.waiter);
	}
	fput(file);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(sys_unlink("/kt-vw"), 0);
}

unsigned long numflock_held(void) { return get_exec_ub()->parms[UB_NUMFLOCK].held; }

long setlk64(long fd, short type, loff_t start, loff_t len)
{
	struct flock64 l = {type, 0, start, len, 0};
	return sys_fcntl64((unsigned)fd, F_SETLK64, (unsigned long)&l);
}

void lock_records_charge_numflock(struct selftest_ctx *__kt)
{
	long fd = sys_open("/numflock", O_CREAT | O_RDWR, 0600);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	unsigned long base = numflock_held();
	KT_EXPECT_EQ(setlk64(fd, F_WRLCK, 0, 20), 0);
	KT_EXPECT_EQ(numflock_held(), base + 1);
	// Merged into the one record: nothing more.
	KT_EXPECT_EQ(setlk64(fd, F_WRLCK, 20, 10), 0);
	KT_EXPECT_EQ(numflock_held(), base + 1);
	// A hole cut in it: two records.
	KT_EXPECT_EQ(setlk64(fd, F_UNLCK, 5, 5), 0);
	KT_EXPECT_EQ(numflock_held(), base + 2);
	// A read lock inside the second piece: three pieces of it plus the first.
	KT_EXPECT_EQ(setlk64(fd, F_RDLCK, 12, 2), 0);
	KT_EXPECT_EQ(numflock_held(), base + 4);
	KT_EXPECT_EQ(sys_flock((unsigned)fd, LOCK_EX), 0);
	KT_EXPECT_EQ(numflock_held(), base + 5);
	// The whole-file unlock and the close give every unit back.
	KT_EXPECT_EQ(setlk64(fd, F_UNLCK, 0, 0), 0);
	KT_EXPECT_EQ(numflock_held(), base + 1);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(numflock_held(), base);
	KT_EXPECT_EQ(sys_unlink("/numflock"), 0);
}

// In-kernel signalling (AIO completions) adds what still fits below the
// counter's ceiling and reports how much that was.
void eventfd_signal_saturates(struct selftest_ctx *__kt)
{
	long fd = sys_eventfd(0);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	u64 v = ~0ULL - 2;
	KT_EXPECT_EQ(sys_write((unsigned)fd, (const char *)&v, 8), 8);
	struct file *f = eventfd_fget((int)fd);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		KT_EXPECT_EQ(eventfd_signal(f, -1), -EINVAL);
		KT_EXPECT_EQ(eventfd_signal(f, 5), 2);
		KT_EXPECT_EQ(eventfd_signal(f, 1), 0);
		fput(f);
	}
	v = 0;
	KT_EXPECT_EQ(sys_read((unsigned)fd, (char *)&v, 8), 8);
	KT_EXPECT(v == ~0ULL);
	sys_close((unsigned)fd);
}

// ---- inotify watches whose inodes go ------------------------------------------------------

struct recorded_event {
	u32 wd, mask;
} recorded[8];
int nr_recorded, watches_destroyed;

void record_event(struct inotify_watch *w, u32 wd, u32 mask, u32, const char *, struct inode *)
{
	if (nr_recorded < 8)
		recorded[nr_recorded++] = {wd, mask};
	if (mask & IN_IGNORED)
		put_inotify_watch(w);
}

void count_destroyed(struct inotify_watch *) { watches_destroyed++; }

const struct inotify_operations recording_ops = {record_event, count_destroyed};

// A watch by inode alone (no mount reference) on the file at path.
int watch_inode(struct selftest_ctx *__kt, struct inotify_handle *ih, struct inotify_watch *w, const char *path)
{
	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup(path, LOOKUP_FOLLOW, &nd), 0);
	inotify_init_watch(w);
	int wd = inotify_add_watch_dget(ih, w, nd.dentry, nullptr, IN_ALL_EVENTS | IN_ONESHOT);
	path_release(&nd);
	KT_EXPECT(wd > 0);
	return wd;
}

void inotify_watches_end_with_inodes(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/kt-inm", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/kt-inm", (char *)"tmpfs", 0, nullptr), 0);
	sys_close((unsigned)sys_open("/kt-inm/f", O_CREAT | O_RDWR, 0600));
	struct inotify_handle *ih = inotify_init(&recording_ops);
	KT_EXPECT(!IS_ERR(ih));
	if (IS_ERR(ih))
		return;
	struct inotify_watch w1, w2;
	nr_recorded = watches_destroyed = 0;
	int wd1 = watch_inode(__kt, ih, &w1, "/kt-inm/f");

	// A user's one-shot watch and a plain one, then the inodes dropped under
	// the mount.
	long fd = sys_inotify_init();
	KT_EXPECT(fd >= 0);
	long uwd1 = sys_inotify_add_watch((int)fd, "/kt-inm", IN_CREATE | IN_ONESHOT);
	long uwd2 = sys_inotify_add_watch((int)fd, "/kt-inm/f", IN_ATTRIB);
	KT_EXPECT(uwd1 > 0 && uwd2 > uwd1);
	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup("/kt-inm", LOOKUP_FOLLOW, &nd), 0);
	invalidate_inodes_check(nd.dentry->d_sb, 0);
	path_release(&nd);
	KT_EXPECT_EQ(nr_recorded, 2);
	KT_EXPECT(recorded[0].wd == (u32)wd1 && recorded[0].mask == IN_UNMOUNT);
	KT_EXPECT(recorded[1].wd == (u32)wd1 && recorded[1].mask == IN_IGNORED);
	KT_EXPECT_EQ(watches_destroyed, 1);
	struct inotify_event ev[4];
	memset(ev, 0, sizeof(ev));
	KT_EXPECT_EQ(sys_read((unsigned)fd, (char *)ev, sizeof(ev)), (long)(4 * sizeof(struct inotify_event)));
	const long user_wds[] = {uwd1, uwd2};
	for (long uwd : user_wds) {
		int unmount = -1, ignored = -1;
		for (int i = 0; i < 4; i++) {
			if (ev[i].wd == uwd && ev[i].mask == IN_UNMOUNT && unmount < 0)
				unmount = i;
			if (ev[i].wd == uwd && ev[i].mask == IN_IGNORED && ignored < 0)
				ignored = i;
		}
		KT_EXPECT(unmount >= 0 && ignored > unmount);
	}
	// Both user watches are gone; the file system still works.
	KT_EXPECT_EQ(sys_inotify_rm_watch((int)fd, (u32)uwd1), -EINVAL);
	KT_EXPECT_EQ(sys_inotify_rm_watch((int)fd, (u32)uwd2), -EINVAL);
	sys_close((unsigned)fd);

	// At unmount: only a watch without a mount reference lets it happen.
	nr_recorded = 0;
	int wd2 = watch_inode(__kt, ih, &w2, "/kt-inm/f");
	KT_EXPECT_EQ(sys_umount((char *)"/kt-inm", 0), 0);
	KT_EXPECT_EQ(nr_recorded, 2);
	KT_EXPECT(recorded[0].wd == (u32)wd2 && recorded[0].mask == IN_UNMOUNT);
	KT_EXPECT(recorded[1].wd == (u32)wd2 && recorded[1].mask == IN_IGNORED);
	KT_EXPECT_EQ(watches_destroyed, 2);
	inotify_destroy(ih);
	KT_EXPECT_EQ(sys_rmdir("/kt-inm"), 0);
}

// The watch layer as an in-kernel owner uses it: a watch by inode, found
// again, cloned (both descriptors see the event), the clone evicted without
// a word to the owner, and the original removed with IN_IGNORED.
void inotify_in_kernel_owner(struct selftest_ctx *__kt)
{
	sys_close((unsigned)sys_open("/kt-ink", O_CREAT | O_RDWR, 0600));
	sys_close((unsigned)sys_open("/kt-ink2", O_CREAT | O_RDWR, 0600));
	struct nameidata nd, nd2;
	KT_EXPECT_EQ(path_lookup("/kt-ink", LOOKUP_FOLLOW, &nd), 0);
	KT_EXPECT_EQ(path_lookup("/kt-ink2", LOOKUP_FOLLOW, &nd2), 0);
	struct inode *inode = nd.dentry->d_inode, *other = nd2.dentry->d_inode;
	struct inotify_handle *ih = inotify_init(&recording_ops);
	KT_EXPECT(!IS_ERR(ih));
	if (IS_ERR(ih)) {
		path_release(&nd);
		path_release(&nd2);
		return;
	}
	nr_recorded = watches_destroyed = 0;
	struct inotify_watch w, clone;
	inotify_init_watch(&w);
	inotify_init_watch(&clone);
	KT_EXPECT_EQ(inotify_add_watch(ih, &w, inode, IN_ONLYDIR), -EINVAL); // no event in the mask
	int wd = inotify_add_watch(ih, &w, inode, IN_ATTRIB | IN_MODIFY);
	KT_EXPECT(wd > 0);

	struct inotify_watch *found = nullptr;
	KT_EXPECT_EQ(inotify_find_watch(ih, inode, &found), wd);
	KT_EXPECT(found == &w);
	if (found)
		put_inotify_watch(found);
	found = nullptr;
	KT_EXPECT_EQ(inotify_find_watch(ih, other, &found), -ENOENT);
	KT_EXPECT(!found);

	mutex_lock(&inode->inotify_mutex);
	int cwd = inotify_clone_watch(&w, &clone);
	mutex_unlock(&inode->inotify_mutex);
	KT_EXPECT(cwd > wd);
	KT_EXPECT_EQ(clone.mask, w.mask);
	KT_EXPECT_EQ(sys_chmod("/kt-ink", 0640), 0);
	KT_EXPECT_EQ(nr_recorded, 2);
	bool saw_wd = false, saw_clone = false;
	for (int i = 0; i < nr_recorded && i < 2; i++) {
		saw_wd |= recorded[i].wd == (u32)wd && recorded[i].mask == IN_ATTRIB;
		saw_clone |= recorded[i].wd == (u32)cwd && recorded[i].mask == IN_ATTRIB;
	}
	KT_EXPECT(saw_wd && saw_clone);

	// Evicted: no IN_IGNORED, the lists' reference is ours to drop.
	nr_recorded = 0;
	mutex_lock(&inode->inotify_mutex);
	inotify_evict_watch(&clone);
	mutex_unlock(&inode->inotify_mutex);
	KT_EXPECT_EQ(nr_recorded, 0);
	put_inotify_watch(&clone);
	KT_EXPECT_EQ(watches_destroyed, 1);
	KT_EXPECT_EQ(sys_chmod("/kt-ink", 0600), 0);
	KT_EXPECT_EQ(nr_recorded, 1);
	KT_EXPECT(recorded[0].wd == (u32)wd && recorded[0].mask == IN_ATTRIB);

	nr_recorded = 0;
	KT_EXPECT_EQ(inotify_rm_watch(ih, &w), 0);
	KT_EXPECT_EQ(nr_recorded, 1);
	KT_EXPECT(recorded[0].wd == (u32)wd && recorded[0].mask == IN_IGNORED);
	KT_EXPECT_EQ(watches_destroyed, 2);
	KT_EXPECT_EQ(inotify_rm_wd(ih, (u32)wd), -EINVAL);
	inotify_destroy(ih);
	path_release(&nd);
	path_release(&nd2);
	sys_unlink("/kt-ink");
	sys_unlink("/kt-ink2");
}

// The seek for file systems whose sizes change behind the kernel: each
// origin against the size as it is now, and the file system's maximum;
// and the block file systems' fsync on a file of a file system without a
// device, which has nothing to sync but its inode.
void remote_seek_and_file_fsync(struct selftest_ctx *__kt)
{
	long fd = sys_open("/kt-rs", O_CREAT | O_RDWR, 0600);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "0123456789", 10), 10L);
	set_fs(old_fs);
	struct file *file = fget((unsigned)fd);
	const loff_t max = file->f_path.dentry->d_inode->i_sb->s_maxbytes;
	const struct {
		loff_t offset;
		int origin;
		loff_t result;
	} cases[] = {
		{4, 0, 4}, {3, 1, 7}, {-2, 2, 8}, {-9, 1, -EINVAL}, {-11, 2, -EINVAL}, {max, 0, max}, {max + 1, 0, -EINVAL},
	};
	bool all = true;
	for (const auto &c : cases) {
		file->f_pos = c.origin == 1 ? 4 : 0;
		loff_t got = remote_llseek(file, c.offset, c.origin);
		all &= got == c.result && (got < 0 || file->f_pos == got);
	}
	KT_EXPECT(all);
	KT_EXPECT_EQ(file_fsync(file, file->f_path.dentry, 0), 0);
	fput(file);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(sys_unlink("/kt-rs"), 0);
}

} // namespace

KSELFTEST_THREADS(filecalls)
{
	splice_read_of_truncated_pages(__kt);
	splice_direct_between_files(__kt);
	vector_write_holds_the_inode(__kt);
	lock_records_charge_numflock(__kt);
	eventfd_signal_saturates(__kt);
	inotify_watches_end_with_inodes(__kt);
	inotify_in_kernel_owner(__kt);
	remote_seek_and_file_fsync(__kt);
}
