// The file calls' kernel-side paths that user programs cannot steer: a
// page-cache splice read whose pages are truncated under it (each pass
// moves nothing while the size says there is more) ends instead of
// repeating forever; lock records hold one "numflock" unit each, a split
// lock one more, and every unit comes back when the locks go.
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

} // namespace

KSELFTEST_THREADS(filecalls)
{
	splice_read_of_truncated_pages(__kt);
	lock_records_charge_numflock(__kt);
}
