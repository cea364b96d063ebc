// The file calls' kernel-side paths that user programs cannot steer: a
// page-cache splice read whose pages are truncated under it (each pass
// moves nothing while the size says there is more) ends instead of
// repeating forever.
#include <kavix/selftest.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/splice.h>
#include <kavix/pagemap.h>
#include <kavix/mm.h>
#include <kavix/errno.h>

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

} // namespace

KSELFTEST_THREADS(filecalls)
{
	splice_read_of_truncated_pages(__kt);
}
